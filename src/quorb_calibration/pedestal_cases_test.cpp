// Pedestal fits whose outcome the residual rejection (2.5 x RMS) and the limit of three fit passes
// decide. Every tile is constant, so each tile gives exactly its (flat, sky) pair; outliers come
// in pairs at the same flat level with opposite residuals, so every fit is the exact line
// sky = 100 + 1000 x flat and only the number of surviving pairs changes.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "quorb_calibration/pedestal.hpp"

namespace quorb_calibration::pedestal {
namespace {

using FloatView = quorb_base::ImageView<const float>;

struct Frames {
  std::vector<float> light, flat;
  std::size_t w = 64, h = 40;  // 8 x 8 tiles, 8 across and 5 down
};

// Tile pairs with residuals +r and -r around the line, one flat level per residual; tiles left
// over get an all-NaN light and so give no pair.
Frames frames(const std::vector<float>& residuals) {
  Frames f;
  f.light.assign(f.w * f.h, NAN);
  f.flat.assign(f.w * f.h, 1.0f);
  std::size_t tile = 0;
  for (std::size_t j = 0; j < residuals.size(); ++j) {
    const float x = 0.75f + static_cast<float>(j) / 64.0f;
    for (float sign : {1.0f, -1.0f}) {
      const std::size_t tx = tile % 8, ty = tile / 8;
      ++tile;
      for (std::size_t y = ty * 8; y < ty * 8 + 8; ++y)
        for (std::size_t px = tx * 8; px < tx * 8 + 8; ++px) {
          f.flat[y * f.w + px] = x;
          f.light[y * f.w + px] = 100.0f + 1000.0f * x + sign * residuals[j];
        }
    }
  }
  return f;
}

std::optional<float> fit(const Frames& f) {
  auto r = fit_flat_pedestal(*FloatView::create(f.light, f.w, f.h, 1),
                             *FloatView::create(f.flat, f.w, f.h, 1));
  EXPECT_TRUE(r);
  return *r;
}

std::vector<float> with(std::size_t ones, std::vector<float> outliers) {
  std::vector<float> r(ones, 1.0f);
  r.insert(r.end(), outliers.begin(), outliers.end());
  return r;
}

TEST(PedestalCases, RejectionAtTwoAndAHalfRms) {
  struct Case {
    float outlier;
    bool found;
  } cases[] = {
      // 28 tiles at +-1 and 4 at +-outlier: 32 pairs, the fewest a fit accepts.
      {4.5f, true},   // 2.44 x RMS: kept (rejection at 2.4 x RMS would leave 28 pairs)
      {5.5f, false},  // 2.55 x RMS: rejected, 28 pairs remain (at 2.6 x RMS it would stay)
  };
  for (const Case& c : cases) {
    const auto r = fit(frames(with(14, {c.outlier, c.outlier})));
    ASSERT_EQ(r.has_value(), c.found) << c.outlier;
    if (r) {
      EXPECT_FLOAT_EQ(*r, 100.0f);
    }
  }
}

TEST(PedestalCases, ThreeFitPassesAtMost) {
  // Outlier pairs at +-14, +-9, +-6 and +-4: each pass rejects only the widest pair left
  // (3.3, 3.1 and 3.0 x RMS, the next one at 2.1 x RMS or less); a fourth pass would reject
  // +-4 as well (2.9 x RMS).
  const std::vector<float> outliers{14.0f, 9.0f, 6.0f, 4.0f};
  struct Case {
    std::size_t ones;  // pairs at +-1
    bool found;
  } cases[] = {
      // 38 pairs; 32 remain after the third rejection (a fourth pass would leave 30).
      {15, true},
      // 36 pairs; 30 remain after the third rejection (two passes would have left 32).
      {14, false},
  };
  for (const Case& c : cases) {
    const auto r = fit(frames(with(c.ones, outliers)));
    ASSERT_EQ(r.has_value(), c.found) << c.ones;
    if (r) {
      EXPECT_FLOAT_EQ(*r, 100.0f);
    }
  }
}

}  // namespace
}  // namespace quorb_calibration::pedestal
