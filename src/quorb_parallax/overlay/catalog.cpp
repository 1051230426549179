// Label marks of the catalogued objects and the prepared scene's write-once cache of them.
#include "quorb_parallax/overlay/catalog.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "quorb/data_paths.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_parallax/objects.hpp"
#include "quorb_parallax/render/sprites.hpp"

namespace quorb_parallax::overlay {

namespace {

using quorb::objects::PlacedObject;

// The first lifted galaxy named like the object, else the first whose ellipse holds (x, y).
const scene::Lifted* lifted_for(const std::vector<scene::Lifted>& lifted, const std::string& id,
                                double x, double y) {
  // A name match wins over any geometric hit, even when the named galaxy is listed after one that
  // covers the point.
  for (const scene::Lifted& l : lifted) {
    if (l.name == id) return &l;
  }
  for (const scene::Lifted& l : lifted) {
    const double dx = x - l.x;
    const double dy = y - l.y;
    const double c = std::cos(l.angle);
    const double s = std::sin(l.angle);
    // Rotates the offset into the ellipse's axes: u runs along the major axis at angle l.angle
    // (radians), v runs across it.
    const double u = dx * c + dy * s;
    const double v = dy * c - dx * s;
    // Axes are floored at 1 pixel, and the boundary counts as inside. Example: a 10 by 2 ellipse
    // turned by pi/2 holds a point 8 pixels along y (8 / 10 = 0.8). A point 8 pixels along x gives
    // 8 / 2 = 4 and is outside.
    if (std::hypot(u / std::fmax(l.a, 1.0), v / std::fmax(l.b, 1.0)) <= 1.0) return &l;
  }
  return nullptr;
}

// The object's outlines projected to image pixels and moved by (dx, dy).
std::vector<std::vector<std::array<double, 2>>> outlines(
    const quorb::wcs::Wcs& wcs, const std::vector<quorb::objects::ObjectGeometry>& geometries,
    double dx, double dy) {
  std::vector<std::vector<std::array<double, 2>>> out;
  for (const auto& g : geometries) {
    const auto* contours = std::get_if<quorb::objects::Contours>(&g.shape);
    // Geometries other than contours contribute no lines.
    if (contours == nullptr) continue;
    for (const auto& contour : contours->contours) {
      std::vector<std::array<double, 2>> line;
      bool projects = true;
      for (const auto& [ra, dec] : contour.vertices) {
        const auto p = wcs.world_to_pixel(ra, dec);
        // One vertex that does not project drops the whole contour, not just that point.
        if (!p) {
          projects = false;
          break;
        }
        // The shift by (dx, dy) makes outlines travel with a lifted galaxy's anchor.
        line.push_back({p->first + dx, p->second + dy});
      }
      if (!projects) continue;
      // Closed contours repeat their first point, so a closed single point becomes a two-point
      // line. An open contour needs at least two points.
      if (contour.closed) {
        if (line.empty()) continue;
        line.push_back(line.front());
      } else if (line.size() < 2) {
        continue;
      }
      out.push_back(std::move(line));
    }
  }
  return out;
}

Mark extended_mark(const scene::Prepared& prepared, const PlacedObject& placed,
                   const GeometryLookup& geometries) {
  const scene::Scene& scene = prepared.scene;
  Mark m;
  m.text = mark_text(placed.object);
  m.object = placed.object;
  m.x = placed.x;
  m.y = placed.y;
  // The default depth is the plane under the catalogue place, else the far depth.
  m.depth = scene.plane_depth_at(placed.x, placed.y).value_or(scene.far_depth);
  if (const scene::Lifted* l =
          lifted_for(prepared.lifted, placed.object.name, placed.x, placed.y)) {
    // Keeps the object's offset from the galaxy centre. Object (40, 40), galaxy at (20, 20)
    // anchored at (25, 22) lands at (45, 42), at the galaxy's distance.
    m.x = l->anchor_x + (placed.x - l->x);
    m.y = l->anchor_y + (placed.y - l->y);
    m.depth = l->distance;
  }
  std::vector<std::vector<std::array<double, 2>>> lines;
  const std::string& record_id = placed.object.metadata.id;
  // An empty record id or an empty lookup function skips the lookup. A failed lookup, or one that
  // yields no drawable line, falls back to the ellipse.
  if (!record_id.empty() && geometries) {
    if (auto found = geometries(record_id)) {
      lines = outlines(prepared.wcs, *found, m.x - placed.x, m.y - placed.y);
    }
  }
  if (!lines.empty()) {
    m.marker = OutlineMarker{std::move(lines)};
  } else {
    m.marker = EllipseMarker{placed.position_angle_deg, placed.semi_major_px, placed.semi_minor_px};
  }
  m.a = placed.semi_major_px;
  // Without a position angle the extent is a circle of the semi-major axis: axes 10 and 4 give a =
  // b = 10.
  m.b = placed.position_angle_deg ? placed.semi_minor_px : placed.semi_major_px;
  m.colour = mark_colour(placed.object.name);
  return m;
}

Mark star_mark(const scene::Scene& scene, const PlacedObject& placed) {
  Mark m;
  m.marker = PlainMarker{};
  m.text = mark_text(placed.object);
  m.object = placed.object;
  m.x = placed.x;
  m.y = placed.y;
  m.depth = scene.star_depth;
  // The search radius is the semi-major axis, but at least 4 pixels.
  const double reach = std::fmax(placed.semi_major_px, 4.0);
  const scene::Sprite* nearest = nullptr;
  double best = std::numeric_limits<double>::infinity();
  for (const scene::Sprite& s : scene.sprite_list()) {
    const double d = std::hypot(s.x - placed.x, s.y - placed.y);
    // Strict < keeps the first of equally near sprites.
    if (d <= reach && d < best) {
      best = d;
      nearest = &s;
    }
  }
  if (nearest != nullptr) {
    m.x = nearest->x;
    m.y = nearest->y;
    // A snapped mark takes sprite_depth's value instead of the fixed star depth.
    m.depth = render::sprite_depth(scene, *nearest);
  }
  m.star = true;
  m.colour = kStarColour;
  return m;
}

}  // namespace

std::optional<Mark> catalog_mark(const scene::Prepared& prepared, const PlacedObject& placed,
                                 const GeometryLookup& geometries) {
  const std::uint8_t kind = placed.object.kind;
  // Kind 13 gets no mark, kinds 9 and 10 are marked as stars, and every other kind as an extended
  // object.
  if (kind == 13) return std::nullopt;
  if (kind == 9 || kind == 10) return star_mark(prepared.scene, placed);
  return extended_mark(prepared, placed, geometries);
}

std::vector<Mark> catalog_marks_of(const scene::Prepared& prepared,
                                   const std::vector<PlacedObject>& placed,
                                   const GeometryLookup& geometries) {
  std::vector<Mark> marks;
  for (const PlacedObject& p : placed) {
    if (auto m = catalog_mark(prepared, p, geometries)) marks.push_back(std::move(*m));
  }
  return marks;
}

}  // namespace quorb_parallax::overlay

namespace quorb_parallax::scene {

std::expected<MarkList, std::string> Prepared::catalog_marks() const {
  {
    // The lock guards only reads and writes of marks_. Opening and placing run unlocked, so
    // concurrent callers may each build a list.
    const std::scoped_lock lock(marks_mutex_);
    // Only successes are stored. Every failure returns before marks_ is set, so a later call tries
    // again.
    if (marks_) return marks_;
  }
  const std::string_view names[] = {"objects.bin"};
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      const std::filesystem::path path,
      quorb::data_paths::resolve(objects, "object catalog", std::nullopt, std::nullopt, names,
                                 std::nullopt),
      [](const auto& e) {
        return "labelling objects needs the object catalog (fetch it with quorb.fetch_catalogs): " +
               e.message();
      });
  const auto message = [](const auto& e) { return e.message(); };
  QUORB_ASSIGN_OR_RETURN_MAPPED(auto catalog, pipeline::open_objects(path), message);
  QUORB_ASSIGN_OR_RETURN_MAPPED(auto placed, catalog.objects_in_footprint(wcs, width, height),
                                message);
  // Captures catalog by reference, so the lookup is valid only while this call runs;
  // catalog_marks_of uses it before returning.
  const overlay::GeometryLookup lookup = [&catalog](std::string_view record_id)
      -> std::optional<std::vector<quorb::objects::ObjectGeometry>> {
    auto found = catalog.geometries(record_id);
    if (!found) return std::nullopt;
    return std::move(*found);
  };
  auto made = std::make_shared<const std::vector<overlay::Mark>>(
      overlay::catalog_marks_of(*this, placed, lookup));
  const std::scoped_lock lock(marks_mutex_);
  // A list already stored by a concurrent caller is kept, so all callers get the same shared list.
  if (!marks_) marks_ = std::move(made);
  return marks_;
}

}  // namespace quorb_parallax::scene
