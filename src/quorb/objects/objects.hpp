// The deep-sky object catalog facade (bodies in objects.cpp and objects_query.cpp): footprint
// queries, geometries and opening by file magic.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorb/objects/object_catalog_v3.hpp"
#include "quorb/objects/object_catalog_v4.hpp"
#include "quorb/objects/objects_model.hpp"
#include "quorb/wcs.hpp"
#include "quorb_base/io_error.hpp"

namespace quorb::objects {

using quorb_base::IoError;

/// The in-memory backing: objects and their details, one per object, in the same order.
struct ObjectCatalogData {
  std::vector<SkyObject> objects;
  std::vector<ObjectDetails> details;

  /// Gives object i the record id `id`, or "legacy:ordinal:{i}" when the id is empty.
  [[nodiscard]] static ObjectCatalogData from_objects(std::vector<SkyObject> objects);
};

/// Failure of a footprint query.
class ObjectQueryError {
 public:
  enum class Kind : std::uint8_t {
    kInvalidCoordinate,
    kInvalidConeRadius,
    kTooFewVertices,
    kInvalidPolygon,
    kCatalogFailure,
  };

  [[nodiscard]] static ObjectQueryError invalid_coordinate(double ra, double dec) {
    return ObjectQueryError(Kind::kInvalidCoordinate, ra, dec, 0, {});
  }
  [[nodiscard]] static ObjectQueryError invalid_cone_radius(double radius) {
    return ObjectQueryError(Kind::kInvalidConeRadius, radius, 0.0, 0, {});
  }
  [[nodiscard]] static ObjectQueryError too_few_vertices(std::size_t count) {
    return ObjectQueryError(Kind::kTooFewVertices, 0.0, 0.0, count, {});
  }
  [[nodiscard]] static ObjectQueryError invalid_polygon() {
    return ObjectQueryError(Kind::kInvalidPolygon, 0.0, 0.0, 0, {});
  }
  [[nodiscard]] static ObjectQueryError catalog_failure(std::string text) {
    return ObjectQueryError(Kind::kCatalogFailure, 0.0, 0.0, 0, std::move(text));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  ObjectQueryError(Kind kind, double a, double b, std::size_t count, std::string text)
      : kind_(kind), a_(a), b_(b), count_(count), text_(std::move(text)) {}

  Kind kind_;
  double a_;
  double b_;
  std::size_t count_;
  std::string text_;
};

enum class ObjectSortOrder : std::uint8_t {
  kScore = 0,
  kSize = 1,
  kMagnitude = 2,
  kDistance = 3,
  kName = 4
};

struct ObjectQueryOptions {
  std::optional<std::uint64_t> limit;
  std::vector<std::uint8_t> kinds;
  std::optional<float> faintest_magnitude;
  std::optional<float> smallest_major_axis_arcmin;
  bool require_common_name = false;
  bool include_partial = true;
  ObjectSortOrder sort_order = ObjectSortOrder::kScore;
};

/// A candidate that passed the filters.
struct ObjectHit {
  SkyObject object;
  double distance_deg = 0.0;
  double score = 0.0;
  bool inside = false;
  bool partial = false;
};

/// An object placed on the image, 0-based pixels.
struct PlacedObject {
  SkyObject object;
  double x = 0.0;
  double y = 0.0;
  double semi_major_px = 0.0;
  double semi_minor_px = 0.0;
  /// Direction of the major axis from +x towards +y, degrees in (-180, 180].
  std::optional<double> position_angle_deg;
};

/// A query region as unit vectors.
struct PreparedRegion {
  using Vec3 = std::array<double, 3>;
  struct Cone {
    Vec3 centre;
    double radius_deg;
  };
  struct Polygon {
    std::vector<Vec3> vertices;
    Vec3 centroid;
    double radius_deg;
  };
  std::variant<Cone, Polygon> shape;

  /// A cone; the radius must be finite and in (0, 180].
  [[nodiscard]] static std::expected<PreparedRegion, ObjectQueryError> cone(double ra, double dec,
                                                                            double radius_deg);
  /// A convex polygon from (ra, dec) vertices in boundary order.
  [[nodiscard]] static std::expected<PreparedRegion, ObjectQueryError> polygon(
      const std::vector<std::array<double, 2>>& vertices);

  [[nodiscard]] const Vec3& centre() const noexcept;
  [[nodiscard]] double radius_deg() const noexcept;
  [[nodiscard]] bool contains(const Vec3& p) const noexcept;
  /// Angular distance from `p` to the region's boundary, degrees.
  [[nodiscard]] double distance_to_boundary_deg(const Vec3& p) const noexcept;
};

/// Unit vector of (ra, dec) degrees.
[[nodiscard]] PreparedRegion::Vec3 unit_vector(double ra_deg, double dec_deg) noexcept;

struct QueryMetrics {
  double distance_deg;
  double score;
  bool inside;
};

/// The filters and scoring of one candidate; none when it is rejected.
[[nodiscard]] std::optional<QueryMetrics> query_metrics(const SkyObject& object,
                                                        const PreparedRegion& region,
                                                        const ObjectQueryOptions& options);
/// Stable sort of hits by `order`, ties by major axis descending, then candidate order.
void sort_hits(std::vector<ObjectHit>& hits, ObjectSortOrder order);

/// A deep-sky object catalog over one of three backings.
class ObjectCatalog {
 public:
  using Backing = std::variant<ObjectCatalogData, object_catalog_v3::MappedObjectCatalog,
                               object_catalog_v4::MappedObjectCatalog>;

  explicit ObjectCatalog(Backing backing) : backing_(std::move(backing)) {}

  /// Opens a catalog file, telling the legacy stream, v3 section and v4 container apart by their
  /// first 8 bytes.
  [[nodiscard]] static std::expected<ObjectCatalog, IoError> open(
      const std::filesystem::path& path);

  [[nodiscard]] const Backing& backing() const noexcept { return backing_; }
  /// The v3 section of a mapped catalog (itself, or a v4 container's canonical section).
  [[nodiscard]] const object_catalog_v3::MappedObjectCatalog* mapped() const noexcept;

  [[nodiscard]] std::expected<std::vector<PlacedObject>, ObjectQueryError> query_footprint(
      const wcs::Wcs& wcs, std::uint32_t width, std::uint32_t height,
      const ObjectQueryOptions& options) const;
  /// query_footprint with the default options, then largest first.
  [[nodiscard]] std::expected<std::vector<PlacedObject>, ObjectQueryError> objects_in_footprint(
      const wcs::Wcs& wcs, std::uint32_t width, std::uint32_t height) const;
  /// The geometries of the object whose id is `record_id`; empty when none has it.
  [[nodiscard]] std::expected<std::vector<ObjectGeometry>, IoError> geometries(
      std::string_view record_id) const;

 private:
  Backing backing_;
};

}  // namespace quorb::objects
