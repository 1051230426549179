// Catalogued nebula planes: kinds, sizes, distances and their basis, the focus and overlap
// rules, and the regions from outlines or light profiles.
#include "quorb_parallax/pipeline/catalogued_planes.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "quorb/data_paths.hpp"
#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_parallax/lift/extent.hpp"
#include "quorb_parallax/objects.hpp"
#include "quorb_parallax/plane/region.hpp"

namespace quorb_parallax::pipeline {
namespace {

using quorb::catalog::distances::DistanceRecord;
using quorb::catalog::distances::ObjectDistances;
using quorb::objects::Contours;
using quorb::objects::ObjectGeometry;
using quorb::objects::PlacedObject;

using quorb_base::kDegToRad;

// Maps a distance entry's basis number to the first word of its basis text; any value other than 0
// or 1 reads as "nearby-cloud", which entry_distance only reaches for basis 3.
std::string_view basis_word(std::uint8_t basis) {
  switch (basis) {
    case 0:
      return "measured";
    case 1:
      return "contained";
    default:
      return "nearby-cloud";
  }
}

// Index 0 and anything past the table give an empty word; entry_distance only calls this for
// methods 1 to 10.
std::string_view method_word(std::uint8_t method) {
  static constexpr std::string_view kWords[] = {
      "",          "parallax",   "cluster-parallax", "photometric",
      "kinematic", "extinction", "statistical",      "standard-candle",
      "redshift",  "compiled",   "membership"};
  return method < std::size(kWords) ? kWords[method] : std::string_view();
}

// Kinds 3, 4, 5, 6 and 8 are lifted as glowing planes; kind 7 is handled as dark by
// catalogued_planes, and every other kind is skipped.
bool glowing_kind(std::uint8_t kind) {
  return kind == 3 || kind == 4 || kind == 5 || kind == 6 || kind == 8;
}

/// The contours of the geometry chosen among those that have some: the first without an
/// ordering text, else the smallest text in byte order (the earlier one on a tie).
const Contours* chosen_contours(const std::vector<ObjectGeometry>& geometries) {
  const Contours* best = nullptr;
  for (const ObjectGeometry& g : geometries) {
    const auto* c = std::get_if<Contours>(&g.shape);
    if (c == nullptr || c->contours.empty()) continue;
    // An unlabelled contour set wins at once, so later labelled ones are never compared.
    if (!c->label) return c;
    if (best == nullptr || std::string_view(*c->label) < std::string_view(*best->label)) best = c;
  }
  return best;
}

struct Accepted {
  lift::Extent extent;
  std::optional<double> distance;
};

}  // namespace

std::optional<std::pair<double, std::string>> entry_distance(const DistanceRecord& entry,
                                                             bool dark_nebula,
                                                             double background_pc) {
  // Basis 0 or 1 is usable for any nebula, basis 3 only for a dark one; basis 2 is never usable,
  // even when its range takes in B.
  const bool usable = entry.basis == 0 || entry.basis == 1 || (entry.basis == 3 && dark_nebula);
  if (!usable) return std::nullopt;
  // A range covering B puts the nebula at B itself, ends included: with B = 400, a range of 300 to
  // 400 gives 400, while 300 to 390 falls through to the entry's own 380.
  if (entry.lower && entry.upper && *entry.lower <= background_pc &&
      *entry.upper >= background_pc) {
    return std::pair<double, std::string>(background_pc, "its range takes in the nebula's");
  }
  if (entry.basis == 1 && entry.first_note) {
    const std::string_view related = *entry.first_note;
    // The last colon splits the note, so "cat:ngc:2070" yields "2070" and a note without a colon,
    // such as "Orion A", is used whole.
    const std::size_t colon = related.rfind(':');
    const std::string_view tail =
        colon == std::string_view::npos ? related : related.substr(colon + 1);
    return std::pair<double, std::string>(entry.distance,
                                          "that of " + std::string(tail) + ", around it");
  }
  std::string basis(basis_word(entry.basis));
  // Only methods 1 to 10 add a word: method 4 on basis 0 gives "measured, kinematic", while 0 or
  // 11 leave just "measured".
  if (entry.method >= 1 && entry.method <= 10) {
    basis += ", ";
    basis += method_word(entry.method);
  }
  return std::pair<double, std::string>(entry.distance, std::move(basis));
}

std::expected<CataloguedPlanes, Error> catalogued_planes(const SceneOptions& options,
                                                         const quorb::wcs::Wcs& wcs,
                                                         const LightImage& far, const Focus& focus,
                                                         const GivenDistances& given) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      const std::filesystem::path catalog_path,
      quorb::data_paths::resolve(options.objects, quorb::data_paths::kObjectCatalog),
      [](const auto& e) { return Error::options("they need the object catalog: " + e.message()); });
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      const auto distances_path,
      quorb::data_paths::object_distances_beside(options.object_distances, catalog_path),
      options_error);
  // A resolved catalog without a distance file beside it is an options error, not a skip.
  if (!distances_path) {
    return std::unexpected(
        Error::options("they need the object distance file (run the quorb data setup step)"));
  }
  QUORB_ASSIGN_OR_RETURN(const auto catalog, open_objects(catalog_path));
  QUORB_ASSIGN_OR_RETURN_MAPPED(const auto distances,
                                ObjectDistances::open(*distances_path, catalog),
                                open_error(*distances_path));
  const auto W = static_cast<std::uint32_t>(far.width);
  const auto H = static_cast<std::uint32_t>(far.height);
  QUORB_ASSIGN_OR_RETURN_MAPPED(const auto placed, catalog.objects_in_footprint(wcs, W, H),
                                options_error);

  const double B = focus.distance_pc;
  // Nebulae wider than 60% of the shorter image side are skipped; a 4000 by 3000 image allows
  // semi-major axes of 12 to 1800 px.
  const double limit = 0.6 * static_cast<double>(std::min(W, H));
  // Glowing nebulae within 15% of B of the background are not separated from it: with B = 400 the
  // tolerance is 60, so one at 350 is dropped and one at 330 kept.
  const double tolerance = 0.15 * B;
  CataloguedPlanes out;
  std::vector<Accepted> accepted;
  for (const PlacedObject& p : placed) {
    const auto& object = p.object;
    const bool dark = object.kind == 7;
    if (!dark && !glowing_kind(object.kind)) continue;
    const double a = p.semi_major_px;
    if (a < 12.0 || a > limit) continue;

    std::optional<std::pair<double, std::string>> distance;
    // A user-given distance overrides the catalog, and its basis text is just "given".
    if (const auto d = given_distance(given, object)) {
      distance.emplace(*d, "given");
    } else {
      std::optional<DistanceRecord> entry;
      // The main id is tried first, then each alias in order, stopping at the first entry found.
      if (!object.metadata.id.empty()) entry = distances.get(object.metadata.id);
      for (const std::string& alias : object.metadata.aliases) {
        if (entry) break;
        if (!alias.empty()) entry = distances.get(alias);
      }
      if (entry) distance = entry_distance(*entry, dark, B);
    }
    // Dark nebulae go on without a distance; glowing ones need one, so distance is always set past
    // this line for them.
    if (!distance && !dark) continue;
    if (!dark && std::abs(distance->first - B) < tolerance) continue;

    const bool oriented = p.position_angle_deg.has_value();
    const double theta = oriented ? *p.position_angle_deg * kDegToRad : 0.0;
    // Without a position angle the extent is a circle of radius a; the minor axis is kept at least
    // 1 px.
    const double b = oriented ? p.semi_minor_px : a;
    const lift::Extent extent{p.x, p.y, a, std::max(b, 1.0), theta};
    // The focus counts as inside when radius_of gives at most 1; a glowing nebula around the focus
    // is dropped, while a dark one is kept and flagged.
    const bool focus_inside = extent.radius_of(focus.x, focus.y) <= 1.0;
    if (focus_inside && !dark) continue;

    bool overlapped = false;
    for (const Accepted& e : accepted) {
      if (e.extent.radius_of(p.x, p.y) > 1.0) continue;
      // A later nebula whose centre lies in an earlier accepted extent is dropped when its
      // distance is within 15% of the earlier one's: 450 against 400 differs by 50, under 60, so
      // it is dropped.
      if (e.distance && distance && 0.15 * *e.distance > std::abs(*e.distance - distance->first)) {
        overlapped = true;
        break;
      }
      // Two distance-less nebulae, which can only be dark, also count as overlapping; one with and
      // one without a distance never do.
      if (!e.distance && !distance) {
        overlapped = true;
        break;
      }
    }
    if (overlapped) continue;

    std::vector<std::vector<std::pair<double, double>>> rings;
    if (!object.metadata.id.empty()) {
      const auto geometries = catalog.geometries(object.metadata.id);
      const Contours* contours = geometries ? chosen_contours(*geometries) : nullptr;
      if (contours != nullptr) {
        for (const auto& contour : contours->contours) {
          // Open contours and those with fewer than 3 vertices are skipped.
          if (!contour.closed || contour.vertices.size() < 3) continue;
          std::vector<std::pair<double, double>> ring;
          ring.reserve(contour.vertices.size());
          for (const auto& [ra, dec] : contour.vertices) {
            const auto px = wcs.world_to_pixel(ra, dec);
            // One vertex that fails to project stops the ring, and the size check below then drops
            // that whole contour.
            if (!px) break;
            ring.push_back(*px);
          }
          if (ring.size() == contour.vertices.size()) rings.push_back(std::move(ring));
        }
      }
    }
    std::optional<plane::Region> region;
    // Catalog outlines win; otherwise dark nebulae take their region from the far-field profile
    // and glowing ones from the extent alone.
    if (!rings.empty()) {
      region = plane::Region::from_outlines(rings, W, H);
    } else if (dark) {
      region = plane::Region::from_profile(far, extent, -1.0F);
    } else {
      region = plane::Region::from_extent(far, extent);
    }
    if (!region) continue;

    // Only nebulae that got a region join the overlap list, so a rejected one never blocks a later
    // neighbour.
    accepted.push_back({extent, distance ? std::optional<double>(distance->first) : std::nullopt});
    if (dark) {
      // A dark nebula without a distance is passed on with 0.0 and no basis, which cloud_planes
      // treats as undated.
      out.dark.push_back({object.name, std::move(*region), distance ? distance->first : 0.0,
                          distance ? std::optional<std::string>(distance->second) : std::nullopt,
                          focus_inside});
    } else {
      out.planes.push_back(
          {object.name, std::move(*region), distance->second, object.name, distance->first, false});
    }
  }
  return out;
}

}  // namespace quorb_parallax::pipeline
