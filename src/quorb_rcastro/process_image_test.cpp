// The range map of an in-memory image and the round trip through a tool's files.
#include "quorb_rcastro/process_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_rcastro {
namespace {

// Each row gives samples, then the expected offset and scale: a constant 0.25 still gets scale 1
// because scale never drops below 1, -0.5 to 0.25 gets offset -0.5 and scale max(0.75, 1) = 1, and
// NaN and infinities are skipped, leaving 0 to 2. With no finite sample there is no map.
TEST(RangeMap, BringsFiniteSamplesIntoZeroToOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> samples;
    float offset, scale;
  } cases[] = {
      {{0.0f, 0.5f, 1.0f}, 0.0f, 1.0f}, {{0.25f, 0.25f}, 0.0f, 1.0f},
      {{0.0f, 4.0f}, 0.0f, 4.0f},       {{-0.5f, 0.25f}, -0.5f, 1.0f},
      {{-1.0f, 3.0f}, -1.0f, 4.0f},     {{nan, 2.0f, inf, -inf}, 0.0f, 2.0f},
  };
  for (const auto& c : cases) {
    auto m = range_map(c.samples);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->offset, c.offset);
    EXPECT_EQ(m->scale, c.scale);
  }
  EXPECT_FALSE(range_map(std::vector<float>{nan, inf}));
}

}  // namespace
}  // namespace quorb_rcastro
