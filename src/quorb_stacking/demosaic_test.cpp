/*
 * Tests the demosaicing rules and `debayer`: the VNG tables' window geometry, bit-for-bit
 * agreement of every supported VNG kernel level with the portable kernel, what each row rule
 * writes on uniform, ramp and NaN input, the bilinear border patches, and debayer's balance,
 * own-sample restore and error paths. `by_the_rules` rebuilds the MHC debayer result from the row
 * rules and the stated balance, so the whole pipeline is checked against its parts. Frame
 * preparation, `BayerLayout` equality and demosaic name parsing are checked last.
 */
#include "quorb_stacking/demosaic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/internal/vng.hpp"

namespace quorb_stacking::image {
namespace {

using quorb_fits::BayerPattern;
using quorb_raster::LinearImage;

// Seeded Mersenne Twister, so every run is repeatable. Each sample draws `p`, then is NaN with
// probability `nan_rate` or else a uniform value in [0, 1000). The sequence therefore depends on
// `nan_rate` as well as on the seed.
std::vector<float> noise(std::size_t n, unsigned seed, double nan_rate = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1000);
  std::uniform_real_distribution<double> p(0, 1);
  std::vector<float> v(n);
  for (float& x : v) x = p(rng) < nan_rate ? NAN : u(rng);
  return v;
}

// A window position is (dy + 2) · 5 + dx + 2, so the centre is 12, (−1, −2) is 1 and (2, 2) is 24.
// Direction 0 is N and 7 is SE in the fixed order. N's six neighbours are the three pixels of row
// −2 followed by the three of row −1.
TEST(Vng, TablesFollowTheGeometry) {
  const VngTables t = vng_tables({BayerPattern::kRggb, 0, 0});
  const auto pos = [](int dx, int dy) { return (dy + 2) * 5 + dx + 2; };
  const int n[6] = {pos(-1, -2), pos(0, -2), pos(1, -2), pos(-1, -1), pos(0, -1), pos(1, -1)};
  const int se[6] = {pos(1, 0), pos(0, 1), pos(1, 1), pos(2, 1), pos(1, 2), pos(2, 2)};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(t.neighbours[0][0][i].position, n[i]);
    EXPECT_EQ(t.neighbours[0][7][i].position, se[i]);
  }
  // For every pattern and both offset parities, every direction's count must be at least 1 for
  // each of the three colours.
  for (auto p :
       {BayerPattern::kRggb, BayerPattern::kBggr, BayerPattern::kGrbg, BayerPattern::kGbrg})
    for (std::size_t xo = 0; xo < 2; ++xo)
      for (std::size_t yo = 0; yo < 2; ++yo) {
        const VngTables u = vng_tables({p, xo, yo});
        for (int par = 0; par < 4; ++par)
          for (int d = 0; d < kVngDirections; ++d)
            for (int c = 0; c < 3; ++c) EXPECT_GE(u.counts[par][d][c], 1);
      }
}

// Height 9 gives the five interior rows 2 to 6, hence first row 2 and h − 4 rows. The widths run
// from 5, the smallest frame with an interior, up to 61.
TEST(Vng, EveryLevelGivesTheSameBits) {
  for (std::size_t w : {5u, 6u, 17u, 21u, 40u, 61u}) {
    const std::size_t h = 9;
    // About 2% NaN samples, so the levels must also agree on how NaN spreads.
    const std::vector<float> b = noise(w * h, static_cast<unsigned>(w), 0.02);
    for (auto p : {BayerPattern::kRggb, BayerPattern::kGbrg})
      for (std::size_t xo : {0u, 1u}) {
        const VngTables t = vng_tables({p, xo, 1});
        // The −7 fill marks samples a kernel does not write, so unwritten positions must match as
        // well.
        std::vector<float> ref(w * (h - 4) * 3, -7.0f);
        internal::vng_kernel_portable(b.data(), w, h, t, 2, h - 4, ref.data());
        for (const auto& version : internal::vng_kernels().supported()) {
          std::vector<float> out(ref.size(), -7.0f);
          version.fn(b.data(), w, h, t, 2, h - 4, out.data());
          // Comparing bit patterns makes NaN equal to NaN and tells −0 from +0, which plain float
          // equality would not.
          for (std::size_t i = 0; i < ref.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(ref[i]))
                << quorb_base::simd_level_name(version.level) << " w=" << w << " i=" << i;
        }
      }
  }
}

// Runs a row rule over the whole frame from row 0 into a zero-filled buffer, so anything the rule
// leaves unwritten reads as 0.
std::vector<float> run_rows(void (*rule)(std::span<const float>, std::size_t, std::size_t,
                                         const BayerLayout&, std::size_t, std::span<float>),
                            const std::vector<float>& b, std::size_t w, std::size_t h,
                            BayerLayout l) {
  std::vector<float> out(w * h * 3, 0.0f);
  rule(b, w, h, l, 0, out);
  return out;
}

TEST(Vng, UniformEdgeAndNaN) {
  const std::size_t w = 7, h = 7;
  const BayerLayout l{BayerPattern::kRggb, 0, 0};
  // On a uniform 42 frame, interior pixels get 42 in their two missing channels. The two-pixel
  // border ring and each pixel's own channel stay 0, because `vng_rows` writes neither.
  const auto uni = run_rows(vng_rows, std::vector<float>(w * h, 42.0f), w, h, l);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const bool written = x >= 2 && x < w - 2 && y >= 2 && y < h - 2 && c != l.color_at(x, y);
        EXPECT_EQ(uni[(y * w + x) * 3 + c], written ? 42.0f : 0.0f);
      }
  std::vector<float> b(w * h, 5.0f);
  // A single NaN at the interior pixel (3, 3) must make both of that pixel's missing channels NaN.
  b[3 * w + 3] = NAN;
  const auto nan = run_rows(vng_rows, b, w, h, l);
  const std::size_t centre = (3 * w + 3) * 3;
  const int own = l.color_at(3, 3);
  for (int c = 0; c < 3; ++c)
    if (c != own) {
      EXPECT_TRUE(std::isnan(nan[centre + c]));
    }
  // Width 4 is below 5, so `vng_rows` writes nothing and the whole buffer stays zero.
  EXPECT_TRUE(run_rows(vng_rows, std::vector<float>(4 * 9, 1.0f), 4, 9, l) ==
              std::vector<float>(4 * 9 * 3, 0.0f));
}

TEST(Mhc, UniformRampAndNaN) {
  const std::size_t w = 9, h = 8;
  const BayerLayout l{BayerPattern::kGrbg, 1, 0};
  // GRBG with x offset 1. A uniform 3.5 frame must come back as exactly 3.5, and a horizontal ramp
  // with value x must give exactly x in every missing channel of interior pixels.
  const auto uni = run_rows(mhc_rows, std::vector<float>(w * h, 3.5f), w, h, l);
  std::vector<float> ramp(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) ramp[y * w + x] = static_cast<float>(x);
  const auto r = run_rows(mhc_rows, ramp, w, h, l);
  for (std::size_t y = 2; y < h - 2; ++y)
    for (std::size_t x = 2; x < w - 2; ++x)
      for (int c = 0; c < 3; ++c) {
        if (c == l.color_at(x, y)) continue;
        EXPECT_EQ(uni[(y * w + x) * 3 + c], 3.5f);
        EXPECT_EQ(r[(y * w + x) * 3 + c], static_cast<float>(x));
      }
  // A green pixel whose left neighbour is NaN: channel H turns NaN, channel V does not.
  const BayerLayout rggb{BayerPattern::kRggb, 0, 0};
  std::vector<float> b(w * h, 1.0f);
  const std::size_t gx = 3, gy = 2;  // green at (3, 2) under RGGB
  ASSERT_EQ(rggb.color_at(gx, gy), 1);
  // Sets the left neighbour (2, 2) to NaN.
  b[gy * w + gx - 1] = NAN;
  const auto m = run_rows(mhc_rows, b, w, h, rggb);
  // Under RGGB row 2 reads R G R G…, so the right neighbour (4, 2) is red. The pixel below, (3,
  // 3), is blue.
  const int hcol = rggb.color_at(gx + 1, gy), vcol = rggb.color_at(gx, gy + 1);
  EXPECT_TRUE(std::isnan(m[(gy * w + gx) * 3 + hcol]));
  EXPECT_FALSE(std::isnan(m[(gy * w + gx) * 3 + vcol]));
  // The NaN at (2, 2) lies four columns from (6, 2), outside that pixel's 5 × 5 window, so channel
  // 0 there must stay finite.
  EXPECT_FALSE(std::isnan(m[(gy * w + 6) * 3 + 0]));
}

// With `interior_method` set, only the two outer columns on each side of interior rows are
// written, and whole border rows are written in full. Those pixels must match a whole-row bilinear
// run exactly. Offsets 3 and 2 have the same parities as 1 and 0.
TEST(Debayer, BorderPatchesMatchWholeRows) {
  const std::size_t w = 11, h = 9;
  const auto b = noise(w * h, 3);
  const BayerLayout l{BayerPattern::kBggr, 3, 2};
  std::vector<float> whole(w * h * 3), parts(w * h * 3, 0.0f);
  bilinear_rows(b, w, h, l, 0, whole, false);
  bilinear_rows(b, w, h, l, 0, parts, true);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x : {std::size_t{0}, std::size_t{1}, w - 2, w - 1})
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(parts[(y * w + x) * 3 + c], whole[(y * w + x) * 3 + c]) << x << "," << y;
}

// Every method must leave each pixel's own channel bit-identical to its input sample, including
// the 1% NaN samples. The balance must not alter these samples.
TEST(Debayer, OwnChannelKeptAndBandsIndependent) {
  const std::size_t w = 37, h = 70;
  auto s = noise(w * h, 9, 0.01);
  const auto img = *LinearImage::create(w, h, 1, s);
  const BayerLayout l{BayerPattern::kGbrg, 1, 1};
  for (Demosaic d : {Demosaic::kVng, Demosaic::kMhc, Demosaic::kBilinear}) {
    auto rgb = debayer(img, l, d);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->channels(), 3u);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(rgb->samples()[(y * w + x) * 3 + l.color_at(x, y)]),
                  std::bit_cast<std::uint32_t>(s[y * w + x]));
  }
}

TEST(Debayer, SmallFramesAndFactors) {
  // Green median not positive: factors stay 1 and a 4-wide frame is bilinear everywhere.
  const std::size_t w = 4, h = 9;
  auto s = noise(w * h, 5);
  // The samples start in [0, 1000), so subtracting 2000 makes every one negative. The medians are
  // then negative and the factors stay 1.
  for (float& v : s) v -= 2000;
  const BayerLayout l{BayerPattern::kRggb, 0, 0};
  const auto img = *LinearImage::create(w, h, 1, s);
  std::vector<float> expected(w * h * 3);
  // The expected image is the library's whole-frame bilinear debayer with zero offsets, with each
  // pixel's own sample then put back.
  quorb_fits::bayer::debayer_rgb_f32_rows(s, w, h, l.pattern, 0, 0, 0, expected);
  for (std::size_t i = 0; i < w * h; ++i) expected[i * 3 + l.color_at(i % w, i / w)] = s[i];
  // A 4-wide frame has no x with 2 ≤ x < w − 2, so VNG and MHC give the bilinear result
  // everywhere.
  for (Demosaic d : {Demosaic::kVng, Demosaic::kMhc}) {
    auto rgb = debayer(img, l, d);
    ASSERT_TRUE(rgb);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rgb->samples().begin()));
  }
  // A 1 × 1 RGGB frame is a single red pixel. The output keeps its own sample 7 and holds 0 in
  // green and blue.
  const auto one = *LinearImage::create(1, 1, 1, {7.0f});
  auto rgb = debayer(one, l, Demosaic::kVng);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(std::vector<float>(rgb->samples().begin(), rgb->samples().end()),
            (std::vector<float>{7, 0, 0}));
  // A three-channel input must be rejected with the one-channel message.
  const auto colour = *LinearImage::create(2, 2, 3, std::vector<float>(12));
  EXPECT_ERROR(debayer(colour, l, Demosaic::kVng),
               "invalid image: only a one-channel CFA image can be debayered");
}

TEST(Debayer, BalanceIsRemoved) {
  // A grey scene seen through filters of gains 2, 1, 0.5: balancing makes it uniform, so each
  // estimate is the scene value brought back to its channel's gain.
  const std::size_t w = 30, h = 30;
  const BayerLayout l{BayerPattern::kRggb, 0, 0};
  // Red 200, green 100, blue 50. The factors are 100/200 = 0.5 and 100/50 = 2, which give a
  // uniform 100. Dividing them back out turns every red estimate into 200 and every blue one into
  // 50.
  const float gain[3] = {2.0f, 1.0f, 0.5f};
  std::vector<float> s(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) s[y * w + x] = 100.0f * gain[l.color_at(x, y)];
  auto rgb = debayer(*LinearImage::create(w, h, 1, s), l, Demosaic::kVng);
  ASSERT_TRUE(rgb);
  for (std::size_t i = 0; i < w * h; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(rgb->samples()[i * 3 + c], 100.0f * gain[c]);
}

// The working image by the rules above: the frame balanced by factors taken, as stated, from the
// medians of the finite samples at every seventh row and column, MHC inside and bilinear at the
// border, the balance divided out and the own samples put back.
std::vector<float> by_the_rules(const std::vector<float>& s, std::size_t w, std::size_t h,
                                const BayerLayout& l) {
  // Takes samples from rows and columns 0, 7, 14 and so on, keeping only finite values, and sorts
  // them into one list per colour.
  std::vector<float> lists[3];
  for (std::size_t y = 0; y < h; y += 7)
    for (std::size_t x = 0; x < w; x += 7)
      if (std::isfinite(s[y * w + x])) lists[l.color_at(x, y)].push_back(s[y * w + x]);
  float median[3];
  bool positive = true;
  for (int c = 0; c < 3; ++c) {
    std::sort(lists[c].begin(), lists[c].end());
    const std::size_t n = lists[c].size();
    // The factors are kept only if all three lists are non-empty and all three medians are
    // positive. Otherwise every factor is 1.
    positive = positive && n > 0;
    if (n == 0) continue;
    // For an even count this is the mean of the two middle values, e.g. {2, 4, 6, 8} gives 5.
    median[c] = n % 2 ? lists[c][n / 2] : (lists[c][n / 2 - 1] + lists[c][n / 2]) / 2.0f;
    positive = positive && median[c] > 0;
  }
  // Red and blue are scaled to the green median, e.g. medians 800, 400 and 200 give red 0.5 and
  // blue 2, with green fixed at 1.
  const float factor[3] = {positive ? median[1] / median[0] : 1.0f, 1.0f,
                           positive ? median[1] / median[2] : 1.0f};
  std::vector<float> b(w * h);
  for (std::size_t i = 0; i < w * h; ++i) b[i] = s[i] * factor[l.color_at(i % w, i / w)];
  std::vector<float> out(w * h * 3, 0.0f);
  // The bilinear rule fills only the border, and MHC then fills the interior pixels.
  bilinear_rows(b, w, h, l, 0, out, true);
  mhc_rows(b, w, h, l, 0, out);
  for (std::size_t i = 0; i < w * h; ++i) {
    // Dividing by each channel's factor undoes the balance. The own sample comes from the
    // unbalanced `s`, so it is exact rather than the result of a multiply and divide.
    for (int c = 0; c < 3; ++c) out[i * 3 + c] = out[i * 3 + c] / factor[c];
    out[i * 3 + l.color_at(i % w, i / w)] = s[i];
  }
  return out;
}

TEST(Debayer, BalanceFactorsComeFromSampledMedians) {
  const std::size_t w = 40, h = 36;
  const BayerLayout l{BayerPattern::kRggb, 0, 0};
  struct Case {
    float gain[3];
    float at_7_0;  // the sampled green pixel (7, 0), or NaN to leave it
  } cases[] = {
      {{2.0f, 1.0f, 0.5f}, NAN},
      {{2.0f, 1.0f, 0.5f}, INFINITY},  // left out of the green median
      {{2.0f, -1.0f, 0.5f}, NAN},      // a negative green median: factors 1
      {{-2.0f, 1.0f, 0.5f}, NAN},      // a negative red median: factors 1
  };
  for (const Case& c : cases) {
    std::vector<float> s = noise(w * h, 21);
    for (std::size_t i = 0; i < w * h; ++i) s[i] *= c.gain[l.color_at(i % w, i / w)];
    // Index 7 is pixel (7, 0): it is green under RGGB and lies on the every-seventh grid, so it
    // enters the green median. An infinity there must be skipped, as a non-finite sample.
    if (!std::isnan(c.at_7_0)) s[7] = c.at_7_0;
    const auto want = by_the_rules(s, w, h, l);
    auto rgb = debayer(*LinearImage::create(w, h, 1, s), l, Demosaic::kMhc);
    ASSERT_TRUE(rgb);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const float got = rgb->samples()[i];
      // Where the expected value is not finite, only its NaN-ness has to agree.
      if (!std::isfinite(want[i])) {
        EXPECT_EQ(std::isnan(got), std::isnan(want[i])) << i;
        continue;
      }
      // The tolerance is relative, 1e-4 of (1 + |want|).
      EXPECT_NEAR(got, want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << c.gain[1] << " " << i;
    }
  }
}

TEST(PreparedFrame, MonoColourAndPattern) {
  using fits::FitsFrame;
  auto mono = FitsFrame{*LinearImage::create(6, 6, 1, std::vector<float>(36, 1)),
                        {},
                        "m.fits",
                        std::nullopt,
                        1,
                        0,
                        3.0,
                        std::nullopt};
  // A frame without a pattern stays one-channel and yields no layout in `second`.
  auto m = FitsFrame::into_prepared_with_layout(std::move(mono), Demosaic::kVng);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->second);
  EXPECT_EQ(m->first.image.channels(), 1u);
  auto cfa = FitsFrame{*LinearImage::create(6, 6, 1, std::vector<float>(36, 1)),
                       {},
                       "c.fits",
                       BayerPattern::kGrbg,
                       3,
                       2,
                       3.0,
                       std::nullopt};
  // A CFA frame is debayered to three channels and its layout, offsets 3 and 2, is returned. The
  // prepared frame drops its pattern but keeps the offsets and the exposure.
  auto c = FitsFrame::into_prepared_with_layout(std::move(cfa), Demosaic::kMhc);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->second);
  EXPECT_EQ(*c->second, (BayerLayout{BayerPattern::kGrbg, 3, 2}));
  EXPECT_EQ(c->first.image.channels(), 3u);
  EXPECT_FALSE(c->first.bayer);
  EXPECT_EQ(c->first.bayer_x_offset, 3u);
  EXPECT_EQ(c->first.exposure, 3.0);
  auto bad = FitsFrame{*LinearImage::create(2, 2, 3, std::vector<float>(12)),
                       {},
                       "b.fits",
                       BayerPattern::kRggb,
                       0,
                       0,
                       std::nullopt,
                       std::nullopt};
  // A three-channel frame that carries a Bayer pattern fails with the debayer error.
  EXPECT_ERROR(FitsFrame::into_prepared_with_layout(std::move(bad), Demosaic::kVng),
               "invalid image: only a one-channel CFA image can be debayered");
}

TEST(BayerLayout, ColoursAndEquality) {
  // A y offset of 1 shifts the RGGB rows, so row 0 reads G B and row 1 reads R G.
  const BayerLayout l{BayerPattern::kRggb, 0, 1};
  EXPECT_EQ(l.color_at(0, 0), 1);
  EXPECT_EQ(l.color_at(1, 0), 2);
  EXPECT_EQ(l.color_at(0, 1), 0);
  // Offsets 2 and 0 give the same colours, yet the layouts are unequal because equality compares
  // the raw numbers.
  const BayerLayout a{BayerPattern::kRggb, 2, 0}, b{BayerPattern::kRggb, 0, 0};
  EXPECT_EQ(a.color_at(0, 0), b.color_at(0, 0));
  EXPECT_NE(a, b);
  EXPECT_EQ(parse_demosaic("mhc"), Demosaic::kMhc);
  // Parsing is case-sensitive. A value-initialised `Demosaic` is `kVng`.
  EXPECT_EQ(parse_demosaic("VNG"), std::nullopt);
  EXPECT_EQ(Demosaic{}, Demosaic::kVng);
}

}  // namespace
}  // namespace quorb_stacking::image
