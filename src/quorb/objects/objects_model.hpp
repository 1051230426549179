// The deep-sky object model: catalogued objects, their detail records and geometries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorb_base/compact.hpp"

namespace quorb::objects {

/// Number of object kind codes (0..13).
inline constexpr std::uint8_t kObjectKindCount = 14;

/// Identifiers, provenance and name lists carried with an object.
struct ObjectMetadata {
  std::string id;
  std::string source;
  std::vector<std::string> alternate_names;
  std::vector<std::string> related_ids;
  std::vector<std::string> aliases;
  std::vector<std::string> extra_texts;

  friend bool operator==(const ObjectMetadata&, const ObjectMetadata&) = default;
};

/// One catalogued object. Angles in degrees, axes in arcminutes.
struct SkyObject {
  std::uint8_t kind = 0;
  double ra = 0.0;
  double dec = 0.0;
  std::optional<float> magnitude;
  std::optional<float> major_axis_arcmin;
  std::optional<float> minor_axis_arcmin;
  std::optional<float> position_angle_deg;
  std::string name;
  std::string common_name;
  ObjectMetadata metadata;

  friend bool operator==(const SkyObject&, const SkyObject&) = default;
};

struct ObjectProperty {
  std::string key;
  std::string value;
  std::optional<std::string> note;

  friend bool operator==(const ObjectProperty&, const ObjectProperty&) = default;
};

struct ObjectSourceRecord {
  std::string record_id;
  std::string source;
  SkyObject object;
  std::vector<ObjectProperty> properties;

  friend bool operator==(const ObjectSourceRecord&, const ObjectSourceRecord&) = default;
};

struct ObjectRelation {
  std::uint8_t kind = 0;  ///< code 0..4
  std::string related_id;
  std::string record_id;
  std::string note;

  friend bool operator==(const ObjectRelation&, const ObjectRelation&) = default;
};

struct ObjectSelection {
  std::uint8_t kind = 0;  ///< code 0..4
  std::optional<std::string> record_id;
  std::optional<std::string> geometry_id;
  std::string label;

  friend bool operator==(const ObjectSelection&, const ObjectSelection&) = default;
};

/// A position without extent.
struct Point {
  double ra = 0.0;
  double dec = 0.0;

  friend bool operator==(const Point&, const Point&) = default;
};

/// A catalogue ellipse.
struct Ellipse {
  double ra = 0.0;
  double dec = 0.0;
  float major_axis_arcmin = 0.0F;
  std::optional<float> minor_axis_arcmin;
  std::optional<float> position_angle_deg;

  friend bool operator==(const Ellipse&, const Ellipse&) = default;
};

/// One outline ring of (ra, dec) vertices in degrees.
struct ObjectContour {
  std::vector<std::array<double, 2>> vertices;
  bool closed = false;

  friend bool operator==(const ObjectContour&, const ObjectContour&) = default;
};

struct Contours {
  std::optional<std::string> label;
  std::vector<ObjectContour> contours;

  friend bool operator==(const Contours&, const Contours&) = default;
};

using ObjectShape = std::variant<Point, Ellipse, Contours>;

struct ObjectGeometry {
  std::string id;
  std::string record_id;
  std::uint8_t kind = 0;     ///< code 0..4
  std::uint8_t subkind = 0;  ///< code 0..3
  std::string label;
  std::string note;
  ObjectShape shape;

  friend bool operator==(const ObjectGeometry&, const ObjectGeometry&) = default;
};

/// What is known about an object beyond its canonical record.
struct ObjectDetails {
  std::string id;
  std::vector<ObjectSourceRecord> sources;
  std::vector<ObjectRelation> relations;
  std::vector<ObjectSelection> selections;
  std::vector<ObjectGeometry> geometries;

  /// The details synthesised from a canonical record: one catalog ellipse (or point) geometry,
  /// one source record, a relation per related id and the three standard selections.
  [[nodiscard]] static ObjectDetails from_canonical_with_record_id(const SkyObject& object,
                                                                   std::string record_id);

  friend bool operator==(const ObjectDetails&, const ObjectDetails&) = default;
};

/// A name lookup result: the object and the stored display name that matched.
struct ObjectNameMatch {
  SkyObject object;
  std::string matched_name;
};

/// Appends the canonical encoding of `object` (the form its catalog identity is hashed from).
void encode_canonical(const SkyObject& object, quorb_base::compact::Writer& out);

}  // namespace quorb::objects
