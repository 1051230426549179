// Extraction against a plain flood fill: the same components, found in the same order and
// filled in the same order (the moment sums round in that order), on tangled and sparse planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorb/detect.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::detect {
namespace {

// Options under which every component of positive flux is a star.
DetectOptions everything() {
  return DetectOptions{.max_stars = std::numeric_limits<std::uint64_t>::max(),
                       .tile_size = 64,
                       .sigma = 4.0f,
                       .min_area = 1,
                       .max_area = std::numeric_limits<std::uint32_t>::max(),
                       .max_elongation = std::numeric_limits<float>::max(),
                       .ignore_border = 0,
                       .input = DetectInput::kAuto};
}

float weight(float e) {
  return e;
}
float weight(std::uint8_t e) {
  return static_cast<float>(e) / 255.0f;
}

// Seeds in raster order; each component filled depth first from a stack, the 3 × 3 neighbours
// pushed row by row, the moments summed as pixels leave the stack.
template <typename E>
std::vector<DetectedStar> reference(const std::vector<E>& excess, std::uint32_t w,
                                    std::uint32_t h) {
  std::vector<bool> visited(excess.size());
  const auto lit = [&](std::size_t i) { return excess[i] > E{0} && !visited[i]; };
  std::vector<DetectedStar> stars;
  std::vector<std::array<std::uint32_t, 2>> stack;
  for (std::uint32_t sy = 0; sy < h; ++sy) {
    for (std::uint32_t sx = 0; sx < w; ++sx) {
      if (!lit(std::size_t{sy} * w + sx)) continue;
      visited[std::size_t{sy} * w + sx] = true;
      stack.push_back({sx, sy});
      double s = 0, sxw = 0, syw = 0, sxx = 0, syy = 0, sxy = 0;
      float peak = 0;
      std::uint32_t area = 0;
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        for (std::uint32_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, h - 1); ++ny) {
          for (std::uint32_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, w - 1); ++nx) {
            if (!lit(std::size_t{ny} * w + nx)) continue;
            visited[std::size_t{ny} * w + nx] = true;
            stack.push_back({nx, ny});
          }
        }
        const float wf = weight(excess[std::size_t{y} * w + x]);
        const double xd = x, yd = y, wd = wf;
        s += wd;
        sxw += wd * xd;
        syw += wd * yd;
        sxx += (xd * xd) * wd;
        syy += (yd * yd) * wd;
        sxy += (yd * xd) * wd;
        peak = std::fmax(peak, wf);
        ++area;
      }
      if (s > 0.0) stars.push_back({sxw / s, syw / s, s, peak, area});
    }
  }
  std::stable_sort(stars.begin(), stars.end(), [](const DetectedStar& a, const DetectedStar& b) {
    return quorb_base::total_less(b.flux, a.flux);
  });
  return stars;
}

struct PlaneCase {
  std::string name;
  std::uint32_t w, h;
  double lit;  // share of pixels lit
};

// Widths around the mask's 64-pixel words, a single column and row, sparse fields and
// percolating tangles whose fills wander far from their seeds, and planes tall enough for
// components to reach across the strips the seed scan runs in parallel (128 rows).
const PlaneCase kPlanes[] = {
    {"column", 1, 300, 0.5},  {"row", 300, 1, 0.5},           {"narrow", 63, 40, 0.45},
    {"word", 64, 50, 0.6},    {"word+1", 65, 50, 0.55},       {"sparse", 200, 150, 0.03},
    {"tangle", 130, 97, 0.5}, {"dense", 129, 64, 0.8},        {"tall tangle", 70, 700, 0.56},
    {"tall", 150, 520, 0.35}, {"tall sparse", 90, 600, 0.08},
};

TEST(Extract, SameComponentsInTheSameOrderAsAPlainFloodFill) {
  std::mt19937 rng(8);
  // Magnitudes over six decades: a fill in another order would round the sums differently.
  std::uniform_real_distribution<float> decades(-3.0f, 3.0f);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  for (const PlaneCase& c : kPlanes) {
    std::vector<float> excess(std::size_t{c.w} * c.h);
    std::vector<std::uint8_t> bytes(excess.size());
    for (std::size_t i = 0; i < excess.size(); ++i) {
      const bool on = share(rng) < c.lit;
      const std::uint32_t r = rng();
      // Unlit pixels are zero, negative, NaN or -0.
      const float off[] = {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), -0.0f};
      excess[i] = on ? std::pow(10.0f, decades(rng)) : off[r % 4];
      bytes[i] = on ? static_cast<std::uint8_t>(1 + r % 255) : 0;
    }
    const auto want = reference(excess, c.w, c.h);
    ASSERT_FALSE(want.empty()) << c.name;
    const auto got = stages::extract_stars(std::span<const float>(excess), c.w, c.h, everything());
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].flux),
                std::bit_cast<std::uint64_t>(want[i].flux))
          << c.name << " star " << i;
      ASSERT_EQ(got[i], want[i]) << c.name << " star " << i;
    }
    EXPECT_EQ(stages::extract_stars(std::span<const std::uint8_t>(bytes), c.w, c.h, everything()),
              reference(bytes, c.w, c.h))
        << c.name << " (8-bit)";
    // The same plane detected whole and band by band (its excess kept only where lit, and the
    // components across strips filled from that store): the same stars, bit for bit.
    DetectOptions small_tiles = everything();
    small_tiles.tile_size = 16;
    for (const DetectOptions& o : {everything(), small_tiles}) {
      const auto whole = detect_stars_luma(std::span<const float>(excess), c.w, c.h, o);
      const auto banded = detect_stars_luma_rows(
          [&](std::uint32_t y, float* out) {
            std::copy_n(excess.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * c.w), c.w,
                        out);
          },
          c.w, c.h, o);
      ASSERT_EQ(banded.size(), whole.size()) << c.name << " tile " << o.tile_size;
      for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(banded[i].flux),
                  std::bit_cast<std::uint64_t>(whole[i].flux))
            << c.name << " star " << i;
      EXPECT_EQ(banded, whole) << c.name << " tile " << o.tile_size;
    }
  }
}

}  // namespace
}  // namespace quorb::detect
