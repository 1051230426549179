// The distance given to stars without one, on constructed star distances around the background.
#include "quorb_parallax/pipeline/prepare.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorb_parallax::pipeline {
namespace {

TEST(UnmatchedDistance, MedianOrNinetiethPercentileKeptOffTheBackground) {
  // Ten distances: the median is the sixth smallest, the 90th percentile the largest.
  const auto ten = [](double last) {
    return std::vector<double>{last, 100, 200, 300, 400, 500, 600, 700, 800, 900};
  };
  const struct {
    const char* name;
    std::vector<double> distances;
    double background;
    double want;
  } cases[] = {
      {"no star distances: just behind the background", {}, 1000, 1030},
      {"median nearer, 90th percentile at the background", ten(1000), 1000, 1030},
      {"90th percentile 2 % nearer than the background", ten(980), 1000, 970},
      {"90th percentile exactly 3 % behind", ten(1030), 1000, 1030},
      {"90th percentile past 3 % behind", ten(1040), 1000, 1040},
      {"90th percentile well nearer", ten(950), 1000, 950},
      {"background nearer than the median", {3000, 2000, 2000, 2000, 100}, 1000, 2000},
      {"median 2 % behind the background", {1020, 1020, 1020}, 1000, 1030},
      {"one star at the background", {500}, 500, 515},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unmatched_distance(c.distances, c.background), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorb_parallax::pipeline
