// Constructed fields on which the fixed limits of the triangle search decide the outcome: the
// ratio window, the transform shape checks, the stars per cell, the stars per sub-field, the
// scoring set, the candidate cap, the catalog limit and the quick pass.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quorb/solve/hinted.hpp"
#include "quorb/solve/solve_test_support.hpp"

namespace quorb::solve {
namespace {

using catalog::CatalogStar;
using test_support::Pixel;
using test_support::PlaneMap;
using test_support::RecordingCatalog;

constexpr std::uint32_t kWidth = 3000, kHeight = 2000;
const std::string kNoCandidate = "solve failed: no plausible triangle correspondences found";

SolveHint centre_hint(double radius_deg = 0.0) {
  return SolveHint{test_support::kRa, test_support::kDec, radius_deg, 1.0, 0.2, 0};
}

Pixel add(const Pixel& a, const Pixel& b) {
  return {a.first + b.first, a.second + b.second};
}

// A triangle with its longest side `longest` along +x from `origin`.
std::vector<Pixel> triangle(const Pixel& origin, double longest, double from_first,
                            double from_second) {
  return {origin, add(origin, {longest, 0.0}),
          add(origin, test_support::third_vertex(longest, from_first, from_second))};
}

// A star so far from the triangles below that every triangle it is part of is too thin to count.
const Pixel kFar{2900.0, 1900.0};
// A catalog-only star that no image star maps near, so the cone holds at least 4 stars.
const Pixel kCatalogOnly{2900.0, 100.0};

// One image triangle (sides 200, 150, 100) against one catalog triangle whose middle and shortest
// sides differ by the given fractions of the longest side: a candidate exists only while both
// ratio differences stay within 0.01.
TEST(HintedConstants, RatioWindowDecidesCandidates) {
  struct Row {
    double mid_delta, min_delta;
    bool found;
  };
  const Row rows[] = {
      {0.0098, 0.0, true}, {-0.0098, 0.0, true}, {0.0102, 0.0, false}, {-0.0102, 0.0, false},
      {0.0, 0.0098, true}, {0.0, -0.0098, true}, {0.0, 0.0102, false}, {0.0, -0.0102, false},
  };
  const Pixel origin{1000.0, 800.0};
  const PlaneMap map;
  std::vector<Pixel> image = triangle(origin, 200.0, 150.0, 100.0);
  image.push_back(kFar);
  for (const Row& row : rows) {
    std::vector<CatalogStar> cat = map.stars(
        triangle(origin, 200.0, 150.0 + 200.0 * row.mid_delta, 100.0 + 200.0 * row.min_delta));
    cat.push_back(map.star(kFar));
    const catalog::MemoryCatalog catalog(cat);
    auto r =
        solve_search(test_support::image_stars(image), catalog, centre_hint(), kWidth, kHeight);
    ASSERT_FALSE(r);
    // A found candidate maps the three vertices exactly and reaches refinement with them.
    EXPECT_EQ(r.error().message(),
              row.found ? "solve failed: refinement collapsed to 3 matches" : kNoCandidate)
        << row.mid_delta << " " << row.min_delta;
  }
}

// The catalog triangle is the image triangle under a non-similar map: a stretch of one pixel axis
// (unequal axis scales) or a symmetric shear (axes no longer at right angles). A thin triangle
// along the stretched direction keeps its shape ratios, so only the 0.06 limits decide.
TEST(HintedConstants, AxisScaleAndRightAngleLimits) {
  struct Row {
    const char* what;
    double value;  // |s1 / s2 - 1| or |cos| of the angle between the mapped pixel axes
    bool shear;
    bool found;
  };
  const Row rows[] = {
      {"scale", 0.0598, false, true},  {"scale", -0.0598, false, true},
      {"scale", 0.0602, false, false}, {"scale", -0.0602, false, false},
      {"angle", 0.0598, true, true},   {"angle", 0.0602, true, false},
  };
  const Pixel origin{1000.0, 800.0};
  for (const Row& row : rows) {
    std::array<std::array<double, 2>, 2> b{{{1.0, 0.0}, {0.0, 1.0}}};
    double angle = 0.0;
    if (row.shear) {
      // Columns (1, t) and (t, 1): equal lengths, cosine 2t / (1 + t^2) between them.
      const double t = (1.0 - std::sqrt(1.0 - row.value * row.value)) / row.value;
      b = {{{1.0, t}, {t, 1.0}}};
      angle = std::atan(1.0);  // along the stretched diagonal
    } else {
      b[0][0] = 1.0 + row.value;  // s1 / s2 = 1 + value
    }
    const double c = std::cos(angle), s = std::sin(angle);
    std::vector<Pixel> image, warped;
    for (const Pixel& local : std::vector<Pixel>{{0.0, 0.0}, {200.0, 0.0}, {170.0, 6.0}}) {
      const Pixel d{c * local.first - s * local.second, s * local.first + c * local.second};
      image.push_back(add(origin, d));
      warped.push_back(add(origin, {b[0][0] * d.first + b[0][1] * d.second,
                                    b[1][0] * d.first + b[1][1] * d.second}));
    }
    image.push_back(kFar);
    const PlaneMap map;
    std::vector<CatalogStar> cat = map.stars(warped);
    cat.push_back(map.star(kFar));
    const catalog::MemoryCatalog catalog(cat);
    auto r =
        solve_search(test_support::image_stars(image), catalog, centre_hint(), kWidth, kHeight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              row.found ? "solve failed: refinement collapsed to 3 matches" : kNoCandidate)
        << row.what << " " << row.value;
  }
}

// A vertex of the only matching triangle is the 4th or the 5th star of its cell of the 4 x 4
// grid; the earlier stars of that cell sit in a tight clump that forms no matching triangle.
TEST(HintedConstants, FourTriangleStarsPerCell) {
  const std::vector<Pixel> clump{{100, 100}, {102, 101}, {101, 103}, {103, 102}};
  const std::vector<Pixel> tri{{300, 300}, {1100, 350}, {600, 900}};
  const PlaneMap map;
  std::vector<CatalogStar> cat = map.stars(tri);
  cat.push_back(map.star(kCatalogOnly));
  const catalog::MemoryCatalog catalog(cat);
  for (std::size_t before : {3u, 4u}) {
    std::vector<Pixel> image(clump.begin(), clump.begin() + static_cast<std::ptrdiff_t>(before));
    image.insert(image.end(), tri.begin(), tri.end());
    image.push_back(kFar);
    auto r =
        solve_search(test_support::image_stars(image), catalog, centre_hint(), kWidth, kHeight);
    ASSERT_FALSE(r);
    // Found: the three vertices are the only inliers, below min(6, 2n/3) for n = 7.
    EXPECT_EQ(r.error().message(),
              before == 3 ? "solve failed: best candidate matched only 3 of 7 stars" : kNoCandidate)
        << before;
  }
}

// The matching catalog triangle's last vertex is the 100th or the 101st plane star of the
// sub-field (catalog order, brightest first); the other stars lie on a 150-pixel lattice whose
// triangles are all too large for the hinted scale.
TEST(HintedConstants, HundredStarsPerSubField) {
  const std::vector<Pixel> tri = triangle({2500.0, 1500.0}, 60.0, 45.0, 30.0);
  std::vector<Pixel> image = tri;
  image.push_back({1000.0, 300.0});
  const PlaneMap map;
  for (int brighter : {97, 98}) {
    std::vector<CatalogStar> cat;
    for (int i = 0; i < 100; ++i) {
      const Pixel p{200.0 + 150.0 * (i % 10), 200.0 + 150.0 * (i / 10)};
      cat.push_back(map.star(p, i < brighter ? 5.0f : 7.0f));
    }
    for (const CatalogStar& s : map.stars(tri, 6.0f)) cat.push_back(s);
    const catalog::MemoryCatalog catalog(cat);
    auto r =
        solve_search(test_support::image_stars(image), catalog, centre_hint(), kWidth, kHeight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              brighter == 97 ? "solve failed: refinement collapsed to 3 matches" : kNoCandidate)
        << brighter;
  }
}

// Only the first 60 image stars score a candidate: the weak-candidate message names the size of
// the scoring set.
TEST(HintedConstants, SixtyScoringStars) {
  const Pixel origin{1000.0, 800.0};
  const PlaneMap map;
  std::vector<CatalogStar> cat = map.stars(triangle(origin, 200.0, 150.0, 100.0));
  cat.push_back(map.star(kCatalogOnly));
  const catalog::MemoryCatalog catalog(cat);
  struct Row {
    std::size_t stars;
    const char* message;
  };
  const Row rows[] = {
      {100, "solve failed: best candidate matched only 3 of 60 stars"},
      {61, "solve failed: best candidate matched only 3 of 60 stars"},
      {59, "solve failed: best candidate matched only 3 of 59 stars"},
  };
  for (const Row& row : rows) {
    std::vector<Pixel> image = triangle(origin, 200.0, 150.0, 100.0);
    // The rest in a clump far from the triangle: thin or tiny triangles, no catalog star near.
    for (std::size_t i = 0; image.size() < row.stars; ++i)
      image.push_back(
          {2850.0 + 5.0 * static_cast<double>(i % 10), 1850.0 + 5.0 * static_cast<double>(i / 10)});
    auto r =
        solve_search(test_support::image_stars(image), catalog, centre_hint(), kWidth, kHeight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message) << row.stars;
  }
}

// 8 image copies of one integer-vertex triangle (one per cell, the 24 triangle stars) against
// clusters of exact catalog copies, one cluster per sub-field (a small field: the sub-fields are
// 0.05 degrees apart and 0.03 degrees wide, so none overlap). Every catalog copy yields 8
// candidates with scores at rounding level. The true copy, perturbed by 1e-6 pixel so that its
// score is higher, yields its 8 candidates after all of those, the one of image copy k being
// k-th; 36 more image stars around that image copy match catalog stars under it. The true
// candidate is the 4000th of the sorted list (499 copies, k = 8) or the 4001st (500 copies,
// k = 1), where the best of the first 4000 is a copy with one chance hit.
TEST(HintedConstants, FourThousandCandidatesAreScored) {
  constexpr double kScale = 0.05;  // arcseconds per pixel
  const PlaneMap map{kScale / 3600.0, {1500.0, 1000.0}, {{{1.0, 0.0}, {0.0, 1.0}}}};
  const SolveHint hint{test_support::kRa, test_support::kDec, 0.15, kScale, 0.2, 0};
  ASSERT_LT(hint.field_radius(kWidth, kHeight), 0.05);
  const std::vector<Pixel> shape{{0, 0}, {40, 0}, {28, 16}};
  // Sub-field centres, in pixels of the plane map from its centre.
  std::vector<Pixel> offsets;
  for (int iy = -2; iy <= 2; ++iy)
    for (int ix = -2; ix <= 2; ++ix)
      if (ix * ix + iy * iy <= 5)
        offsets.push_back({ix * 0.05 * 3600.0 / kScale, iy * 0.05 * 3600.0 / kScale});
  ASSERT_GE(offsets.size(), 17u);
  struct Row {
    int copies;
    int true_copy;  // 1-based image copy
    bool scored;
  };
  for (const Row& row : {Row{499, 8, true}, Row{500, 1, false}}) {
    std::vector<Pixel> image;
    // Irregular origins: no three of them are similar to three catalog copies of the lattice.
    const std::vector<Pixel> origins{{100, 100}, {863, 127}, {1618, 83},  {2371, 141},
                                     {121, 611}, {877, 593}, {1589, 647}, {2357, 572}};
    for (const Pixel& o : origins)
      for (const Pixel& v : shape) image.push_back(add(o, v));
    const Pixel home = origins[static_cast<std::size_t>(row.true_copy - 1)];
    for (int k = 0; k < 36; ++k)
      image.push_back(add(
          home, {60.0 + 50.0 * (k % 6) + 3.0 * (k / 6), 60.0 + 45.0 * (k / 6) + 2.0 * (k % 6)}));
    std::vector<CatalogStar> cat;
    int placed = 0;
    for (std::size_t f = 0; f < 16; ++f) {
      for (int g = 0; g < 33 && placed < row.copies; ++g, ++placed) {
        const Pixel o =
            add(add(map.centre, offsets[f]), {340.0 * (g % 6 - 2.5), 340.0 * (g / 6 - 2.5)});
        for (const Pixel& v : shape) cat.push_back(map.star(add(o, v)));
      }
    }
    ASSERT_EQ(placed, row.copies);
    // The true field: image pixel q lies at q + shift on the plane map.
    const Pixel shift = add(add(map.centre, offsets[16]), {-home.first, -home.second});
    for (std::size_t i = 0; i < image.size(); ++i) {
      const bool own = i >= 24 || i / 3 == static_cast<std::size_t>(row.true_copy - 1);
      if (!own) continue;
      Pixel p = add(image[i], shift);
      if (i < 24 && i % 3 == 2) p.second += 1e-6;
      cat.push_back(map.star(p));
    }
    const catalog::MemoryCatalog catalog(cat);
    auto r = solve_search(test_support::image_stars(image), catalog, hint, kWidth, kHeight);
    if (row.scored) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->matched_stars, 39u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "solve failed: best candidate matched only 4 of 60 stars");
    }
  }
}

// The cone limit: (R / J)^2 clamped to 1..16, times 250, truncated.
TEST(HintedConstants, CatalogLimitOfTheCone) {
  const std::vector<Pixel> image{{100, 100}, {2900, 150}, {1500, 1900}, {700, 1200}};
  const double j = centre_hint().field_radius(kWidth, kHeight);
  struct Row {
    double radius_in_j;
    std::uint64_t limit;
  };
  const Row rows[] = {{0.0, 250},  {0.5, 562},  {1.0, 1000}, {2.9, 3802},
                      {3.5, 4000}, {7.0, 4000}, {-0.5, 250}};
  for (const Row& row : rows) {
    const RecordingCatalog catalog({});
    auto r = solve_search(test_support::image_stars(image), catalog,
                          centre_hint(row.radius_in_j * j), kWidth, kHeight);
    ASSERT_FALSE(r);
    ASSERT_EQ(catalog.cones().size(), 1u);
    EXPECT_EQ(catalog.cones()[0].limit, row.limit) << row.radius_in_j;
    EXPECT_DOUBLE_EQ(catalog.cones()[0].radius_deg, (1.0 + row.radius_in_j) * j);
  }
}

// The quick pass at the hint centre is kept only with more than 11 matched stars; otherwise the
// full search runs and asks the catalog again. It runs whenever the radius reaches the padded
// field radius, here 0.60 degrees at 1"/px and 0.30 at 0.5"/px (the floor of 0.05 lies below).
TEST(HintedConstants, QuickPassNeedsMoreThanElevenMatches) {
  const std::vector<Pixel> all{{310, 220},   {1420, 180},  {2650, 330}, {520, 880},
                               {1700, 760},  {2480, 1040}, {240, 1610}, {1180, 1390},
                               {2050, 1820}, {2860, 1500}, {900, 500},  {1950, 1300}};
  struct Row {
    std::size_t n;
    double scale, radius;
  };
  const Row rows[] = {{12, 1.0, 0.7}, {11, 1.0, 0.7}, {12, 0.5, 0.35}};
  for (const Row& row : rows) {
    const std::size_t n = row.n;
    PlaneMap map;
    map.scale_deg = row.scale / 3600.0;
    const std::vector<Pixel> pixels(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    const RecordingCatalog catalog(map.stars(pixels));
    SolveHint hint = centre_hint(row.radius);
    hint.scale_arcsec_px = row.scale;
    ASSERT_GE(hint.radius_deg, hint.field_radius(kWidth, kHeight));
    auto r = solve(test_support::image_stars(pixels), catalog, hint, kWidth, kHeight);
    if (n == 12) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->matched_stars, n);
    }
    ASSERT_FALSE(catalog.cones().empty());
    EXPECT_EQ(catalog.cones()[0].radius_deg, hint.field_radius(kWidth, kHeight)) << row.scale;
    // Kept: one cone, the quick one. Dropped: the full search's cone follows.
    EXPECT_EQ(catalog.cones().size(), n == 12 ? 1u : 2u) << n;
  }
}

}  // namespace
}  // namespace quorb::solve
