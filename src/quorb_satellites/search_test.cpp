/*
 * Unit tests of the track search and its inputs: the checks on observers, exposures and track
 * options with their exact messages, and searches over catalogs built from two-line or OMM text.
 * Most tests share a scene whose image is centred on the point where the ISS appears from Tokyo at
 * mid-exposure, so its record must cross the image. Other tests cover the chord margin of the
 * candidate test, the sort order, the real fine spacing, agreement with a plain search that lacks
 * the far-from-field shortcut over a random catalog, and identical results from concurrent
 * searches on one catalog.
 */
#include "quorb_satellites/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <thread>
#include <tuple>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_satellites {
namespace {

using quorb_base::test_support::is_error;

const std::string kIss1 = "1 25544U 98067A   24061.50000000  .00016717  00000-0  30571-3 0  9993";
const std::string kIss2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815308441234";
// Decayed at epoch: initialisation fails.
const std::string kBad1 = "1 33334U 78066F   06174.85818871  .00000620  00000-0  10000-3 0  6809";
const std::string kBad2 = "2 33334  68.4714 236.1303 5602877 123.7484 302.5767  0.00001000 67521";

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ObserverLocation, Checks) {
  struct Case {
    double a, b, c;
    const char* message;
  };
  // The latitude message covers both out-of-range and NaN latitudes, since that check is written
  // to fail on NaN.
  const Case geodetic[] = {
      {91, 0, 0,
       "invalid observer location: latitude must be finite and between -90 and 90 degrees"},
      {kNan, 0, 0,
       "invalid observer location: latitude must be finite and between -90 and 90 degrees"},
      {0, kInf, 0, "invalid observer location: longitude and altitude must be finite"},
      {0, 0, kNan, "invalid observer location: longitude and altitude must be finite"},
  };
  for (const Case& c : geodetic)
    EXPECT_PRED_FORMAT2(is_error, ObserverLocation::geodetic(c.a, c.b, c.c), c.message);
  EXPECT_PRED_FORMAT2(is_error, ObserverLocation::itrf(0, kNan, 1),
                      "invalid observer location: ITRF coordinates must be finite");
  EXPECT_PRED_FORMAT2(is_error, ObserverLocation::itrf(0, -0.0, 0),
                      "invalid observer location: ITRF coordinates cannot be the center of Earth");
  EXPECT_TRUE(ObserverLocation::itrf(0, 0, 1));
  // Longitudes 180 and 540 both land on -180, and -190 lands on 170: the half-open range [-180,
  // 180).
  EXPECT_EQ((*ObserverLocation::geodetic(90, 180, 0)->geodetic_input())[1], -180.0);
  EXPECT_EQ((*ObserverLocation::geodetic(0, 540, 0)->geodetic_input())[1], -180.0);
  EXPECT_EQ((*ObserverLocation::geodetic(0, -190, 0)->geodetic_input())[1], 170.0);
}

TEST(SingleExposure, Checks) {
  const UtcTimestamp start = *UtcTimestamp::from_unix_seconds(1e9);
  // Zero, negative, NaN and infinite durations all fail the first check.
  for (double d : {0.0, -1.0, kNan, kInf})
    EXPECT_PRED_FORMAT2(
        is_error, SingleExposure::create(start, d),
        "invalid single exposure: duration must be a positive finite number of seconds");
  // 1e-9 s is below the spacing of doubles near 1e9, so the end rounds back to the start.
  EXPECT_PRED_FORMAT2(is_error, SingleExposure::create(start, 1e-9),
                      "invalid single exposure: end time must be later than start time");
  // The end overflows to infinity, and the timestamp's own error is passed through unchanged.
  EXPECT_PRED_FORMAT2(is_error,
                      SingleExposure::create(*UtcTimestamp::from_unix_seconds(1.7e308), 1.7e308),
                      "invalid UTC timestamp \"inf\": Unix seconds must be finite");
}

struct Scene {
  SatelliteCatalog catalog;
  quorb::wcs::Wcs wcs;
  SingleExposure exposure;
  ObserverLocation observer;
};

// A field centred on the ISS seen from Tokyo at 22:37:24 UTC on 2024-03-01 (near culmination).
Scene iss_scene(const std::string& extra = "") {
  // Output the parser writes to stderr is captured and dropped, so it does not clutter the test
  // log.
  testing::internal::CaptureStderr();
  auto catalog = SatelliteCatalog::from_tle_text(kIss1 + "\n" + kIss2 + "\n" + extra, "scene");
  testing::internal::GetCapturedStderr();
  const ObserverLocation observer = *ObserverLocation::geodetic(35.0, 139.0, 0.0);
  const double mid = 1709332644.0;
  const std::vector<Instant> instants{instant_from_unix_seconds(mid)};
  Sgp4Cache cache;
  const auto states = *catalog->records[0].propagate(instants, cache);
  const quorb::wcs::Wcs any =
      quorb::wcs::Wcs::from_center_scale_rotation({0, 0}, {0, 0}, 1, 0, false);
  // A throwaway WCS is used only to get the ISS's RA and Dec at mid-exposure; those then centre
  // the real WCS at scale 3.6.
  const auto sample = project_samples(EopTable::embedded(), states, instants,
                                      observer.itrf_position(), any, -90)[0];
  // Reference pixel (1000, 1000) puts the ISS near the middle of a 2000 px image, and the exposure
  // runs 15 s on either side of mid.
  const quorb::wcs::Wcs wcs = quorb::wcs::Wcs::from_center_scale_rotation(
      {sample.ra_deg, sample.dec_deg}, {1000, 1000}, 3.6, 0.0, false);
  return {std::move(*catalog), wcs,
          *SingleExposure::create(*UtcTimestamp::from_unix_seconds(mid - 15), 30.0), observer};
}

TEST(TrackSearch, OptionChecksInOrder) {
  const Scene s = iss_scene();
  struct Case {
    TrackOptions options;
    std::uint32_t width;
    const char* message;
    // height comes last with a default of 10, so most cases give only the width.
    std::uint32_t height = 10;
  };
  // Cases follow the order of the checks. The last one passes every option check and fails in
  // sample_instants, since 30 s at 1e-7 s spacing would need some 3e8 coarse samples.
  const Case cases[] = {
      {{0.0, 10.0, 0.0, 1.0},
       10,
       "invalid track options: sample interval must be a positive finite number of seconds"},
      {{1.0, kNan, 0.0, 1.0},
       10,
       "invalid track options: coarse interval must be a positive finite number of seconds"},
      {{1.0, 10.0, 90.5, 1.0},
       10,
       "invalid track options: minimum elevation must be between -90 and 90 degrees"},
      {{1.0, 10.0, 0.0, -1.0},
       10,
       "invalid track options: maximum element age must be a positive finite number of seconds"},
      {{1.0, 10.0, 0.0, 1.0}, 0, "invalid track options: image dimensions must be non-zero"},
      {{1.0, 10.0, 0.0, 1.0}, 10, "invalid track options: image dimensions must be non-zero", 0},
      {{1.0, 1e-7, 0.0, 1.0},
       10,
       "invalid track options: sample interval would create more than 1,000,001 samples for one "
       "exposure"},
  };
  for (const Case& c : cases)
    EXPECT_PRED_FORMAT2(
        is_error,
        tracks_in_footprint(s.catalog, s.wcs, c.width, c.height, s.exposure, s.observer, c.options),
        c.message);
}

TEST(TrackSearch, FindsTheTrackAndCounts) {
  // The extra record has decayed, so model setup fails and it counts as a propagation failure, not
  // as a track.
  const Scene s = iss_scene(kBad1 + "\n" + kBad2 + "\n");
  TrackOptions options;
  options.max_element_age_s = std::nullopt;
  auto r = tracks_in_footprint(s.catalog, s.wcs, 2000, 2000, s.exposure, s.observer, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->elements_considered, 2u);
  EXPECT_EQ(r->propagation_failures, 1u);
  EXPECT_EQ(r->stale_elements, 0u);
  ASSERT_EQ(r->tracks.size(), 1u);
  const SatelliteTrack& t = r->tracks[0];
  EXPECT_EQ(t.identity.norad_id, 25544u);
  // A 30 s exposure at 1 s spacing gives 31 samples, both ends included.
  EXPECT_EQ(t.samples.size(), 31u);
  EXPECT_EQ(t.sample_interval_s, 1.0);
  EXPECT_EQ(t.source, "scene");
  EXPECT_FALSE(t.clipped_segments.empty());
  EXPECT_NEAR(t.element_age_s, 1709332644.0 - t.element_epoch_unix, 1e-6);
  EXPECT_GT(t.summary.max_elevation_deg, 80.0);

  // The age limit, a microsecond below and exactly at the elements' age.
  TrackOptions strict;
  // A limit a microsecond under the ISS's age makes it stale; at exactly its age it passes,
  // because only ages above the limit are stale.
  strict.max_element_age_s = t.element_age_s - 1e-6;
  auto stale = tracks_in_footprint(s.catalog, s.wcs, 2000, 2000, s.exposure, s.observer, strict);
  EXPECT_EQ(stale->stale_elements, 2u);  // the other set is older still
  EXPECT_TRUE(stale->tracks.empty());
  strict.max_element_age_s = t.element_age_s;
  EXPECT_EQ(tracks_in_footprint(s.catalog, s.wcs, 2000, 2000, s.exposure, s.observer, strict)
                ->tracks.size(),
            1u);

  // Only below the cutoff: a candidate, but no track and nothing counted.
  TrackOptions high;
  // At 89.9 degrees the fine pass drops every sample, so no track results while the failure count
  // stays at 1.
  high.min_elevation_deg = 89.9;
  high.max_element_age_s = std::nullopt;
  auto none = tracks_in_footprint(s.catalog, s.wcs, 2000, 2000, s.exposure, s.observer, high);
  EXPECT_TRUE(none->tracks.empty());
  EXPECT_EQ(none->propagation_failures, 1u);
}

TEST(TrackSearch, ACoarseChordPassingNearTheImageMakesACandidate) {
  // Seen from the side the ISS's path bends: the straight chord between the two coarse samples
  // passes some 28 px from the point of the path at mid-exposure. A 16-pixel image there holds
  // no coarse sample and misses the chord, yet lies within a tenth of the chord's length of it,
  // so the fine pass runs and finds the crossing.
  testing::internal::CaptureStderr();
  auto catalog = SatelliteCatalog::from_tle_text(kIss1 + "\n" + kIss2 + "\n", "side");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(catalog);
  // Moving the observer east to 145 degrees shows the pass from the side, which bends the
  // projected path.
  const ObserverLocation observer = *ObserverLocation::geodetic(35.0, 145.0, 0.0);
  const double mid = 1709332704.0;
  const std::vector<Instant> at{instant_from_unix_seconds(mid)};
  Sgp4Cache cache;
  const quorb::wcs::Wcs any =
      quorb::wcs::Wcs::from_center_scale_rotation({0, 0}, {0, 0}, 1, 0, false);
  const auto centre =
      project_samples(EopTable::embedded(), *catalog->records[0].propagate(at, cache), at,
                      observer.itrf_position(), any, -90)[0];
  const quorb::wcs::Wcs wcs = quorb::wcs::Wcs::from_center_scale_rotation(
      {centre.ra_deg, centre.dec_deg}, {7.5, 7.5}, 3.6, 0.0, false);
  const SingleExposure exposure =
      *SingleExposure::create(*UtcTimestamp::from_unix_seconds(mid - 10), 20.0);
  TrackOptions options;
  // A 20 s coarse interval over a 20 s exposure leaves only the two end samples.
  options.coarse_interval_s = 20.0;
  options.max_element_age_s = std::nullopt;

  const std::vector<Instant> ends{instant_from_unix_seconds(mid - 10),
                                  instant_from_unix_seconds(mid + 10)};
  const auto coarse =
      project_samples(EopTable::embedded(), *catalog->records[0].propagate(ends, cache), ends,
                      observer.itrf_position(), wcs, -90);
  ASSERT_EQ(coarse.size(), 2u);
  const auto [x0, y0] = *coarse[0].pixel;
  const auto [x1, y1] = *coarse[1].pixel;
  // The chord is over 10000 px long, so a tenth of it far exceeds the 28 px gap to the image.
  EXPECT_GT(std::hypot(x1 - x0, y1 - y0), 10000.0);
  // The chord misses the bare 16 px image (0 to 15), so only the grown image can make the record a
  // candidate.
  EXPECT_FALSE(liang_barsky(x0, y0, x1 - x0, y1 - y0, 0, 15, 0, 15));

  auto r = tracks_in_footprint(*catalog, wcs, 16, 16, exposure, observer, options);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tracks.size(), 1u);
  // 20 s at 1 s spacing gives 21 fine samples.
  EXPECT_EQ(r->tracks[0].samples.size(), 21u);
  EXPECT_FALSE(r->tracks[0].clipped_segments.empty());
}

TEST(TrackSearch, TheHighestTrackComesFirst) {
  // The ISS and a copy of it a few seconds away along its orbit, which passes higher during the
  // exposure: the copy is last in the catalog and first in the result.
  auto omm = [](const char* norad, const char* anomaly) {
    return std::string(
               R"({"EPOCH":"2024-03-01T12:00:00Z","MEAN_MOTION":15.49815308,)"
               R"("ECCENTRICITY":0.0006703,"INCLINATION":51.6416,"RA_OF_ASC_NODE":247.4627,)"
               R"("ARG_OF_PERICENTER":130.536,"BSTAR":0.00030571,"NORAD_CAT_ID":)") +
           norad + R"(,"MEAN_ANOMALY":)" + anomaly + "}";
  };
  const Scene s = iss_scene();
  auto catalog = SatelliteCatalog::from_omm_json(
      "[" + omm("20", "325.0288") + "," + omm("30", "324.9") + "]", "omm");
  ASSERT_TRUE(catalog);
  TrackOptions options;
  options.max_element_age_s = std::nullopt;
  auto r = tracks_in_footprint(*catalog, s.wcs, 2000, 2000, s.exposure, s.observer, options);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tracks.size(), 2u);
  EXPECT_EQ(r->tracks[0].identity.norad_id, 30u);
  EXPECT_EQ(r->tracks[1].identity.norad_id, 20u);
  EXPECT_GT(r->tracks[0].summary.max_elevation_deg, r->tracks[1].summary.max_elevation_deg);
}

TEST(TrackSearch, EqualElevationsSortByNoradNumber) {
  // The three records are identical apart from the NORAD field, so their elevations tie and the
  // number decides; the record without a number comes first.
  auto omm = [](const char* norad) {
    return std::string(
               R"({"EPOCH":"2024-03-01T12:00:00Z","MEAN_MOTION":15.49815308,)"
               R"("ECCENTRICITY":0.0006703,"INCLINATION":51.6416,"RA_OF_ASC_NODE":247.4627,)"
               R"("ARG_OF_PERICENTER":130.536,"MEAN_ANOMALY":325.0288,"BSTAR":0.00030571)") +
           norad + "}";
  };
  const Scene s = iss_scene();
  auto catalog = SatelliteCatalog::from_omm_json(
      "[" + omm(R"(,"NORAD_CAT_ID":30)") + "," + omm("") + "," + omm(R"(,"NORAD_CAT_ID":20)") + "]",
      "omm");
  ASSERT_TRUE(catalog);
  TrackOptions options;
  options.max_element_age_s = std::nullopt;
  auto r = tracks_in_footprint(*catalog, s.wcs, 2000, 2000, s.exposure, s.observer, options);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tracks.size(), 3u);
  EXPECT_FALSE(r->tracks[0].identity.norad_id);
  EXPECT_EQ(r->tracks[1].identity.norad_id, 20u);
  EXPECT_EQ(r->tracks[2].identity.norad_id, 30u);
}

}  // namespace
}  // namespace quorb_satellites

namespace quorb_satellites {
namespace {

// The search written plainly from the per-record steps, without the shortcut that skips the
// coarse pass of records far from the field: both must give the same tracks.
std::vector<std::uint32_t> plain_search(const SatelliteCatalog& catalog, const quorb::wcs::Wcs& wcs,
                                        std::uint32_t size, const SingleExposure& exposure,
                                        const Vec3& site) {
  // Same 10 s and 1 s grids as the default options.
  const double start = exposure.start().unix_seconds(), end = exposure.end().unix_seconds();
  const auto coarse = *sample_instants(start, end, 10.0);
  const auto fine = *sample_instants(start, end, 1.0);
  const double edge = size - 1.0;
  std::vector<std::uint32_t> found;
  for (const ElementRecord& record : catalog.records) {
    Sgp4Cache cache;
    auto states = record.propagate(coarse, cache);
    if (!states) continue;
    // Coarse projection with no elevation cutoff, as in the search.
    const auto samples = project_samples(EopTable::embedded(), *states, coarse, site, wcs,
                                         -std::numeric_limits<double>::infinity());
    bool candidate = false;
    for (const TrackSample& s : samples)
      candidate |= s.pixel && s.pixel->first >= 0 && s.pixel->first <= edge &&
                   s.pixel->second >= 0 && s.pixel->second <= edge;
    for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
      if (!samples[k].pixel || !samples[k + 1].pixel) continue;
      const auto [x0, y0] = *samples[k].pixel;
      const auto [x1, y1] = *samples[k + 1].pixel;
      const double m = 0.1 * std::hypot(x1 - x0, y1 - y0);
      candidate |= liang_barsky(x0, y0, x1 - x0, y1 - y0, -m, edge + m, -m, edge + m).has_value();
    }
    if (!candidate) continue;
    auto fine_states = record.propagate(fine, cache);
    // Fine pass with the default cutoff of 0 degrees.
    if (!clipped_path(project_samples(EopTable::embedded(), *fine_states, fine, site, wcs, 0.0),
                      size, size)
             .empty())
      found.push_back(*record.identity().norad_id);
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(TrackSearch, SkippingFarRecordsChangesNothing) {
  // A fixed seed makes the random catalog and the fields the same on every run.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string json = "[";
  for (int i = 0; i < 3000; ++i) {
    // About 15% of records are eccentric orbits of 1 to 6 revolutions a day; the rest are
    // near-circular at 12 to 16.
    const bool deep = u(rng) < 0.15;
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  R"(%s{"EPOCH":"2024-03-01T%02d:00:00Z","NORAD_CAT_ID":%d,"MEAN_MOTION":%.8f,)"
                  R"("ECCENTRICITY":%.7f,"INCLINATION":%.4f,"RA_OF_ASC_NODE":%.4f,)"
                  R"("ARG_OF_PERICENTER":%.4f,"MEAN_ANOMALY":%.4f,"BSTAR":0.0001})",
                  i ? "," : "", static_cast<int>(u(rng) * 23), i + 1,
                  deep ? 1.0 + 5.0 * u(rng) : 12.0 + 4.0 * u(rng),
                  deep ? 0.7 * u(rng) : 0.02 * u(rng), 180.0 * u(rng), 360.0 * u(rng),
                  360.0 * u(rng), 360.0 * u(rng));
    json += buf;
  }
  const SatelliteCatalog catalog = *SatelliteCatalog::from_omm_json(json + "]", "random");
  const ObserverLocation observer = *ObserverLocation::geodetic(35.0, 139.0, 0.0);
  const quorb::wcs::Wcs any =
      quorb::wcs::Wcs::from_center_scale_rotation({0, 0}, {0, 0}, 1, 0, false);
  TrackOptions options;
  options.max_element_age_s = std::nullopt;
  int with_tracks = 0;
  for (int field = 0; field < 12; ++field) {
    // Fields lie 3000 s apart; every third exposure lasts 600 s and the others 30 s.
    const double mid = 1709290000.0 + 3000.0 * field;
    const double duration = field % 3 == 0 ? 600.0 : 30.0;
    // Centre each field on a satellite above the horizon, one in two a little off it.
    const std::vector<Instant> at{instant_from_unix_seconds(mid)};
    std::optional<TrackSample> target;
    // Each field begins its search for a satellite above 10 degrees at a different catalog index,
    // 97 records apart.
    for (std::size_t k = static_cast<std::size_t>(field) * 97;
         k < catalog.records.size() && !target; ++k) {
      Sgp4Cache cache;
      auto states = catalog.records[k].propagate(at, cache);
      if (!states) continue;
      const auto s =
          project_samples(EopTable::embedded(), *states, at, observer.itrf_position(), any, -90.0);
      if (!s.empty() && s[0].elevation_deg > 10.0) target = s[0];
    }
    ASSERT_TRUE(target);
    // Odd fields use scale 20 and put the centre 1.5 degrees of RA off the target. Fields 1, 5 and
    // 9 set the last WCS flag, and the rotation steps 30 degrees per field.
    const double scale = field % 2 ? 20.0 : 3.6;
    const quorb::wcs::Wcs wcs = quorb::wcs::Wcs::from_center_scale_rotation(
        {target->ra_deg + (field % 2) * 1.5, target->dec_deg}, {1000, 1000}, scale, 30.0 * field,
        field % 4 == 1);
    const SingleExposure exposure =
        *SingleExposure::create(*UtcTimestamp::from_unix_seconds(mid - duration / 2), duration);
    auto r = tracks_in_footprint(catalog, wcs, 2000, 2000, exposure, observer, options);
    ASSERT_TRUE(r);
    std::vector<std::uint32_t> ids;
    for (const SatelliteTrack& t : r->tracks) ids.push_back(*t.identity.norad_id);
    std::sort(ids.begin(), ids.end());
    // Ids are compared as sorted lists, because the two searches order their results differently.
    EXPECT_EQ(ids, plain_search(catalog, wcs, 2000, exposure, observer.itrf_position())) << field;
    with_tracks += !ids.empty();
  }
  // At least 8 of the 12 fields must find a track, so the agreement does not rest on empty results
  // alone.
  EXPECT_GE(with_tracks, 8);
}

}  // namespace
}  // namespace quorb_satellites

namespace quorb_satellites {
namespace {

// Eight threads search the same const catalog at once, and each result must match a
// single-threaded run sample by sample.
TEST(TrackSearch, ConcurrentSearchesShareOneCatalog) {
  // Deep-space records keep an integrator between evaluations; it must live in each search.
  const std::string deep1 = "1 20413U 83020D   05363.79166667  .00000000  00000-0  00000+0 0  7041";
  const std::string deep2 = "2 20413  12.3514 187.4253 7864447 196.3027 356.5478  0.24690082  7978";
  const Scene s = iss_scene(deep1 + "\n" + deep2 + "\n");
  TrackOptions options;
  options.max_element_age_s = std::nullopt;
  options.min_elevation_deg = -90.0;
  // A much wider field around the same centre, searched with no elevation cutoff.
  const quorb::wcs::Wcs sky =
      quorb::wcs::Wcs::from_center_scale_rotation(s.wcs.crval, {1000, 1000}, 400.0, 0.0, false);
  auto run = [&] {
    return tracks_in_footprint(s.catalog, sky, 2000, 2000, s.exposure, s.observer, options);
  };
  // Results start as an error value, so a thread that never ran would fail the checks.
  std::vector<std::expected<TrackSearchResult, Error>> results(
      8, std::unexpected(Error::no_cache_directory()));
  {
    // The jthreads join as the block ends, before any result is read.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, &run] { r = run(); });
  }
  const auto expected = run();
  ASSERT_TRUE(expected);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    ASSERT_EQ(r->tracks.size(), expected->tracks.size());
    for (std::size_t i = 0; i < r->tracks.size(); ++i) {
      ASSERT_EQ(r->tracks[i].samples.size(), expected->tracks[i].samples.size());
      for (std::size_t k = 0; k < r->tracks[i].samples.size(); ++k)
        EXPECT_EQ(r->tracks[i].samples[k].ra_deg, expected->tracks[i].samples[k].ra_deg);
    }
  }
}

}  // namespace
}  // namespace quorb_satellites

namespace quorb_satellites {
namespace {

TEST(TrackSearch, ActualSpacingOfShortExposures) {
  Scene s = iss_scene();
  TrackOptions options;
  options.max_element_age_s = std::nullopt;
  // 3.5 s does not split into whole 1 s steps, so 5 samples spaced 0.875 s apart are used; 0.5 s
  // gives just its two ends, 0.5 s apart.
  for (const auto& [duration, count, spacing] :
       {std::tuple{3.5, 5u, 0.875}, std::tuple{0.5, 2u, 0.5}}) {
    const SingleExposure exposure =
        *SingleExposure::create(*UtcTimestamp::from_unix_seconds(1709332644.0), duration);
    auto r = tracks_in_footprint(s.catalog, s.wcs, 2000, 2000, exposure, s.observer, options);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->tracks.size(), 1u) << duration;
    EXPECT_EQ(r->tracks[0].samples.size(), count);
    EXPECT_EQ(r->tracks[0].sample_interval_s, spacing);
  }
  // Nothing near the field: no tracks, every record considered.
  const quorb::wcs::Wcs away = quorb::wcs::Wcs::from_center_scale_rotation(
      {std::fmod(s.wcs.crval[0] + 90.0, 360.0), -s.wcs.crval[1]}, {1000, 1000}, 3.6, 0.0, false);
  // The field is moved 90 degrees in RA and mirrored in Dec, away from the ISS. The record still
  // counts as considered and is neither a failure nor stale.
  auto none = tracks_in_footprint(s.catalog, away, 2000, 2000, s.exposure, s.observer, options);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tracks.empty());
  EXPECT_EQ(none->elements_considered, 1u);
  EXPECT_EQ(none->propagation_failures, 0u);
}

}  // namespace
}  // namespace quorb_satellites
