// Bayer vocabulary parsing and bilinear row-band debayering.
#include "quorb_fits/bayer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorb_base/text.hpp"
#include "quorb_fits/internal/text.hpp"

namespace quorb_fits::bayer {
namespace {

// tile[pattern][row][column]
constexpr int kTiles[4][2][2] = {
    {{kRed, kGreen}, {kGreen, kBlue}},
    {{kBlue, kGreen}, {kGreen, kRed}},
    {{kGreen, kRed}, {kBlue, kGreen}},
    {{kGreen, kBlue}, {kRed, kGreen}},
};
// The parse functions return the matching index cast to the enum, so these orders must match
// BayerPattern, RowOrder and the rows of kTiles.
constexpr std::string_view kPatternNames[] = {"RGGB", "BGGR", "GRBG", "GBRG"};
constexpr std::string_view kOrderNames[] = {"TOP-DOWN", "BOTTOM-UP"};

// Both parsers compare this form, so " rggb " and "RGGB" both match, while inner spaces stay and
// make a mismatch.
std::string normalised(std::string_view text) {
  return quorb_base::to_ascii_upper(internal::trim(text));
}

// Death tests match on the text printed here, before the abort.
[[noreturn]] void precondition_failed(const char* what) {
  std::fprintf(stderr, "debayer_rgb_f32_rows: %s\n", what);
  std::abort();
}

}  // namespace

std::optional<BayerPattern> parse_bayer_pattern(std::string_view text) {
  const std::string s = normalised(text);
  for (int i = 0; i < 4; ++i) {
    if (s == kPatternNames[i]) return static_cast<BayerPattern>(i);
  }
  return std::nullopt;
}

std::optional<RowOrder> parse_row_order(std::string_view text) {
  const std::string s = normalised(text);
  for (int i = 0; i < 2; ++i) {
    if (s == kOrderNames[i]) return static_cast<RowOrder>(i);
  }
  return std::nullopt;
}

std::string_view name(BayerPattern pattern) noexcept {
  return kPatternNames[static_cast<int>(pattern)];
}
std::string_view name(RowOrder order) noexcept {
  return kOrderNames[static_cast<int>(order)];
}

// The parity of y + y_offset picks the tile row and the parity of x + x_offset picks the column.
// For example, RGGB at x = 3, y = 0 with no offsets is row 0, column 1, which is green.
int channel_at(BayerPattern pattern, std::size_t x, std::size_t y, std::size_t x_offset,
               std::size_t y_offset) noexcept {
  return kTiles[static_cast<int>(pattern)][(y + y_offset) & 1][(x + x_offset) & 1];
}

void debayer_rgb_f32_rows(std::span<const float> cfa, std::size_t width, std::size_t height,
                          BayerPattern pattern, std::size_t x_offset, std::size_t y_offset,
                          std::size_t first_row, std::span<float> out) {
  // This check comes before the width test, so a zero width still needs an empty cfa.
  if (cfa.size() != width * height) precondition_failed("cfa.size() == width * height");
  // Returning here keeps the whole-row division below from dividing by zero.
  if (width == 0) return;
  if (out.size() % (3 * width) != 0) precondition_failed("output is not whole rows");
  const std::size_t rows = out.size() / (3 * width);
  // This is written as a subtraction so that first_row + rows cannot wrap.
  if (first_row > height || rows > height - first_row) {
    precondition_failed("output runs past the last row");
  }
  const auto& tile = kTiles[static_cast<int>(pattern)];
  const auto at = [&](std::size_t x, std::size_t y) -> double {
    return static_cast<double>(cfa[y * width + x]);
  };
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t y = first_row + r;
    const int* row_colours = tile[(y + y_offset) & 1];
    // The row below has the same parity as the row above, so this tile row gives the colour found
    // vertically from a green pixel.
    const int* next_colours = tile[(y + 1 + y_offset) & 1];
    const bool edge_row = y == 0 || y + 1 == height;
    float* dst = out.data() + r * width * 3;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t xp = (x + x_offset) & 1;
      const int c = row_colours[xp];
      float* px = dst + x * 3;
      // Outermost rows and columns lack a full 3 × 3 neighbourhood, so every channel is the mean
      // of its samples in the clipped window. For example, the top-left pixel of RGGB sees one
      // red, two greens and one blue.
      if (edge_row || x == 0 || x + 1 == width) {
        double sum[3] = {0.0, 0.0, 0.0};
        std::size_t count[3] = {0, 0, 0};
        const std::size_t y0 = y == 0 ? 0 : y - 1, y1 = std::min(y + 1, height - 1);
        const std::size_t x0 = x == 0 ? 0 : x - 1, x1 = std::min(x + 1, width - 1);
        for (std::size_t wy = y0; wy <= y1; ++wy) {
          const int* colours = tile[(wy + y_offset) & 1];
          for (std::size_t wx = x0; wx <= x1; ++wx) {
            const int k = colours[(wx + x_offset) & 1];
            sum[k] += at(wx, wy);
            ++count[k];
          }
        }
        for (int k = 0; k < 3; ++k) {
          // A channel absent from the window divides by 1 and comes out as 0, as in a 1 × 1 image,
          // which gives (v, 0, 0).
          px[k] = static_cast<float>(sum[k] / static_cast<double>(count[k] == 0 ? 1 : count[k]));
        }
      } else if (c == kGreen) {
        // A green pixel's left and right neighbours carry the other colour of its own tile row,
        // and its upper and lower neighbours carry the colour at the same column of the other row.
        const int horizontal = row_colours[xp ^ 1];
        const int vertical = next_colours[xp];
        // Adding to 0.0 makes the sums run in double before the single rounding to float.
        px[horizontal] = static_cast<float>((0.0 + at(x - 1, y) + at(x + 1, y)) * 0.5);
        px[vertical] = static_cast<float>((0.0 + at(x, y - 1) + at(x, y + 1)) * 0.5);
      } else {
        px[kGreen] = static_cast<float>(
            (0.0 + at(x, y - 1) + at(x - 1, y) + at(x + 1, y) + at(x, y + 1)) * 0.25);
        // Red and blue sit on each other's diagonals.
        px[c == kRed ? kBlue : kRed] = static_cast<float>(
            (0.0 + at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1)) *
            0.25);
      }
      // The pixel's own channel is always the stored sample itself. This overwrites the window
      // mean written on edges.
      px[c] = cfa[y * width + x];
    }
  }
}

}  // namespace quorb_fits::bayer
