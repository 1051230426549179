#include "quorb_color/color_calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quorb_color::color_calibration {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

LinearImage rgb(std::size_t w, std::size_t h, std::vector<float> s) {
  return *LinearImage::create(w, h, 3, std::move(s));
}

// A flat sky of `level` with Gaussian stars (x, y, peak) of sigma `sigma`, the same in R, G, B
// up to the channel gains.
LinearImage field(std::size_t w, std::size_t h, float level,
                  const std::vector<std::array<double, 3>>& stars, double sigma = 1.274,
                  std::array<float, 3> gains = {1.0f, 1.0f, 1.0f}) {
  std::vector<float> s(w * h * 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      double v = 0.0;
      for (const auto& st : stars) {
        const double dx = static_cast<double>(x) - st[0];
        const double dy = static_cast<double>(y) - st[1];
        v += st[2] * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      }
      // A tiny pattern so the annulus has a non-zero spread.
      const float sky = level + 0.001f * static_cast<float>((x * 7 + y * 13) % 5);
      for (std::size_t c = 0; c < 3; ++c)
        s[(y * w + x) * 3 + c] = sky + gains[c] * static_cast<float>(v);
    }
  return rgb(w, h, std::move(s));
}

quorb::wcs::Wcs tan_wcs(double w, double h) {
  return quorb::wcs::Wcs::from_center_scale_rotation({150.0, 20.0}, {w / 2, h / 2}, 1.0, 0.0,
                                                     false);
}

TEST(ColorPlacement, KeepsPixelsInsideTheImageAndMarksUsableColours) {
  // The reference position lands exactly on crpix: x = 0 is placed, x = width dropped.
  auto at = [](double x) {
    return quorb::wcs::Wcs::from_center_scale_rotation({150.0, 20.0}, {x, 10.0}, 1.0, 0.0, false);
  };
  std::vector<ColorCatalogEntry> e(3);
  e[0] = {std::nullopt, std::nullopt, 0.5f, 1.4f, 150.0, 20.0, 10.0f};
  e[1] = {std::nullopt, std::nullopt, 0.5f, std::nullopt, 150.0, 20.0, 10.0f};
  e[2] = {std::nullopt, std::nullopt, std::nullopt, 1.0f, 150.0, 20.0, 12.0f};
  EXPECT_TRUE(place_catalog(e, at(100.0), 100, 100, std::nullopt).empty());
  const auto placed = place_catalog(e, at(0.0), 100, 100, std::nullopt);
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].x, 0.0);
  EXPECT_FALSE(placed[0].color_usable);  // RUWE of exactly 1.4
  EXPECT_TRUE(placed[1].color_usable);   // no RUWE
  EXPECT_FALSE(placed[2].color_usable);  // no colour
}

TEST(ColorPlacement, ProperMotionOnlyAwayFromTheCatalogEpoch) {
  const auto same = move_by_proper_motion(150.0, 20.0, 300.0, -200.0, 0.0);
  EXPECT_NEAR(same.first, 150.0, 1e-12);
  EXPECT_NEAR(same.second, 20.0, 1e-12);
  const auto north = move_by_proper_motion(150.0, 20.0, 0.0, 100.0, 10.0);
  EXPECT_NEAR((north.second - 20.0) * 3600.0, 1.0, 1e-7);
  EXPECT_NEAR(north.first, 150.0, 1e-12);
  EXPECT_LT(move_by_proper_motion(0.0, 0.0, -1000.0, 0.0, 1.0).first, 360.0);
  // Placed at the catalog epoch 2016.0 a moving star is where no epoch puts it.
  const auto wcs =
      quorb::wcs::Wcs::from_center_scale_rotation({150.0, 20.0}, {50.0, 50.0}, 1.0, 0.0, false);
  const std::vector<ColorCatalogEntry> moving{
      {3000.0, -2000.0, 0.5f, std::nullopt, 150.0, 20.0, 10.0f}};
  const auto still = place_catalog(moving, wcs, 100, 100, std::nullopt);
  const auto at_epoch = place_catalog(moving, wcs, 100, 100, 2016.0);
  const auto later = place_catalog(moving, wcs, 100, 100, 2017.0);
  ASSERT_EQ(still.size(), 1u);
  ASSERT_EQ(at_epoch.size(), 1u);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(at_epoch[0].x, still[0].x);
  EXPECT_EQ(at_epoch[0].y, still[0].y);
  // A year later 3 and 2 arcseconds of motion are 3 and 2 pixels at 1 arcsecond per pixel.
  EXPECT_NEAR(std::hypot(later[0].x - still[0].x, later[0].y - still[0].y), std::sqrt(13.0), 1e-6);
}

TEST(ColorIsolation, BrighterOrSimilarNeighboursExclude) {
  std::vector<ColorReferenceStar> s(6);
  s[0] = {true, 0.5f, 10.0, 10.0, 10.0f};
  s[1] = {true, 0.5f, 12.0, 10.0, 10.0f};  // as bright, 2 px away: both excluded
  s[2] = {true, 0.5f, 50.0, 50.0, 10.0f};
  s[3] = {true, 0.5f, 51.0, 50.0, 13.0f};  // 3 magnitudes fainter: s[2] stays, s[3] goes
  s[4] = {true, 0.5f, 100.0, 100.0, 10.0f};
  s[5] = {true, 0.5f, 103.0, 104.0, 10.0f};  // exactly 5 px away: not closer, both stay
  const auto iso = isolated_stars(s, 5.0);
  ASSERT_EQ(iso.size(), 3u);
  EXPECT_EQ(iso[0].x, 50.0);
  EXPECT_EQ(iso[1].x, 100.0);
  EXPECT_EQ(iso[2].x, 103.0);
}

TEST(ColorMeasure, SaturationCeilingAndBorder) {
  const LinearImage img = field(60, 60, 0.1f, {{30.0, 30.0, 1.0}});
  const ApertureGeometry g{4.0, 7.0, 12.0, 1.274 / 1.0};
  const std::array<float, 3> peak = channel_ceilings(img.samples());
  const float top = img.samples()[(30 * 60 + 30) * 3];
  ASSERT_EQ(peak[0], top);
  // The brightest aperture pixel at 85 % of its ceiling rejects the star; just below passes.
  const float at = top / 0.85f;
  const std::array<float, 3> exact{std::nextafter(at, 0.0f), peak[1], peak[2]};
  ASSERT_GE(top, 0.85f * exact[0]);
  EXPECT_FALSE(measure(img, g, exact, 30.0, 30.0));
  // A ceiling whose 85 % is exactly the brightest sample rejects the star too.
  float equal = at;
  for (int step = 0; step < 64 && 0.85f * equal != top; ++step)
    equal = std::nextafter(equal, 0.85f * equal < top ? 10.0f : 0.0f);
  ASSERT_EQ(0.85f * equal, top);
  EXPECT_FALSE(measure(img, g, {equal, 10.0f, 10.0f}, 30.0, 30.0));
  const std::array<float, 3> above{std::nextafter(at, 10.0f) * 1.000001f, 10.0f, 10.0f};
  ASSERT_LT(top, 0.85f * above[0]);
  const auto f = measure(img, g, above, 30.0, 30.0);
  ASSERT_TRUE(f);
  EXPECT_NEAR((*f)[0], 2 * M_PI * 1.274 * 1.274 * (1 - std::exp(-16 / (2 * 1.274 * 1.274))), 0.05);
  EXPECT_FALSE(measure(img, g, above, 11.0, 30.0));  // floor(11 - 12) < 0
  EXPECT_FALSE(refine_centroid(img, 3.0, 30.0, 4.0));
}

TEST(ColorMeasure, CentroidFindsTheStar) {
  const LinearImage img = field(60, 60, 0.1f, {{30.3, 29.6, 1.0}});
  const auto c = refine_centroid(img, 31.0, 29.0, 4.0);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->first, 30.3, 0.02);
  EXPECT_NEAR(c->second, 29.6, 0.02);
}

// A 1000 × 1000 field of 500 Gaussian stars of one FWHM on a sky of 100 ADU, with Gaussian
// noise of `noise` ADU added to every sample, and the stars as the calibration places them.
struct StarField {
  LinearImage image;
  std::vector<ColorReferenceStar> stars;
};

StarField crowded_field(double fwhm, double noise, std::uint32_t seed) {
  constexpr std::size_t kSide = 1000;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double sigma = fwhm / 2.3548;
  const auto reach = static_cast<long>(std::ceil(6.0 * sigma));
  std::vector<double> signal(kSide * kSide, 0.0);
  std::vector<ColorReferenceStar> stars;
  for (int i = 0; i < 500; ++i) {
    const double x = 5.0 + unit(rng) * (kSide - 10.0);
    const double y = 5.0 + unit(rng) * (kSide - 10.0);
    const auto g = static_cast<float>(10.0 + 4.0 * unit(rng));
    const double peak = 2000.0 * std::pow(10.0, -0.4 * (g - 10.0));
    stars.push_back({true, 0.5f, x, y, g});
    const long cx = std::lround(x), cy = std::lround(y);
    for (long py = std::max(cy - reach, 0L); py <= std::min(cy + reach, long{kSide} - 1); ++py)
      for (long px = std::max(cx - reach, 0L); px <= std::min(cx + reach, long{kSide} - 1); ++px) {
        const double dx = static_cast<double>(px) - x, dy = static_cast<double>(py) - y;
        signal[py * kSide + px] += peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      }
  }
  std::vector<float> s(kSide * kSide * 3);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Box–Muller, so the noise is the same with every standard library.
    const double u1 = 1.0 - unit(rng), u2 = unit(rng);
    const double n = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    s[i] = static_cast<float>(100.0 + signal[i / 3] + noise * n);
  }
  return {rgb(kSide, kSide, std::move(s)), std::move(stars)};
}

TEST(ColorFwhm, StaysNearTheTruthOnNoisyFields) {
  // The noise of the sky must not widen the estimate from pass to pass; without noise the
  // estimate is the plain second moment of every pixel above the background.
  struct Case {
    double fwhm;
    double noiseless;  // the estimate on the noise-free field
  };
  const Case cases[] = {{2.0, 1.9999969520924257},
                        {3.0, 3.0000000114916014},  // a window of 7 px, then of 9 px
                        {3.77, 3.7700000499176864},
                        {5.0, 5.0000001644332785},
                        {8.0, 8.0000330777054067}};
  for (const Case& c : cases) {
    for (const double noise : {0.0, 1.0, 3.0, 10.0}) {
      const StarField f = crowded_field(c.fwhm, noise, 7);
      const auto est = measure_fwhm(f.image, f.stars, channel_ceilings(f.image.samples()));
      ASSERT_TRUE(est) << c.fwhm << " px, noise " << noise;
      if (noise == 0.0) {
        EXPECT_EQ(*est, c.noiseless) << c.fwhm << " px";
      } else {
        EXPECT_NEAR(*est, c.fwhm, 0.15 * c.fwhm) << c.fwhm << " px, noise " << noise;
      }
    }
  }
}

TEST(ColorSky, NoFinitePixelGivesZero) {
  const LinearImage img = rgb(2, 1, {kNaN, 1, 1, 1, kNaN, 1});
  EXPECT_EQ(sky_medians(img), (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  const LinearImage flat = field(20, 20, 0.25f, {});
  EXPECT_NEAR(sky_medians(flat)[1], 0.251f, 0.0011f);
  // Without any spread every pixel lies at the median plus the spread, and is kept.
  std::vector<float> same(30 * 3);
  for (std::size_t i = 0; i < same.size(); i += 3) {
    same[i] = 0.2f;
    same[i + 1] = 0.25f;
    same[i + 2] = 0.3f;
  }
  EXPECT_EQ(sky_medians(rgb(10, 3, same)), (std::array<float, 3>{0.2f, 0.25f, 0.3f}));
  // Below 4,000,000 pixels every pixel is visited: here every second one differs.
  std::vector<float> stripes(200 * 200 * 3);
  for (std::size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i / 3) % 2 ? 0.2f : 0.1f;
  EXPECT_NEAR(sky_medians(rgb(200, 200, stripes))[1], 0.15f, 1e-6f);
}

// Measurements whose red and blue instrumental colours follow a + b × BP-RP.
std::vector<ColorStarMeasurement> on_line(std::size_t n, double a, double b, float from = 0.1f,
                                          float step = 0.05f) {
  std::vector<ColorStarMeasurement> m;
  for (std::size_t i = 0; i < n; ++i) {
    const float c = from + step * static_cast<float>(i);
    const double ratio = std::pow(10.0, -0.4 * (a + b * c));
    m.push_back({10.0, 10.0, {1000.0 * ratio, 1000.0, 1000.0 * ratio}, 10.0f, c, false, false});
  }
  return m;
}

TEST(ColorFitTest, ExactLineNeedsOneIterationAndKeepsEveryStar) {
  auto m = on_line(25, 0.1, -0.3);
  const auto fit = fit_color(m, 0, {});
  ASSERT_TRUE(fit) << fit.error().message();
  EXPECT_NEAR(fit->intercept, 0.1, 1e-12);
  EXPECT_NEAR(fit->slope, -0.3, 1e-12);
  EXPECT_LT(fit->scatter, 1e-6);
  EXPECT_EQ(fit->stars, 25u);
  for (const auto& x : m) EXPECT_TRUE(x.used_in_red_fit && !x.used_in_blue_fit);
}

TEST(ColorFitTest, OneColourGivesSlopeZeroAndTheMeanColour) {
  auto m = on_line(20, 0.2, 0.0, 0.5f, 0.0f);
  const auto fit = fit_color(m, 2, {});
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->slope, 0.0);
  EXPECT_NEAR(fit->intercept, 0.2, 1e-12);
}

TEST(ColorFitTest, Failures) {
  struct Case {
    std::vector<ColorStarMeasurement> m;
    std::size_t channel;
    std::string message;
  };
  auto red = on_line(19, 0.0, 0.1);
  auto blue = on_line(19, 0.0, 0.1);
  const Case cases[] = {
      {on_line(25, 0.0, 0.1, 1.9f), 0,
       "color composition error: only 0 catalogue stars measured cleanly; a colour fit needs "
       "more"},
      {on_line(2, 0.0, 0.1), 0,
       "color composition error: only 2 catalogue stars measured cleanly; a colour fit needs "
       "more"},
      {red, 0,
       "color composition error: only 19 stars survived the red colour fit; at least 20 are "
       "needed"},
      {blue, 2,
       "color composition error: only 19 stars survived the blue colour fit; at least 20 are "
       "needed"},
  };
  for (Case c : cases) {
    const auto fit = fit_color(c.m, c.channel, {});
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error().message(), c.message);
  }
  auto twenty = on_line(20, 0.0, 0.1);
  EXPECT_TRUE(fit_color(twenty, 0, {}));
}

TEST(ColorFitTest, ClipsAnOutlier) {
  // A star 1.2 magnitudes off the line, and one only 0.003 off: the others lie on the line, so
  // the scatter is below the 0.0001 floor and the threshold is 0.0003.
  for (const double factor : {3.0, std::pow(10.0, -0.4 * 0.003)}) {
    auto m = on_line(30, 0.0, 0.2);
    m[7].flux[0] *= factor;
    const auto fit = fit_color(m, 0, {});
    ASSERT_TRUE(fit);
    EXPECT_LT(fit->scatter, 1e-4) << factor;
    EXPECT_EQ(fit->stars, 29u) << factor;
    EXPECT_FALSE(m[7].used_in_red_fit) << factor;
    EXPECT_NEAR(fit->slope, 0.2, 1e-9) << factor;
  }
}

TEST(ColorCalibrate, RefusesOneChannelAndBadOptions) {
  const auto wcs = tan_wcs(40, 40);
  const LinearImage mono = *LinearImage::create(40, 40, 1, std::vector<float>(1600, 0.1f));
  EXPECT_EQ(calibrate_color(mono, wcs, {}, std::nullopt, {}).error().message(),
            "color composition error: colour calibration needs a three-channel image");
  const LinearImage img = field(40, 40, 0.1f, {});
  ColorCalibrationOptions bad[5];
  bad[0].white_bp_rp = kNaN;
  bad[1].white_bp_rp = std::numeric_limits<float>::infinity();
  bad[2].aperture_radius = 0.5;
  bad[3].min_stars = 2;
  bad[4].bp_rp_max = 0.0f;
  for (const auto& o : bad)
    EXPECT_EQ(calibrate_color(img, wcs, {}, std::nullopt, o).error().message(),
              "color composition error: invalid colour calibration options");
  EXPECT_EQ(calibrate_color(img, wcs, {}, std::nullopt, {}).error().message(),
            "color composition error: too few clean catalogue stars to measure the image's FWHM");
  ColorCalibrationOptions fixed;
  fixed.aperture_radius = 1.0;
  EXPECT_EQ(calibrate_color(img, wcs, {}, std::nullopt, fixed).error().message(),
            "color composition error: only 0 catalogue stars measured cleanly; a colour fit "
            "needs more");
}

TEST(ColorApply, FusedGainAndOffsetOnFiniteSamples) {
  ColorCalibration cal;
  cal.gains = {0.7f, 1.0f, 1.3f};
  cal.offsets = {0.01f, 0.0f, -0.02f};
  const float inf = std::numeric_limits<float>::infinity();
  LinearImage img = rgb(2, 1, {0.3f, 0.4f, 0.5f, kNaN, inf, 0.2f});
  ASSERT_TRUE(cal.apply(img));
  const auto s = img.samples();
  EXPECT_EQ(s[0], std::fma(0.3f, 0.7f, 0.01f));
  EXPECT_EQ(s[1], 0.4f);
  EXPECT_EQ(s[2], std::fma(0.5f, 1.3f, -0.02f));
  EXPECT_TRUE(std::isnan(s[3]));
  EXPECT_EQ(s[4], inf);
  EXPECT_EQ(s[5], std::fma(0.2f, 1.3f, -0.02f));
  LinearImage mono = *LinearImage::create(1, 1, 1, {0.5f});
  EXPECT_EQ(cal.apply(mono).error().message(),
            "color composition error: colour calibration needs a three-channel image");
  EXPECT_EQ(mono.samples()[0], 0.5f);
}

}  // namespace
}  // namespace quorb_color::color_calibration
