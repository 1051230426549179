// Scene preparation: the fixed sequence of steps from the two display images and the plate
// solution to the prepared scene, with its notes, warnings and stop polls.
#include "quorb_parallax/pipeline/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb/data_paths.hpp"
#include "quorb/objects/object_catalog_v3.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_parallax/background.hpp"
#include "quorb_parallax/cloud/clouds.hpp"
#include "quorb_parallax/dust/dust.hpp"
#include "quorb_parallax/film.hpp"
#include "quorb_parallax/lift/galaxy.hpp"
#include "quorb_parallax/match.hpp"
#include "quorb_parallax/objects.hpp"
#include "quorb_parallax/pipeline/catalogued_planes.hpp"
#include "quorb_parallax/pipeline/cloud_planes.hpp"
#include "quorb_parallax/pipeline/dust_report.hpp"
#include "quorb_parallax/plane/lift.hpp"
#include "quorb_parallax/plane/region.hpp"
#include "quorb_parallax/scene_build.hpp"
#include "quorb_parallax/tour/plan.hpp"
#include "quorb_stars/peak_star_detection.hpp"

namespace quorb_parallax::pipeline {
namespace {

using quorb_base::format_fixed;

std::string pc(double v) {
  return format_fixed(v, 0);
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return "(" + std::to_string(w) + ", " + std::to_string(h) + ")";
}

/// Whether the examined samples all sit on the 8-bit levels (every s-th, s = max(n / 100000, 1)).
bool looks_8bit(std::span<const float> samples) {
  const std::size_t n = samples.size();
  const std::size_t s = std::max<std::size_t>(n / 100000, 1);
  for (std::size_t i = 0; i < n; i += s) {
    const float v = 255.0F * samples[i];
    if (!(std::abs(v - std::round(v)) < 0.001F)) return false;
  }
  return true;
}

/// Every object the catalog names `query` (normalized comparison); an Open error when reading
/// the catalog fails.
std::expected<std::vector<std::string>, Error> named_ids(
    const quorb::objects::ObjectCatalog& catalog, const std::filesystem::path& path,
    std::string_view query) {
  std::vector<std::string> ids;
  if (const auto* mapped = catalog.mapped()) {
    auto found = mapped->lookup_name(query);
    if (!found) return std::unexpected(Error::open(path, found.error().message()));
    for (const auto& m : *found) ids.push_back(m.object.metadata.id);
    return ids;
  }
  const auto* data = std::get_if<quorb::objects::ObjectCatalogData>(&catalog.backing());
  if (data == nullptr) return ids;
  const std::string key = quorb::object_catalog_v3::normalize_name(query);
  for (const auto& o : data->objects) {
    bool hit =
        quorb::object_catalog_v3::normalize_name(o.name) == key ||
        (!o.common_name.empty() && quorb::object_catalog_v3::normalize_name(o.common_name) == key);
    for (const auto& alt : o.metadata.alternate_names) {
      hit = hit || quorb::object_catalog_v3::normalize_name(alt) == key;
    }
    if (hit) ids.push_back(o.metadata.id);
  }
  return ids;
}

std::string trimmed(const std::string& text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(text.begin(), text.end(), space);
  auto e = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(b), space).base();
  return std::string(b, e);
}

scene::Summary shared_summary(const Summary& s) {
  scene::Summary out;
  out.detected_stars = s.detected_stars;
  out.gaia_stars = s.gaia_stars;
  out.hipparcos_stars = s.hipparcos_stars;
  out.gaia_matches = s.gaia_matches;
  out.with_distance = s.with_distance;
  out.background_distance_pc = s.background_distance_pc;
  out.background_basis = s.background_basis;
  out.background_focus = {s.background_focus.first, s.background_focus.second};
  out.unmatched_distance_pc = s.unmatched_distance_pc;
  out.flying_stars = s.flying_stars;
  out.galaxies_lifted = s.galaxies_lifted;
  out.dust_transmission = s.dust_transmission;
  return out;
}

}  // namespace

double unmatched_distance(std::vector<double> d, double background_pc) {
  const double B = background_pc;
  std::sort(d.begin(), d.end());
  const std::size_t n = d.size();
  double U = B;
  if (n > 0) {
    const double m = d[std::min(n / 2, n - 1)];
    const double p = d[std::min(n * 9 / 10, n - 1)];
    U = B < m ? m : p;
  }
  if (std::abs(U - B) <= 0.03 * B) U = U >= B ? 1.03 * B : 0.97 * B;
  return U;
}

std::expected<PreparedScene, Error> prepare_scene(
    const DisplayView& starless, const DisplayView& stars, const quorb::wcs::Wcs& wcs,
    const SceneOptions& options, const VideoOptions& video, const Reporter& report,
    const StopCheck& stop, const field::QueryFactory& queries) {
  const auto poll = [&]() -> std::expected<void, Error> {
    if (stop && stop()) return std::unexpected(Error::stopped());
    return {};
  };
  Summary summary;

  // 1. Options.
  QUORB_TRY(options.check());
  QUORB_TRY(video.check());

  // 2. Automatic tour: only its first target's position is kept.
  std::optional<std::pair<double, double>> tour_target;
  if (video.auto_tour && video.tour.empty()) {
    QUORB_ASSIGN_OR_RETURN(
        const auto planned,
        tour::plan_tour_in(wcs, starless.width, starless.height, options.objects, video.width,
                           video.height, *video.auto_tour, nullptr));
    tour_target = planned.focus;
  }

  // 3. Sizes.
  if (starless.width != stars.width || starless.height != stars.height) {
    return std::unexpected(
        Error::options("the starless image is " + size_text(starless.width, starless.height) +
                       " but the stars image is " + size_text(stars.width, stars.height)));
  }
  const std::uint32_t W = starless.width;
  const std::uint32_t H = starless.height;

  // 4. Places.
  QUORB_TRY(check_places(video, W, H));

  // 5. Distances given by object name.
  GivenDistances given;
  if (!options.named_distances.empty()) {
    auto path = quorb::data_paths::resolve(options.objects, quorb::data_paths::kObjectCatalog);
    if (!path) {
      return std::unexpected(Error::options(
          "distances given by object name need the object catalog (run the quorb data setup "
          "step): " +
          path.error().message()));
    }
    QUORB_ASSIGN_OR_RETURN(const auto catalog, open_objects(*path));
    for (const auto& [name, distance] : options.named_distances) {
      QUORB_ASSIGN_OR_RETURN(const auto ids, named_ids(catalog, *path, trimmed(name)));
      if (ids.empty()) {
        return std::unexpected(Error::options("no catalogued object is named " + name));
      }
      for (const std::string& id : ids) given[id] = distance;
    }
  }

  // 6. Given dust map.
  std::optional<scene::Dust> given_dust;
  if (options.dust_map) {
    if (auto ok = options.dust_map->check(); !ok) {
      return std::unexpected(Error::options(ok.error()));
    }
    auto d = dust::from_map(*options.dust_map, W, H);
    if (!d) return std::unexpected(Error::options(d.error()));
    given_dust = std::move(*d);
  }

  // 7. Plane masks.
  std::vector<PlaneToLift> to_lift;
  for (const auto& mask : options.plane_masks) {
    auto ok = mask.check();
    if (!ok) return std::unexpected(Error::options(mask.name + ": " + ok.error()));
    auto region = plane::Region::from_mask(mask, W, H);
    if (!region) return std::unexpected(Error::options(mask.name + ": " + region.error()));
    if (!*region) {
      warn(report, "the depth plane " + mask.name + "'s mask marks nothing; it is left out");
      continue;
    }
    to_lift.push_back(
        {mask.name, std::move(**region), "given", std::nullopt, mask.distance_pc, true});
  }

  // 8. Plate scale.
  const double scale = wcs.scale_arcsec_px();
  if (!std::isfinite(scale) || !(scale > 0.0)) {
    return std::unexpected(Error::options("the plate solution's scale (" +
                                          quorb_base::format_float(scale) +
                                          " arcsec a pixel) is unusable"));
  }

  // 9. 8-bit inputs.
  {
    std::vector<std::string> names;
    if (looks_8bit(starless.samples)) names.emplace_back("starless");
    if (looks_8bit(stars.samples)) names.emplace_back("stars");
    if (!names.empty()) {
      const bool two = names.size() == 2;
      warn(report, "the " + (two ? names[0] + " and " + names[1] : names[0]) + " image" +
                       (two ? "s have" : " has") +
                       " only 8 bits a channel: a bright star's core flattens, which can "
                       "misplace it and lose its distance, and smooth nebula bands as the camera "
                       "nears it; split and export at 16 bits (TIFF or PNG) for the best video");
    }
  }

  // 10. Stars.
  QUORB_ASSIGN_OR_RETURN(LightImage stars_light, LightImage::from_display(stars));
  namespace peaks = quorb_stars::peak_star_detection;
  const peaks::LightImageView view{
      std::span<const float>(reinterpret_cast<const float*>(stars_light.pixels.data()),
                             stars_light.pixels.size() * 3),
      stars_light.width, stars_light.height};
  const auto detected = peaks::fold_core_fragments(peaks::find_stars(view));
  summary.detected_stars = detected.size();
  note(report, std::to_string(detected.size()) + " stars found in the stars image");
  QUORB_TRY(poll());

  // 11. Catalogue stars.
  QUORB_ASSIGN_OR_RETURN(const auto field_stars,
                         field::catalogue_stars(options, wcs, W, H, report, queries));
  summary.gaia_stars = field_stars.gaia.size();
  summary.hipparcos_stars = field_stars.hipparcos.size();

  // 12. Distances of the stars.
  auto matches =
      field::match_distances(detected, field_stars.gaia, field_stars.hipparcos, scale, wcs);
  std::vector<scene::Star>& star_list = matches.stars;
  summary.gaia_matches = matches.gaia_matches;
  summary.with_distance = static_cast<std::uint64_t>(std::count_if(
      star_list.begin(), star_list.end(), [](const scene::Star& s) { return s.distance_pc; }));
  note(report, std::to_string(summary.gaia_matches) + " matched to Gaia, " +
                   std::to_string(summary.with_distance) + " with a distance");
  QUORB_TRY(poll());

  // 13. Distance focus.
  std::pair<double, double> focus{(static_cast<double>(W) - 1.0) / 2.0,
                                  (static_cast<double>(H) - 1.0) / 2.0};
  if (options.distance_focus) {
    focus = *options.distance_focus;
  } else if (video.focus) {
    focus = *video.focus;
  } else if (tour_target) {
    focus = *tour_target;
  } else {
    const auto stop_it = std::find_if(video.tour.begin(), video.tour.end(),
                                      [](const TourStop& s) { return s.dolly > 0.0; });
    if (stop_it != video.tour.end() && stop_it->focus) focus = *stop_it->focus;
  }
  if (!(focus.first >= 0.0 && focus.first < W && focus.second >= 0.0 && focus.second < H)) {
    return std::unexpected(
        Error::options("the distance focus (" + quorb_base::format_float_debug(focus.first) + ", " +
                       quorb_base::format_float_debug(focus.second) + ") is outside the " +
                       std::to_string(W) + "x" + std::to_string(H) + " image"));
  }
  summary.background_focus = focus;
  const double pixels_per_radian = 206264.806247 / scale;

  // 14. Background distance B.
  double B = 0.0;
  std::string basis;
  if (options.distance_pc) {
    B = *options.distance_pc;
    basis = "given";
  } else {
    std::optional<TargetDistance> target;
    if (auto t = target_distance(options, wcs, W, H, given, focus); t) {
      target = std::move(*t);
    } else {
      warn(report, "no object distance: " + t.error().message());
    }
    if (target) {
      B = target->distance_pc;
      basis = "the distance of " + target->name + " (" + std::string(target->basis) + ")";
    } else if (const auto d =
                   field::median_distance_near(star_list, W, H, focus.first, focus.second)) {
      B = *d;
      basis = "the median distance of the stars near the focus point (no catalogued object there)";
    } else {
      return std::unexpected(Error::no_background_distance());
    }
  }
  note(report, "background at " + pc(B) + " pc, " + basis);
  summary.background_distance_pc = B;
  summary.background_basis = basis;

  // 15. Distance of stars without one, U.
  double U = 0.0;
  if (options.unmatched_distance_pc) {
    U = *options.unmatched_distance_pc;
  } else {
    std::vector<double> d;
    for (const auto& s : star_list) {
      if (s.distance_pc) d.push_back(*s.distance_pc);
    }
    U = unmatched_distance(std::move(d), B);
  }
  note(report, "stars without a distance at " + pc(U) + " pc");
  summary.unmatched_distance_pc = U;

  // 16. Stars without a distance get U; the dust star positions.
  std::vector<std::pair<double, double>> dust_stars;
  for (auto& s : star_list) {
    if (!s.distance_pc) {
      dust_stars.emplace_back(s.x, s.y);
      s.distance_pc = U;
      s.unmatched = true;
    } else if (*s.distance_pc > B) {
      dust_stars.emplace_back(s.x, s.y);
    }
  }

  // 17. Star-count dust grid.
  std::optional<scene::Dust> counted;
  if (options.dust || options.depth_planes) {
    counted = dust::from_star_counts(dust_stars, W, H, options.dust_opacity);
  }

  // 18. Far field and galaxies.
  QUORB_ASSIGN_OR_RETURN(LightImage far, LightImage::from_display(starless));
  struct Galaxy {
    std::string name;
    lift::Extent extent;
    scene::Sprite sprite;
  };
  std::vector<Galaxy> galaxies;
  if (!options.keep_galaxies) {
    auto listed = galaxies_in_image(options, wcs, W, H, focus);
    if (!listed) {
      warn(report, "no galaxies lifted: " + listed.error().message());
    } else {
      for (const auto& [name, extent] : *listed) {
        if (auto sprite = lift::lift_object(far, extent)) {
          galaxies.push_back({name, extent, std::move(*sprite)});
        }
      }
    }
  }
  if (!galaxies.empty()) {
    std::string names;
    for (std::size_t i = 0; i < galaxies.size() && i < 5; ++i) {
      if (i > 0) names += ", ";
      names += galaxies[i].name;
    }
    note(report, std::to_string(galaxies.size()) + " galaxies lifted onto the far field: " + names +
                     (galaxies.size() > 5 ? ", ..." : ""));
  }

  // 19. Catalogued nebulae and dark clouds.
  if (options.depth_planes) {
    const Focus at{focus.first, focus.second, B};
    CataloguedPlanes catalogued;
    if (auto c = catalogued_planes(options, wcs, far, at, given); c) {
      catalogued = std::move(*c);
    } else {
      warn(report, "no catalogued nebulae as depth planes: " + c.error().message());
    }
    std::vector<GaiaPoint> gaia_points;
    for (const auto& g : field_stars.gaia) {
      std::optional<double> d = g.r_med_geo;
      if (!d && g.parallax && g.parallax_error && *g.parallax > 0.0 &&
          *g.parallax >= 5.0 * *g.parallax_error) {
        d = 1000.0 / *g.parallax;
      }
      if (!d) continue;
      const auto p = wcs.world_to_pixel(g.ra, g.dec);
      if (!p || !(p->first >= 0.0 && p->first < W && p->second >= 0.0 && p->second < H)) continue;
      gaia_points.push_back({p->first, p->second, *d});
    }
    std::optional<cloud::Clouds> clouds;
    if (counted) clouds = cloud::Clouds::find(*counted);
    auto from_clouds = cloud_planes(clouds ? &*clouds : nullptr, std::move(catalogued.dark),
                                    gaia_points, at, report);
    if (catalogued.planes.empty() && from_clouds.empty()) {
      note(report, "no catalogued nebula or dust cloud in the field lies at a distance of its own");
    }
    for (auto& p : catalogued.planes) to_lift.push_back(std::move(p));
    for (auto& p : from_clouds) to_lift.push_back(std::move(p));
  }

  // 20. Lifting order: smallest weight sum first, ties in order.
  std::vector<double> sums;
  sums.reserve(to_lift.size());
  for (const auto& p : to_lift) sums.push_back(p.region.weight_sum());
  std::vector<std::size_t> order(to_lift.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return quorb_base::total_order_key(sums[a]) < quorb_base::total_order_key(sums[b]);
  });

  // 21. Lifting.
  std::vector<scene::Plane> planes;
  const double area = static_cast<double>(W) * static_cast<double>(H);
  for (const std::size_t i : order) {
    const PlaneToLift& entry = to_lift[i];
    auto lifted =
        plane::lift_region(far, entry.region, entry.name, entry.dark && B > entry.distance_pc,
                           entry.distance_pc, planes);
    if (!lifted) {
      warn(report, "nothing in the depth plane " + entry.name +
                       " stands apart from the light around it; it is left out");
      continue;
    }
    const double coverage = sums[i] / area;
    const bool has_dust = lifted->transmission.has_value();
    const char* kind = !has_dust               ? ""
                       : lifted->carries_light ? ", glowing and dark"
                                               : ", a dark cloud";
    note(report, "depth plane " + entry.name + " at " + pc(entry.distance_pc) + " pc (" +
                     entry.basis + ")" + kind + ", over " + format_fixed(100.0 * coverage, 1) +
                     "% of the image");
    summary.planes.push_back(
        {entry.name, entry.basis, entry.object, entry.distance_pc, coverage, has_dust});
    planes.push_back(std::move(*lifted));
  }
  QUORB_TRY(poll());

  // 22. Scene.
  scene::SpriteOptions sprite_options;
  sprite_options.max_stars = options.max_stars;
  sprite_options.drop_small_stars = options.small_stars;
  scene::Scene built = scene::with_planes(
      scene::new_scene(far, stars_light, star_list, sprite_options, B, U, pixels_per_radian),
      std::move(planes));
  const std::size_t flying = built.sprite_list().size();
  summary.flying_stars = flying;
  std::vector<scene::Lifted> lifted_list;
  {
    std::vector<scene::Sprite> sprites = built.sprite_list();
    for (auto& g : galaxies) {
      summary.galaxies_lifted.push_back(g.name);
      lifted_list.push_back({g.name, g.extent.x, g.extent.y, g.extent.semi_major,
                             g.extent.semi_minor, g.extent.angle, g.sprite.x, g.sprite.y,
                             g.sprite.distance});
      sprites.push_back(std::move(g.sprite));
    }
    built.sprites = std::make_shared<const std::vector<scene::Sprite>>(std::move(sprites));
  }

  // 23. Dust.
  if (options.dust) {
    std::vector<const scene::Transmission*> nearer;
    for (const auto& p : built.plane_list()) {
      if (p.transmission && B > p.depth) nearer.push_back(&*p.transmission);
    }
    if (given_dust) {
      built.dust = std::move(given_dust);
    } else if (counted) {
      built.dust = dust::cleared(dust::with_darkness(std::move(*counted), far, dust_stars), nearer);
      note(report, "dust mapped from " + std::to_string(dust_stars.size()) +
                       " stars behind it and the nebula's dark places");
    } else {
      note(report, "too few stars to map the dust; nothing dims behind it");
    }
    describe_dust(built, summary, report);
  }

  // 24. Stars in front of opaque dark planes.
  {
    std::uint64_t count = 0;
    const auto& sprites = built.sprite_list();
    for (std::size_t i = 0; i < flying && i < sprites.size(); ++i) {
      const auto& s = sprites[i];
      for (const auto& p : built.plane_list()) {
        if (!p.transmission || !(s.distance > p.depth)) continue;
        const auto t = p.transmission->at(s.x, s.y);
        if (std::max({t[0], t[1], t[2]}) <= 0.05F) {
          ++count;
          break;
        }
      }
    }
    if (count != 0) {
      const bool one = count == 1;
      note(report, std::to_string(count) + " star" + (one ? "" : "s") +
                       " seen where a dark cloud's plane is opaque fl" + (one ? "ies" : "y") +
                       " in front of it");
    }
  }

  // 25. Flying stars.
  if (options.max_stars) {
    note(report, "the " + std::to_string(flying) + " brightest stars fly; the rest " +
                     (options.small_stars ? "are dropped" : "stay on the star field"));
  }
  QUORB_TRY(poll());

  // 26. The prepared scene.
  auto prepared = std::make_shared<scene::Prepared>();
  prepared->scene = std::move(built);
  prepared->wcs = wcs;
  prepared->width = W;
  prepared->height = H;
  prepared->objects = options.objects;
  prepared->lifted = std::move(lifted_list);
  prepared->summary = shared_summary(summary);
  return PreparedScene{std::move(prepared), std::move(summary)};
}

std::expected<Parallax, Error> Parallax::prepare(
    const DisplayView& starless, const DisplayView& stars, const quorb::wcs::Wcs& wcs,
    const SceneOptions& scene_options, const VideoOptions& options, const Reporter& reporter,
    const std::function<bool()>& stop) {
  QUORB_ASSIGN_OR_RETURN(
      auto prepared, prepare_scene(starless, stars, wcs, scene_options, options, reporter, stop));
  return film(std::move(prepared.prepared), options, reporter, stop);
}

}  // namespace quorb_parallax::pipeline
