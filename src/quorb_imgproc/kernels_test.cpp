// Every level of the image row kernels gives the portable level's bits, kernel by kernel. The
// operation tests cover the blur, median, Canny and wavelet kernels through whole images; this
// covers the element-wise and extremum kernels directly, at lengths around every vector step.
#include "quorb_imgproc/internal/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quorb_imgproc::internal {
namespace {

constexpr std::size_t kLengths[] = {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 100};

std::vector<std::uint8_t> random_u8(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& x : v) x = static_cast<std::uint8_t>(rng());
  return v;
}

// Normal values with NaNs, infinities, signed zeros and subnormals mixed in; `shift` rotates the
// specials so that two arrays pair different ones.
std::vector<float> random_f32(std::size_t n, unsigned seed, std::size_t shift) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 10.0f);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            -0.0f,
                            0.0f,
                            std::numeric_limits<float>::denorm_min()};
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i % 5 == 3 ? specials[(i / 5 + shift) % 6] : d(rng);
  return v;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
  return out;
}

TEST(ImageKernels, DispatchPicksTheBestSupportedLevel) {
  EXPECT_EQ(&kernels(), &kernel_levels().best()());
  EXPECT_EQ(&kernels_at(quorb_base::SimdLevel::kPortable), &kernels_portable());
  EXPECT_EQ(kernel_levels().supported().front().fn, &kernels_portable);
}

TEST(ImageKernels, EveryLevelGivesThePortableBitsOfTheElementwiseKernels) {
  const Kernels& p = kernels_portable();
  for (const auto& version : kernel_levels().supported()) {
    const Kernels& k = version.fn();
    const char* name = quorb_base::simd_level_name(version.level);
    for (const std::size_t n : kLengths) {
      const auto u8 = random_u8(n, static_cast<unsigned>(n));
      for (const std::uint8_t t : {std::uint8_t{0}, std::uint8_t{127}, std::uint8_t{255}}) {
        std::vector<std::uint8_t> want(n, 7), got(n, 9);
        p.binary_gt_u8(u8.data(), want.data(), n, t);
        k.binary_gt_u8(u8.data(), got.data(), n, t);
        EXPECT_EQ(got, want) << name << " binary n " << n << " t " << int(t);
      }
      const auto a = random_f32(n, static_cast<unsigned>(n) + 1, 0);
      const auto b = random_f32(n, static_cast<unsigned>(n) + 2, 1);
      auto want = a, got = a;
      p.subtract_f32(want.data(), b.data(), n);
      k.subtract_f32(got.data(), b.data(), n);
      EXPECT_EQ(bits(got), bits(want)) << name << " subtract n " << n;
      want = b;
      got = b;
      p.detail_f32(a.data(), want.data(), n);
      k.detail_f32(a.data(), got.data(), n);
      EXPECT_EQ(bits(got), bits(want)) << name << " detail n " << n;
    }
  }
}

TEST(ImageKernels, EveryLevelGivesThePortableBitsOfTheExtremumKernels) {
  const Kernels& p = kernels_portable();
  for (const auto& version : kernel_levels().supported()) {
    const Kernels& k = version.fn();
    const char* name = quorb_base::simd_level_name(version.level);
    for (const std::size_t n : kLengths) {
      for (const std::size_t count : {1u, 2u, 3u, 7u}) {
        // `count` rows of n bytes, and one row of n + count - 1 bytes for the runs.
        const auto src = random_u8(n * count + count, static_cast<unsigned>(n * 31 + count));
        std::vector<const std::uint8_t*> rows(count);
        for (std::size_t r = 0; r < count; ++r) rows[r] = src.data() + r * n;
        const auto check = [&](auto Kernels::*fn, const auto&... args) {
          std::vector<std::uint8_t> want(n, 1), got(n, 2);
          (p.*fn)(want.data(), args...);
          (k.*fn)(got.data(), args...);
          return got == want;
        };
        EXPECT_TRUE(check(&Kernels::min_rows_u8, rows.data(), count, n)) << name << " n " << n;
        EXPECT_TRUE(check(&Kernels::max_rows_u8, rows.data(), count, n)) << name << " n " << n;
        EXPECT_TRUE(check(&Kernels::min_run_u8, src.data(), count, n)) << name << " n " << n;
        EXPECT_TRUE(check(&Kernels::max_run_u8, src.data(), count, n)) << name << " n " << n;
      }
    }
  }
}

}  // namespace
}  // namespace quorb_imgproc::internal
