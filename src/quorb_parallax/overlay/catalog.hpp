// Label marks of the catalogued objects in the picture: texts, anchors moved with lifted
// galaxies or snapped to star sprites, outlines and depths.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "quorb/objects/objects.hpp"
#include "quorb_parallax/overlay/marks.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::overlay {

/// The outline geometries of a record id, or none when the lookup failed.
using GeometryLookup = std::function<std::optional<std::vector<quorb::objects::ObjectGeometry>>(
    std::string_view record_id)>;

/// The mark of one placed object (none for kind 13), in the prepared scene.
[[nodiscard]] std::optional<Mark> catalog_mark(const scene::Prepared& prepared,
                                               const quorb::objects::PlacedObject& placed,
                                               const GeometryLookup& geometries);

/// The marks of the placed objects, in their order.
[[nodiscard]] std::vector<Mark> catalog_marks_of(
    const scene::Prepared& prepared, const std::vector<quorb::objects::PlacedObject>& placed,
    const GeometryLookup& geometries);

}  // namespace quorb_parallax::overlay
