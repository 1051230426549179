/*
 * Exercises the blind solver's steps one at a time, then its error paths end to end. Index
 * fixtures are built as bytes by the test-support writers, written to a temporary file, opened,
 * and the file is deleted at once. Most vote tests use an index with no keys, so vote collection
 * counts the image quads it forms but finds no candidates. The pose, hypothesis, grid, debug-line
 * and verification tests call internal helpers with hand-made inputs whose expected numbers are
 * traced below.
 */
#include "quorb/blind/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "quorb/blind/internal/steps.hpp"
#include "quorb/blind/test_support.hpp"
#include "quorb/catalog/memory_catalog.hpp"
#include "quorb/solve/records.hpp"

namespace quorb::blind {
namespace {

using namespace testing_support;
using internal::Funnel;

// An open index from bytes; the file is removed at once (the mapping stays).
BlindIndex open_index(const std::string& bytes, const std::string& tag) {
  const auto path = write_temp(bytes, tag);
  auto index = BlindIndex::open(path);
  std::filesystem::remove(path);
  // A bad fixture throws with the index's own message, so the test fails at once rather than going
  // on with no index.
  if (!index) throw std::runtime_error(index.error().message());
  return std::move(*index);
}

// Stars 300 px apart along a 10000 x 100 image, in distinct global cells: no two stars are
// within R / 2 = 50 px, so no local quad forms.
std::vector<Point> spread_stars(std::size_t n) {
  std::vector<Point> s;
  // Because 7 and 11 share no factor, the heights cycle through eleven values from 10 to about
  // 82.7 before repeating, so the stars do not lie on one line.
  for (std::size_t i = 0; i < n; ++i)
    s.emplace_back(50.0 + 300.0 * static_cast<double>(i), 10.0 + 80.0 * ((i * 7) % 11) / 11.0);
  return s;
}

TEST(GlobalStarList, TwoPerCellAndThirtyTwoAtMost) {
  // Three stars in the same cell: the third is skipped.
  const std::vector<Point> crowded{{1, 1}, {2, 2}, {3, 3}, {900, 900}, {-500, 4}};
  // In a 1000 x 1000 image the first three points share a cell; (900, 900) and (-500, 4) are both
  // kept, so a negative x still lands in a cell, and input order is kept.
  EXPECT_EQ(internal::global_star_list(crowded, 1000, 1000),
            (std::vector<Point>{{1, 1}, {2, 2}, {900, 900}, {-500, 4}}));
  // Positions past the right edge fall into the last column.
  EXPECT_EQ(internal::global_star_list({{{990, 5}, {1500, 5}, {2000, 5}}}, 1000, 1000).size(), 2u);
  std::vector<Point> many;
  for (int i = 0; i < 40; ++i) many.emplace_back(i * 100.0 + 10, 50.0 + (i % 6) * 100.0);
  const auto g = internal::global_star_list(many, 4000, 600);
  ASSERT_EQ(g.size(), 32u);
  // The last kept star is the 32nd input, so the cap takes stars in input order and drops the
  // rest.
  EXPECT_EQ(g.back(), many[31]);
}

TEST(CollectVotes, LadderAddsOnlyNewQuads) {
  const BlindIndex empty = open_index(index_file({}, {0}, {}, {}), "empty");
  const BlindOptions options;
  const auto stars = spread_stars(12);
  auto quads = [&](std::vector<std::uint64_t> ladder) {
    auto r = internal::collect_votes(stars, empty, options, 10000, 100, ladder);
    EXPECT_TRUE(r);
    // With no keys in the index no quad can vote, so the vote map and the candidate count stay
    // empty.
    EXPECT_TRUE(r->first.empty());
    EXPECT_EQ(r->second.candidates, 0u);
    return r->second.image_quads;
  };
  // Eight stars give C(8, 4) = 70 quads; going on to 10 stars brings the total to C(10, 4) = 210,
  // 140 of them new; repeating 8 and then a smaller 4 adds nothing; 100 is cut to the twelve
  // stars, C(12, 4) = 495.
  EXPECT_EQ(quads({8}), 70u);
  EXPECT_EQ(quads({8, 10}), 210u);
  EXPECT_EQ(quads({8, 8, 4}), 70u);
  // An empty ladder forms no ladder quads, and the spread stars are too far apart for local ones.
  EXPECT_EQ(quads({}), 0u);
  // More stars asked for than there are: all of them.
  EXPECT_EQ(quads({100}), 495u);
}

TEST(CollectVotes, LocalQuadsFromNeighbourhoods) {
  const BlindIndex empty = open_index(index_file({}, {0}, {}, {}), "empty-local");
  const BlindOptions options;
  // Five stars within R / 16 of each other: one neighbour list, five quads in all.
  const std::vector<Point> cluster{{100, 100}, {103, 101}, {101, 105}, {106, 104}, {104, 108}};
  // The empty ladder leaves only local quads: C(5, 4) = 5 from the single shared neighbour list.
  auto r = internal::collect_votes(cluster, empty, options, 1000, 1000, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.image_quads, 5u);
  // Six stars: every star's list holds the first five, plus the lists that include star 5.
  auto six = cluster;
  six.emplace_back(102, 102);
  // Six stars each have an identical list, yet the count stays at 5, so a quad reached from
  // several lists is counted once.
  r = internal::collect_votes(six, empty, options, 1000, 1000, {});
  ASSERT_TRUE(r);
  // Stars 0..4 see {0..4}; star 5 sees {0..4} too (the first five in order).
  EXPECT_EQ(r->second.image_quads, 5u);
}

TEST(CellKey, TruncatesTowardZero) {
  // The expected keys fit division by 0.5 then truncation toward zero: 10.3 / 0.5 = 20.6 gives 20,
  // and -0.15 / 0.5 = -0.3 gives 0 where flooring would give -1.
  EXPECT_EQ(internal::cell_key(10.3, -0.15, 1.0), (CellKey{20, 0, 0}));
  EXPECT_EQ(internal::cell_key(10.3, 0.15, 1.0)[1], 0);
  // -0.6 / 0.5 = -1.2 truncates to -1; the third part follows the last argument, 0 at 1.0, -6 at
  // 0.5 and 6 at 2.0, six steps per doubling, and a NaN coordinate is expected to give 0.
  EXPECT_EQ(internal::cell_key(0.0, -0.6, 0.5), (CellKey{0, -1, -6}));
  EXPECT_EQ(internal::cell_key(NAN, 0.0, 2.0), (CellKey{0, 0, 6}));
}

// A pattern from four pixel points seen through `truth`, on the plane at (ra0, dec0).
QuadPattern pattern_of(const std::array<Point, 4>& pixels, const wcs::Wcs& truth, double ra0,
                       double dec0) {
  // Each corner goes to the sky through truth and then onto the tangent plane at (ra0, dec0), so
  // the pattern holds plane coordinates relative to that point, rounded to float.
  const wcs::Wcs plane = solve::tangent_plane_wcs(ra0, dec0);
  QuadPattern p;
  std::array<Point, 4> xi{};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto [ra, dec] = truth.pixel_to_world(pixels[k].first, pixels[k].second);
    xi[k] = *plane.world_to_pixel(ra, dec);
    p.points[k] = {static_cast<float>(xi[k].first), static_cast<float>(xi[k].second)};
  }
  p.ra = static_cast<float>(ra0);
  p.dec = static_cast<float>(dec0);
  // The size comes from the unrounded double coordinates; the dereference expects the four corners
  // to form a valid quad.
  p.size = static_cast<float>(canonical_quad(xi)->size);
  return p;
}

wcs::Wcs truth_wcs(double scale, double rotation_deg, bool flipped) {
  // The scale arrives in arcseconds per pixel and becomes degrees per pixel; the rotation becomes
  // radians.
  const double s = scale / 3600.0, t = rotation_deg * M_PI / 180.0;
  // The determinant of cd works out to -sx * s, so the usual negative sx gives a positive s
  // squared and a flipped image gives a negative determinant.
  const double sx = flipped ? s : -s;
  wcs::Wcs w;
  w.crval = {150.25, 20.5};
  w.crpix = {500.0, 400.0};
  w.cd = {{{sx * std::cos(t), s * std::sin(t)}, {sx * std::sin(t), -s * std::cos(t)}}};
  return w;
}

TEST(ImpliedWcs, RecoversPoseAndRefusesShapes) {
  const std::array<Point, 4> quad{{{120, 80}, {610, 150}, {300, 700}, {820, 560}}};
  for (bool flipped : {false, true}) {
    const wcs::Wcs truth = truth_wcs(2.0, 37.0, flipped);
    const auto [qra, qdec] = truth.pixel_to_world(465, 390);
    const QuadPattern p = pattern_of(quad, truth, qra, qdec);
    // Passing (500, 400) as reference pixel should return that pixel's sky position, which truth
    // maps to its crval.
    auto pose = implied_wcs(quad, p, 500.0, 400.0, 2.0);
    ASSERT_TRUE(pose);
    const auto& [ra, dec, w] = *pose;
    EXPECT_NEAR(ra, 150.25, 1e-5);
    EXPECT_NEAR(dec, 20.5, 1e-5);
    EXPECT_FALSE(w.sip);
    const auto det = [](const wcs::Wcs& v) {
      return v.cd[0][0] * v.cd[1][1] - v.cd[0][1] * v.cd[1][0];
    };
    // Parity must survive: the implied determinant has the same sign as truth's, flipped or not.
    EXPECT_EQ(det(w) > 0, det(truth) > 0);
    // The expected scale is checked with an 8 % tolerance.
    EXPECT_TRUE(implied_wcs(quad, p, 500.0, 400.0, 2.15));
    EXPECT_FALSE(implied_wcs(quad, p, 500.0, 400.0, 2.2));
  }
  // A stretched quad (unequal axis scales) is refused.
  wcs::Wcs stretched = truth_wcs(2.0, 0.0, false);
  // With no rotation this stretches only the x axis scale, by 20 %.
  stretched.cd[0][0] *= 1.2;
  const auto [sra, sdec] = stretched.pixel_to_world(465, 390);
  EXPECT_FALSE(implied_wcs(quad, pattern_of(quad, stretched, sra, sdec), 500, 400, 2.0));
  // Axis scales may differ by 8 %: 7 % passes, 9 % does not (the mean scale stays within 8 %).
  for (const auto& [stretch, accepted] : {std::pair{1.07, true}, std::pair{1.09, false}}) {
    wcs::Wcs w = truth_wcs(2.0, 0.0, false);
    w.cd[0][0] *= stretch;
    const auto [wra, wdec] = w.pixel_to_world(465, 390);
    EXPECT_EQ(implied_wcs(quad, pattern_of(quad, w, wra, wdec), 500, 400, 2.0).has_value(),
              accepted)
        << stretch;
  }
  // Coincident image points give no fit.
  EXPECT_FALSE(implied_wcs({{{1, 1}, {1, 1}, {1, 1}, {1, 1}}}, QuadPattern{}, 0, 0, 1.0));
}

VoteCell cell(std::uint32_t votes, double ra) {
  return VoteCell{votes, ra, 0.0, 1.0, {}};
}

TEST(Hypotheses, SmoothingSuppressionAndCounts) {
  VoteMap votes;
  votes[{10, 0, 0}] = cell(3, 5.0);
  votes[{11, 0, 1}] = cell(3, 5.5);
  votes[{12, 0, 0}] = cell(1, 6.0);
  votes[{40, 0, 0}] = cell(2, 20.0);
  // Smoothing adds the votes of cells one step away in each key part: {10,0,0} gets 3 + 3 = 6,
  // {11,0,1} gets 3 + 3 + 1 = 7, {12,0,0} gets 1 + 3 = 4, and {40,0,0} stays 2; {10} and {12} are
  // two apart and do not add.
  auto smoothed = smooth_hypotheses(votes);
  ASSERT_EQ(smoothed.size(), 4u);
  std::map<CellKey, BlindHypothesis> by_key;
  for (auto& h : smoothed) by_key[h.key] = h;
  EXPECT_EQ(by_key[(CellKey{10, 0, 0})].votes, 6u);
  // Tie of 3 and 3 goes to the smaller key.
  EXPECT_EQ(by_key[(CellKey{11, 0, 1})].votes, 7u);
  EXPECT_EQ(by_key[(CellKey{11, 0, 1})].ra, 5.0);
  EXPECT_EQ(by_key[(CellKey{12, 0, 0})].votes, 4u);
  // The ra of {12,0,0} comes from its strongest neighbour {11,0,1}, so a smoothed hypothesis sits
  // at the best cell of its neighbourhood.
  EXPECT_EQ(by_key[(CellKey{12, 0, 0})].ra, 5.5);
  EXPECT_EQ(by_key[(CellKey{40, 0, 0})].votes, 2u);

  // Suppression drops {10,0,0} and {12,0,0}, each beside the stronger {11,0,1}, and keeps the rest
  // strongest first.
  const auto kept = internal::suppress(smoothed);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].key, (CellKey{11, 0, 1}));
  EXPECT_EQ(kept[1].key, (CellKey{40, 0, 0}));

  std::vector<BlindHypothesis> ones(3);
  for (auto& h : ones) h.votes = 1;
  EXPECT_EQ(internal::score_count(ones, BlindOptions{}), 3u);
  std::vector<BlindHypothesis> mixed(10);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i].votes = i < 6 ? 2 : 1;
  BlindOptions small;
  small.max_verified = 2;
  small.max_scored = 4;
  // Six hypotheses hold two votes and four hold one; the counts fit min(max_scored,
  // max(max_verified, hypotheses with more than one vote)): 4 under a cap of 4, 6 once it is
  // lifted, 8 once max_verified is 8.
  EXPECT_EQ(internal::score_count(mixed, small), 4u);
  small.max_scored = 100;
  EXPECT_EQ(internal::score_count(mixed, small), 6u);
  small.max_verified = 8;
  EXPECT_EQ(internal::score_count(mixed, small), 8u);
}

TEST(DetectionGrid, NearbyWithinTheRadius) {
  std::vector<Point> stars{{10, 10}, {100, 100}};
  for (int i = 0; i < 250; ++i) stars.emplace_back(1000.0 + i * 40, 1000.0);
  const DetectionGrid grid(stars, 8.0);
  // (14, 14) is about 5.7 px from (10, 10); (18, 10) is exactly 8 px away and counts, so the
  // radius is inclusive, while 18.01 does not.
  EXPECT_TRUE(grid.contains_near(14, 14, 8.0));
  EXPECT_TRUE(grid.contains_near(18, 10, 8.0));
  EXPECT_FALSE(grid.contains_near(18.01, 10, 8.0));
  // i = 197 is the 200th star entered, the last the grid takes; i = 198 is the 201st.
  EXPECT_TRUE(grid.contains_near(1000.0 + 197 * 40, 1000.0, 8.0));
  // Only the first 200 stars are entered.
  EXPECT_FALSE(grid.contains_near(1000.0 + 198 * 40, 1000.0, 8.0));
}

TEST(DebugLines, FunnelAndTruth) {
  EXPECT_EQ(internal::funnel_line(Funnel{7, 12, 3}),
            "blind-funnel: 7 image quads, 12 candidates, 3 scale-ok\n");
  EXPECT_EQ(internal::parse_truth("210.5,-40"), (std::pair{210.5, -40.0}));
  EXPECT_EQ(internal::parse_truth("abc,1,2"), (std::pair{1.0, 2.0}));
  // A space after the comma, a single number or an empty string give no position.
  EXPECT_FALSE(internal::parse_truth("210.5, -40"));
  EXPECT_FALSE(internal::parse_truth("1,2,3"));
  EXPECT_FALSE(internal::parse_truth(""));
  EXPECT_FALSE(internal::parse_truth("1"));

  EXPECT_EQ(internal::truth_line({}, 1.0, 2.0),
            "blind-debug: 0 hypotheses; nearest-to-truth rank None\n");
  std::vector<BlindHypothesis> scored(3);
  // The printed line for entry 1 shows rank 1, score 30, votes 4, the position and scale 2.0.
  scored[0] = {{}, 9, 10.0, 10.0, 1.5, {}, 40};
  scored[1] = {{}, 4, 200.0, 30.0, 2.0, {}, 30};
  scored[2] = {{}, 2, 200.0, 30.0, 3.0, {}, 20};
  // Entries 1 and 2 share the position nearest the truth (200.1, 30.0); the earlier, rank 1, is
  // reported.
  EXPECT_EQ(internal::truth_line(scored, 200.1, 30.0),
            "blind-debug: 3 hypotheses; nearest-to-truth rank Some((1, 30, 4, (200.0, 30.0), "
            "2.0))\n");
}

TEST(Verification, SecondAttemptAndAcceptance) {
  const BlindOptions options;
  BlindHypothesis h;
  h.ra = 10.0;
  h.dec = 20.0;
  h.scale = 1.5;
  const auto fail = [](const solve::SolveHint&) -> std::expected<solve::SearchOutcome, Error> {
    return std::unexpected(Error::solve("no"));
  };
  int robust_calls = 0;
  const auto robust = [&](const solve::SolveHint&) -> std::expected<solve::Solution, Error> {
    ++robust_calls;
    return solve::Solution{{}, 12, 1.0};
  };
  h.score = 9;
  // A score of 9 does not earn the robust second attempt, so robust is never called; 10 earns it
  // and its result verifies.
  EXPECT_FALSE(internal::verify(h, options, 1000, 1000, fail, robust));
  EXPECT_EQ(robust_calls, 0);
  h.score = 10;
  EXPECT_TRUE(internal::verify(h, options, 1000, 1000, fail, robust));
  EXPECT_EQ(robust_calls, 1);

  // A search solution is taken only when it is also beyond chance; one that could be chance
  // rejects the hypothesis without the second attempt, as an unacceptable one does.
  const auto found = [](double log_chance) {
    return [log_chance](const solve::SolveHint&) -> std::expected<solve::SearchOutcome, Error> {
      return solve::SearchOutcome{{{}, 40, 1.0}, log_chance, 4000.0};
    };
  };
  // A log chance of -40 is taken; -20 is not, and robust_calls stays 1, so the second attempt is
  // skipped.
  EXPECT_TRUE(internal::verify(h, options, 1000, 1000, found(-40.0), robust));
  EXPECT_FALSE(internal::verify(h, options, 1000, 1000, found(-20.0), robust));
  EXPECT_EQ(robust_calls, 1);

  // With scale 1.5, a count of 12 passes only while the last value is below 3.0, twice that scale;
  // 11 fails even at 0.1.
  EXPECT_FALSE(internal::acceptable({{}, 12, 3.0}, options, 1.5));
  EXPECT_TRUE(internal::acceptable({{}, 12, 2.999}, options, 1.5));
  EXPECT_FALSE(internal::acceptable({{}, 11, 0.1}, options, 1.5));

  const auto hint = internal::verification_hint(h, 1000, 1000);
  EXPECT_EQ(hint.ra, 10.0);
  EXPECT_EQ(hint.scale_arcsec_px, 1.5);
  EXPECT_EQ(hint.scale_tolerance, 0.15);
  // The radius is half the image diagonal in degrees times a quarter: 707.1 * 1.5 / 3600 * 0.25,
  // about 0.0737.
  EXPECT_NEAR(hint.radius_deg, 1000.0 * std::sqrt(2.0) * 0.5 * 1.5 / 3600.0 * 0.25, 1e-15);
  h.scale = 0.1;
  // Scale 0.1 gives about 0.0049 by the formula, so the radius is raised to its floor of 0.02.
  EXPECT_EQ(internal::verification_hint(h, 1000, 1000).radius_deg, 0.02);
  h.scale = 20.0;
  // A 3000 x 4000 image at 20 gives 2500 * 20 / 3600 * 0.25, about 3.47, capped at 0.4; 300 x 400
  // gives about 0.347, under the cap.
  EXPECT_NEAR(internal::verification_hint(h, 3000, 4000).radius_deg, 0.4, 0);
  EXPECT_NEAR(internal::verification_hint(h, 300, 400).radius_deg, 250.0 * 20.0 / 3600.0 * 0.25,
              1e-15);
}

TEST(Verification, BatchSizes) {
  using V = std::vector<std::size_t>;
  // Batches start at 4 and double up to the cap, the last taking what is left: 4 + 8 + 8 + 8
  // leaves 2 of 30, 4 + 8 + 16 + 32 leaves 40 of 100; a cap below 4 sets every batch to it, and 0
  // acts as 1.
  EXPECT_EQ(internal::batch_sizes(3, 1), (V{1, 1, 1}));
  EXPECT_EQ(internal::batch_sizes(30, 8), (V{4, 8, 8, 8, 2}));
  EXPECT_EQ(internal::batch_sizes(30, 3), (V{3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(internal::batch_sizes(100, 64), (V{4, 8, 16, 32, 40}));
  EXPECT_EQ(internal::batch_sizes(0, 8), V{});
  EXPECT_EQ(internal::batch_sizes(2, 0), (V{1, 1}));
}

std::vector<detect::DetectedStar> detected(const std::vector<Point>& points) {
  std::vector<detect::DetectedStar> out;
  // Flux falls by a factor 0.9 per star, so input order is also brightness order.
  float flux = 1000.0f;
  for (const auto& [x, y] : points) {
    detect::DetectedStar s{};
    s.x = x;
    s.y = y;
    s.flux = flux;
    flux *= 0.9f;
    out.push_back(s);
  }
  return out;
}

TEST(SolveBlind, ErrorsEndTheSearch) {
  const catalog::MemoryCatalog catalog({});
  const auto stars = detected(spread_stars(10));
  const auto tables = solve::RankRobustTables::build(stars, 10000, 100);
  const BlindIndex empty = open_index(index_file({}, {0}, {}, {}), "empty-solve");
  auto r = solve_blind_with_global_ladder(stars, catalog, empty, BlindOptions{}, 10000, 100,
                                          kShortLadder, tables);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "solve failed: no hypothesis verified (tried 0)");

  // Five stars are refused before any search; six is the least accepted.
  auto few = solve_blind(std::span(stars).first(5), catalog, empty, BlindOptions{}, 10000, 100, 0);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "solve failed: only 5 stars detected; need at least 6");

  // The key of the first quad is present with a reversed range: the search stops with it.
  const auto g = internal::global_star_list(spread_stars(10), 10000, 100);
  const auto q = canonical_quad({g[0], g[1], g[2], g[3]});
  const std::uint64_t key = descriptor_keys(descriptor(q->points)).front();
  // Offsets {2, 1} give that key a candidate range starting at 2 and ending at 1; the lookup
  // reports it and solve_blind returns that error instead of going on.
  const BlindIndex damaged = open_index(index_file({key}, {2, 1}, {0, 0}, {QuadPattern{}}), "bad");
  auto d = solve_blind(stars, catalog, damaged, BlindOptions{}, 10000, 100, 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "catalog error: invalid blind index: candidate range is out of bounds or reversed");
}

}  // namespace
}  // namespace quorb::blind
