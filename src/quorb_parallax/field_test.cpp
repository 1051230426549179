// The field step: the star-distance file path, the online sub-cones through a fake query
// client, the answer cache and its completeness check, the Hipparcos step, cache names.
#include "quorb_parallax/field.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include "quorb/catalog/grid.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_parallax::field {
namespace {

using pipeline::Event;
using pipeline::SceneOptions;
using quorb_base::test_support::TempDir;

// The shared field for the online tests: centred at (83.6, +22.0), 20 arcseconds a pixel,
// unrotated. At run's default 1000 x 800 pixels it spans about 5.6 x 4.4 degrees, which the tests
// expect to split into 12 sub-cones.
const quorb::wcs::Wcs kWide =
    quorb::wcs::Wcs::from_center_scale_rotation({83.6, 22.0}, {500, 400}, 20.0, 0.0, false);

// Answers with the cone's centre as its one star, in the services' CSV shapes. Counts calls and the
// largest number of queries in flight.
class FakeQueries final : public FieldQueries {
 public:
  // These counters are atomic because catalogue_stars runs up to kParallelQueries sub-cone queries
  // on separate threads at once.
  std::atomic<int> gaia_calls{0};
  std::atomic<int> hipparcos_calls{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  // Compared with the 1-based count taken at the start of each Gaia call, so fail_at = 3 fails the
  // third call to begin, whichever cone it is.
  std::optional<int> fail_at;  // the gaia call number that fails
  bool hipparcos_fails = false;
  bool hang = false;  // the queries that do not fail wait until asked to stop
  float last_limit = 0;

  // Each call first takes its call number. A hanging call only waits. Otherwise it is counted in
  // flight for 5 ms and records the limit asked, then returns either the failure or a one-row CSV.
  std::expected<std::string, std::string> gaia_cone_csv(const Cone& cone, float g,
                                                        std::stop_token stop) override {
    const int n = ++gaia_calls;
    // The failing call skips the wait so that it can end the step. Every other call waits until
    // catalogue_stars requests a stop, which shows that pending queries are abandoned rather than
    // awaited.
    if (hang && !(fail_at && n == *fail_at)) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::unexpected(std::string("abandoned"));
    }
    // Raises most_in_flight to the highest overlap seen. On failure compare_exchange_weak reloads
    // `seen`, so the loop ends once the stored maximum is at least `now`.
    const int now = ++in_flight;
    int seen = most_in_flight.load();
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    // The sleep keeps calls overlapping, so the check on kParallelQueries actually has concurrent
    // calls to count.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --in_flight;
    last_limit = g;
    // The failure is returned only after the in-flight bookkeeping, so a failing call still counts
    // toward the concurrency measure.
    if (fail_at && n == *fail_at) return std::unexpected(std::string("boom"));
    std::ostringstream out;
    // Seventeen significant digits print the double without rounding loss, so the star sits
    // exactly on the cone centre that was asked for.
    out.precision(17);
    // One data row at the cone's centre, with G 10 and empty distance columns. Each sub-cone
    // therefore yields one star, so the 12 cones give the 12 Gaia stars the tests count.
    out << "ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,parallax,"
           "parallax_error,r_med_geo,r_lo_geo,r_hi_geo\r\n"
        << cone.ra << "," << cone.dec << ",,,10,,,,,,,\r\n";
    return out.str();
  }
  std::expected<std::string, std::string> hipparcos_cone_csv(const Cone& cone) override {
    ++hipparcos_calls;
    if (hipparcos_fails)
      return std::unexpected(std::string("Hipparcos query response was malformed"));
    std::ostringstream out;
    out.precision(17);
    // pmRA of 3600000 milliarcseconds a year is one degree a year. After the 24.75-year move to
    // epoch 2016.0 it shifts right ascension by 24.75 / cos(dec) degrees, which
    // OnlineSubConesThenTheCache checks.
    out << "\"HIP\",\"RArad\",\"DErad\",\"Plx\",\"e_Plx\",\"Hpmag\",\"pmRA\",\"pmDE\"\n7,"
        << cone.ra << "," << cone.dec << ",,,,3600000,0\n";
    return out.str();
  }
};

struct FieldRun {
  std::vector<Event> events;
  // Starts as the stopped error, so a run that somehow never assigns the result cannot pass as a
  // success.
  std::expected<FieldStars, Error> result = std::unexpected(Error::stopped());
  int factory_calls = 0;
};

// Runs catalogue_stars once with every event collected in order. A null fake makes the factory
// fail with a fixed text, which the offline and failure tests match inside the step's error.
FieldRun run(const SceneOptions& options, const std::shared_ptr<FakeQueries>& fake,
             const quorb::wcs::Wcs& wcs = kWide, std::uint64_t w = 1000, std::uint64_t h = 800) {
  FieldRun r;
  // Captures r by reference so that factory_calls shows whether the step ever needed an online
  // client. A fully file-based or cached run must leave it at 0.
  const QueryFactory factory = [&]() -> std::expected<std::shared_ptr<FieldQueries>, std::string> {
    ++r.factory_calls;
    if (!fake) return std::unexpected(std::string("could not build the HTTP client"));
    return fake;
  };
  r.result = catalogue_stars(
      options, wcs, w, h, [&](const Event& e) { r.events.push_back(e); }, factory);
  return r;
}

Event note_of(std::string text) {
  return {Event::Kind::kNote, std::move(text)};
}
Event warning_of(std::string text) {
  return {Event::Kind::kWarning, std::move(text)};
}

// The data-file search sees an empty home and no variables.
class FieldStep : public ::testing::Test {
 protected:
  // Saves and then clears every variable the data-file and cache searches read, and points HOME at
  // an empty temporary directory. No file on the test machine can then satisfy the step.
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "QUORB_STAR_DISTANCES",
                          "QUORB_CATALOG_DIR", "XDG_DATA_DIRS"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  // HOME is cleared first because the temporary home was set even when no HOME was saved. A saved
  // value then restores it.
  void TearDown() override {
    ::unsetenv("HOME");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Points the answer cache at a per-test temporary directory, so cached answers never leak
  // between tests or into the user's cache.
  SceneOptions options_with_cache() const {
    SceneOptions o;
    o.gaia_cache = cache_.path();
    return o;
  }

  TempDir home_;
  TempDir cache_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A one-band star-distance file (its two tiles cover the sky); stars given as
// (ra, dec, magnitude code, distance code, flags) and stored faintest last.
struct FileStar {
  double ra, dec;
  std::uint16_t mag, dist;
  std::uint8_t flags;
};

// Builds the binary file with a one-band Grid, puts each star into the tile that holds it, and
// writes the columns tile by tile.
std::string star_distance_file(const std::vector<FileStar>& stars, float max_mag) {
  const quorb::catalog::Grid grid(1);
  // Header: the 8-byte magic, version 1, 16 zero bytes, the float magnitude depth, and a zero
  // uint16. That is 34 bytes, padded with zeros to 40.
  std::string b = "QUORBDI1";
  const auto put = [&](auto v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(std::uint32_t{1});
  b.append(16, '\0');
  put(max_mag);
  put(std::uint16_t{0});
  b.resize(40, '\0');
  // Each directory entry is 12 bytes, an 8-byte offset and a 4-byte count. Star data starts right
  // after the directory.
  const std::uint64_t data_at = 40 + 12 * grid.n_tiles();
  std::vector<std::vector<FileStar>> tiles(grid.n_tiles());
  for (const FileStar& s : stars) tiles[grid.tile_of(s.ra, s.dec)].push_back(s);
  std::uint64_t at = data_at;
  for (const auto& t : tiles) {
    put(at);
    put(static_cast<std::uint32_t>(t.size()));
    // Each star takes 13 bytes: 4 for ra, 4 for dec, 2 for the magnitude code, 2 for the distance
    // code, and 1 for the flags.
    at += 13 * t.size();
  }
  // Columns are stored per tile: all right ascensions, then all declinations, magnitudes,
  // distances and flags, in the same star order.
  for (const auto& t : tiles) {
    for (const auto& s : t)
      put(static_cast<std::uint32_t>(std::llround(s.ra / 360 * 4294967295.0)));
    for (const auto& s : t)
      put(static_cast<std::uint32_t>(std::llround((s.dec + 90) / 180 * 4294967295.0)));
    for (const auto& s : t) put(s.mag);
    for (const auto& s : t) put(s.dist);
    for (const auto& s : t) put(s.flags);
  }
  return b;
}

TEST_F(FieldStep, FromADeepEnoughFile) {
  // Magnitude codes: 19000 is G 16 exactly, 19001 just fainter.
  const auto path = home_.write("stars.bin", star_distance_file({{83.6, 22.0, 19000, 32768, 0},
                                                                 {83.61, 22.0, 19001, 32768, 0},
                                                                 {83.62, 22.0, 25000, 0, 1},
                                                                 {83.63, 22.0, 5000, 1, 0},
                                                                 {83.64, 22.0, 6000, 0, 0},
                                                                 {120.0, -40.0, 5000, 1, 0}},
                                                                16.0F));
  SceneOptions options = options_with_cache();
  options.star_distances = path;
  const auto fake = std::make_shared<FakeQueries>();
  const FieldRun r = run(options, fake);
  ASSERT_OK(r.result);
  // The file's depth of G 16 meets the default limit, so neither the Gaia nor the Hipparcos answer
  // is fetched. The star at (120, -40) lies far outside the roughly 3.6-degree field cone.
  EXPECT_EQ(r.factory_calls, 0);  // no network, no Hipparcos query
  ASSERT_EQ(r.result->gaia.size(), 3U);
  ASSERT_EQ(r.result->hipparcos.size(), 1U);
  EXPECT_EQ(r.events,
            (std::vector<Event>{note_of("3 Gaia and 1 Hipparcos stars from " + path.string())}));
  const auto& hip = r.result->hipparcos[0];
  // The file's Hipparcos star comes back with no parallax, zero error, hip 0 and magnitude 22.
  EXPECT_FALSE(hip.parallax);  // no distance
  EXPECT_EQ(hip.parallax_error, 0.0);
  EXPECT_EQ(hip.hp_mag, 22.0F);
  EXPECT_EQ(hip.hip, 0U);
  std::vector<std::optional<double>> distances;
  for (const auto& g : r.result->gaia) distances.push_back(g.r_med_geo);
  // Sorting places the empty optional first, so the assertions can rely on that order whatever
  // order the file gave.
  std::sort(distances.begin(), distances.end());
  EXPECT_FALSE(distances[0]);
  EXPECT_EQ(distances[1], 1.0);
  EXPECT_NEAR(*distances[2], 316.2, 0.1);
}

TEST_F(FieldStep, ShallowFileAndMissingFile) {
  const auto path = home_.write("stars.bin", star_distance_file({}, 15.9F));
  SceneOptions options = options_with_cache();
  options.star_distances = path;
  // Depth 15.9 falls short of the default G 16 limit. With online off, the step still succeeds,
  // with one warning and no client built.
  options.online = false;
  const std::string warning =
      "no star distance file deep enough for the field, and fetching online is off: every star "
      "sits at one distance";
  FieldRun r = run(options, nullptr);
  ASSERT_OK(r.result);
  EXPECT_EQ(r.events, (std::vector<Event>{warning_of(warning)}));

  options.online = true;
  r = run(options, std::make_shared<FakeQueries>());
  ASSERT_OK(r.result);
  ASSERT_GE(r.events.size(), 2U);
  EXPECT_EQ(r.events[0],
            note_of(path.string() + " holds Gaia stars to G 15.9, short of G 16; fetching online"));
  // Online, the shallow file is reported first and the online fetch follows. Only the start of the
  // fetch note is checked because its radius depends on the field.
  EXPECT_EQ(r.events[1].text.rfind("fetching Gaia DR3 distances within ", 0), 0U);

  // Nothing anywhere, offline: one warning and two empty lists.
  SceneOptions none = options_with_cache();
  none.online = false;
  r = run(none, nullptr);
  ASSERT_OK(r.result);
  EXPECT_TRUE(r.result->gaia.empty() && r.result->hipparcos.empty());
  EXPECT_EQ(r.events, (std::vector<Event>{warning_of(warning)}));

  // An explicit file that does not exist, and one that is not a star-distance file.
  none.star_distances = home_ / "missing.bin";
  // An explicitly named file that is missing or not a star-distance file is an error. A file found
  // by search is not.
  EXPECT_ERROR(run(none, nullptr).result,
               "star distance file " + (home_ / "missing.bin").string() + " does not exist");
  none.star_distances = home_.write("junk.bin", "not a catalog at all, but long enough to read");
  EXPECT_ERROR(run(none, nullptr).result, "failed to open " + none.star_distances->string() +
                                              ": not a QUORBDI1 star distance catalog");
}

TEST_F(FieldStep, OnlineSubConesThenTheCache) {
  const auto fake = std::make_shared<FakeQueries>();
  const SceneOptions options = options_with_cache();
  const FieldRun first = run(options, fake);
  ASSERT_OK(first.result);
  const std::vector<Cone> cones = sub_cones(kWide, 1000, 800);
  // At 20 arcseconds a pixel, 1.6 degrees is 288 pixels. A 1000 x 800 image then needs four
  // columns by three rows, which is the asserted 12.
  ASSERT_EQ(cones.size(), 12U);
  EXPECT_EQ(fake->gaia_calls, 12);
  EXPECT_LE(fake->most_in_flight, 4);
  EXPECT_EQ(fake->hipparcos_calls, 1);
  EXPECT_EQ(first.result->gaia.size(), 12U);
  // One fetch note, twelve more events of which the last reports the cone count, and a final star
  // count. A successful Hipparcos query adds no event.
  ASSERT_EQ(first.events.size(), 1U + 12U + 1U);
  const Cone whole = field(kWide, 1000, 800);
  EXPECT_EQ(first.events[0].text, "fetching Gaia DR3 distances within " +
                                      quorb_base::format_fixed(whole.radius, 2) +
                                      " deg of (83.6000, +22.0000) in 12 cone(s)");
  EXPECT_EQ(first.events[12], note_of("  12 cone(s) fetched"));
  EXPECT_EQ(first.events[13], note_of("12 Gaia stars"));
  // The Hipparcos star moved by one degree per year along right ascension (at cos dec).
  ASSERT_EQ(first.result->hipparcos.size(), 1U);
  // With pmRA of one degree a year and pmDE zero, the 24.75-year move shifts right ascension by
  // 24.75 degrees divided by cos(dec).
  EXPECT_NEAR(first.result->hipparcos[0].ra,
              whole.ra + 24.75 / std::cos(whole.dec * std::numbers::pi / 180), 1e-9);

  // Second run: the whole-field answer and the Hipparcos answer come from the cache.
  const auto again = std::make_shared<FakeQueries>();
  const FieldRun second = run(options, again);
  ASSERT_OK(second.result);
  // The second run reads the whole-field file written by the first, so neither query is called.
  EXPECT_EQ(again->gaia_calls, 0);
  EXPECT_EQ(again->hipparcos_calls, 0);
  const auto whole_path = cache_ / gaia_field_name(whole, 16.0F);
  EXPECT_EQ(second.events,
            (std::vector<Event>{note_of("12 Gaia stars from " + whole_path.string())}));
  EXPECT_EQ(second.result->hipparcos[0].ra, first.result->hipparcos[0].ra);
  // Both answers cached: no client is needed at all.
  const FieldRun cached = run(options, nullptr);
  ASSERT_OK(cached.result);
  EXPECT_EQ(cached.factory_calls, 0);
  EXPECT_EQ(cached.result->gaia.size(), 12U);

  // Every sub-cone cached but not the whole field: no query, the full count still announced.
  std::filesystem::remove(whole_path);
  const auto third_fake = std::make_shared<FakeQueries>();
  const FieldRun third = run(options, third_fake);
  ASSERT_OK(third.result);
  EXPECT_EQ(third_fake->gaia_calls, 0);
  EXPECT_EQ(third.events.size(), 2U);
  EXPECT_EQ(third.events[1], note_of("12 Gaia stars"));
  EXPECT_TRUE(std::filesystem::exists(whole_path));

  // A cut-short cone file is not a full answer: that one cone is fetched again.
  std::filesystem::remove(whole_path);
  const auto cone_path = cache_ / gaia_cone_name(cones[5], 16.0F);
  std::string text;
  {
    std::ifstream in(cone_path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Dropping the last three bytes breaks the completeness trailer, so read_cache refuses that file
  // and only cone 5 is fetched again.
  std::ofstream(cone_path, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() - 3);
  const auto fourth_fake = std::make_shared<FakeQueries>();
  ASSERT_OK(run(options, fourth_fake).result);
  EXPECT_EQ(fourth_fake->gaia_calls, 1);
}

TEST_F(FieldStep, OnlineFailures) {
  const SceneOptions options = options_with_cache();
  const auto fake = std::make_shared<FakeQueries>();
  // The third Gaia call fails. The error carries the service's text after the archive prefix.
  fake->fail_at = 3;
  EXPECT_ERROR(run(options, fake).result, "Gaia archive query failed: boom");
  // The first failure ends the step; the queries still in flight are abandoned.
  const auto hanging = std::make_shared<FakeQueries>();
  hanging->fail_at = 4;
  hanging->hang = true;
  EXPECT_ERROR(run(options, hanging).result, "Gaia archive query failed: boom");
  // Fewer than 12 calls shows that, once the fourth call failed, the remaining cones were never
  // started and the waiting ones were stopped.
  EXPECT_LT(hanging->gaia_calls, 12);
  EXPECT_ERROR(run(options, nullptr).result,
               "Gaia archive query failed: could not build the HTTP client");

  // A failing Hipparcos query leaves a warning and an empty list beside the Gaia stars.
  const auto hip_fails = std::make_shared<FakeQueries>();
  // A Hipparcos failure is not fatal. The Gaia stars are kept and the last event is the warning.
  hip_fails->hipparcos_fails = true;
  const FieldRun r = run(options, hip_fails);
  ASSERT_OK(r.result);
  EXPECT_EQ(r.result->gaia.size(), 12U);
  EXPECT_TRUE(r.result->hipparcos.empty());
  EXPECT_EQ(r.events.back(), warning_of("no Hipparcos distances for the brightest stars: "
                                        "Hipparcos query response was malformed"));
}

TEST_F(FieldStep, MagnitudeLimitIsClampedToTheSurvey) {
  const Cone whole = field(kWide, 1000, 800);
  // Asked limit, the limit queried, and the first note (told only when the request was changed).
  const struct {
    float asked;
    float queried;
    const char* note;
  } cases[] = {
      {25.0F, 21.0F,
       "the faintest Gaia magnitude G 25 is outside the online query's range of G 2 to 21; "
       "fetching to G 21"},
      {21.5F, 21.0F,
       "the faintest Gaia magnitude G 21.5 is outside the online query's range of G 2 to 21; "
       "fetching to G 21"},
      {1.0F, 2.0F,
       "the faintest Gaia magnitude G 1 is outside the online query's range of G 2 to 21; "
       "fetching to G 2"},
      {21.0F, 21.0F, nullptr},
      {2.0F, 2.0F, nullptr},
      {16.5F, 16.5F, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // A fresh cache per case, because the cache name depends on the queried limit and earlier
    // cases must not supply answers.
    const TempDir cache;
    SceneOptions options;
    options.gaia_cache = cache.path();
    options.gaia_max_mag = c.asked;
    const auto fake = std::make_shared<FakeQueries>();
    const FieldRun first = run(options, fake);
    ASSERT_OK(first.result);
    EXPECT_EQ(fake->last_limit, c.queried);
    // The whole-field cache name uses the clamped limit, not the asked one. For example, asking
    // for G 25 writes the g21 file.
    const auto whole_path = cache / gaia_field_name(whole, c.queried);
    EXPECT_TRUE(std::filesystem::exists(whole_path));
    ASSERT_FALSE(first.events.empty());
    if (c.note) {
      EXPECT_EQ(first.events[0], note_of(c.note));
      EXPECT_TRUE(first.events[1].text.starts_with("fetching Gaia DR3 distances within "));
    } else {
      EXPECT_TRUE(first.events[0].text.starts_with("fetching Gaia DR3 distances within "));
    }
    // From the cache the change is told again, before the cached answer.
    const FieldRun again = run(options, std::make_shared<FakeQueries>());
    ASSERT_OK(again.result);
    std::vector<Event> want;
    if (c.note) want.push_back(note_of(c.note));
    want.push_back(note_of("12 Gaia stars from " + whole_path.string()));
    EXPECT_EQ(again.events, want);
  }
}

TEST(FieldCones, NamesAndTiling) {
  EXPECT_EQ(gaia_field_name({83.63308, 22.0145, 1.2345}, 16.0F),
            "gaia-dr3-distances-83.6331+22.0145-r1.2345-g16.csv");
  EXPECT_EQ(hipparcos_name({83.63308, 22.0145, 1.2345}),
            "hipparcos-pm-83.6331+22.0145-r1.2345.csv");
  EXPECT_EQ(gaia_cone_name({83.1, -5.391, 0.9}, 16.0F),
            "gaia-dr3-distances-cone-83.1000-5.3910-r0.9000-g16.csv");
  EXPECT_EQ(gaia_cone_name({83.1, -5.391, 0.9}, 16.5F),
            "gaia-dr3-distances-cone-83.1000-5.3910-r0.9000-g16.5.csv");
  // A cell larger than the image: one cone.
  const auto fine = quorb::wcs::Wcs::from_center_scale_rotation({10, 10}, {50, 40}, 1.0, 0, false);
  // At 1 arcsecond a pixel, a 100 x 80 image spans far less than one 1.6-degree cell.
  EXPECT_EQ(sub_cones(fine, 100, 80).size(), 1U);
  // The field's cone reaches 1.02 times the farthest corner: 1.02 x hypot(50, 40) arcseconds.
  EXPECT_NEAR(field(fine, 100, 80).radius, 1.02 * std::hypot(50.0, 40.0) / 3600.0, 1e-9);
  // Cells of 1.6 degrees: at 0.01 degrees a pixel, 160 pixels, so 480 x 100 is three cones.
  const auto tenth = quorb::wcs::Wcs::from_center_scale_rotation({10, 10}, {240, 50}, 36, 0, false);
  // 480 x 100 pixels at 160 pixels a cell gives three columns and one row.
  EXPECT_EQ(sub_cones(tenth, 480, 100).size(), 3U);
  // Coarser than 1.6 degrees per pixel: one-pixel cells, until the cone count cap.
  const auto coarse = quorb::wcs::Wcs::from_center_scale_rotation({10, 10}, {2, 2}, 7200, 0, false);
  // At 7200 arcseconds, or 2 degrees, a pixel, each pixel is its own cell, so a 4 x 3 image gives
  // 12 cones.
  EXPECT_EQ(sub_cones(coarse, 4, 3).size(), 12U);
  const auto huge = quorb::wcs::Wcs::from_center_scale_rotation({10, 10}, {30, 30}, 7200, 0, false);
  // 60 x 60 one-pixel cells would be 3600 cones. Cells are enlarged until the count is at most
  // kMaxSubCones but still at least half of it.
  EXPECT_LE(sub_cones(huge, 60, 60).size(), kMaxSubCones);
  EXPECT_GE(sub_cones(huge, 60, 60).size(), kMaxSubCones / 2);
}

TEST(FieldCones, CacheCompleteness) {
  TempDir dir;
  const auto path = dir / "a.csv";
  // The text is round-tripped exactly, and so is empty text.
  write_cache(path, "ra,dec\n1,2\n");
  EXPECT_EQ(read_cache(path), "ra,dec\n1,2\n");
  write_cache(path, "");
  EXPECT_EQ(read_cache(path), "");
  EXPECT_FALSE(read_cache(dir / "missing.csv"));
  // A file with the right text but no trailer, as a plain write would leave it, is refused.
  EXPECT_FALSE(read_cache(dir.write("plain.csv", "ra,dec\n1,2\n")));
  // The trailer claims 11 bytes, but only the 9 bytes of "ra,dec\n1," precede it.
  EXPECT_FALSE(read_cache(dir.write("short.csv", "ra,dec\n1,#quorb-cache-complete 11\n")));
  // The count of 11 matches "ra,dec\n1,2\n", but the trailer line has no line end, and the file is
  // still refused.
  EXPECT_FALSE(read_cache(dir.write("cut.csv", "ra,dec\n1,2\n#quorb-cache-complete 11")));
  // Nothing is left beside the file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // Exactly a.csv, plain.csv, short.csv and cut.csv: the two writes of a.csv left no temporary
  // file behind.
  EXPECT_EQ(files, 4U);
}

TEST(FieldCones, ProperMotionWrapsAndStopsAtThePole) {
  HipparcosStar s;
  s.ra = 359.99999;
  s.dec = 0;
  s.pm_ra = 10000;
  s.pm_dec = 0;
  // 10000 milliarcseconds a year over 24.75 years is 0.06875 degrees, which carries 359.99999 past
  // 360 to about 0.0687.
  move_to_gaia_epoch(s);
  EXPECT_GT(s.ra, 0);
  EXPECT_LT(s.ra, 0.1);
  // Moving west past 0 wraps to just under 360.
  HipparcosStar west;
  west.ra = 0.000001;
  west.dec = 0;
  west.pm_ra = -10000;
  west.pm_dec = 0;
  move_to_gaia_epoch(west);
  EXPECT_NEAR(west.ra, 360.0 - 10000 * 24.75 / 3600000.0, 1e-5);
  HipparcosStar pole;
  pole.ra = 10;
  pole.dec = 89.99999;
  pole.pm_ra = 0;
  pole.pm_dec = 100000;
  // 100000 milliarcseconds a year over 24.75 years is 2.475 degrees north, far past the pole.
  // Declination stops at exactly 90.
  move_to_gaia_epoch(pole);
  EXPECT_EQ(pole.dec, 90);
  HipparcosStar still;
  still.ra = 10;
  still.pm_ra = 5;
  // Only pm_ra is set and pm_dec keeps its default, so the position is left unchanged.
  move_to_gaia_epoch(still);
  EXPECT_EQ(still.ra, 10);
}

}  // namespace
}  // namespace quorb_parallax::field
