// Every version of the display row kernel gives the bytes of the portable one: on pixels of
// every kind, and on every f32 brightest channel; the lanes' bounds on the exponential hold for
// every f32 input they are used for.
#include "quorb_parallax/render/internal/display_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_parallax::render {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

bool has_avx2() {
  const auto& levels = quorb_base::supported_simd_levels();
  return std::find(levels.begin(), levels.end(), quorb_base::SimdLevel::kAvx2) != levels.end();
}

float from_bits(std::uint32_t b) {
  return std::bit_cast<float>(b);
}

// The pixel's bytes as the portable steps give them with the factor `f` (not the one of e^-M).
std::uint8_t byte_with(float c, float f) {
  const float v = std::min(std::max(c * f * 255.0F + 0.5F, 0.0F), 255.0F);
  return quorb_base::saturating_cast<std::uint8_t>(v);
}

std::vector<Rgb> pixel_table() {
  std::vector<Rgb> px = {
      {0.0F, 0.0F, 0.0F},
      {-0.0F, -0.0F, -0.0F},
      {-1.0F, -2.0F, -0.5F},
      {kNan, kNan, kNan},
      {kNan, 0.5F, 0.25F},
      {0.5F, kNan, -kInf},
      {kInf, 0.0F, 0.0F},
      {kInf, kInf, kInf},
      {kInf, 1.0F, kNan},
      {kMax, 1.0F, 0.5F},
      {kTiny, 0.0F, 0.0F},
      {1e-30F, 1e-31F, 0.0F},
      {1e-6F, 2e-6F, 3e-6F},
      {0.001F, 0.0F, 0.002F},
      {1.0F, 1.0F, 1.0F},
      {17.5F, 3.0F, 0.1F},
      {std::nextafter(17.5F, 0.0F), 17.0F, 1.0F},
      {100.0F, 50.0F, 1e-3F},
      {1e20F, 1.0F, 2.0F},
      {2.0F, -0.0F, 1.0F},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-0.1F, 1.0F);
  std::uniform_real_distribution<float> wide(-4.0F, 20.0F);
  std::uniform_int_distribution<std::uint32_t> bits(0, 0xFFFFFFFFU);
  for (int i = 0; i < 4000; ++i) px.push_back({unit(rng), unit(rng), unit(rng)});
  for (int i = 0; i < 4000; ++i) px.push_back({wide(rng), wide(rng), wide(rng)});
  for (int i = 0; i < 4000; ++i) {
    px.push_back({from_bits(bits(rng)), from_bits(bits(rng)), from_bits(bits(rng))});
  }
  return px;
}

TEST(DisplayRowKernel, EveryLevelMatchesPortableOnPixelsOfEveryKind) {
  const std::vector<Rgb> px = pixel_table();
  std::vector<std::uint8_t> want(3 * px.size());
  internal::display_row_portable(px.data(), px.size(), want.data());
  for (const auto& version : internal::display_row_levels().supported()) {
    // Lengths around the vector step and every start within one step: tails and groups of
    // every alignment.
    for (const std::size_t start : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U}) {
      for (const std::size_t count : {0U, 1U, 7U, 8U, 9U, 15U, 16U, 17U, 100U}) {
        std::vector<std::uint8_t> got(3 * count, 0xAB);
        version.fn(px.data() + start, count, got.data());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + 3 * start))
            << quorb_base::simd_level_name(version.level) << " start " << start << " count "
            << count;
      }
    }
    std::vector<std::uint8_t> got(3 * px.size(), 0xAB);
    version.fn(px.data(), px.size(), got.data());
    EXPECT_EQ(got, want) << quorb_base::simd_level_name(version.level);
  }
}

// The brightest channels of the sweep: the f32 values of bits [begin, end) taken `step` apart.
struct Stretch {
  std::uint32_t begin, end, step;
  [[nodiscard]] std::uint32_t size() const { return (end - begin + step - 1) / step; }
};

TEST(DisplayRowKernel, EveryLevelMatchesPortableOnEveryBrightestChannel) {
  // Every f32 from 2^-10 up to kDisplayNoExp as the brightest channel, with the others at fixed
  // fractions of it: the rows hold every factor the lanes bound that can make a byte other than
  // 0. Below 2^-10 every byte is 0, and from kDisplayNoExp up the lanes' factor is 1 / M itself
  // (the next tests hold for every such float): there every 61st float, and infinity.
  const std::uint32_t low = std::bit_cast<std::uint32_t>(0x1p-10F);
  const std::uint32_t high = std::bit_cast<std::uint32_t>(internal::kDisplayNoExp);
  const Stretch stretches[] = {
      {1, low, 61}, {low, high, 1}, {high, 0x7F800001U, 61}, {0x7F800000U, 0x7F800001U, 1}};
  constexpr std::uint32_t kRow = 1U << 16;
  for (const auto& version : internal::display_row_levels().supported()) {
    if (version.level == quorb_base::SimdLevel::kPortable) continue;
    for (const Stretch& s : stretches) {
      std::atomic<std::uint64_t> differing{0};
      std::atomic<std::uint32_t> first{0};
      quorb_base::pool::parallel_for(0, (s.size() + kRow - 1) / kRow, 1,
                                     [&](std::size_t lo, std::size_t hi) {
                                       std::vector<Rgb> px(kRow);
                                       std::vector<std::uint8_t> want(3 * kRow), got(3 * kRow);
                                       for (std::size_t r = lo; r < hi; ++r) {
                                         const auto i0 = static_cast<std::uint32_t>(r * kRow);
                                         const std::uint32_t n = std::min(kRow, s.size() - i0);
                                         for (std::uint32_t k = 0; k < n; ++k) {
                                           const float m = from_bits(s.begin + (i0 + k) * s.step);
                                           px[k] = {m * 0.3F, m, m * 0.7F};
                                         }
                                         internal::display_row_portable(px.data(), n, want.data());
                                         version.fn(px.data(), n, got.data());
                                         for (std::uint32_t k = 0; k < 3 * n; ++k) {
                                           if (got[k] != want[k] && differing.fetch_add(1) == 0) {
                                             first = s.begin + (i0 + k / 3) * s.step;
                                           }
                                         }
                                       }
                                     });
      EXPECT_EQ(differing.load(), 0U) << quorb_base::simd_level_name(version.level)
                                      << ", first at brightest channel " << from_bits(first.load());
    }
  }
}

TEST(DisplayRowKernel, ExponentialBoundsHoldForEveryInputBelowTheThreshold) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  // Every f32 m in (0, kDisplayNoExp): the library's e^-m lies within the lanes' bounds. The
  // bounds decide a byte only where both give the same; groups where they do not are
  // converted by the portable code, which this sweep meets too.
  const std::uint32_t end = std::bit_cast<std::uint32_t>(internal::kDisplayNoExp);
  constexpr std::uint32_t kChunk = 1U << 16;
  std::atomic<std::uint64_t> outside{0}, undecided{0};
  std::atomic<std::uint32_t> first{0};
  std::atomic<int> widest{0};
  quorb_base::pool::parallel_for(
      0, (end - 1 + kChunk - 1) / kChunk, 1, [&](std::size_t lo, std::size_t hi) {
        alignas(32) float m[8], l[8], h[8];
        int wide = 0;
        for (std::size_t r = lo; r < hi; ++r) {
          const auto b0 = static_cast<std::uint32_t>(1 + r * kChunk);
          const std::uint32_t b1 = std::min<std::uint32_t>(b0 + kChunk, end);
          for (std::uint32_t b = b0; b < b1; b += 8) {
            for (std::uint32_t k = 0; k < 8; ++k) m[k] = from_bits(std::min(b + k, end - 1));
            internal::display_exp_bounds_avx2(m, l, h);
            for (std::uint32_t k = 0; k < 8 && b + k < b1; ++k) {
              const float e = std::exp(-m[k]);
              if (!(l[k] <= e && e <= h[k])) {
                if (outside.fetch_add(1) == 0) first = b + k;
              }
              // How far the library's value lies from the middle of the bounds, in units in the
              // last place.
              const int mid = static_cast<int>(std::bit_cast<std::uint32_t>(l[k])) + 4;
              wide =
                  std::max(wide, std::abs(static_cast<int>(std::bit_cast<std::uint32_t>(e)) - mid));
              if (m[k] < 0x1p-10F) continue;  // both bounds give the byte 0
              const float f_lo = (1.0F - h[k]) / m[k], f_hi = (1.0F - l[k]) / m[k];
              if (byte_with(m[k], f_lo) != byte_with(m[k], f_hi)) undecided.fetch_add(1);
            }
          }
        }
        int seen = widest.load();
        while (wide > seen && !widest.compare_exchange_weak(seen, wide)) {
        }
      });
  EXPECT_EQ(outside.load(), 0U) << "first at " << from_bits(first.load());
  EXPECT_LE(widest.load(), 2) << "the lanes' exponential strays further from the library's";
  EXPECT_GT(undecided.load(), 0U);
  RecordProperty("widest_ulps", widest.load());
  RecordProperty("undecided", static_cast<int>(undecided.load()));
}

TEST(DisplayRowKernel, NoExponentialIsNeededFromTheThresholdUp) {
  // Every f32 m from kDisplayNoExp up, and infinity: 1 - e^-m is exactly 1, so the factor is
  // 1 / m.
  const std::uint32_t begin = std::bit_cast<std::uint32_t>(internal::kDisplayNoExp);
  constexpr std::uint32_t kEnd = 0x7F800001U;
  constexpr std::uint32_t kChunk = 1U << 16;
  std::atomic<std::uint64_t> other{0};
  std::atomic<std::uint32_t> first{0};
  quorb_base::pool::parallel_for(0, (kEnd - begin + kChunk - 1) / kChunk, 1,
                                 [&](std::size_t lo, std::size_t hi) {
                                   for (std::size_t r = lo; r < hi; ++r) {
                                     const auto b0 = static_cast<std::uint32_t>(begin + r * kChunk);
                                     const std::uint32_t b1 = std::min(b0 + kChunk, kEnd);
                                     for (std::uint32_t b = b0; b < b1; ++b) {
                                       if (1.0F - std::exp(-from_bits(b)) != 1.0F) {
                                         if (other.fetch_add(1) == 0) first = b;
                                       }
                                     }
                                   }
                                 });
  EXPECT_EQ(other.load(), 0U) << "first at " << from_bits(first.load());
}

}  // namespace
}  // namespace quorb_parallax::render
