// Constructed matches on which the fixed limits of refinement decide the outcome: the matching
// rounds and their six-match minimum, the SIP order cap, the fit points needed per term, the corner
// and inverse limits of a SIP fit, the image margin and the match distance of the sky re-match,
// and the failures of the final linear fit.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "quorb/solve/refine.hpp"
#include "quorb/solve/solve_test_support.hpp"

namespace quorb::solve {
namespace {

using catalog::CatalogStar;
using detect::DetectedStar;
using test_support::Pixel;

constexpr std::uint32_t kSize = 1000;
constexpr double kScaleDeg = 1.0 / 3600.0;

// Well spread points of the image interior (Halton sequence, bases 2 and 3).
std::vector<Pixel> spread(std::size_t n) {
  auto halton = [](std::size_t i, std::size_t base) {
    double f = 1.0, r = 0.0;
    for (; i > 0; i /= base) {
      f /= static_cast<double>(base);
      r += f * static_cast<double>(i % base);
    }
    return r;
  };
  std::vector<Pixel> out;
  for (std::size_t i = 1; i <= n; ++i)
    out.push_back({50.0 + 900.0 * halton(i, 2), 50.0 + 900.0 * halton(i, 3)});
  return out;
}

// The true system: the hint's tangent point at the image centre, 1"/px, and quadratic SIP
// distortion of 1 pixel at the middle of each edge.
wcs::Wcs truth() {
  wcs::Wcs w;
  w.crval = {test_support::kRa, test_support::kDec};
  w.crpix = {500.0, 500.0};
  w.cd = {{{kScaleDeg, 0.0}, {0.0, kScaleDeg}}};
  wcs::Sip sip;
  sip.order = 2;
  sip.a = {0.0, 0.0, 4e-6};  // terms (0,2), (1,1), (2,0)
  sip.b = {4e-6, 0.0, 0.0};
  w.sip = sip;
  return w;
}

// The tangent plane of the hint, on which the catalog stars are projected.
wcs::Wcs hint_plane() {
  return tangent_plane_wcs(test_support::kRa, test_support::kDec);
}

// The plane stars of catalog stars that `t` puts at `pixels`.
std::vector<PlaneStar> plane_stars(const wcs::Wcs& t, const std::vector<Pixel>& pixels) {
  std::vector<CatalogStar> cat;
  for (const Pixel& p : pixels) {
    const auto [ra, dec] = t.pixel_to_world(p.first, p.second);
    cat.push_back({ra, dec, 10.0f});
  }
  return project(cat, hint_plane());
}

// The least-squares affine map of the exact matches of `pixels` with `plane`.
Affine exact_fit(const std::vector<Pixel>& pixels, const std::vector<PlaneStar>& plane) {
  std::vector<std::pair<Pixel, Pixel>> pairs;
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pairs.push_back({pixels[i], {plane[i].x, plane[i].y}});
  return *Affine::fit(pairs);
}

// Refines the true linear map from image stars whose catalog stars lie where `truth` puts
// `catalog_pixels`, with match radius `radius_px`.
std::expected<Solution, Error> refine_field(const std::vector<Pixel>& image,
                                            const std::vector<Pixel>& catalog_pixels,
                                            std::uint8_t sip_order, double radius_px = 2.0) {
  const wcs::Wcs t = truth();
  const wcs::Wcs plane_wcs = hint_plane();
  const std::vector<PlaneStar> plane = plane_stars(t, catalog_pixels);
  const double radius = radius_px * kScaleDeg;
  const Affine a{kScaleDeg, 0.0, -500.0 * kScaleDeg, 0.0, kScaleDeg, -500.0 * kScaleDeg};
  return refine_to_solution(a, test_support::image_stars(image), plane, radius,
                            CatGrid::build(plane, radius), plane_wcs, sip_order, kSize, kSize);
}

std::expected<Solution, Error> refine_field(const std::vector<Pixel>& pixels,
                                            std::uint8_t sip_order) {
  return refine_field(pixels, pixels, sip_order);
}

// 144 stars under quadratic SIP distortion du = a (x - 500)^2, dv = a (y - 500)^2; the
// refinement starts from the least-squares affine map of the exact matches, with a 24-pixel match
// radius.
std::expected<Solution, Error> refine_distorted(double a_coefficient, std::uint8_t sip_order,
                                                bool x_only = false) {
  wcs::Wcs t = truth();
  t.sip->a = {0.0, 0.0, a_coefficient};
  t.sip->b = {x_only ? 0.0 : a_coefficient, 0.0, 0.0};
  const std::vector<Pixel> pixels = spread(144);
  const wcs::Wcs plane_wcs = hint_plane();
  const std::vector<PlaneStar> plane = plane_stars(t, pixels);
  const double radius = 24.0 * kScaleDeg;
  return refine_to_solution(exact_fit(pixels, plane), test_support::image_stars(pixels), plane,
                            radius, CatGrid::build(plane, radius), plane_wcs, sip_order, kSize,
                            kSize);
}

// The order asked for, capped at 5 and lowered while there are fewer than 3 fit points per term
// of the full list (order 2 needs 18, order 3 needs 30); below order 2 no SIP is fitted.
TEST(RefineConstants, SipOrderCapAndPointsPerTerm) {
  struct Row {
    std::size_t stars;
    std::uint8_t asked;
    std::optional<std::uint8_t> order;
  };
  const Row rows[] = {
      {144, 9, 5}, {144, 6, 5}, {144, 5, 5}, {144, 4, 4},
      {30, 3, 3},  {29, 3, 2},  {18, 2, 2},  {17, 2, std::nullopt},
  };
  for (const Row& row : rows) {
    auto r = refine_field(spread(row.stars), row.asked);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->matched_stars, row.stars);
    ASSERT_EQ(r->wcs.sip.has_value(), row.order.has_value()) << row.stars << " " << int(row.asked);
    if (row.order) {
      EXPECT_EQ(r->wcs.sip->order, *row.order) << row.stars << " " << int(row.asked);
    }
  }
}

// One more matched star just inside or just outside the 8-pixel margin around the image: the
// sky re-match skips it outside, so the SIP candidate matches fewer stars than it was fitted to
// and the linear solution stands.
TEST(RefineConstants, SkyRematchImageMargin) {
  struct Row {
    Pixel extra;
    bool sip;
  };
  const double w = kSize;
  const Row rows[] = {
      {{-7.75, 500.0}, true},    {{-8.25, 500.0}, false},    {{500.0, -7.75}, true},
      {{500.0, -8.25}, false},   {{w + 7.75, 500.0}, true},  {{w + 8.25, 500.0}, false},
      {{500.0, w + 7.75}, true}, {{500.0, w + 8.25}, false},
  };
  for (const Row& row : rows) {
    std::vector<Pixel> pixels = spread(60);
    pixels.push_back(row.extra);
    auto r = refine_field(pixels, 2);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->wcs.sip.has_value(), row.sip) << row.extra.first << "," << row.extra.second;
    EXPECT_EQ(r->matched_stars, 61u);
  }
}

// A catalog star whose image star lies 3.95 or 4.05 pixels from it, too far for the 2-pixel
// matching of the linear stage: the SIP re-match takes it within 4 pixels.
TEST(RefineConstants, SkyRematchDistance) {
  for (double offset : {3.95, 4.05}) {
    std::vector<Pixel> catalog_pixels = spread(60);
    std::vector<Pixel> image = catalog_pixels;
    catalog_pixels.push_back({430.0, 610.0});
    image.push_back({430.0 + offset, 610.0});
    auto r = refine_field(image, catalog_pixels, 2);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->wcs.sip);
    EXPECT_EQ(r->matched_stars, offset < 4.0 ? 61u : 60u) << offset;
  }
}

// Two catalog stars near the left edge whose image stars lie 3.5 and 4.4 pixels to their right:
// the first SIP pass takes the nearer one only; the second pass, refitted on the first pass's
// matches, bends towards it and so takes the farther one too.
TEST(RefineConstants, SecondPassRefitsOnTheFirstPassMatches) {
  std::vector<Pixel> catalog_pixels = spread(40);
  std::vector<Pixel> image = catalog_pixels;
  catalog_pixels.push_back({60.0, 500.0});
  image.push_back({63.5, 500.0});
  catalog_pixels.push_back({62.0, 530.0});
  image.push_back({66.4, 530.0});
  auto r = refine_field(image, catalog_pixels, 2);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->wcs.sip);
  EXPECT_EQ(r->matched_stars, 42u);
}

// Quadratic distortion of both axes about the image centre. Up to order 5 the forward fit
// reproduces it exactly; it is kept only while its corner corrections stay within 2 % of the image
// diagonal (28.3 pixels, reached near a = 1.1e-4). At order 2 the inverse polynomial cannot follow
// it exactly, and the fit is kept only while the round trip misses by at most 0.1 pixel (reached
// near a = 3.07e-5).
TEST(RefineConstants, CornerAndInverseLimits) {
  struct Row {
    const char* what;
    double a;
    std::uint8_t order;
    bool sip;
    bool x_only = false;
  };
  const Row rows[] = {
      {"corner", 1.088e-4, 5, true},
      {"corner", 1.112e-4, 5, false},
      {"corner of x alone", 1.112e-4, 5, false, true},
      {"inverse", 3.03e-5, 2, true},
      {"inverse", 3.10e-5, 2, false},
  };
  for (const Row& row : rows) {
    auto r = refine_distorted(row.a, row.order, row.x_only);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->matched_stars, 144u);
    EXPECT_EQ(r->wcs.sip.has_value(), row.sip) << row.what << " " << row.a;
  }
}

// 30 stars with a jitter of up to half a pixel and no distortion at all: a quadratic SIP fit lowers
// the residuals only by chance, and it is kept only when its reduced sum, divided by 2N - 12 for
// its 12 coefficients against 2N - 6 for the linear fit's six, is the lower one.
TEST(RefineConstants, SipPaysForItsTerms) {
  struct Row {
    unsigned seed;
    bool sip;
  };
  const Row rows[] = {{6, false}, {21, true}};
  for (const Row& row : rows) {
    std::mt19937 rng(row.seed);
    const auto jitter = [&] { return 0.5 * (rng() / 4294967296.0 + rng() / 4294967296.0 - 1.0); };
    wcs::Wcs t = truth();
    t.sip.reset();
    const std::vector<Pixel> places = spread(30);
    std::vector<Pixel> image;
    for (const Pixel& p : places) image.push_back({p.first + jitter(), p.second + jitter()});
    const wcs::Wcs plane_wcs = hint_plane();
    const std::vector<PlaneStar> plane = plane_stars(t, places);
    const double radius = 2.0 * kScaleDeg;
    const Affine a{kScaleDeg, 0.0, -500.0 * kScaleDeg, 0.0, kScaleDeg, -500.0 * kScaleDeg};
    auto r = refine_to_solution(a, test_support::image_stars(image), plane, radius,
                                CatGrid::build(plane, radius), plane_wcs, 2, kSize, kSize);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->matched_stars, 30u);
    EXPECT_EQ(r->wcs.sip.has_value(), row.sip) << row.seed;
  }
}

// The distorted field of `truth` at a pixel scale of about 1e-9 degrees: SIP is fitted only while
// the determinant of the linear matrix (the scale squared) is at least 1e-18.
TEST(RefineConstants, SipNeedsADeterminantOfAtLeast1e18) {
  struct Row {
    double scale_deg;
    bool sip;
  };
  const Row rows[] = {{9.9e-10, false}, {1.01e-9, true}};
  for (const Row& row : rows) {
    wcs::Wcs t = truth();
    const double s = row.scale_deg;
    t.cd = {{{s, 0.0}, {0.0, s}}};
    const std::vector<Pixel> pixels = spread(60);
    const wcs::Wcs plane_wcs = hint_plane();
    const std::vector<PlaneStar> plane = plane_stars(t, pixels);
    const double radius = 2.0 * s;
    const Affine a{s, 0.0, -500.0 * s, 0.0, s, -500.0 * s};
    auto r = refine_to_solution(a, test_support::image_stars(pixels), plane, radius,
                                CatGrid::build(plane, radius), plane_wcs, 2, kSize, kSize);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->matched_stars, 60u);
    EXPECT_EQ(r->wcs.sip.has_value(), row.sip) << s;
  }
}

// 100 stars in one half of the image under the distortion du = a (x - 500)^2 (1000 x 2000 pixels,
// stars right of x = 500) or du = a (y - 500)^2 (2000 x 1000 pixels, stars below y = 500): the
// linear solution takes up a slope of about 430 a, which the SIP polynomial's linear part must
// give back, in its x or its y term; that part may stray at most 0.05 from the identity (a near
// 1.16e-4).
TEST(RefineConstants, SipLinearPartStaysNearTheIdentity) {
  struct Row {
    double a;
    bool along_y;
    bool sip;
  };
  const Row rows[] = {
      {1.1e-4, false, true}, {1.2e-4, false, false}, {1.1e-4, true, true}, {1.2e-4, true, false}};
  for (const Row& row : rows) {
    const std::uint32_t w = row.along_y ? 2000 : 1000, h = row.along_y ? 1000 : 2000;
    wcs::Wcs t = truth();
    t.crpix = {w * 0.5, h * 0.5};
    t.sip->a =
        row.along_y ? std::vector<double>{row.a, 0.0, 0.0} : std::vector<double>{0.0, 0.0, row.a};
    t.sip->b = {0.0, 0.0, 0.0};
    std::vector<Pixel> pixels;
    for (int i = 0; i < 100; ++i) {
      const double across = 450.0 * ((i * 37) % 100) / 99.0, along = 50.0 + 1900.0 * i / 99.0;
      pixels.push_back(row.along_y ? Pixel{along, 500.0 + across} : Pixel{500.0 + across, along});
    }
    const wcs::Wcs plane_wcs = hint_plane();
    const std::vector<PlaneStar> plane = plane_stars(t, pixels);
    const double radius = 12.0 * kScaleDeg;
    auto r = refine_to_solution(exact_fit(pixels, plane), test_support::image_stars(pixels), plane,
                                radius, CatGrid::build(plane, radius), plane_wcs, 5, w, h);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->matched_stars, 100u);
    EXPECT_EQ(r->wcs.sip.has_value(), row.sip) << row.a << " " << row.along_y;
  }
}

// Rings of six stars at 100, 200, 300 and 400 pixels from the centre whose plane stars lie 0,
// 1.5, 2 and 2.5 % further out, refined from a map 3 % too small with a 4-pixel radius: each
// matching and refit brings in one more ring, so the third matching holds three rings.
TEST(RefineConstants, ThreeMatchingIterations) {
  const double kPi = std::acos(-1.0);
  const double stretch[] = {0.0, 0.015, 0.02, 0.025};
  std::vector<DetectedStar> stars;
  std::vector<PlaneStar> plane;
  const wcs::Wcs plane_wcs = hint_plane();
  for (int ring = 0; ring < 4; ++ring) {
    const double r = 100.0 * (ring + 1);
    for (int k = 0; k < 6; ++k) {
      const double t = kPi / 3.0 * k + 0.35 * ring;
      const double u = r * std::cos(t), v = r * std::sin(t);
      stars.push_back(test_support::image_star({500.0 + u, 500.0 + v}));
      const double x = kScaleDeg * (1.0 + stretch[ring]) * u,
                   y = kScaleDeg * (1.0 + stretch[ring]) * v;
      const auto [ra, dec] = plane_wcs.pixel_to_world(x, y);
      plane.push_back({x, y, {ra, dec, 10.0f}});
    }
  }
  const double s0 = 0.97 * kScaleDeg, radius = 4.0 * kScaleDeg;
  const Affine a{s0, 0.0, -500.0 * s0, 0.0, s0, -500.0 * s0};
  auto r = refine_to_solution(a, stars, plane, radius, CatGrid::build(plane, radius), plane_wcs, 0,
                              kSize, kSize);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->matched_stars, 18u);
}

// Six matched pairs are enough for every matching round; five are not.
TEST(RefineConstants, SixMatchesAreEnough) {
  for (std::size_t n : {6u, 5u}) {
    std::vector<PlaneStar> plane;
    std::vector<DetectedStar> stars;
    const wcs::Wcs plane_wcs = hint_plane();
    for (const Pixel& p : spread(n)) {
      stars.push_back(test_support::image_star(p));
      const double x = p.first * kScaleDeg, y = p.second * kScaleDeg;
      const auto [ra, dec] = plane_wcs.pixel_to_world(x, y);
      plane.push_back({x, y, {ra, dec, 10.0f}});
    }
    const Affine a{kScaleDeg, 0, 0, 0, kScaleDeg, 0};
    const double radius = 2.0 * kScaleDeg;
    auto r = refine_to_solution(a, stars, plane, radius, CatGrid::build(plane, radius), plane_wcs,
                                0, kSize, kSize);
    if (n == 6) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->matched_stars, 6u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "solve failed: refinement collapsed to 5 matches");
    }
  }
}

// Eight matched stars whose catalog records cannot serve the final fit: on the far side of the
// sky from the field centre (nothing can be projected), or all at one position (a fit that maps
// every pixel to one point).
TEST(RefineConstants, FinalFitFailures) {
  struct Row {
    bool antipode;
    const char* message;
  };
  const Row rows[] = {
      {true, "solve failed: degenerate final fit"},
      {false, "solve failed: solution transform is singular"},
  };
  for (const Row& row : rows) {
    std::vector<PlaneStar> plane;
    std::vector<DetectedStar> stars;
    for (const Pixel& p : spread(8)) {
      stars.push_back(test_support::image_star(p));
      const CatalogStar s = row.antipode
                                ? CatalogStar{test_support::kRa + 180.0, -test_support::kDec, 1.0f}
                                : CatalogStar{test_support::kRa, test_support::kDec, 1.0f};
      plane.push_back({p.first * kScaleDeg, p.second * kScaleDeg, s});
    }
    const Affine a{kScaleDeg, 0, 0, 0, kScaleDeg, 0};
    const double radius = 2.0 * kScaleDeg;
    auto r = refine_to_solution(a, stars, plane, radius, CatGrid::build(plane, radius),
                                hint_plane(), 2, kSize, kSize);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
  }
}

}  // namespace
}  // namespace quorb::solve
