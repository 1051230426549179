#include "quorb_satellites/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_satellites {
namespace {

using quorb_base::test_support::is_error;

TEST(SampleInstants, CountsAndLimits) {
  struct Case {
    double start, end, interval;
    std::size_t count;
  };
  const Case cases[] = {
      {100.0, 100.5, 1.0, 2},       // shorter than the interval: start and end
      {100.0, 100.0, 1.0, 2},       // empty span
      {100.0, 100.0, 0.0, 2},       // 0 / 0 gives one interval
      {0.0, 3.5, 1.0, 5},           // 3.5 s at 1 s: four intervals of 0.875 s
      {0.0, 1.0, 1e-6, 1'000'001},  // exactly the limit
      {0.0, 1e6, 1.0, 1'000'001},   // the limit, with an exact quotient
  };
  for (const Case& c : cases) {
    auto v = sample_instants(c.start, c.end, c.interval);
    ASSERT_TRUE(v) << c.end;
    EXPECT_EQ(v->size(), c.count);
    EXPECT_EQ(v->front(), instant_from_unix_seconds(c.start));
    EXPECT_EQ(v->back(), instant_from_unix_seconds(c.end));
  }
  auto spaced = *sample_instants(0.0, 3.5, 1.0);
  EXPECT_EQ(spaced[1] - spaced[0], 875'000);
  const char* kTooMany =
      "invalid track options: sample interval would create more than 1,000,001 samples for one "
      "exposure";
  EXPECT_PRED_FORMAT2(is_error, sample_instants(0.0, 1.0000011, 1e-6), kTooMany);
  EXPECT_PRED_FORMAT2(is_error, sample_instants(0.0, 1'000'001.0, 1.0), kTooMany);
  EXPECT_PRED_FORMAT2(is_error, sample_instants(0.0, 1.0, 0.0), kTooMany);
  EXPECT_PRED_FORMAT2(is_error, sample_instants(0.0, std::numeric_limits<double>::infinity(), 1.0),
                      kTooMany);
}

TrackSample at(double x, double y) {
  TrackSample s;
  s.pixel = std::pair{x, y};
  return s;
}

TEST(ClippedPath, LiangBarskyAgainstThePixelCentres) {
  const TrackSample none{};
  const std::vector<TrackSample> samples = {at(-5, 5), at(5, 5),   none,      at(5, 5),
                                            at(25, 5), at(30, -3), at(40, -3)};
  const auto segments = clipped_path(samples, 20, 10);
  // Pairs with an absent pixel give nothing; (25, 5) -> (30, -3) and (30, -3) -> (40, -3) miss.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (Segment{{0, 5}, {5, 5}}));
  EXPECT_EQ(segments[1], (Segment{{5, 5}, {19, 5}}));
  // One-point touch of a corner is kept; a 1-pixel-wide image is the line x = 0.
  const auto touch = clipped_path(std::vector<TrackSample>{at(-1, 1), at(1, -1)}, 5, 5);
  ASSERT_EQ(touch.size(), 1u);
  EXPECT_EQ(touch[0].first, touch[0].second);
  const auto thin = clipped_path(std::vector<TrackSample>{at(-2, 1), at(2, 3)}, 1, 5);
  ASSERT_EQ(thin.size(), 1u);
  EXPECT_EQ(thin[0], (Segment{{0, 2}, {0, 2}}));
  // A segment along the top edge (parallel to it, on it) is inside.
  const auto edge = clipped_path(std::vector<TrackSample>{at(1, 0), at(3, 0)}, 5, 5);
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0], (Segment{{1, 0}, {3, 0}}));
  EXPECT_TRUE(clipped_path(std::vector<TrackSample>{at(1, 1)}, 5, 5).empty());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(clipped_path(std::vector<TrackSample>{at(1, 1), at(nan, 1)}, 5, 5).empty());
}

// A sample at time `t` (s), declination `dec` (deg) on the zero meridian, with a pixel when
// `x` is a number.
TrackSample sky(double t, double dec, double elevation, double sunlight,
                std::optional<double> x = std::nullopt) {
  TrackSample s;
  s.time_unix = t;
  s.dec_deg = dec;
  s.elevation_deg = elevation;
  s.sunlight_fraction = sunlight;
  if (x) s.pixel = std::pair{*x, 0.0};
  return s;
}

TEST(SummarizeTrack, MaximaSkipNaNAndTakeLaterNumbers) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<TrackSample> samples;
    double elevation, sunlight;
    std::optional<double> rate, pixel_rate;
  };
  // One degree of declination is 3600 arcsec; rates divide by the pair's time step.
  const Case cases[] = {
      {"no samples", {}, -kInf, 0.0, std::nullopt, std::nullopt},
      {"a NaN elevation keeps the number before it",
       {sky(0, 0, 10, 0.5), sky(1, 1, kNan, 0.25), sky(3, 2, 5, kNan)},
       10.0,
       0.5,
       3600.0,
       std::nullopt},
      {"a NaN first pixel rate gives way to the next number",
       {sky(0, 0, kNan, 0, kNan), sky(2, 0, 7, 0, 4.0), sky(4, 1, 3, 0, 10.0)},
       7.0,
       0.0,
       1800.0,
       3.0},
      {"pairs not later in time are skipped",
       {sky(5, 0, 1, 0, 0.0), sky(5, 3, 1, 0, 100.0), sky(4, 4, 1, 0, 0.0)},
       1.0,
       0.0,
       std::nullopt,
       std::nullopt},
      {"pixel rates need both pixels",
       {sky(0, 0, 1, 1, 0.0), sky(1, 1, 1, 1), sky(2, 3, 1, 1, 9.0)},
       1.0,
       1.0,
       7200.0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TrackSummary t = summarize_track(c.samples, {});
    EXPECT_EQ(t.max_elevation_deg, c.elevation);
    EXPECT_EQ(t.max_sunlight_fraction, c.sunlight);
    ASSERT_EQ(t.max_apparent_rate_arcsec_per_s.has_value(), c.rate.has_value());
    if (c.rate) {
      EXPECT_NEAR(*t.max_apparent_rate_arcsec_per_s, *c.rate, 1e-6);
    }
    EXPECT_EQ(t.max_pixel_rate_px_per_s, c.pixel_rate);
    EXPECT_EQ(t.clipped_length_px, 0.0);
  }
  const std::vector<Segment> segments = {{{0, 0}, {3, 4}}, {{1, 1}, {1, 3}}};
  EXPECT_EQ(summarize_track({}, segments).clipped_length_px, 7.0);
}

TEST(SunlitFraction, UmbraPenumbraAndSun) {
  const Vec3 sun{1.495978707e11, 0, 0};
  const double r = 6378137.0 + 400e3;
  EXPECT_EQ(sunlit_fraction({r, 0, 0}, sun), 1.0);
  EXPECT_EQ(sunlit_fraction({-r, 0, 0}, sun), 0.0);
  EXPECT_EQ(sunlit_fraction({0, 0, 0}, sun), 0.0);
  EXPECT_EQ(sunlit_fraction(sun, sun), 1.0);
  // Walking into the shadow (the edge lies near 1.92 rad from the sunward axis): a monotonic
  // fall through values strictly between 1 and 0.
  double last = 1.0;
  int between = 0;
  for (int i = 0; i <= 2000; ++i) {
    const double a = 1.85 + i * 0.0001;
    const double f = sunlit_fraction({r * std::cos(a), r * std::sin(a), 0}, sun);
    EXPECT_LE(f, last) << i;
    last = f;
    if (f > 0 && f < 1) ++between;
  }
  EXPECT_EQ(last, 0.0);
  EXPECT_GT(between, 10);
}

TEST(Frames, GeodeticRoundTripAndEop) {
  const Vec3 itrf = geodetic_to_itrf(35.0, 139.0, 50.0);
  const auto ll = itrf_to_geodetic_lat_lon(itrf);
  EXPECT_NEAR(ll[0] * 180 / std::numbers::pi, 35.0, 1e-12);
  EXPECT_NEAR(ll[1] * 180 / std::numbers::pi, 139.0, 1e-12);
  EXPECT_FALSE(EopTable::embedded().at(30000.0));
  EXPECT_FALSE(EopTable::embedded().at(std::nan("")));
  const auto eo = EopTable::embedded().at(57754.0);  // 2017-01-01, just after a leap second
  ASSERT_TRUE(eo);
  EXPECT_NEAR(eo->dut1_s, 0.59, 0.05);
  // Across the leap second the 1 s jump is not spread over the day before.
  EXPECT_NEAR(EopTable::embedded().at(57753.5)->dut1_s, -0.41, 0.05);
}

}  // namespace
}  // namespace quorb_satellites

namespace quorb_satellites {
namespace {

TEST(ProjectSamples, CutoffFarSideAndFailedInstants) {
  const std::string l1 = "1 25544U 98067A   24061.50000000  .00016717  00000-0  30571-3 0  9993";
  const std::string l2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815308441234";
  const ElementRecord record(std::make_unique<TleElements>(*decode_two_line(l1, l2)));
  const Vec3 site = geodetic_to_itrf(35.0, 139.0, 0.0);
  const std::vector<Instant> at{instant_from_unix_seconds(1709332644.0),
                                instant_from_unix_seconds(1709332645.0)};
  Sgp4Cache cache;
  PropagatedStates states = *record.propagate(at, cache);
  const quorb::wcs::Wcs any =
      quorb::wcs::Wcs::from_center_scale_rotation({0, 0}, {0, 0}, 1, 0, false);
  const TrackSample s = project_samples(EopTable::embedded(), states, at, site, any, -90.0)[0];
  const quorb::wcs::Wcs on = quorb::wcs::Wcs::from_center_scale_rotation(
      {s.ra_deg, s.dec_deg}, {100, 100}, 3.6, 0.0, false);
  const quorb::wcs::Wcs opposite = quorb::wcs::Wcs::from_center_scale_rotation(
      {std::fmod(s.ra_deg + 180.0, 360.0), -s.dec_deg}, {100, 100}, 3.6, 0.0, false);
  // Exactly at the cutoff the sample has a pixel; just above it none, the sample still there.
  const auto exact = project_samples(EopTable::embedded(), states, at, site, on, s.elevation_deg);
  ASSERT_EQ(exact.size(), 2u);
  ASSERT_TRUE(exact[0].pixel);
  EXPECT_NEAR(exact[0].pixel->first, 100.0, 1e-6);
  const double above = std::nextafter(s.elevation_deg, 90.0);
  const auto cut = project_samples(EopTable::embedded(), states, at, site, on, above);
  EXPECT_FALSE(cut[0].pixel);
  EXPECT_EQ(cut[0].elevation_deg, s.elevation_deg);
  EXPECT_FALSE(project_samples(EopTable::embedded(), states, at, site, opposite, -90.0)[0].pixel);
  // A failed instant gives no sample; the times are those of the surviving instants.
  states.codes[0] = 6;
  const auto rest = project_samples(EopTable::embedded(), states, at, site, on, -90.0);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].time_unix, 1709332645.0);
  EXPECT_EQ(s.time_unix, 1709332644.0);
  EXPECT_GT(s.range_km, 400.0);
  EXPECT_EQ(s.sunlight_fraction, 1.0);
}

}  // namespace
}  // namespace quorb_satellites
