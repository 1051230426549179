// Background distance at the focus point and the galaxies in the image.
#include "quorb_parallax/background.hpp"

#include <cfloat>
#include <cmath>
#include <numbers>
#include <vector>

#include "quorb/catalog/distances.hpp"
#include "quorb/data_paths.hpp"
#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/mapped_file.hpp"
#include "quorb_parallax/objects.hpp"

namespace quorb_parallax::pipeline {
namespace {

using quorb::catalog::distances::ObjectDistances;
using quorb::objects::PlacedObject;

using quorb_base::kDegToRad;
// Once galaxies_in_image has chosen this many, it stops looking at further objects.
constexpr std::size_t kMaxGalaxies = 200;

// Rotates the offset from the centre into the ellipse's axes and scales it by the semi-axes, so 1
// is the edge and below 1 is inside. For example, with a=10, b=5 and theta 0, a point 5 px along
// the major axis gives 0.5.
double ellipse_radius(double px, double py, double cx, double cy, double a, double b,
                      double theta) {
  const double dx = px - cx;
  const double dy = py - cy;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  const double u = (dx * c + dy * s) / a;
  const double v = (dy * c - dx * s) / b;
  return std::hypot(u, v);
}

// Any code other than 0 to 3 is reported as "kind-default".
std::string_view basis_word(std::uint8_t basis) {
  switch (basis) {
    case 0:
      return "measured";
    case 1:
      return "contained";
    case 2:
      return "host-galaxy";
    case 3:
      return "nearby-cloud";
    default:
      return "kind-default";
  }
}

// The mapped bytes are copied into a vector for the parser. A failure to open or to parse is
// reported as open_error(path).
std::expected<ObjectDistances, Error> read_distances(const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(const auto map, quorb_base::MappedFile::open(path),
                                open_error(path));
  const auto bytes = map->bytes();
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      ObjectDistances parsed,
      ObjectDistances::parse(std::vector<std::byte>(bytes.begin(), bytes.end())), open_error(path));
  return parsed;
}

struct Key {
  bool outside;
  bool tiny;
  double size;
};

// Ranks candidates so that any object containing the focus beats one only near it, and a contained
// object that is not tiny beats a tiny one. Within the same class, the smaller size wins: area for
// contained objects, gap for the others.
bool smaller(const Key& k, const Key& kept) {
  if (k.outside != kept.outside) return !k.outside;
  if (k.tiny != kept.tiny) return !k.tiny;
  return k.size < kept.size;
}

}  // namespace

std::expected<std::optional<TargetDistance>, Error> target_distance(
    const SceneOptions& options, const quorb::wcs::Wcs& wcs, std::uint32_t width,
    std::uint32_t height, const GivenDistances& given, std::pair<double, double> focus) {
  // A missing objects catalog or distances file gives an empty optional, not an error.
  const auto located = locate_objects(options.objects);
  if (!located || !*located) return std::optional<TargetDistance>();
  const std::filesystem::path& catalog_path = **located;
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      const auto distances_path,
      quorb::data_paths::object_distances_beside(options.object_distances, catalog_path),
      options_error);
  if (!distances_path) return std::optional<TargetDistance>();
  QUORB_ASSIGN_OR_RETURN(const auto catalog, open_objects(catalog_path));
  QUORB_ASSIGN_OR_RETURN(const auto distances, read_distances(*distances_path));

  // For example, a 4000x3000 image has a diagonal of 5000, so objects up to 250 px away count as
  // near and contained objects under 50 px semi-major axis count as tiny.
  const double diagonal = std::hypot(static_cast<double>(width), static_cast<double>(height));
  const double near = diagonal / 20.0;
  const double tiny_limit = diagonal * 0.01;
  QUORB_TRY_MAPPED(distances.check_catalog(catalog), [](const auto& e) {
    return Error::options(quorb::objects::ObjectQueryError::catalog_failure(e.message()).message());
  });
  QUORB_ASSIGN_OR_RETURN_MAPPED(const auto placed, catalog.query_footprint(wcs, width, height, {}),
                                options_error);

  const PlacedObject* kept = nullptr;
  Key kept_key{};
  for (const PlacedObject& p : placed) {
    // Objects without an estimate are never candidates, even if a given distance exists for them.
    if (!distances.estimate(p.object)) continue;
    const double dist = std::hypot(focus.first - p.x, focus.second - p.y);
    const double a = p.semi_major_px;
    double gap = dist;
    // With no position angle, the object is treated as a circle of radius a. The minor axis is
    // kept above zero so that it can divide. The gap approximates the distance to the edge: at
    // dist 30 and r 3 it is 20.
    if (a > 0.0) {
      double b = a;
      double theta = 0.0;
      if (p.position_angle_deg) {
        b = std::max(p.semi_minor_px, DBL_MIN);
        theta = *p.position_angle_deg * std::numbers::pi / 180.0;
      }
      const double r = ellipse_radius(focus.first, focus.second, p.x, p.y, a, b, theta);
      gap = r <= 1.0 ? 0.0 : dist * (1.0 - 1.0 / r);
    }
    // Objects with no extent (a <= 0) are never inside; their gap is their centre distance.
    const bool inside = gap == 0.0 && a > 0.0;
    if (!inside && gap > near) continue;
    const Key key{!inside, inside && a < tiny_limit, inside ? a * p.semi_minor_px : gap};
    // With strict ordering, the first of equally ranked objects is kept.
    if (kept == nullptr || smaller(key, kept_key)) {
      kept = &p;
      kept_key = key;
    }
  }
  if (kept == nullptr) return std::optional<TargetDistance>();
  const auto& object = kept->object;
  std::string name =
      object.common_name.empty() ? object.name : object.name + " (" + object.common_name + ")";
  // A given distance takes precedence over the catalog estimate and is labelled "given".
  if (const auto d = given_distance(given, object)) {
    return std::optional<TargetDistance>(TargetDistance{std::move(name), *d, "given"});
  }
  const auto estimate = distances.estimate(object);
  if (!estimate) return std::optional<TargetDistance>();
  return std::optional<TargetDistance>(
      TargetDistance{std::move(name), estimate->distance, basis_word(estimate->basis)});
}

std::expected<std::vector<std::pair<std::string, lift::Extent>>, Error> galaxies_in_image(
    const SceneOptions& options, const quorb::wcs::Wcs& wcs, std::uint32_t width,
    std::uint32_t height, std::pair<double, double> focus) {
  std::vector<std::pair<std::string, lift::Extent>> chosen;
  const auto located = locate_objects(options.objects);
  if (!located || !*located) return chosen;
  QUORB_ASSIGN_OR_RETURN(const auto catalog, open_objects(**located));
  QUORB_ASSIGN_OR_RETURN_MAPPED(const auto placed, catalog.objects_in_footprint(wcs, width, height),
                                options_error);
  struct Test {
    double x, y, a, b, theta;
  };
  std::vector<Test> tests;
  for (const PlacedObject& p : placed) {
    // Objects are taken in the order the catalog returns them, so earlier ones win places and
    // crowding.
    if (chosen.size() >= kMaxGalaxies) break;
    if (p.object.kind != 0) continue;
    const double a = p.semi_major_px;
    // Only objects of kind 0 with a semi-major axis of at least 4 px are considered.
    if (a < 4.0) continue;
    const double theta = p.position_angle_deg ? *p.position_angle_deg * kDegToRad : 0.0;
    const double b = p.position_angle_deg ? p.semi_minor_px : a;
    // Axes are clamped to at least 1 px so that the radius tests never divide by zero.
    const Test t{p.x, p.y, std::max(a, 1.0), std::max(b, 1.0), theta};
    // Skips a galaxy whose ellipse, grown twofold, holds the focus point.
    if (ellipse_radius(focus.first, focus.second, t.x, t.y, t.a, t.b, t.theta) <= 2.0) continue;
    bool crowded = false;
    // A galaxy is dropped when its centre lies within 1.5 times the ellipse of one already chosen.
    for (const Test& o : tests) {
      if (ellipse_radius(t.x, t.y, o.x, o.y, o.a, o.b, o.theta) <= 1.5) {
        crowded = true;
        break;
      }
    }
    if (crowded) continue;
    tests.push_back(t);
    // The extent keeps the unclamped semi-major axis, which is at least 4 here, and the clamped
    // minor axis.
    chosen.emplace_back(p.object.name, lift::Extent{p.x, p.y, a, std::max(b, 1.0), theta});
  }
  return chosen;
}

}  // namespace quorb_parallax::pipeline
