// Footprint queries: query regions, candidate filters and scores, hit order and placement.
#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb/objects/objects.hpp"
#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::objects {

namespace {

using Vec3 = PreparedRegion::Vec3;

using quorb_base::kDegToRad;
using quorb_base::kRadToDeg;

double dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) {
  return std::sqrt(dot(a, a));
}
Vec3 scaled(const Vec3& a, double s) {
  return {a[0] * s, a[1] * s, a[2] * s};
}
// The clamp keeps acos from returning NaN when rounding pushes the dot product of two unit vectors
// slightly past ±1.
double angle_deg(const Vec3& a, const Vec3& b) {
  return std::acos(std::clamp(dot(a, b), -1.0, 1.0)) * kRadToDeg;
}

// RA is not range-checked because unit_vector wraps it; only declination must lie within ±90
// degrees.
bool valid_coordinate(double ra, double dec) {
  return std::isfinite(ra) && std::isfinite(dec) && std::abs(dec) <= 90.0;
}

}  // namespace

std::string ObjectQueryError::message() const {
  using quorb_base::format_float;
  switch (kind_) {
    case Kind::kInvalidCoordinate:
      return "invalid ICRS coordinate (" + format_float(a_) + ", " + format_float(b_) + ")";
    case Kind::kInvalidConeRadius:
      return "cone radius must be finite and in the range (0, 180], got " + format_float(a_);
    case Kind::kTooFewVertices:
      return "a polygon needs at least three vertices, got " + std::to_string(count_);
    case Kind::kInvalidPolygon:
      return "polygon vertices must form a non-degenerate convex region in boundary order";
    case Kind::kCatalogFailure:
      return "object catalog query failed: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerated kinds.
  return {};
}

// The result has unit length; for example, (0, 0) gives (1, 0, 0), (90, 0) gives (0, 1, 0) and dec
// 90 gives (0, 0, 1) for any RA.
Vec3 unit_vector(double ra_deg, double dec_deg) noexcept {
  const double ra = quorb_base::wrap_degrees(ra_deg) * kDegToRad;
  const double dec = dec_deg * kDegToRad;
  return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

std::expected<PreparedRegion, ObjectQueryError> PreparedRegion::cone(double ra, double dec,
                                                                     double radius_deg) {
  if (!valid_coordinate(ra, dec))
    return std::unexpected(ObjectQueryError::invalid_coordinate(ra, dec));
  // A radius of exactly 180 is accepted and covers the whole sphere; zero and negative radii are
  // rejected.
  if (!std::isfinite(radius_deg) || !(radius_deg > 0.0) || radius_deg > 180.0) {
    return std::unexpected(ObjectQueryError::invalid_cone_radius(radius_deg));
  }
  return PreparedRegion{Cone{unit_vector(ra, dec), radius_deg}};
}

std::expected<PreparedRegion, ObjectQueryError> PreparedRegion::polygon(
    const std::vector<std::array<double, 2>>& vertices) {
  if (vertices.size() < 3)
    return std::unexpected(ObjectQueryError::too_few_vertices(vertices.size()));
  Polygon poly;
  Vec3 sum{0.0, 0.0, 0.0};
  for (const auto& [ra, dec] : vertices) {
    if (!valid_coordinate(ra, dec)) {
      return std::unexpected(ObjectQueryError::invalid_coordinate(ra, dec));
    }
    const Vec3 v = unit_vector(ra, dec);
    poly.vertices.push_back(v);
    for (int k = 0; k < 3; ++k) sum[k] += v[k];
  }
  // The centroid is the normalised sum of the vertex vectors; if the vertices cancel out, for
  // example two antipodal pairs, there is no direction to use and the polygon is rejected.
  const double length = norm(sum);
  if (!(length > 1e-15)) return std::unexpected(ObjectQueryError::invalid_polygon());
  poly.centroid = scaled(sum, 1.0 / length);
  double radius = 0.0;
  // The radius is the largest angle from the centroid to any vertex, giving a bounding cap that
  // query_metrics and the catalog candidate lookup use as a prefilter; it must stay below 90 so
  // the polygon fits inside one hemisphere.
  for (const Vec3& v : poly.vertices) radius = std::max(radius, angle_deg(poly.centroid, v));
  poly.radius_deg = radius;
  if (!std::isfinite(radius) || radius == 0.0 || !(radius < 90.0)) {
    return std::unexpected(ObjectQueryError::invalid_polygon());
  }
  // Convexity test: each edge's great-circle plane has a normal, t is the side of that plane the
  // centroid lies on, and every other vertex must lie on the same side within 1e-12; comparing
  // against t's sign accepts either winding.
  const std::size_t n = poly.vertices.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 normal = cross(poly.vertices[i], poly.vertices[(i + 1) % n]);
    // Consecutive vertices that are equal or antipodal give a near-zero normal and no usable edge
    // plane.
    if (!(norm(normal) > 1e-12)) return std::unexpected(ObjectQueryError::invalid_polygon());
    const double t = dot(normal, poly.centroid);
    // A centroid lying on an edge's great circle would give no side to compare against, so that
    // case is rejected too.
    if (!(std::abs(t) > 1e-12)) return std::unexpected(ObjectQueryError::invalid_polygon());
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || j == (i + 1) % n) continue;
      if (!(dot(normal, poly.vertices[j]) * t >= -1e-12)) {
        return std::unexpected(ObjectQueryError::invalid_polygon());
      }
    }
  }
  return PreparedRegion{std::move(poly)};
}

const Vec3& PreparedRegion::centre() const noexcept {
  if (const auto* c = std::get_if<Cone>(&shape)) return c->centre;
  return std::get<Polygon>(shape).centroid;
}

double PreparedRegion::radius_deg() const noexcept {
  if (const auto* c = std::get_if<Cone>(&shape)) return c->radius_deg;
  return std::get<Polygon>(shape).radius_deg;
}

bool PreparedRegion::contains(const Vec3& p) const noexcept {
  if (const auto* c = std::get_if<Cone>(&shape)) {
    // The 1e-10 tolerance keeps points exactly on the rim inside despite rounding in acos.
    return angle_deg(p, c->centre) <= c->radius_deg + 1e-10;
  }
  const Polygon& poly = std::get<Polygon>(shape);
  const std::size_t n = poly.vertices.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 normal = cross(poly.vertices[i], poly.vertices[(i + 1) % n]);
    // For a polygon, a point is inside when it lies on the centroid's side of every edge plane,
    // the same test that polygon() applies to the vertices.
    if (!(dot(normal, p) * dot(normal, poly.centroid) >= -1e-12)) return false;
  }
  return true;
}

double PreparedRegion::distance_to_boundary_deg(const Vec3& p) const noexcept {
  if (const auto* c = std::get_if<Cone>(&shape)) {
    // For a cone the distance is |d - r| whether the point is inside or outside; for example,
    // radius 2 and centre distance 3 or 1 both give 1.
    return std::abs(angle_deg(c->centre, p) - c->radius_deg);
  }
  const Polygon& poly = std::get<Polygon>(shape);
  const std::size_t n = poly.vertices.size();
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& a = poly.vertices[i];
    const Vec3& b = poly.vertices[(i + 1) % n];
    // The distance to an edge arc starts as the nearer endpoint and is lowered only when the
    // perpendicular foot falls on the arc itself.
    double w = std::fmin(angle_deg(p, a), angle_deg(p, b));
    const Vec3 ab = cross(a, b);
    const double ab_len = norm(ab);
    if (ab_len > 1e-15) {
      const Vec3 nhat = scaled(ab, 1.0 / ab_len);
      const double pn = dot(p, nhat);
      // q is p with its component along the edge normal removed, so once normalised it is the
      // nearest point to p on the edge's great circle; the opposite point is tried as well, since
      // either one can lie on the arc.
      const Vec3 q{p[0] - pn * nhat[0], p[1] - pn * nhat[1], p[2] - pn * nhat[2]};
      const double q_len = norm(q);
      if (q_len > 1e-15) {
        const double edge = angle_deg(a, b);
        for (const double sign : {1.0, -1.0}) {
          const Vec3 qhat = scaled(q, sign / q_len);
          // qhat lies on the arc from a to b exactly when the two part angles add up to the edge
          // length, within 1e-7.
          if (std::abs(angle_deg(a, qhat) + angle_deg(qhat, b) - edge) <= 1e-7) {
            w = std::fmin(w, angle_deg(p, qhat));
          }
        }
      }
    }
    best = std::fmin(best, w);
  }
  return best;
}

// The filters run first and any that fails rejects the object; when a magnitude or size limit is
// set, an object missing that value is rejected rather than passed.
std::optional<QueryMetrics> query_metrics(const SkyObject& o, const PreparedRegion& region,
                                          const ObjectQueryOptions& options) {
  if (!options.kinds.empty() &&
      std::find(options.kinds.begin(), options.kinds.end(), o.kind) == options.kinds.end()) {
    return std::nullopt;
  }
  if (options.faintest_magnitude && (!o.magnitude || *o.magnitude > *options.faintest_magnitude)) {
    return std::nullopt;
  }
  if (options.smallest_major_axis_arcmin &&
      (!o.major_axis_arcmin || *o.major_axis_arcmin < *options.smallest_major_axis_arcmin)) {
    return std::nullopt;
  }
  if (options.require_common_name && o.common_name.empty()) return std::nullopt;
  if (!valid_coordinate(o.ra, o.dec)) return std::nullopt;

  const Vec3 p = unit_vector(o.ra, o.dec);
  const double d = angle_deg(region.centre(), p);
  // u is the half major axis in degrees (arcmin / 60 / 2); for example, a 30' object gives 0.25.
  const double u = o.major_axis_arcmin ? static_cast<double>(*o.major_axis_arcmin) / 120.0 : 0.0;
  const double radius = region.radius_deg();
  // This is a cheap bounding-cap test: with partial hits allowed, the object may reach the region
  // when its centre is within radius + u of the centroid.
  if (d > (options.include_partial ? u : 0.0) + radius + 1e-10) return std::nullopt;

  const bool inside = region.contains(p);
  if (!inside) {
    // An object whose centre is outside is kept only if partial hits are allowed, it has an
    // extent, and the region boundary lies within its half axis.
    if (!options.include_partial || u <= 0.0) return std::nullopt;
    if (!(region.distance_to_boundary_deg(p) <= u)) return std::nullopt;
  }

  // Size saturates towards 0.65 relative to the region radius; for example, a 30' object with a
  // 0.5 degree radius gives 2·30/60 = 1 and 0.65·(1 − e⁻¹) ≈ 0.41.
  double size = 0.0;
  if (o.major_axis_arcmin) {
    size = 0.65 * (1.0 - std::exp(-2.0 * static_cast<double>(*o.major_axis_arcmin) /
                                  std::max(120.0 * radius, 1e-9)));
  }
  double brightness = 0.0;
  if (o.magnitude) {
    // Brightness scales from magnitude 16 (0) to magnitude 0 or brighter (0.3); for example,
    // magnitude 8 gives 0.5·0.3 = 0.15.
    brightness = 0.3 * std::clamp((16.0 - static_cast<double>(*o.magnitude)) * 0.0625, 0.0, 1.0);
  }
  const double name = o.common_name.empty() ? 0.0 : 0.05;
  // The sum can reach at most 1.0 before the factor, and partial hits are scaled by 0.7.
  const double score = std::clamp((size + brightness + name) * (inside ? 1.0 : 0.7), 0.0, 1.0);
  return QueryMetrics{d, score, inside};
}

// Score and size sort descending because the arguments are swapped; magnitude, distance and name
// sort ascending, with a missing magnitude treated as infinity so it sorts last.
void sort_hits(std::vector<ObjectHit>& hits, ObjectSortOrder order) {
  using quorb_base::total_cmp;
  const auto major = [](const ObjectHit& h) { return h.object.major_axis_arcmin.value_or(0.0F); };
  const auto primary = [order, &major](const ObjectHit& a, const ObjectHit& b) {
    switch (order) {
      case ObjectSortOrder::kScore:
        return total_cmp(b.score, a.score);
      case ObjectSortOrder::kSize:
        return total_cmp(major(b), major(a));
      case ObjectSortOrder::kMagnitude: {
        const float inf = std::numeric_limits<float>::infinity();
        return total_cmp(a.object.magnitude.value_or(inf), b.object.magnitude.value_or(inf));
      }
      case ObjectSortOrder::kDistance:
        return total_cmp(a.distance_deg, b.distance_deg);
      case ObjectSortOrder::kName:
        return std::string_view(a.object.name) <=> std::string_view(b.object.name);
    }
    return std::strong_ordering::equal;
  };
  // std::stable_sort keeps candidate order for hits equal in both the primary key and the major
  // axis.
  std::stable_sort(hits.begin(), hits.end(), [&](const ObjectHit& a, const ObjectHit& b) {
    const auto c = primary(a, b);
    if (c != 0) return c < 0;
    return total_cmp(major(b), major(a)) < 0;
  });
}

// The image's corner pixel centres, mapped to the sky, form the polygon region, so a degenerate or
// non-convex projection fails here with kInvalidPolygon.
std::expected<std::vector<PlacedObject>, ObjectQueryError> ObjectCatalog::query_footprint(
    const wcs::Wcs& wcs, std::uint32_t width, std::uint32_t height,
    const ObjectQueryOptions& options) const {
  const double scale = wcs.scale_arcsec_px();
  const double w1 = static_cast<double>(width) - 1.0;
  const double h1 = static_cast<double>(height) - 1.0;
  std::vector<std::array<double, 2>> corners;
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {w1, 0.0}, {w1, h1}, {0.0, h1}}) {
    const auto [ra, dec] = wcs.pixel_to_world(x, y);
    corners.push_back({ra, dec});
  }
  QUORB_ASSIGN_OR_RETURN(const PreparedRegion region, PreparedRegion::polygon(corners));
  const Vec3& c = region.centre();
  // The centroid is turned back into RA/Dec so the mapped catalog can look up candidates by a
  // centre and radius cap.
  const double centre_ra = quorb_base::wrap_degrees(std::atan2(c[1], c[0]) * kRadToDeg);
  const double centre_dec = std::asin(std::clamp(c[2], -1.0, 1.0)) * kRadToDeg;

  std::vector<ObjectHit> hits;
  const auto consider = [&](const SkyObject& o) {
    if (auto m = query_metrics(o, region, options)) {
      hits.push_back(ObjectHit{o, m->distance_deg, m->score, m->inside, !m->inside});
    }
  };
  // The in-memory backing scans every object, while the mapped backings decode only the indices
  // returned by candidates; any read error aborts the whole query as kCatalogFailure.
  if (const auto* data = std::get_if<ObjectCatalogData>(&backing_)) {
    for (const SkyObject& o : data->objects) consider(o);
  } else {
    const auto* v3 = mapped();
    const auto catalog_failure = [](const quorb_base::IoError& e) {
      return ObjectQueryError::catalog_failure(e.message());
    };
    QUORB_ASSIGN_OR_RETURN_MAPPED(const std::vector<std::uint32_t> indices,
                                  v3->candidates(centre_ra, centre_dec, region.radius_deg()),
                                  catalog_failure);
    for (const std::uint32_t i : indices) {
      QUORB_ASSIGN_OR_RETURN_MAPPED(const SkyObject o, v3->object(i), catalog_failure);
      consider(o);
    }
  }
  sort_hits(hits, options.sort_order);
  // The limit is applied after sorting but before placement, so hits dropped in placement can
  // leave fewer results than the limit.
  if (options.limit && *options.limit < hits.size()) hits.resize(*options.limit);

  std::vector<PlacedObject> placed;
  for (ObjectHit& hit : hits) {
    const SkyObject& o = hit.object;
    const auto xy = wcs.world_to_pixel(o.ra, o.dec);
    if (!xy) continue;
    const auto [x, y] = *xy;
    // Arcminutes become pixels through arcseconds and the scale; for example, 10' at 2"/px gives
    // 600 / 2 / 2 = 150 px of semi-major axis.
    const double semi_major =
        o.major_axis_arcmin ? static_cast<double>(*o.major_axis_arcmin) * 60.0 * 0.5 / scale : 0.0;
    const double semi_minor = o.minor_axis_arcmin
                                  ? static_cast<double>(*o.minor_axis_arcmin) * 60.0 * 0.5 / scale
                                  : semi_major;
    // The margin keeps objects whose centre lies just off the image but whose extent may still
    // overlap it, using at least 1 px.
    const double margin = std::max(semi_major, 1.0);
    if (!(x >= -margin && y >= -margin && x < static_cast<double>(width) + margin &&
          y < static_cast<double>(height) + margin)) {
      continue;
    }
    std::optional<double> angle;
    if (!o.minor_axis_arcmin || o.position_angle_deg ||
        (o.major_axis_arcmin && *o.minor_axis_arcmin == *o.major_axis_arcmin)) {
      // North and east probe points 1' away are projected to find the sky axes in pixels; the east
      // step is divided by cos(dec), kept at least 1e-6 near the poles, so it spans about 1' on
      // the sky.
      const double cos_dec = std::max(std::cos(o.dec * kDegToRad), 1e-6);
      const auto north = wcs.world_to_pixel(o.ra, std::min(o.dec + 1.0 / 60.0, 90.0));
      const auto east = wcs.world_to_pixel(o.ra + (1.0 / 60.0) / cos_dec, o.dec);
      if (!north || !east) {
        // If either probe cannot be projected, the angle falls back to 0.
        angle = 0.0;
      } else {
        const auto unit = [&](const std::pair<double, double>& q) {
          const double dx = q.first - x;
          const double dy = q.second - y;
          const double len = std::max(std::hypot(dx, dy), 1e-12);
          return std::pair{dx / len, dy / len};
        };
        const auto n = unit(*north);
        const auto e = unit(*east);
        const double phi = static_cast<double>(o.position_angle_deg.value_or(0.0F)) * kDegToRad;
        // The position angle runs from north through east, so the pixel direction is n·cos φ +
        // e·sin φ; for example, φ = 90 points along e, and atan2 gives the documented (−180, 180]
        // range.
        const double dx = n.first * std::cos(phi) + e.first * std::sin(phi);
        const double dy = n.second * std::cos(phi) + e.second * std::sin(phi);
        angle = std::atan2(dy, dx) * kRadToDeg;
      }
    }
    placed.push_back(PlacedObject{std::move(hit.object), x, y, semi_major, semi_minor, angle});
  }
  return placed;
}

std::expected<std::vector<PlacedObject>, ObjectQueryError> ObjectCatalog::objects_in_footprint(
    const wcs::Wcs& wcs, std::uint32_t width, std::uint32_t height) const {
  // Errors from query_footprint are passed back unchanged.
  auto placed = query_footprint(wcs, width, height, ObjectQueryOptions{});
  if (!placed) return placed;
  // The re-sort by pixel semi-major axis, largest first, is stable, so equal sizes keep
  // query_footprint's score order.
  std::stable_sort(placed->begin(), placed->end(),
                   [](const PlacedObject& a, const PlacedObject& b) {
                     return quorb_base::total_less(b.semi_major_px, a.semi_major_px);
                   });
  return placed;
}

}  // namespace quorb::objects
