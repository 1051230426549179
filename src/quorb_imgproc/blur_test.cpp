/*
 * Tests the border index rules, the kernel weights and automatic sizes, and each blur entry point
 * against straightforward per-pixel references. Every supported SIMD level is run through
 * `kernels_at`, together with the buffer forms and the serial and parallel float paths. The 8-bit
 * reference mirrors the 16-bit fixed-point arithmetic. The float reference copies the exact
 * operation order of the plain or the fused code, so float results are compared bit for bit. The
 * median is checked against sorting the clamped 3 x 3 neighbourhood.
 */
#include "quorb_imgproc/blur.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_imgproc/border.hpp"
#include "quorb_imgproc/internal/blur.hpp"

namespace quorb_imgproc {
namespace {

using border::BorderMode;
using border::map_index;

// A seeded mt19937 makes each test image reproducible. Each sample keeps the low 8 bits of one
// draw.
std::vector<std::uint8_t> random_u8(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& x : v) x = static_cast<std::uint8_t>(rng() & 255);
  return v;
}

// The range goes below zero and above 255, so the float path is not limited to byte-like values.
std::vector<float> random_f32(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-10.0f, 300.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// memcmp compares bit patterns: -0.0 and 0.0 count as different and identical NaNs count as equal,
// so only an exact match of the operation order passes.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The cases with n = 1 and n = 3 put p more than one period outside. For example, kReflect101 with
// p = -5 and n = 3 has period 4, so -5 wraps to 3, and 3 >= n gives 4 - 3 = 1.
TEST(Border, IndexRules) {
  // (p, n, mode, expected)
  const std::vector<std::tuple<std::int64_t, std::int64_t, BorderMode, std::int64_t>> cases = {
      {-1, 5, BorderMode::kReplicate, 0},  {7, 5, BorderMode::kReplicate, 4},
      {-1, 5, BorderMode::kReflect, 0},    {-2, 5, BorderMode::kReflect, 1},
      {5, 5, BorderMode::kReflect, 4},     {6, 5, BorderMode::kReflect, 3},
      {-1, 5, BorderMode::kReflect101, 1}, {5, 5, BorderMode::kReflect101, 3},
      {-3, 1, BorderMode::kReflect101, 0}, {4, 1, BorderMode::kReflect, 0},
      {-2, 3, BorderMode::kReflect, 1},    {4, 3, BorderMode::kReflect, 1},
      {-4, 3, BorderMode::kReflect, 2},    {6, 3, BorderMode::kReflect, 0},
      {-5, 3, BorderMode::kReflect101, 1}, {9, 3, BorderMode::kReflect101, 1},
      {2, 5, BorderMode::kReflect101, 2}};
  for (const auto& [p, n, mode, want] : cases) {
    EXPECT_EQ(map_index(p, n, mode), want) << p << " " << n << " " << static_cast<int>(mode);
  }
}

// This checks the modular form of map_index against literal bouncing at the edges, for n from 1 to
// 5 and p from -40 to 39.
TEST(Border, RepeatedReflectionEqualsModularForm) {
  for (std::int64_t n = 1; n < 6; ++n) {
    for (std::int64_t p = -40; p < 40; ++p) {
      for (auto mode : {BorderMode::kReflect, BorderMode::kReflect101}) {
        std::int64_t q = p;
        while (q < 0 || q >= n) {
          if (mode == BorderMode::kReflect) {
            q = q < 0 ? -q - 1 : 2 * n - 1 - q;
          } else {
            // With n = 1, bouncing from -1 gives 1, and from 1 gives -1 again, so the loop would
            // never end; the only valid index is 0.
            q = n == 1 ? 0 : (q < 0 ? -q : 2 * n - 2 - q);
          }
        }
        EXPECT_EQ(map_index(p, n, mode), q);
      }
    }
  }
}

// Each expected vector sums to 256, for example 70 + 116 + 70. The double weights must also be
// exactly symmetric.
TEST(GaussianKernel, FixedPointVectors) {
  const std::vector<std::tuple<std::size_t, double, std::vector<std::uint16_t>>> cases = {
      {3, 1.0, {70, 116, 70}},
      {5, 1.0, {14, 62, 104, 62, 14}},
      {7, 1.0, {1, 14, 62, 102, 62, 14, 1}},
      {9, 3.2, {17, 25, 31, 36, 38, 36, 31, 25, 17}}};
  for (const auto& [n, sigma, want] : cases) {
    const auto w = blur::gaussian_kernel(n, sigma);
    EXPECT_EQ(blur::fixed_kernel(w), want) << n;
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(w[i], w[n - 1 - i]);
  }
}

TEST(GaussianKernel, AutomaticSizes) {
  // sigma, 8-bit size, float size
  const std::vector<std::tuple<double, std::uint64_t, std::uint64_t>> cases = {
      {0.05, 1, 1}, {0.1, 3, 3},   {0.5, 5, 5},   {0.8, 7, 7},
      {1.0, 7, 9},  {1.25, 9, 11}, {2.0, 13, 17}, {-1.0, 1, 1}};
  // For sigma 0.1, the 8-bit size is rint(1.6) = 2, and 2 | 1 = 3. For sigma 1.0, the sizes are
  // rint(7) | 1 = 7 and rint(9) | 1 = 9. Negative and NaN sigma are expected to give 1, and a huge
  // sigma saturates to UINT64_MAX.
  for (const auto& [sigma, u8, f32] : cases) {
    EXPECT_EQ(blur::auto_ksize_u8(sigma), u8) << sigma;
    EXPECT_EQ(blur::auto_ksize_f32(sigma), f32) << sigma;
  }
  EXPECT_EQ(blur::auto_ksize_u8(std::nan("")), 1u);
  EXPECT_EQ(blur::auto_ksize_f32(1e300), UINT64_MAX);
}

// Straightforward per-pixel 8-bit reference.
std::vector<std::uint8_t> reference_u8(const std::vector<std::uint8_t>& in, std::size_t w,
                                       std::size_t h, std::size_t ksize, double sigma,
                                       BorderMode b) {
  // The row pass keeps 8 fractional bits in 32-bit sums; at most 255 * 256 = 65280. The column
  // pass reaches 16 fractional bits, at most 255 * 65536, which still fits in 32 bits.
  const auto v = blur::fixed_kernel(blur::gaussian_kernel(ksize, sigma));
  const auto hk = static_cast<std::int64_t>(ksize / 2);
  std::vector<std::uint32_t> t(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint32_t acc = 0;
      for (std::size_t s = 0; s < ksize; ++s) {
        const auto xx =
            map_index(static_cast<std::int64_t>(x + s) - hk, static_cast<std::int64_t>(w), b);
        acc += v[s] * in[y * w + static_cast<std::size_t>(xx)];
      }
      t[y * w + x] = acc;
    }
  }
  std::vector<std::uint8_t> out(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint32_t acc = 0;
      for (std::size_t s = 0; s < ksize; ++s) {
        const auto yy =
            map_index(static_cast<std::int64_t>(y + s) - hk, static_cast<std::int64_t>(h), b);
        acc += v[s] * t[static_cast<std::size_t>(yy) * w + x];
      }
      // Adding 32768 before the 16-bit shift rounds half up to the nearest whole level.
      out[y * w + x] = static_cast<std::uint8_t>(std::min<std::uint32_t>((acc + 32768) >> 16, 255));
    }
  }
  return out;
}

TEST(GaussianBlurU8, EveryLevelMatchesReference) {
  // Widths and heights of 1 and kernels up to 15 taps put most neighbours outside the image, which
  // exercises repeated reflection.
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{1, 1},  {1, 9},  {9, 1},  {3, 3},
                                                                  {17, 5}, {33, 7}, {50, 31}};
  for (const auto& [w, h] : sizes) {
    const auto img = random_u8(w * h, static_cast<unsigned>(w * 31 + h));
    for (std::size_t ksize : {1, 3, 5, 9, 15}) {
      for (auto b : {BorderMode::kReplicate, BorderMode::kReflect, BorderMode::kReflect101}) {
        const auto want = reference_u8(img, w, h, ksize, 1.7, b);
        for (auto level : quorb_base::supported_simd_levels()) {
          EXPECT_EQ(internal::blur_u8_with(internal::kernels_at(level), img, w, h, ksize, 1.7, b),
                    want)
              << w << "x" << h << " k" << ksize << " " << quorb_base::simd_level_name(level);
        }
      }
    }
  }
}

// Rows wide enough for whole 16-column steps and their tails, with weights from one-sided
// (a tiny sigma puts all 256 on the centre tap) to flat.
TEST(GaussianBlurU8, WideRowsAtEveryLevelAndTheBufferForm) {
  for (const auto& [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{{70, 9}, {203, 4}}) {
    const auto img = random_u8(w * h, static_cast<unsigned>(w + 5 * h));
    for (const auto& [ksize, sigma] : std::vector<std::pair<std::size_t, double>>{
             {3, 0.1}, {3, 0.8}, {5, 1.0}, {13, 2.0}, {25, 4.0}, {9, 100.0}, {71, 12.0}}) {
      for (auto b : {BorderMode::kReplicate, BorderMode::kReflect101}) {
        const auto want = reference_u8(img, w, h, ksize, sigma, b);
        for (auto level : quorb_base::supported_simd_levels()) {
          EXPECT_EQ(internal::blur_u8_with(internal::kernels_at(level), img, w, h, ksize, sigma, b),
                    want)
              << w << "x" << h << " k" << ksize << " " << quorb_base::simd_level_name(level);
        }
        // The large-buffer result is not cleared first, so equality also shows that every output
        // sample is written.
        const auto buffer = blur::gaussian_blur_u8_buffer(img, w, h, ksize, sigma, b);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin(), buffer.end()));
      }
    }
  }
}

// The image has 2500 * 1700 = 4.25 million samples. ksize 0 with sigma 2 takes the automatic 8-bit
// size, rint(13) | 1 = 13.
TEST(GaussianBlur, BufferFormsMatchTheVectorFormsOnLargeImages) {
  // Above the large-buffer threshold, so the results live in huge-page mappings.
  const std::size_t w = 2500, h = 1700;
  const auto img8 = random_u8(w * h, 21);
  const auto want8 = blur::gaussian_blur_u8(img8, w, h, 0, 2.0, BorderMode::kReflect101);
  const auto got8 = blur::gaussian_blur_u8_buffer(img8, w, h, 0, 2.0, BorderMode::kReflect101);
  EXPECT_TRUE(std::equal(want8.begin(), want8.end(), got8.begin(), got8.end()));
  const auto imgf = random_f32(w * h, 22);
  for (std::size_t ksize : {1, 3, 17}) {
    const auto want = blur::gaussian_blur_f32(imgf, w, h, ksize, 2.0, BorderMode::kReflect);
    const auto got = blur::gaussian_blur_f32_buffer(imgf, w, h, ksize, 2.0, BorderMode::kReflect);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << ksize;
  }
  // Zero width with three rows matches an empty image and yields an empty result rather than an
  // error.
  EXPECT_TRUE(blur::gaussian_blur_f32_buffer({}, 0, 3, 3, 1.0, BorderMode::kReflect).empty());
  try {
    (void)blur::gaussian_blur_u8_buffer(img8, w, h, 4, 1.0, BorderMode::kReflect);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "kernel size must be odd");
  }
}

// A flat image stays flat because the weights sum to 256: 201 * 65536 + 32768, shifted right by
// 16, is exactly 201.
TEST(GaussianBlurU8, ConstantImageAndKsizeOne) {
  const std::vector<std::uint8_t> flat(7 * 5, 201);
  for (std::size_t ksize : {0, 3, 7, 21}) {
    EXPECT_EQ(blur::gaussian_blur_u8(flat, 7, 5, ksize, 2.5, BorderMode::kReflect101), flat);
  }
  const auto img = random_u8(40, 3);
  // One tap gets all 256 of the weight whatever sigma is, so the blur is the identity.
  EXPECT_EQ(blur::gaussian_blur_u8(img, 8, 5, 1, 4.0, BorderMode::kReflect), img);
  EXPECT_TRUE(blur::gaussian_blur_u8({}, 0, 4, 3, 1.0, BorderMode::kReflect).empty());
  EXPECT_THROW((void)blur::gaussian_blur_u8(img, 8, 5, 4, 1.0, BorderMode::kReflect),
               std::invalid_argument);
}

// Per-pixel float reference of the plain or the fused formulas.
float row_value(const std::vector<float>& P, std::size_t x, const std::vector<float>& f,
                std::size_t width, bool fused) {
  // P is the border-padded row, and s(d) is the padded sample d columns from x.
  const std::size_t k = f.size(), h = k / 2;
  const auto s = [&](std::int64_t d) {
    return P[static_cast<std::size_t>(static_cast<std::int64_t>(x + h) + d)];
  };
  // `even` and `w8` mirror the split in `h_row_fma`. The 3- and 5-tap formulas are fused only
  // below `even`; the general one is fused only below `w8`.
  const std::size_t even = width & ~std::size_t{1}, w8 = width & ~std::size_t{7};
  if (k == 1) return f[0] * s(0);
  if (k == 3) {
    if (fused && x < even) return std::fma(f[1], s(0), f[2] * (s(-1) + s(1)));
    return s(0) * f[1] + (s(-1) + s(1)) * f[2];
  }
  if (k == 5) {
    if (fused && x < even) {
      return std::fma(f[4], s(-2) + s(2), std::fma(f[2], s(0), f[3] * (s(-1) + s(1))));
    }
    return (s(0) * f[2] + (s(-1) + s(1)) * f[3]) + (s(-2) + s(2)) * f[4];
  }
  // Taps are summed left to right starting from the leftmost sample, in the same order as the
  // vector code.
  float a = f[0] * s(-static_cast<std::int64_t>(h));
  for (std::size_t i = 1; i < k; ++i) {
    const float t = s(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(h));
    a = (fused && x < w8) ? std::fma(f[i], t, a) : a + f[i] * t;
  }
  return a;
}

std::vector<float> reference_f32(const std::vector<float>& in, std::size_t w, std::size_t hgt,
                                 std::size_t ksize, double sigma, BorderMode b, bool fused) {
  // The double weights are rounded to float, which is what the float passes multiply by.
  const auto wd = blur::gaussian_kernel(ksize, sigma);
  const std::vector<float> f(wd.begin(), wd.end());
  const std::size_t h = ksize / 2, w8 = w & ~std::size_t{7};
  // P has width + ksize - 1 entries, the same size as the scratch row of `h_row_fma`.
  std::vector<float> t(w * hgt), out(w * hgt), P(w + ksize - 1);
  for (std::size_t y = 0; y < hgt; ++y) {
    for (std::size_t j = 0; j < P.size(); ++j) {
      P[j] = in[y * w + static_cast<std::size_t>(
                            map_index(static_cast<std::int64_t>(j) - static_cast<std::int64_t>(h),
                                      static_cast<std::int64_t>(w), b))];
    }
    for (std::size_t x = 0; x < w; ++x) t[y * w + x] = row_value(P, x, f, w, fused);
  }
  for (std::size_t y = 0; y < hgt; ++y) {
    const auto r = [&](std::int64_t d, std::size_t x) {
      return t[static_cast<std::size_t>(
                   map_index(static_cast<std::int64_t>(y) + d, static_cast<std::int64_t>(hgt), b)) *
                   w +
               x];
    };
    for (std::size_t x = 0; x < w; ++x) {
      float a;
      // For three taps the fused formula applies at every column, matching the `fma1` tail of
      // `v_row_fma_impl`. For more taps, only columns below `w8` are fused. With one tap, h = 0
      // and only the centre term remains.
      if (ksize == 3) {
        a = fused ? std::fma(r(-1, x) + r(1, x), f[2], f[1] * r(0, x))
                  : (r(-1, x) + r(1, x)) * f[2] + r(0, x) * f[1];
      } else {
        a = f[h] * r(0, x);
        for (std::size_t j = 1; j <= h; ++j) {
          const auto jj = static_cast<std::int64_t>(j);
          a = (fused && x < w8) ? std::fma(r(-jj, x) + r(jj, x), f[h + j], a)
                                : a + (r(-jj, x) + r(jj, x)) * f[h + j];
        }
      }
      out[y * w + x] = a;
    }
  }
  return out;
}

// The plain path is checked at every level, both serial and parallel. The fused path is checked
// only on processors that report FMA, and only with the default kernels.
TEST(GaussianBlurF32, PlainAndFusedMatchTheirFormulasAtEveryLevelAndSplit) {
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
      {1, 1}, {1, 7}, {7, 1}, {3, 3}, {13, 6}, {37, 9}, {130, 131}};
  for (const auto& [w, h] : sizes) {
    const auto img = random_f32(w * h, static_cast<unsigned>(w * 7 + h));
    for (std::size_t ksize : {1, 3, 5, 7, 9, 11}) {
      for (auto b : {BorderMode::kReplicate, BorderMode::kReflect, BorderMode::kReflect101}) {
        const auto plain = reference_f32(img, w, h, ksize, 1.3, b, false);
        for (auto level : quorb_base::supported_simd_levels()) {
          for (bool par : {false, true}) {
            EXPECT_TRUE(same_bits(internal::blur_f32_with(internal::kernels_at(level), false, par,
                                                          img, w, h, ksize, 1.3, b),
                                  plain))
                << w << "x" << h << " k" << ksize << " " << quorb_base::simd_level_name(level);
          }
        }
        if (!quorb_base::has_fma()) continue;
        const auto fused = reference_f32(img, w, h, ksize, 1.3, b, true);
        for (bool par : {false, true}) {
          EXPECT_TRUE(same_bits(
              internal::blur_f32_with(internal::kernels(), true, par, img, w, h, ksize, 1.3, b),
              fused))
              << w << "x" << h << " k" << ksize << " fused";
        }
      }
    }
  }
}

TEST(GaussianBlurF32, PublicEntryIsTheSameBelowAndAboveTheParallelThreshold) {
  // 129 x 129 = 16641 samples takes the pooled loops; its top-left 100 x 100 block is serial.
  const std::size_t w = 129, h = 129;
  const auto img = random_f32(w * h, 11);
  const auto big = blur::gaussian_blur_f32(img, w, h, 3, 0.8, BorderMode::kReflect);
  // The public entry takes the fused variant where FMA is present, so the reference picks the same
  // formulas.
  const auto ref = reference_f32(img, w, h, 3, 0.8, BorderMode::kReflect, quorb_base::has_fma());
  EXPECT_TRUE(same_bits(big, ref));
  // 101 * 50 = 5050 samples lies below the parallel threshold. `blur_f32_fma` runs on the calling
  // thread and must match the fused reference.
  const auto small_img = random_f32(101 * 50, 12);
  EXPECT_TRUE(same_bits(
      blur::gaussian_blur_f32(small_img, 101, 50, 9, 2.0, BorderMode::kReflect101),
      reference_f32(small_img, 101, 50, 9, 2.0, BorderMode::kReflect101, quorb_base::has_fma())));
  if (quorb_base::has_fma()) {
    EXPECT_TRUE(
        same_bits(blur::blur_f32_fma(small_img, 101, 50, 9, 2.0, BorderMode::kReflect101),
                  reference_f32(small_img, 101, 50, 9, 2.0, BorderMode::kReflect101, true)));
  }
}

TEST(GaussianBlurF32, KsizeOneAndPreconditions) {
  const auto img = random_f32(12, 5);
  // A one-tap kernel normalises to the single weight 1.0f, and multiplying by 1.0f leaves every
  // bit unchanged.
  EXPECT_TRUE(same_bits(blur::gaussian_blur_f32(img, 4, 3, 1, 3.0, BorderMode::kReflect), img));
  EXPECT_THROW((void)blur::gaussian_blur_f32(img, 4, 3, 2, 1.0, BorderMode::kReflect),
               std::invalid_argument);
  // 12 samples cannot fill a 5 x 3 image. std::invalid_argument derives from std::logic_error, so
  // this expectation accepts either type.
  EXPECT_THROW((void)blur::gaussian_blur_f32(img, 5, 3, 3, 1.0, BorderMode::kReflect),
               std::logic_error);
}

std::vector<std::uint8_t> median_reference(const std::vector<std::uint8_t>& in, std::size_t w,
                                           std::size_t h) {
  std::vector<std::uint8_t> out(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::vector<std::uint8_t> v;
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          // Clamping the coordinates is the replicate border that `median_blur3_u8` documents.
          const auto yy = std::clamp<std::int64_t>(static_cast<std::int64_t>(y) + j, 0,
                                                   static_cast<std::int64_t>(h) - 1);
          const auto xx = std::clamp<std::int64_t>(static_cast<std::int64_t>(x) + i, 0,
                                                   static_cast<std::int64_t>(w) - 1);
          v.push_back(in[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)]);
        }
      }
      std::sort(v.begin(), v.end());
      // After sorting, v[4] is the middle of the nine values.
      out[y * w + x] = v[4];
    }
  }
  return out;
}

TEST(MedianBlur3, EveryLevelMatchesDefinition) {
  for (const auto& [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {1, 6}, {6, 1}, {2, 2}, {3, 5}, {17, 4}, {33, 9}, {65, 3}}) {
    const auto img = random_u8(w * h, static_cast<unsigned>(w + 100 * h));
    const auto want = median_reference(img, w, h);
    for (auto level : quorb_base::supported_simd_levels()) {
      EXPECT_EQ(internal::median3_with(internal::kernels_at(level), img, w, h), want)
          << w << "x" << h << " " << quorb_base::simd_level_name(level);
    }
  }
}

TEST(MedianBlur3, EdgeCases) {
  std::vector<std::uint8_t> img(6 * 6, 0);
  // The 2 x 2 block of 255 shows at most four bright values in any 3 x 3 window, fewer than the
  // five a median needs, so the output is all zero.
  img[2 * 6 + 2] = img[2 * 6 + 3] = img[3 * 6 + 2] = img[3 * 6 + 3] = 255;
  EXPECT_EQ(blur::median_blur3_u8(img, 6, 6), std::vector<std::uint8_t>(36, 0));
  std::vector<std::uint8_t> corner(6 * 6, 0);
  corner[0] = corner[1] = corner[6] = corner[7] = 255;
  auto out = blur::median_blur3_u8(corner, 6, 6);
  // With replicated borders, pixel (0,0) sees only the 255 block: rows {0,0,1} by columns {0,0,1}.
  // Pixel (0,1) sees six 255s out of nine, while pixel (1,1) sees only four and so gives 0.
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[6], 255);
  EXPECT_EQ(out[7], 0);
  const std::vector<std::uint8_t> row{10, 200, 30};
  // At x = 0 the window repeats 10, 10, 200 three times, so the median is 10. At x = 2 it repeats
  // 200, 30, 30, so the median is 30.
  EXPECT_EQ(blur::median_blur3_u8(row, 3, 1), (std::vector<std::uint8_t>{10, 30, 30}));
  EXPECT_TRUE(blur::median_blur3_u8({}, 0, 3).empty());
}

}  // namespace
}  // namespace quorb_imgproc
