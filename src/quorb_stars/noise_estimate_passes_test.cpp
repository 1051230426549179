// The kappa-sigma noise estimate of the measuring detector stops after four clipped passes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorb_stars/hocus_focus_star_detection.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

// With kappa 1 the values 1..100 never settle: each clipped pass keeps the values below mean +
// sigma, 1..79, 1..62, 1..49, then 1..39, where the fourth pass ends the estimate. A third pass
// would leave 1..49 (mean 25), a fifth 1..31 (mean 16).
TEST(NoiseEstimatePasses, FourClippedPassesAtMost) {
  std::vector<double> values;
  for (int v = 1; v <= 100; ++v) values.push_back(v);
  const auto [sigma, mean] = kappa_sigma_noise_estimate(values, 1.0);
  EXPECT_DOUBLE_EQ(mean, 20.0);
  EXPECT_NEAR(sigma, std::sqrt((39.0 * 39.0 - 1.0) / 12.0), 1e-12);
}

}  // namespace
}  // namespace quorb_stars::hocus_focus_star_detection
