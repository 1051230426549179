// Float selection against a full total-order sort and against the in-place median and sigma.
#include "quorb_stats/float_select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorb_base/total_order.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stats {
namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bits(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

struct Shape {
  std::string name;
  std::function<std::vector<float>(std::size_t n, std::mt19937& rng)> make;
};

// Tile-like contents and the adversarial ones: sorted runs, ties, every special value, both
// signs of zero and NaN, and a sample that lies far from the rest.
std::vector<Shape> shapes() {
  return {
      {"noise",
       [](std::size_t n, std::mt19937& rng) {
         std::normal_distribution<float> g(1000.0f, 10.0f);
         std::vector<float> v(n);
         for (float& x : v) x = g(rng);
         return v;
       }},
      {"integer noise",
       [](std::size_t n, std::mt19937& rng) {
         std::normal_distribution<float> g(1000.0f, 3.0f);
         std::vector<float> v(n);
         for (float& x : v) x = std::round(g(rng));
         return v;
       }},
      {"stars on noise",
       [](std::size_t n, std::mt19937& rng) {
         std::normal_distribution<float> g(0.1f, 0.01f);
         std::vector<float> v(n);
         for (float& x : v) x = g(rng);
         for (std::size_t i = 0; i < n / 5; ++i) v[(i * 7919) % n] = 0.5f + float(i);
         return v;
       }},
      {"two values",
       [](std::size_t n, std::mt19937& rng) {
         std::vector<float> v(n);
         for (float& x : v) x = rng() % 2 ? 3.0f : 4.0f;
         return v;
       }},
      {"all equal", [](std::size_t n, std::mt19937&) { return std::vector<float>(n, -2.5f); }},
      {"sorted",
       [](std::size_t n, std::mt19937&) {
         std::vector<float> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = float(i);
         return v;
       }},
      {"reversed",
       [](std::size_t n, std::mt19937&) {
         std::vector<float> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = float(n - i);
         return v;
       }},
      {"organ pipe",
       [](std::size_t n, std::mt19937&) {
         std::vector<float> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = float(std::min(i, n - i));
         return v;
       }},
      {"specials",
       [](std::size_t n, std::mt19937& rng) {
         const float kinds[] = {-kNan,
                                -kInf,
                                -1e30f,
                                -1.0f,
                                -1e-45f,
                                -0.0f,
                                0.0f,
                                1e-45f,
                                1.0f,
                                3e38f,
                                kInf,
                                kNan,
                                std::bit_cast<float>(0x7fc01234u)};
         std::vector<float> v(n);
         for (float& x : v) x = kinds[rng() % std::size(kinds)];
         return v;
       }},
      {"half NaN",
       [](std::size_t n, std::mt19937& rng) {
         std::normal_distribution<float> g(5.0f, 1.0f);
         std::vector<float> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = i % 2 ? kNan : g(rng);
         if (n > 2) v[1] = -kNan;
         return v;
       }},
      {"NaNs of both signs",
       [](std::size_t n, std::mt19937& rng) {
         // The middle pair of an even count is a negative and a positive NaN, of several
         // payloads, signalling ones among them.
         const float nans[] = {kNan, std::bit_cast<float>(0x7f800001u),
                               std::bit_cast<float>(0x7fc00abcu)};
         std::vector<float> v(n);
         for (std::size_t i = 0; i < n; ++i) {
           const float nan = nans[rng() % std::size(nans)];
           v[i] = i % 2 ? nan : -nan;
         }
         return v;
       }},
      {"ulps",
       [](std::size_t n, std::mt19937&) {
         std::vector<float> v(n);
         for (std::size_t i = 0; i < n; ++i)
           v[i] = std::bit_cast<float>(bits(1.0f) + std::uint32_t((i * 7919) % n));
         return v;
       }},
      {"columns",
       [](std::size_t n, std::mt19937& rng) {
         // A tile copied row by row whose first column is hot.
         std::normal_distribution<float> g(0.0f, 1.0f);
         std::vector<float> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = i % 64 == 0 ? 1e6f : g(rng);
         return v;
       }},
      {"decoy",
       [](std::size_t n, std::mt19937& rng) {
         // The positions an evenly spaced sample of 64 reads (with the offset walking round the
         // stride) hold values far above the rest, so that the pivots miss the wanted ranks.
         std::normal_distribution<float> g(0.0f, 1.0f);
         std::vector<float> v(n);
         for (float& x : v) x = g(rng);
         const std::size_t stride = n / 64;
         if (stride > 0)
           for (std::size_t i = 0; i < 64; ++i) v[i * stride + (i * 37) % stride] = 1e9f + float(i);
         return v;
       }},
  };
}

// Edge tiles, both parities, the sizes around the hand-over to the comparison selection.
const std::size_t kSizes[] = {1,   2,   3,    5,    64,   255,  256, 257,
                              258, 511, 1000, 1536, 2048, 4095, 4096};

TEST(FloatSelect, AdjacentRanksMatchTotalOrderSort) {
  std::mt19937 rng(2024);
  FloatSelector select;  // one selector for every list: the scratch is reused across sizes
  for (const Shape& shape : shapes()) {
    for (std::size_t n : kSizes) {
      const std::vector<float> values = shape.make(n, rng);
      std::vector<float> sorted = values;
      std::sort(sorted.begin(), sorted.end(), quorb_base::TotalLess{});
      std::vector<std::size_t> ks{0, n / 2, n - 1};
      if (n > 1) ks.insert(ks.end(), {1, n / 2 - 1, n / 2 + (n > 2 ? 1 : 0), n / 10, n - 2});
      for (std::size_t k : ks) {
        const AdjacentRanksF r = select.adjacent(values, k);
        ASSERT_EQ(bits(r.at), bits(sorted[k])) << shape.name << " n=" << n << " k=" << k;
        ASSERT_EQ(bits(r.below), bits(sorted[k == 0 ? 0 : k - 1]))
            << shape.name << " n=" << n << " k=" << k;
      }
      // Deviations about a centre inside the values and about one far outside them.
      for (float centre : {sorted[n / 2], -7.0f}) {
        std::vector<float> dev(n);
        for (std::size_t i = 0; i < n; ++i) dev[i] = std::fabs(values[i] - centre);
        std::sort(dev.begin(), dev.end(), quorb_base::TotalLess{});
        for (std::size_t k : {std::size_t{0}, n / 2, n - 1}) {
          const AdjacentRanksF r = select.adjacent_deviation(values, centre, k);
          ASSERT_EQ(bits(r.at), bits(dev[k])) << shape.name << " dev n=" << n << " k=" << k;
          ASSERT_EQ(bits(r.below), bits(dev[k == 0 ? 0 : k - 1]))
              << shape.name << " dev n=" << n << " k=" << k;
        }
      }
    }
  }
}

TEST(FloatSelect, MedianAndSigmaAreThoseOfTheInPlaceVersions) {
  std::mt19937 rng(77);
  FloatSelector select;
  for (const Shape& shape : shapes()) {
    for (std::size_t n : kSizes) {
      const std::vector<float> values = shape.make(n, rng);
      std::vector<float> copy = values;
      const float median = *median_in_place(copy);
      const auto got = select.median(values);
      ASSERT_TRUE(got);
      ASSERT_EQ(bits(*got), bits(median)) << shape.name << " n=" << n;
      const float sigma = *robust_sigma_in_place(copy, median);
      const auto got_sigma = select.robust_sigma(values, median);
      ASSERT_TRUE(got_sigma);
      ASSERT_EQ(bits(*got_sigma), bits(sigma)) << shape.name << " n=" << n;
    }
  }
  EXPECT_FALSE(select.median({}));
  EXPECT_FALSE(select.robust_sigma({}, 1.0f));
  // The mean of the middle pair is taken in single precision and may overflow, as in place.
  EXPECT_EQ(select.median(std::vector<float>{3e38f, 3e38f}), kInf);
}

// Many small random lists just above the hand-over size: now and then a sample misses the wanted
// rank by chance, and the whole selection must still come out right.
TEST(FloatSelect, UnluckySamplesStillSelectExactly) {
  std::mt19937 rng(5);
  FloatSelector select;
  std::uniform_int_distribution<std::size_t> size(257, 700);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<float> values(size(rng));
    for (float& x : values) x = g(rng);
    std::vector<float> copy = values;
    ASSERT_EQ(bits(*select.median(values)), bits(*median_in_place(copy))) << trial;
  }
}

}  // namespace
}  // namespace quorb_stats
