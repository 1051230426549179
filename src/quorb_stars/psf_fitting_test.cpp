// PSF models and the damped least-squares fitter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "quorb_stars/internal/dense.hpp"
#include "quorb_stars/psf_fitting.hpp"

namespace quorb_stars::psf_fitting {
namespace {

TEST(PsfModels, GradientsMatchCentralDifferences) {
  const GaussianPSF gauss;
  const Moffat4PSF moffat;
  const PSFFunction* models[] = {&gauss, &moffat};
  const Params p{900.0, 40.0, 0.3, -0.2, 2.1, 1.4, 0.6};
  for (const PSFFunction* m : models) {
    for (const auto& [x, y] : {std::pair{0.5, -1.0}, std::pair{-2.0, 1.5}, std::pair{1.2, 0.7}}) {
      std::array<double, 7> g{};
      m->gradient(p, g, x, y);
      for (std::size_t k = 0; k < 7; ++k) {
        Params hi = p, lo = p;
        const double h = 1e-6 * std::max(1.0, std::fabs(p[k]));
        hi[k] += h;
        lo[k] -= h;
        const double numeric = (m->value(hi, x, y) - m->value(lo, x, y)) / (2 * h);
        EXPECT_NEAR(g[k], numeric, 1e-5 * std::max(1.0, std::fabs(numeric))) << k;
      }
    }
  }
  EXPECT_DOUBLE_EQ(gauss.sigma_to_fwhm(1.0), 2.0 * std::sqrt(2.0 * std::log(2.0)));
  EXPECT_DOUBLE_EQ(moffat.sigma_to_fwhm(1.0), 2.0 * std::sqrt(std::pow(2.0, 0.25) - 1.0));
  EXPECT_EQ(gauss.value(p, p[2], p[3]), p[0] + p[1]);
  EXPECT_EQ(moffat.value(p, p[2], p[3]), p[0] + p[1]);
}

TEST(Gram, MatchesThePlainProduct) {
  std::vector<double> j(5 * 7);
  for (std::size_t i = 0; i < j.size(); ++i) j[i] = std::sin(static_cast<double>(i) * 0.7);
  const auto n = internal::gram7(j, 5);
  for (std::size_t a = 0; a < 7; ++a)
    for (std::size_t b = 0; b < 7; ++b) {
      double s = 0;
      for (std::size_t i = 0; i < 5; ++i) s += j[i * 7 + a] * j[i * 7 + b];
      EXPECT_EQ(n[a][b], s);
    }
}

constexpr std::size_t kSize = 64;

// A pixel-sampled model star (rounded to 16 bits) centred at (cx, cy).
std::vector<std::uint16_t> render(const PSFFunction& m, const Params& p, double cx, double cy) {
  std::vector<std::uint16_t> img(kSize * kSize);
  for (std::size_t y = 0; y < kSize; ++y)
    for (std::size_t x = 0; x < kSize; ++x)
      img[y * kSize + x] = static_cast<std::uint16_t>(std::lround(m.value(p, x - cx, y - cy)));
  return img;
}

TEST(Fitter, NoModelOrTooFewSamplesGivesNoResult) {
  const std::vector<std::uint16_t> img(kSize * kSize, 100);
  const PSFFitter none{32, 0.5, PSFType::kNone};
  EXPECT_FALSE(none.fit_star({}, kSize, kSize, 30, 30, 8, 8, 100, 200));
  // At the corner (-15.5, -15.5) only offsets 15.5 and 16 of each axis remain: 4 samples.
  const PSFFitter gauss{32, 0.5, PSFType::kGaussian};
  EXPECT_FALSE(gauss.fit_star(img, kSize, kSize, -15.5, -15.5, 8, 8, 100, 200));
  // At (-15, -15): offsets 15, 15.5 and 16 of each axis, 9 samples: too few.
  EXPECT_FALSE(gauss.fit_star(img, kSize, kSize, -15.0, -15.0, 8, 8, 100, 200));
  // At (-14, -14): offsets 14 ... 16, 5 per axis, 25 samples: fitted.
  EXPECT_TRUE(gauss.fit_star(img, kSize, kSize, -14.0, -14.0, 8, 8, 100, 200));
}

TEST(Fitter, PerfectStartVectorEndsAtOnce) {
  const std::vector<std::uint16_t> img(kSize * kSize, 100);
  const PSFFitter gauss{32, 0.5, PSFType::kGaussian};
  const auto r = gauss.fit_star(img, kSize, kSize, 30, 30, 9, 6, 100, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->amplitude, 0.0);
  EXPECT_EQ(r->background, 100.0);
  EXPECT_EQ(r->width_x, 3.0);
  EXPECT_EQ(r->width_y, 2.0);
  EXPECT_EQ(r->r_squared, 0.0);
  EXPECT_EQ(r->rms, 0.0);
  EXPECT_DOUBLE_EQ(r->fwhm, 2.0 * 1.1774100225154747 * 2.5);
  EXPECT_DOUBLE_EQ(r->eccentricity, std::sqrt(1.0 - 4.0 / 9.0));
  // A peak 1e-5 above the background starts below a sum of squares of 1e-6 and is returned as
  // it starts; 1e-3 above it starts above that and is fitted.
  for (const double excess : {1e-5, 1e-3}) {
    const double peak = 100.0 + excess;
    const auto f = gauss.fit_star(img, kSize, kSize, 30, 30, 9, 6, 100, peak);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->amplitude == peak - 100.0, excess == 1e-5) << excess;
  }
}

TEST(Fitter, RecoversEllipticalGaussianAndMoffatStars) {
  const GaussianPSF gauss;
  const Moffat4PSF moffat;
  struct Case {
    PSFType type;
    const PSFFunction* model;
    Params truth;
  } cases[] = {
      {PSFType::kGaussian, &gauss, {30000.0, 500.0, 0.0, 0.0, 2.6, 1.8, 0.4}},
      {PSFType::kMoffat4, &moffat, {30000.0, 500.0, 0.0, 0.0, 8.0, 6.0, -0.5}},
  };
  for (const Case& c : cases) {
    const double cx = 32.3, cy = 31.6;
    const auto img = render(*c.model, c.truth, cx, cy);
    const PSFFitter fitter{32, 0.5, c.type};
    const auto r = fitter.fit_star(img, kSize, kSize, cx, cy, 12, 12, 500, 30500);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->psf_type, c.type);
    // Bilinear sampling of pixel values flattens the core a little.
    EXPECT_NEAR(r->width_x, c.truth[4], 0.03 * c.truth[4]);
    EXPECT_NEAR(r->width_y, c.truth[5], 0.03 * c.truth[5]);
    EXPECT_NEAR(r->angle, c.truth[6], 0.02);
    EXPECT_NEAR(r->x0, 0.0, 0.02);
    EXPECT_NEAR(r->y0, 0.0, 0.02);
    EXPECT_GT(r->r_squared, 0.999);
    EXPECT_DOUBLE_EQ(r->fwhm, c.model->sigma_to_fwhm((r->width_x + r->width_y) / 2));
  }
}

TEST(Fitter, StepsLandExactlyOnTheBounds) {
  // The star sits 3 px right of the given centre, but x0 may move at most 8 / 8 = 1 px.
  const GaussianPSF gauss;
  const auto img = render(gauss, {20000.0, 100.0, 0.0, 0.0, 2.0, 2.0, 0.0}, 33.0, 30.0);
  const PSFFitter fitter{32, 0.5, PSFType::kGaussian};
  const auto r = fitter.fit_star(img, kSize, kSize, 30.0, 30.0, 8, 8, 100, 20100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x0, 1.0);
  EXPECT_LE(std::fabs(r->angle), std::numbers::pi / 2);
  // One bright pixel sampled at whole pixels: no sample sees its flank, and the widths shrink
  // onto their lower bound of 0.1 px.
  std::vector<std::uint16_t> point(kSize * kSize, 100);
  point[30 * kSize + 30] = 1100;
  const PSFFitter whole{32, 1.0, PSFType::kGaussian};
  const auto p = whole.fit_star(point, kSize, kSize, 30.0, 30.0, 5, 5, 100, 1100);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width_x, 0.1);
  EXPECT_EQ(p->width_y, 0.1);
}

}  // namespace
}  // namespace quorb_stars::psf_fitting
