// Cases built so that one constant of the blind search decides the outcome: the key bin edges,
// the first local divisor, the suppression window, the 512-star scoring cone and the rule that
// the long ladder runs only after a failed short one.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorb/blind/internal/steps.hpp"
#include "quorb/blind/search.hpp"
#include "quorb/blind/test_support.hpp"
#include "quorb/catalog/memory_catalog.hpp"
#include "quorb/solve/records.hpp"

namespace quorb::blind {
namespace {

using namespace testing_support;

constexpr double kPi = 3.14159265358979323846;

BlindIndex open_index(const std::string& bytes, const std::string& tag) {
  const auto path = write_temp(bytes, tag);
  auto index = BlindIndex::open(path);
  std::filesystem::remove(path);
  if (!index) throw std::runtime_error(index.error().message());
  return std::move(*index);
}

TEST(SearchConstants, KeyBinEdges) {
  // Ratio 0 = (10 + f) / 128 with the other four mid-bin (f = 0.5): one or two keys.
  struct Case {
    double f;
    std::vector<std::uint64_t> first_bins;
  } cases[] = {
      {0.2559, {10, 9}},  // just below the lower edge 0.256: the lower neighbour too
      {0.2561, {10}},
      {0.7439, {10}},
      {0.7441, {10, 11}},  // just above the upper edge 0.744: the upper neighbour too
  };
  for (const Case& c : cases) {
    const double mid = 0.5 / 128.0;
    const auto keys = descriptor_keys({(10.0 + c.f) / 128.0, mid, mid, mid, mid});
    std::vector<std::uint64_t> first;
    for (std::uint64_t k : keys) first.push_back(k >> 32);
    EXPECT_EQ(first, c.first_bins) << c.f;
  }
}

// R = 1600, so the first local radius is R / 16 = 100. Five stars F lie 100.3 px from the
// star c and come before it in the list, three stars N lie 99.7 px from it and come after;
// all of F and N lie within 15 px of each other. Only c's neighbour list at the first radius
// holds {c, N1, N2, N3}; every other list starts with the five F. So 5 + 1 quads form; a
// first radius just wider (F admitted, first five = F) or just narrower (N excluded) forms 5.
TEST(SearchConstants, FirstLocalRadiusIsASixteenth) {
  const Point c{800.0, 800.0};
  const auto at = [&](double r, double deg) {
    return Point{c.first + r * std::cos(deg * kPi / 180.0),
                 c.second + r * std::sin(deg * kPi / 180.0)};
  };
  std::vector<Point> stars;
  for (double deg : {0.0, 2.0, 4.0, 6.0, 8.0}) stars.push_back(at(100.3, deg));
  stars.push_back(c);
  for (double deg : {1.0, 3.0, 5.0}) stars.push_back(at(99.7, deg));
  const BlindIndex empty = open_index(index_file({}, {0}, {}, {}), "empty-divisor");
  auto r = internal::collect_votes(stars, empty, BlindOptions{}, 1600, 1600, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.image_quads, 6u);
}

TEST(SearchConstants, SuppressionClaimsTwoCellsOfSkyAndOneOfScale) {
  const CellKey strong{100, 40, 7};
  struct Case {
    std::array<std::int64_t, 3> offset;
    bool kept;
  } cases[] = {
      {{2, 0, 0}, false},  {{-2, 0, 0}, false}, {{3, 0, 0}, true},   {{-3, 0, 0}, true},
      {{0, 2, 0}, false},  {{0, -2, 0}, false}, {{0, 3, 0}, true},   {{0, -3, 0}, true},
      {{0, 0, 1}, false},  {{0, 0, -1}, false}, {{0, 0, 2}, true},   {{0, 0, -2}, true},
      {{2, -2, 1}, false}, {{-2, 3, 0}, true},  {{3, -2, -1}, true},
  };
  for (const Case& c : cases) {
    std::vector<BlindHypothesis> smoothed(2);
    smoothed[0].key = {strong[0] + c.offset[0], strong[1] + c.offset[1], strong[2] + c.offset[2]};
    smoothed[0].votes = 5;
    smoothed[1].key = strong;
    smoothed[1].votes = 10;
    const auto kept = internal::suppress(smoothed);
    ASSERT_EQ(kept.size(), c.kept ? 2u : 1u)
        << c.offset[0] << " " << c.offset[1] << " " << c.offset[2];
    EXPECT_EQ(kept[0].key, strong);
  }
}

// --- synthetic fields with one catalogued quad --------------------------------------------------

constexpr std::uint32_t kSide = 1000;
constexpr double kScale = 2.0;  // arcseconds per pixel

wcs::Wcs truth() {
  const double s = kScale / 3600.0, t = 23.0 * kPi / 180.0;
  wcs::Wcs w;
  w.crval = {150.25, 20.5};
  w.crpix = {500.0, 500.0};
  w.cd = {{{-s * std::cos(t), s * std::sin(t)}, {-s * std::sin(t), -s * std::cos(t)}}};
  return w;
}

// Stars in distinct cells of the 6 x 6 global grid first (so they are the global list in this
// order, G0 near one corner and G8 near the opposite one), then deterministic scattered stars.
std::vector<Point> field_points(std::size_t n) {
  std::vector<Point> p{{30, 30},   {450, 80},  {880, 120}, {120, 470}, {520, 430}, {860, 560},
                       {200, 880}, {600, 700}, {970, 970}, {300, 250}, {700, 300}, {400, 620}};
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  while (p.size() < n) p.emplace_back(20.0 + 960.0 * next(), 20.0 + 960.0 * next());
  return p;
}

std::vector<detect::DetectedStar> detected(const std::vector<Point>& points) {
  std::vector<detect::DetectedStar> out;
  double flux = 1e6;
  for (const auto& [x, y] : points) {
    out.push_back({x, y, flux, 1.0f, 5});
    flux *= 0.98;
  }
  return out;
}

catalog::CatalogStar sky(const Point& p, float mag) {
  const auto [ra, dec] = truth().pixel_to_world(p.first, p.second);
  return {ra, dec, mag};
}

// An index holding the pattern of the image quad of these four stars, seen through the truth.
BlindIndex index_of(const std::array<Point, 4>& quad, const std::string& tag) {
  const auto canonical = canonical_quad(quad);
  const wcs::Wcs t = truth();
  double ra0 = 0, dec0 = 0;
  std::tie(ra0, dec0) =
      t.pixel_to_world((quad[0].first + quad[1].first + quad[2].first + quad[3].first) / 4.0,
                       (quad[0].second + quad[1].second + quad[2].second + quad[3].second) / 4.0);
  const wcs::Wcs plane = solve::tangent_plane_wcs(ra0, dec0);
  QuadPattern pattern;
  std::array<Point, 4> xi{};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto [ra, dec] =
        t.pixel_to_world(canonical->points[k].first, canonical->points[k].second);
    xi[k] = *plane.world_to_pixel(ra, dec);
    pattern.points[k] = {static_cast<float>(xi[k].first), static_cast<float>(xi[k].second)};
  }
  pattern.ra = static_cast<float>(ra0);
  pattern.dec = static_cast<float>(dec0);
  pattern.size = static_cast<float>(canonical_quad(xi)->size);
  const std::uint64_t key = descriptor_keys(descriptor(canonical->points)).front();
  return open_index(index_file({key}, {0, 1}, {0}, {pattern}), tag);
}

BlindOptions options() {
  BlindOptions o;
  o.min_scale_arcsec_px = 1.5;
  o.max_scale_arcsec_px = 2.5;
  return o;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The image-quad counts of the funnel lines in `text`, in order.
std::vector<std::uint64_t> funnel_quads(const std::string& text) {
  std::vector<std::uint64_t> out;
  const std::string tag = "blind-funnel: ";
  for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
    out.push_back(std::stoull(text.substr(at + tag.size())));
  return out;
}

// The scale window includes both of its ends: a candidate whose implied scale equals the least
// or the largest scale allowed is counted, one a float step beyond it is not.
TEST(SearchConstants, ScaleWindowIncludesItsEnds) {
  const auto points = field_points(4);
  const std::array<Point, 4> quad{points[0], points[1], points[2], points[3]};
  const BlindIndex index = index_of(quad, "scale-window");
  const double implied =
      static_cast<double>(index.pattern_at(0).size) * 3600.0 / canonical_quad(quad)->size;
  const double up = std::nextafter(implied, 10.0), down = std::nextafter(implied, 0.0);
  struct Row {
    double min, max;
    bool counted;
  };
  const Row rows[] = {
      {implied, 2.5, true}, {up, 2.5, false}, {1.5, implied, true}, {1.5, down, false}};
  for (const Row& row : rows) {
    BlindOptions o = options();
    o.min_scale_arcsec_px = row.min;
    o.max_scale_arcsec_px = row.max;
    const auto r = internal::collect_votes(points, index, o, kSide, kSide, kShortLadder);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second.scale_ok, row.counted ? 1u : 0u) << row.min << " " << row.max;
  }
}

// 200 detections, each with its catalog star and two fainter companions `offset` px away: 600
// stars in the scoring cone, each counted when within a grid cell (8 px for this image: R / 250
// is only 4) of a detection. The score of the true hypothesis is the cone's limit of 512 stars,
// less the `beyond` brighter stars outside the image that the cone (1.1 times the half diagonal,
// 778 px) still holds at 740 px from the centre.
TEST(SearchConstants, ScoringConeHoldsAtMost512Stars) {
  struct Row {
    double offset;
    std::size_t beyond;
    unsigned long long score;
  };
  const Row rows[] = {{1.5, 0, 512}, {6.0, 0, 512}, {1.5, 100, 412}};
  const auto points = field_points(200);
  const auto found = detected(points);
  const auto tables = solve::RankRobustTables::build(found, kSide, kSide);
  const BlindIndex index = index_of({points[0], points[1], points[2], points[3]}, "cone");
  for (const Row& row : rows) {
    std::vector<catalog::CatalogStar> stars;
    for (std::size_t i = 0; i < points.size(); ++i) {
      stars.push_back(sky(points[i], 8.0f + 0.01f * i));
      stars.push_back(sky({points[i].first + row.offset, points[i].second}, 12.0f + 0.01f * i));
      stars.push_back(sky({points[i].first, points[i].second + row.offset}, 12.005f + 0.01f * i));
    }
    for (std::size_t i = 0; i < row.beyond; ++i) {
      const double t = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(row.beyond);
      stars.push_back(
          sky({500.0 + 740.0 * std::cos(t), 500.0 + 740.0 * std::sin(t)}, 5.0f + 0.01f * i));
    }
    const catalog::MemoryCatalog catalog(stars);
    const auto [ra, dec] = truth().pixel_to_world(kSide * 0.5, kSide * 0.5);
    char truth_value[64];
    std::snprintf(truth_value, sizeof truth_value, "%.9f,%.9f", ra, dec);
    std::string line;
    {
      ScopedEnv env("QUORB_DEBUG_TRUTH", truth_value);
      testing::internal::CaptureStderr();
      (void)solve_blind_with_global_ladder(found, catalog, index, options(), kSide, kSide,
                                           kShortLadder, tables);
      line = testing::internal::GetCapturedStderr();
    }
    const auto at = line.find("nearest-to-truth rank Some((");
    ASSERT_NE(at, std::string::npos) << line;
    unsigned long long rank = 99, score = 0;
    ASSERT_EQ(
        std::sscanf(line.c_str() + at, "nearest-to-truth rank Some((%llu, %llu,", &rank, &score), 2)
        << line;
    EXPECT_EQ(rank, 0u) << row.offset << " " << row.beyond << ": " << line;
    EXPECT_EQ(score, row.score) << row.offset << " " << row.beyond << ": " << line;
  }
}

// A clearly right field of 150 stars: the catalogued quad is G0..G3 (found with the short
// ladder) or G0, G1, G2, G8 (G8 enters only with the long ladder's 10 stars, and lies more than
// R from G0, so no local quad holds both). The funnel line counts the ladder attempts and their
// global quads: the 70 of the first eight stars, then all 35960 of the 32 global stars.
TEST(SearchConstants, LongLadderOnlyAfterTheShortOneFails) {
  const auto points = field_points(150);
  std::vector<catalog::CatalogStar> stars;
  for (std::size_t i = 0; i < points.size(); ++i) stars.push_back(sky(points[i], 8.0f + 0.01f * i));
  const catalog::MemoryCatalog catalog(stars);
  const auto found = detected(points);
  const auto tables = solve::RankRobustTables::build(found, kSide, kSide);
  const BlindIndex empty = open_index(index_file({}, {0}, {}, {}), "empty-ladder");
  const std::uint64_t local =
      internal::collect_votes(points, empty, options(), kSide, kSide, {})->second.image_quads;
  struct Case {
    std::size_t fourth;
    std::vector<std::uint64_t> global_quads;
  } cases[] = {{3, {70}}, {8, {70, 35960}}};
  for (const Case& c : cases) {
    const BlindIndex index = index_of({points[0], points[1], points[2], points[c.fourth]},
                                      "ladder-" + std::to_string(c.fourth));
    const auto short_only = solve_blind_with_global_ladder(found, catalog, index, options(), kSide,
                                                           kSide, kShortLadder, tables);
    EXPECT_EQ(short_only.has_value(), c.global_quads.size() == 1) << c.fourth;
    if (!short_only) {
      EXPECT_EQ(short_only.error().message(), "solve failed: no hypothesis verified (tried 0)");
    }
    std::string err;
    std::expected<solve::Solution, Error> solved = std::unexpected(Error::solve("not run"));
    {
      ScopedEnv env("QUORB_DEBUG", "");
      testing::internal::CaptureStderr();
      solved = solve_blind(found, catalog, index, options(), kSide, kSide, 0);
      err = testing::internal::GetCapturedStderr();
    }
    ASSERT_TRUE(solved) << c.fourth << ": " << solved.error().message();
    EXPECT_GE(solved->matched_stars, 140u);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t g : c.global_quads) expected.push_back(g + local);
    EXPECT_EQ(funnel_quads(err), expected) << err;
    const auto [ra, dec] = truth().pixel_to_world(kSide * 0.5, kSide * 0.5);
    const auto [sra, sdec] = solved->wcs.pixel_to_world(kSide * 0.5, kSide * 0.5);
    EXPECT_NEAR(sra, ra, 1e-4);
    EXPECT_NEAR(sdec, dec, 1e-4);
  }
}

// With a SIP order asked for, the hinted solve at the blind solution's centre replaces it also
// when it matches no more stars: here both match all 150 stars of a field with 1.5 px of
// quadratic distortion at the edges, and the answer carries the fitted distortion.
TEST(SearchConstants, SipRefinementReplacesAnEqualMatch) {
  wcs::Wcs distorted = truth();
  wcs::Sip sip;
  sip.order = 2;
  sip.a = {0.0, 0.0, 1.5 / (500.0 * 500.0)};  // terms (0,2), (1,1), (2,0)
  sip.b = {1.5 / (500.0 * 500.0), 0.0, 0.0};
  distorted.sip = sip;
  const auto points = field_points(150);
  std::vector<catalog::CatalogStar> stars;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [ra, dec] = distorted.pixel_to_world(points[i].first, points[i].second);
    stars.push_back({ra, dec, 8.0f + 0.01f * static_cast<float>(i)});
  }
  const catalog::MemoryCatalog catalog(stars);
  const auto found = detected(points);
  const BlindIndex index = index_of({points[0], points[1], points[2], points[3]}, "sip-tie");
  const auto tables = solve::RankRobustTables::build(found, kSide, kSide);
  const auto blind = solve_blind_with_global_ladder(found, catalog, index, options(), kSide, kSide,
                                                    kShortLadder, tables);
  ASSERT_TRUE(blind) << blind.error().message();
  EXPECT_EQ(blind->matched_stars, 150u);
  const auto refined = solve_blind(found, catalog, index, options(), kSide, kSide, 2);
  ASSERT_TRUE(refined) << refined.error().message();
  EXPECT_EQ(refined->matched_stars, 150u);
  ASSERT_TRUE(refined->wcs.sip);
  EXPECT_EQ(refined->wcs.sip->order, 2);
}

}  // namespace
}  // namespace quorb::blind
