// Working-image demosaicing: colour balance, bilinear border, MHC or VNG interior, restore.
#include "quorb_stacking/demosaic.hpp"

#include <cmath>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/internal/vng.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::image {
namespace {

// Rows per band handed to one parallel task. Each band writes its own disjoint slice of the
// output.
constexpr std::size_t kBandRows = 32;
// Colour-balance sampling stride. Because it is odd, successive sampled columns and rows alternate
// parity, so all Bayer colours are reached.
constexpr std::size_t kBalanceStep = 7;

// Interior rows of the band [first_row, first_row + rows): the range 2 … h − 3 within it.
std::pair<std::size_t, std::size_t> interior_rows(std::size_t height, std::size_t first_row,
                                                  std::size_t rows) {
  // The 5 × 5 kernels need two rows above and below, so only rows 2 … h − 3 qualify. For example,
  // h = 10, first_row 0 and rows 32 give [2, 8). Taking max(lo, hi) turns a band with no interior
  // rows into an empty range.
  const std::size_t lo = std::max<std::size_t>(first_row, 2);
  const std::size_t hi = std::min(first_row + rows, height - 2);
  return {lo, std::max(lo, hi)};
}

// Bilinear values of two pixels from a 3 × 3 patch of rows y − 1 … y + 1 starting at column x0.
void patch_pixels(std::span<const float> b, std::size_t w, const BayerLayout& l, std::size_t y,
                  std::size_t x0, std::size_t first_pixel, float* out_row) {
  // A 3 × 3 patch is copied and debayered with offsets shifted by x0 and y − 1, so its colour
  // phase matches the full image. The patch's middle row then supplies pixels first_pixel and
  // first_pixel + 1. With x0 = 0 and first_pixel 0 these are columns 0 and 1; with x0 = w − 3 and
  // first_pixel 1 they are columns w − 2 and w − 1.
  float patch[9];
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) patch[r * 3 + c] = b[(y - 1 + r) * w + x0 + c];
  float rgb[9];
  quorb_fits::bayer::debayer_rgb_f32_rows(patch, 3, 3, l.pattern, l.x_offset + x0,
                                          l.y_offset + (y - 1), 1, rgb);
  for (std::size_t p = first_pixel; p < first_pixel + 2; ++p)
    for (std::size_t k = 0; k < 3; ++k) out_row[(x0 + p) * 3 + k] = rgb[p * 3 + k];
}

}  // namespace

void bilinear_rows(std::span<const float> samples, std::size_t width, std::size_t height,
                   const BayerLayout& layout, std::size_t first_row, std::span<float> out,
                   bool interior_method) {
  const std::size_t rows = out.size() / (width * 3);
  // Every row is debayered bilinearly when no interior method runs or the image is too small for 5
  // × 5 kernels.
  const bool everywhere = !interior_method || width < 5 || height < 5;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t y = first_row + r;
    float* orow = out.data() + r * width * 3;
    // The top two and bottom two image rows are always fully bilinear.
    if (everywhere || y < 2 || y >= height - 2) {
      quorb_fits::bayer::debayer_rgb_f32_rows(samples, width, height, layout.pattern,
                                              layout.x_offset, layout.y_offset, y,
                                              std::span<float>(orow, width * 3));
      continue;
    }
    // For interior rows only the two leftmost and two rightmost columns are filled here. Columns 2
    // … w − 3 are left for mhc_rows or vng_rows.
    patch_pixels(samples, width, layout, y, 0, 0, orow);
    patch_pixels(samples, width, layout, y, width - 3, 1, orow);
  }
}

void mhc_rows(std::span<const float> samples, std::size_t width, std::size_t height,
              const BayerLayout& layout, std::size_t first_row, std::span<float> out) {
  // The output is left unchanged below 5 × 5, as in vng_rows.
  if (width < 5 || height < 5) return;
  const std::size_t rows = out.size() / (width * 3);
  const auto [lo, hi] = interior_rows(height, first_row, rows);
  const float* b = samples.data();
  for (std::size_t y = lo; y < hi; ++y) {
    const float* n2 = b + (y - 2) * width;
    const float* n1 = b + (y - 1) * width;
    const float* c0 = b + y * width;
    const float* s1 = b + (y + 1) * width;
    const float* s2 = b + (y + 2) * width;
    float* orow = out.data() + (y - first_row) * width * 3;
    for (std::size_t x = 2; x + 2 < width; ++x) {
      // C is the centre sample. W, E, N and S are its neighbours at distance 1, W2, E2, N2 and S2
      // those at distance 2, and D is the sum of the four diagonals.
      const float C = c0[x], W = c0[x - 1], E = c0[x + 1], N = n1[x], S = s1[x];
      const float W2 = c0[x - 2], E2 = c0[x + 2], N2 = n2[x], S2 = s2[x];
      const float D = ((n1[x - 1] + n1[x + 1]) + s1[x - 1]) + s1[x + 1];
      const int own = layout.color_at(x, y);
      float* px = orow + x * 3;
      // Each weight set sums to 8, so a flat image reproduces its value. For example, 2·4 + 4 − 4
      // = 8 for green and −1.5·4 + 2·4 + 6 = 8 for the opposite colour. The pixel's own channel is
      // not written here; debayer restores it afterwards.
      if (own != quorb_fits::bayer::kGreen) {
        const float cross = ((W2 + E2) + N2) + S2;
        px[quorb_fits::bayer::kGreen] = (2.0f * (((W + E) + N) + S) + 4.0f * C - cross) * 0.125f;
        px[2 - own] = (-1.5f * cross + (2.0f * D + 6.0f * C)) * 0.125f;
      } else {
        // At a green pixel, h is the colour of its horizontal neighbour and v that of its vertical
        // one. Each gets the filter oriented along that direction.
        const int h = layout.color_at(x + 1, y);
        const int v = layout.color_at(x, y + 1);
        px[h] = (0.5f * (N2 + S2) + (((4.0f * (W + E) + 5.0f * C) - (W2 + E2)) - D)) * 0.125f;
        px[v] = (0.5f * (W2 + E2) + (((4.0f * (N + S) + 5.0f * C) - (N2 + S2)) - D)) * 0.125f;
      }
    }
  }
}

void vng_rows(std::span<const float> samples, std::size_t width, std::size_t height,
              const BayerLayout& layout, std::size_t first_row, std::span<float> out) {
  if (width < 5 || height < 5) return;
  const VngTables tables = vng_tables(layout);
  const std::size_t rows = out.size() / (width * 3);
  const auto [lo, hi] = interior_rows(height, first_row, rows);
  if (lo >= hi) return;
  // The kernel fills rows lo … hi − 1, writing from row lo − first_row of the band.
  internal::vng_kernel()(samples.data(), width, height, tables, lo, hi - lo,
                         out.data() + (lo - first_row) * width * 3);
}

std::string_view demosaic_name(Demosaic d) noexcept {
  switch (d) {
    case Demosaic::kVng:
      return "vng";
    case Demosaic::kMhc:
      return "mhc";
    case Demosaic::kBilinear:
      return "bilinear";
  }
  // Reached only for an enum value outside the listed cases.
  return "vng";
}

std::optional<Demosaic> parse_demosaic(std::string_view text) noexcept {
  // Only the exact names that demosaic_name produces parse, so names round-trip.
  for (Demosaic d : {Demosaic::kVng, Demosaic::kMhc, Demosaic::kBilinear})
    if (text == demosaic_name(d)) return d;
  return std::nullopt;
}

std::expected<quorb_raster::LinearImage, Error> debayer(const quorb_raster::LinearImage& cfa,
                                                        const BayerLayout& layout,
                                                        Demosaic method) {
  if (cfa.channels() != 1)
    return std::unexpected(Error::invalid_image("only a one-channel CFA image can be debayered"));
  const std::size_t w = cfa.width();
  const std::size_t h = cfa.height();
  const std::span<const float> own = cfa.samples();

  // Finite samples on the 7-pixel grid are collected per colour, indexed by color_at.
  std::vector<float> lists[3];
  for (std::size_t y = 0; y < h; y += kBalanceStep)
    for (std::size_t x = 0; x < w; x += kBalanceStep) {
      const float s = own[y * w + x];
      if (std::isfinite(s)) lists[layout.color_at(x, y)].push_back(s);
    }
  float factor[3] = {1.0f, 1.0f, 1.0f};
  const auto r = quorb_stats::median_in_place(lists[0]);
  const auto g = quorb_stats::median_in_place(lists[1]);
  const auto b = quorb_stats::median_in_place(lists[2]);
  // Red and blue are scaled to the green median; for example, a red median of 200 and a green
  // median of 400 give factor[0] = 2. If any median is missing or not positive, all factors stay
  // 1.
  if (r && g && b && *r > 0 && *g > 0 && *b > 0) {
    factor[0] = *g / *r;
    factor[2] = *g / *b;
  }

  // Interpolation runs on these balanced samples; the loop at the end of each band divides the
  // factors back out.
  std::vector<float> balanced(w * h);
  quorb_base::pool::parallel_for(0, h, 16, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = 0; x < w; ++x)
        balanced[y * w + x] = own[y * w + x] * factor[layout.color_at(x, y)];
  });

  const bool interior = w >= 5 && h >= 5 && method != Demosaic::kBilinear;
  std::vector<float> out(w * h * 3, 0.0f);
  // This rounds up; for example, h = 70 gives three bands of 32, 32 and 6 rows.
  const std::size_t bands = (h + kBandRows - 1) / kBandRows;
  quorb_base::pool::parallel_for(0, bands, 1, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      const std::size_t first = k * kBandRows;
      const std::size_t rows = std::min(kBandRows, h - first);
      std::span<float> band(out.data() + first * w * 3, rows * w * 3);
      // Bilinear fills the border, or the whole band when there is no interior method, and the
      // chosen method fills the rest.
      bilinear_rows(balanced, w, h, layout, first, band, interior);
      if (interior) {
        if (method == Demosaic::kVng)
          vng_rows(balanced, w, h, layout, first, band);
        else
          mhc_rows(balanced, w, h, layout, first, band);
      }
      // Each pixel is unbalanced, then its own-colour channel is overwritten with the raw input
      // sample, so measured values, NaN included, pass through exactly.
      for (std::size_t y = first; y < first + rows; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          float* px = out.data() + (y * w + x) * 3;
          for (std::size_t c = 0; c < 3; ++c) px[c] = px[c] / factor[c];
          px[layout.color_at(x, y)] = own[y * w + x];
        }
    }
  });
  // A raster creation failure becomes this module's Error through Error::from_raster.
  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_raster::LinearImage rgb,
                                quorb_raster::LinearImage::create(w, h, 3, std::move(out)),
                                Error::from_raster);
  return rgb;
}

}  // namespace quorb_stacking::image
