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
#include "quorb_base/image_view.hpp"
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

// A distance in parsecs, rounded to whole parsecs for the notes.
std::string pc(double v) {
  return format_fixed(v, 0);
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return "(" + std::to_string(w) + ", " + std::to_string(h) + ")";
}

/// Whether the examined samples all sit on the 8-bit levels (every s-th, s = max(n / 100000, 1)).
bool looks_8bit(std::span<const float> samples) {
  const std::size_t n = samples.size();
  // The stride keeps the check near 100000 samples: 3,000,000 samples give s = 30. Fewer than
  // 200000 samples are all examined. With no samples the loop never runs and the answer is true.
  const std::size_t s = std::max<std::size_t>(n / 100000, 1);
  for (std::size_t i = 0; i < n; i += s) {
    // A value stored at 8 bits is k / 255, so times 255 it lands within 0.001 of a whole number:
    // 128 / 255 gives 128. The negated test also rejects NaN.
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
  // A memory-mapped catalog is searched with its own name lookup, and a failed lookup becomes an
  // Open error for the path. Otherwise the in-memory objects are scanned. A backing that is
  // neither gives an empty list, which the caller reports as no such object.
  std::vector<std::string> ids;
  if (const auto* mapped = catalog.mapped()) {
    QUORB_ASSIGN_OR_RETURN_MAPPED(const auto found, mapped->lookup_name(query), open_error(path));
    for (const auto& m : found) ids.push_back(m.object.metadata.id);
    return ids;
  }
  const auto* data = std::get_if<quorb::objects::ObjectCatalogData>(&catalog.backing());
  if (data == nullptr) return ids;
  const std::string key = quorb::object_catalog_v3::normalize_name(query);
  for (const auto& o : data->objects) {
    // An object matches on its name, its common name when it has one, or any alternate name. Each
    // object is added at most once, however many of its names match.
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

// Strips leading and trailing whitespace. The characters are taken as unsigned char, so bytes
// above 127 never reach isspace as negative values. The reverse search stops at b, so a string of
// spaces only gives an empty string.
std::string trimmed(const std::string& text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(text.begin(), text.end(), space);
  auto e = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(b), space).base();
  return std::string(b, e);
}

// Copies the fields the prepared scene shares with the pipeline summary. The list of lifted planes
// is not copied and stays only in the pipeline summary.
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

// The first target of an automatic tour, whose position stands in for the focus when nothing
// else gives one; none without an automatic tour.
std::expected<std::optional<std::pair<double, double>>, Error> automatic_tour_target(
    const DisplayView& starless, const quorb::wcs::Wcs& wcs, const SceneOptions& options,
    const VideoOptions& video) {
  // A target is planned only for an automatic tour with no stops given. The tour is planned over
  // the starless image and the video frame size, and its focus is what is returned.
  if (!video.auto_tour || !video.tour.empty()) return std::nullopt;
  QUORB_ASSIGN_OR_RETURN(const auto planned,
                         tour::plan_tour_in(wcs, starless.width, starless.height, options.objects,
                                            video.width, video.height, *video.auto_tour, nullptr));
  return planned.focus;
}

// The two display images must match exactly in width and height, since stars and far field are
// laid over each other pixel for pixel.
std::expected<void, Error> check_same_size(const DisplayView& starless, const DisplayView& stars) {
  if (starless.width != stars.width || starless.height != stars.height) {
    return std::unexpected(
        Error::options("the starless image is " + size_text(starless.width, starless.height) +
                       " but the stars image is " + size_text(stars.width, stars.height)));
  }
  return {};
}

// The distances the options give by object name, keyed by every object of that name.
std::expected<GivenDistances, Error> distances_by_name(const SceneOptions& options) {
  GivenDistances given;
  // With no distances given by name the object catalog is never resolved or opened, so it does not
  // need to be installed.
  if (options.named_distances.empty()) return given;
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      const std::filesystem::path path,
      quorb::data_paths::resolve(options.objects, quorb::data_paths::kObjectCatalog),
      [](const auto& e) {
        return Error::options(
            "distances given by object name need the object catalog (run the quorb data setup "
            "step): " +
            e.message());
      });
  QUORB_ASSIGN_OR_RETURN(const auto catalog, open_objects(path));
  for (const auto& [name, distance] : options.named_distances) {
    // Each name is trimmed before the lookup, and every object carrying it gets the distance. An
    // object named twice keeps the later entry's distance. The error message quotes the name
    // untrimmed.
    QUORB_ASSIGN_OR_RETURN(const auto ids, named_ids(catalog, path, trimmed(name)));
    if (ids.empty()) {
      return std::unexpected(Error::options("no catalogued object is named " + name));
    }
    for (const std::string& id : ids) given[id] = distance;
  }
  return given;
}

std::expected<std::optional<scene::Dust>, Error> given_dust_map(const SceneOptions& options,
                                                                std::uint32_t W, std::uint32_t H) {
  // Both the map's own check and its conversion to the image size turn their errors into options
  // errors.
  if (!options.dust_map) return std::nullopt;
  QUORB_TRY_MAPPED(options.dust_map->check(), Error::options);
  QUORB_ASSIGN_OR_RETURN_MAPPED(scene::Dust d, dust::from_map(*options.dust_map, W, H),
                                Error::options);
  return d;
}

// The planes the options' masks give, in order; a mask that marks nothing is left out.
std::expected<std::vector<PlaneToLift>, Error> given_planes(const SceneOptions& options,
                                                            std::uint32_t W, std::uint32_t H,
                                                            const Reporter& report) {
  std::vector<PlaneToLift> to_lift;
  for (const auto& mask : options.plane_masks) {
    const auto named = [&](const std::string& e) { return Error::options(mask.name + ": " + e); };
    // Errors of a mask are prefixed with its name. Each kept mask becomes a dark plane with the
    // basis "given", no catalogued object and its given distance.
    QUORB_TRY_MAPPED(mask.check(), named);
    QUORB_ASSIGN_OR_RETURN_MAPPED(auto region, plane::Region::from_mask(mask, W, H), named);
    if (!region) {
      warn(report, "the depth plane " + mask.name + "'s mask marks nothing; it is left out");
      continue;
    }
    to_lift.push_back(
        {mask.name, std::move(*region), "given", std::nullopt, mask.distance_pc, true});
  }
  return to_lift;
}

// Arcseconds a pixel.
std::expected<double, Error> plate_scale(const quorb::wcs::Wcs& wcs) {
  const double scale = wcs.scale_arcsec_px();
  // Rejects NaN, infinite, zero and negative scales. The scale later divides the radian into
  // pixels, so any of these would poison every angle.
  if (!std::isfinite(scale) || !(scale > 0.0)) {
    return std::unexpected(Error::options("the plate solution's scale (" +
                                          quorb_base::format_float(scale) +
                                          " arcsec a pixel) is unusable"));
  }
  return scale;
}

void warn_of_8bit_inputs(const DisplayView& starless, const DisplayView& stars,
                         const Reporter& report) {
  std::vector<std::string> names;
  if (looks_8bit(starless.samples)) names.emplace_back("starless");
  if (looks_8bit(stars.samples)) names.emplace_back("stars");
  if (names.empty()) return;
  // With both images flagged the message reads "the starless and stars images have". With one it
  // reads "the stars image has" or "the starless image has".
  const bool two = names.size() == 2;
  warn(report, "the " + (two ? names[0] + " and " + names[1] : names[0]) + " image" +
                   (two ? "s have" : " has") +
                   " only 8 bits a channel: a bright star's core flattens, which can "
                   "misplace it and lose its distance, and smooth nebula bands as the camera "
                   "nears it; split and export at 16 bits (TIFF or PNG) for the best video");
}

// The light pixels are viewed as interleaved three-channel floats, three values per pixel.
// Detected peaks are folded so fragments of one star's core count as one star. The count is
// recorded and noted even when it is zero.
std::vector<quorb_stars::peak_star_detection::PeakStar> detect_stars(const LightImage& stars_light,
                                                                     Summary& summary,
                                                                     const Reporter& report) {
  namespace peaks = quorb_stars::peak_star_detection;
  // An empty image (a zero side) has no view, and no stars.
  const auto view = quorb_base::ImageView<const float>::create(
      std::span<const float>(reinterpret_cast<const float*>(stars_light.pixels.data()),
                             stars_light.pixels.size() * 3),
      stars_light.width, stars_light.height, 3);
  auto detected =
      view ? peaks::fold_core_fragments(peaks::find_stars(*view)) : std::vector<peaks::PeakStar>{};
  summary.detected_stars = detected.size();
  note(report, std::to_string(detected.size()) + " stars found in the stars image");
  return detected;
}

// Each detected star with the distance of its catalogue partner, if it has one.
std::vector<scene::Star> match_stars(
    std::span<const quorb_stars::peak_star_detection::PeakStar> detected,
    const field::FieldStars& field_stars, double scale, const quorb::wcs::Wcs& wcs,
    Summary& summary, const Reporter& report) {
  // The catalogue counts are recorded before matching, so they show in the summary whether or not
  // anything matches.
  summary.gaia_stars = field_stars.gaia.size();
  summary.hipparcos_stars = field_stars.hipparcos.size();
  auto matches =
      field::match_distances(detected, field_stars.gaia, field_stars.hipparcos, scale, wcs);
  const std::vector<scene::Star>& star_list = matches.stars;
  summary.gaia_matches = matches.gaia_matches;
  // Only the stars whose matched distance is present are counted.
  summary.with_distance = static_cast<std::uint64_t>(std::count_if(
      star_list.begin(), star_list.end(), [](const scene::Star& s) { return s.distance_pc; }));
  note(report, std::to_string(summary.gaia_matches) + " matched to Gaia, " +
                   std::to_string(summary.with_distance) + " with a distance");
  return std::move(matches.stars);
}

// The point whose neighbourhood decides the background distance: the options' distance focus,
// the video's focus, the automatic tour's first target, or the first dollying stop's focus; the
// image centre when none gives one.
std::expected<std::pair<double, double>, Error> distance_focus(
    const SceneOptions& options, const VideoOptions& video,
    const std::optional<std::pair<double, double>>& tour_target, std::uint32_t W, std::uint32_t H) {
  // The image centre in pixel coordinates is the default: W = 1000 gives 499.5.
  std::pair<double, double> focus{(static_cast<double>(W) - 1.0) / 2.0,
                                  (static_cast<double>(H) - 1.0) / 2.0};
  if (options.distance_focus) {
    focus = *options.distance_focus;
  } else if (video.focus) {
    focus = *video.focus;
  } else if (tour_target) {
    focus = *tour_target;
  } else {
    // Only the first stop with a positive dolly is consulted. If that stop has no focus, the
    // centre stays and later stops are not searched.
    const auto stop_it = std::find_if(video.tour.begin(), video.tour.end(),
                                      [](const TourStop& s) { return s.dolly > 0.0; });
    if (stop_it != video.tour.end() && stop_it->focus) focus = *stop_it->focus;
  }
  // The focus must lie in [0, W) by [0, H). NaN coordinates fail the test and are reported too.
  if (!(focus.first >= 0.0 && focus.first < W && focus.second >= 0.0 && focus.second < H)) {
    return std::unexpected(
        Error::options("the distance focus (" + quorb_base::format_float_debug(focus.first) + ", " +
                       quorb_base::format_float_debug(focus.second) + ") is outside the " +
                       std::to_string(W) + "x" + std::to_string(H) + " image"));
  }
  return focus;
}

// The background distance B and the words saying where it came from.
struct Background {
  double distance_pc = 0.0;
  std::string basis;
};

std::expected<Background, Error> background_distance(const SceneOptions& options,
                                                     const quorb::wcs::Wcs& wcs, std::uint32_t W,
                                                     std::uint32_t H, const GivenDistances& given,
                                                     std::pair<double, double> focus,
                                                     std::span<const scene::Star> star_list,
                                                     const Reporter& report) {
  // A given distance wins outright, and no target lookup or warning happens.
  if (options.distance_pc) return Background{*options.distance_pc, "given"};
  std::optional<TargetDistance> target;
  // Failing to find a target distance only warns. The stars near the focus then decide.
  if (auto t = target_distance(options, wcs, W, H, given, focus); t) {
    target = std::move(*t);
  } else {
    warn(report, "no object distance: " + t.error().message());
  }
  if (target) {
    return Background{target->distance_pc,
                      "the distance of " + target->name + " (" + std::string(target->basis) + ")"};
  }
  // The last fallback is the median distance of matched stars near the focus. With none,
  // preparation stops with a no-background-distance error.
  if (const auto d = field::median_distance_near(star_list, W, H, focus.first, focus.second)) {
    return Background{
        *d, "the median distance of the stars near the focus point (no catalogued object there)"};
  }
  return std::unexpected(Error::no_background_distance());
}

// U: the options' distance for the stars without one, or the one their neighbours suggest.
double distance_of_unmatched(const SceneOptions& options, std::span<const scene::Star> star_list,
                             double B) {
  // Called before place_unmatched, so only catalogue distances enter the estimate, not ones
  // assigned to unmatched stars.
  if (options.unmatched_distance_pc) return *options.unmatched_distance_pc;
  std::vector<double> d;
  for (const auto& s : star_list) {
    if (s.distance_pc) d.push_back(*s.distance_pc);
  }
  return unmatched_distance(std::move(d), B);
}

// Gives the stars without a distance U; the positions of the stars that count for the dust (those
// without a distance and those behind the background).
std::vector<std::pair<double, double>> place_unmatched(std::vector<scene::Star>& star_list,
                                                       double U, double B) {
  std::vector<std::pair<double, double>> dust_stars;
  for (auto& s : star_list) {
    // A star without a distance takes U and is marked unmatched. It and each star beyond B count
    // for the dust map; stars at B or nearer do not.
    if (!s.distance_pc) {
      dust_stars.emplace_back(s.x, s.y);
      s.distance_pc = U;
      s.unmatched = true;
    } else if (*s.distance_pc > B) {
      dust_stars.emplace_back(s.x, s.y);
    }
  }
  return dust_stars;
}

struct Galaxy {
  std::string name;
  lift::Extent extent;
  scene::Sprite sprite;
};

// The galaxies lifted off the far field (which loses their light), unless they are to stay.
std::vector<Galaxy> lift_galaxies(const SceneOptions& options, const quorb::wcs::Wcs& wcs,
                                  std::uint32_t W, std::uint32_t H, std::pair<double, double> focus,
                                  LightImage& far, const Reporter& report) {
  std::vector<Galaxy> galaxies;
  // Lifting cuts each galaxy's light out of the far field, which is why far is taken by reference.
  // A failed listing only warns. A galaxy lift_object returns nothing for is dropped.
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
    // At most five names are listed, followed by ", ..." when there are more.
    for (std::size_t i = 0; i < galaxies.size() && i < 5; ++i) {
      if (i > 0) names += ", ";
      names += galaxies[i].name;
    }
    note(report, std::to_string(galaxies.size()) + " galaxies lifted onto the far field: " + names +
                     (galaxies.size() > 5 ? ", ..." : ""));
  }
  return galaxies;
}

// The Gaia stars with a distance (their own, or one from a parallax of at least 5 sigma) that lie
// inside the image, as pixel positions with distances.
std::vector<GaiaPoint> gaia_points_in_image(std::span<const field::GaiaDistance> gaia,
                                            const quorb::wcs::Wcs& wcs, std::uint32_t W,
                                            std::uint32_t H) {
  std::vector<GaiaPoint> gaia_points;
  for (const auto& g : gaia) {
    // The catalogue distance is preferred. Without it, a positive parallax of at least five times
    // its error gives 1000 / parallax: 2 mas with an error of 0.3 gives 500 pc.
    std::optional<double> d = g.r_med_geo;
    if (!d && g.parallax && g.parallax_error && *g.parallax > 0.0 &&
        *g.parallax >= 5.0 * *g.parallax_error) {
      d = 1000.0 / *g.parallax;
    }
    if (!d) continue;
    const auto p = wcs.world_to_pixel(g.ra, g.dec);
    // Stars that do not project, or land outside [0, W) by [0, H), are skipped. NaN positions fail
    // the test as well.
    if (!p || !(p->first >= 0.0 && p->first < W && p->second >= 0.0 && p->second < H)) continue;
    gaia_points.push_back({p->first, p->second, *d});
  }
  return gaia_points;
}

// Adds the catalogued nebulae and the dust clouds at distances of their own to the planes to lift.
void add_depth_planes(const SceneOptions& options, const quorb::wcs::Wcs& wcs,
                      const LightImage& far, const Focus& at, const GivenDistances& given,
                      std::span<const field::GaiaDistance> gaia,
                      const std::optional<scene::Dust>& counted, std::vector<PlaneToLift>& to_lift,
                      const Reporter& report) {
  const auto W = static_cast<std::uint32_t>(far.width);
  const auto H = static_cast<std::uint32_t>(far.height);
  CataloguedPlanes catalogued;
  // A failure of the catalogued planes only warns. The clouds are still searched with an empty
  // list of dark nebulae.
  if (auto c = catalogued_planes(options, wcs, far, at, given); c) {
    catalogued = std::move(*c);
  } else {
    warn(report, "no catalogued nebulae as depth planes: " + c.error().message());
  }
  const std::vector<GaiaPoint> gaia_points = gaia_points_in_image(gaia, wcs, W, H);
  std::optional<cloud::Clouds> clouds;
  // Clouds are found only in star-count dust. Without it, cloud_planes gets null and can only use
  // the lone catalogued nebulae.
  if (counted) clouds = cloud::Clouds::find(*counted);
  auto from_clouds = cloud_planes(clouds ? &*clouds : nullptr, std::move(catalogued.dark),
                                  gaia_points, at, report);
  if (catalogued.planes.empty() && from_clouds.empty()) {
    note(report, "no catalogued nebula or dust cloud in the field lies at a distance of its own");
  }
  // The planes are appended after the given ones: catalogued first, then cloud planes. lift_planes
  // reorders them anyway.
  for (auto& p : catalogued.planes) to_lift.push_back(std::move(p));
  for (auto& p : from_clouds) to_lift.push_back(std::move(p));
}

// Lifts the planes off the far field, smallest weight sum first (ties in order); a plane with
// nothing standing apart is left out.
std::vector<scene::Plane> lift_planes(const std::vector<PlaneToLift>& to_lift, double B,
                                      LightImage& far, Summary& summary, const Reporter& report) {
  std::vector<double> sums;
  sums.reserve(to_lift.size());
  for (const auto& p : to_lift) sums.push_back(p.region.weight_sum());
  std::vector<std::size_t> order(to_lift.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort on total-order keys lifts the smallest weight sums first. Equal sums keep their
  // input order: sums 50, 20, 50 give the order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return quorb_base::total_order_key(sums[a]) < quorb_base::total_order_key(sums[b]);
  });

  std::vector<scene::Plane> planes;
  const double area = static_cast<double>(far.width) * static_cast<double>(far.height);
  for (const std::size_t i : order) {
    const PlaneToLift& entry = to_lift[i];
    // Each lift sees the planes lifted before it. A plane is lifted as dark only when it is marked
    // dark and lies nearer than the background B.
    auto lifted =
        plane::lift_region(far, entry.region, entry.name, entry.dark && B > entry.distance_pc,
                           entry.distance_pc, planes);
    if (!lifted) {
      warn(report, "nothing in the depth plane " + entry.name +
                       " stands apart from the light around it; it is left out");
      continue;
    }
    // Coverage is the weight sum over the image area: 25000 on a 1000 x 1000 image is 2.5%.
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
  return planes;
}

// Adds the lifted galaxies to the scene's sprites after the flying stars; their descriptions for
// the prepared scene.
std::vector<scene::Lifted> add_galaxy_sprites(scene::Scene& built, std::vector<Galaxy>& galaxies,
                                              Summary& summary) {
  std::vector<scene::Lifted> lifted_list;
  // The sprite list is copied, each galaxy's sprite is appended after the flying stars, and the
  // shared list is replaced. The galaxy's description reads the sprite's position and distance
  // before the sprite is moved out.
  std::vector<scene::Sprite> sprites = built.sprite_list();
  for (auto& g : galaxies) {
    summary.galaxies_lifted.push_back(g.name);
    lifted_list.push_back({g.name, g.extent.x, g.extent.y, g.extent.semi_major, g.extent.semi_minor,
                           g.extent.angle, g.sprite.x, g.sprite.y, g.sprite.distance});
    sprites.push_back(std::move(g.sprite));
  }
  built.sprites = std::make_shared<const std::vector<scene::Sprite>>(std::move(sprites));
  return lifted_list;
}

// The scene's dust: the given map, or the star-count grid darkened where the far field is dark
// and cleared behind the nearer dark planes.
void add_dust(scene::Scene& built, std::optional<scene::Dust> given_dust,
              std::optional<scene::Dust> counted, const LightImage& far,
              const std::vector<std::pair<double, double>>& dust_stars, double B, Summary& summary,
              const Reporter& report) {
  std::vector<const scene::Transmission*> nearer;
  for (const auto& p : built.plane_list()) {
    // Only planes with a transmission in front of the background B count as nearer dark planes.
    if (p.transmission && B > p.depth) nearer.push_back(&*p.transmission);
  }
  if (given_dust) {
    // A given map is used as it is. Star-count dust is first darkened from the far field and the
    // dust stars, then cleared behind the nearer planes.
    built.dust = std::move(given_dust);
  } else if (counted) {
    built.dust = dust::cleared(dust::with_darkness(std::move(*counted), far, dust_stars), nearer);
    note(report, "dust mapped from " + std::to_string(dust_stars.size()) +
                     " stars behind it and the nebula's dark places");
  } else {
    note(report, "too few stars to map the dust; nothing dims behind it");
  }
  // Called in every branch; with no dust it records and notes nothing.
  describe_dust(built, summary, report);
}

// Notes the flying stars seen where a dark plane is opaque, which fly in front of it.
void note_stars_before_dark_planes(const scene::Scene& built, std::size_t flying,
                                   const Reporter& report) {
  std::uint64_t count = 0;
  const auto& sprites = built.sprite_list();
  // Only the first `flying` sprites are stars. The galaxies appended after them are not counted.
  for (std::size_t i = 0; i < flying && i < sprites.size(); ++i) {
    const auto& s = sprites[i];
    for (const auto& p : built.plane_list()) {
      if (!p.transmission || !(s.distance > p.depth)) continue;
      const auto t = p.transmission->at(s.x, s.y);
      // A star is counted once, at the first plane it lies behind whose brightest channel is 0.05
      // or less.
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

}  // namespace

// Chooses U from the sorted known distances. If B is nearer than their median, U is the median;
// otherwise U is the 90th percentile. With B = 500 and distances 100, 200, 300, 400, 600, the
// median is 300, so U = 600.
double unmatched_distance(std::vector<double> d, double background_pc) {
  const double B = background_pc;
  std::sort(d.begin(), d.end());
  const std::size_t n = d.size();
  double U = B;
  if (n > 0) {
    // The indices are clamped to the last element. n = 10 gives the median at index 5 and the
    // percentile at index 9.
    const double m = d[std::min(n / 2, n - 1)];
    const double p = d[std::min(n * 9 / 10, n - 1)];
    U = B < m ? m : p;
  }
  // U is kept at least 3% away from B. No distances give U = B = 500, which becomes 515.
  if (std::abs(U - B) <= 0.03 * B) U = U >= B ? 1.03 * B : 0.97 * B;
  return U;
}

std::expected<PreparedScene, Error> prepare_scene(
    const DisplayView& starless, const DisplayView& stars, const quorb::wcs::Wcs& wcs,
    const SceneOptions& options, const VideoOptions& video, const Reporter& report,
    const StopCheck& stop, const field::QueryFactory& queries) {
  // Each poll turns a stop request into a stopped error. Polls sit between the expensive stages.
  const auto poll = [&]() -> std::expected<void, Error> {
    if (stop && stop()) return std::unexpected(Error::stopped());
    return {};
  };
  Summary summary;

  // What the options and the inputs give, checked before any work.
  QUORB_TRY(options.check());
  QUORB_TRY(video.check());
  QUORB_ASSIGN_OR_RETURN(const auto tour_target,
                         automatic_tour_target(starless, wcs, options, video));
  // W and H come from the starless image only after the sizes are checked to match.
  QUORB_TRY(check_same_size(starless, stars));
  const std::uint32_t W = starless.width;
  const std::uint32_t H = starless.height;
  QUORB_TRY(check_places(video, W, H));
  QUORB_ASSIGN_OR_RETURN(const GivenDistances given, distances_by_name(options));
  QUORB_ASSIGN_OR_RETURN(std::optional<scene::Dust> given_dust, given_dust_map(options, W, H));
  QUORB_ASSIGN_OR_RETURN(std::vector<PlaneToLift> to_lift, given_planes(options, W, H, report));
  QUORB_ASSIGN_OR_RETURN(const double scale, plate_scale(wcs));
  warn_of_8bit_inputs(starless, stars, report);

  // The stars and their distances.
  QUORB_ASSIGN_OR_RETURN(LightImage stars_light, LightImage::from_display(stars));
  const auto detected = detect_stars(stars_light, summary, report);
  QUORB_TRY(poll());
  QUORB_ASSIGN_OR_RETURN(const auto field_stars,
                         field::catalogue_stars(options, wcs, W, H, report, queries));
  std::vector<scene::Star> star_list =
      match_stars(detected, field_stars, scale, wcs, summary, report);
  QUORB_TRY(poll());

  // The background distance B and the distance U of the stars without one.
  QUORB_ASSIGN_OR_RETURN(const auto focus, distance_focus(options, video, tour_target, W, H));
  summary.background_focus = focus;
  // Arcseconds in a radian over arcseconds per pixel: a scale of 2 gives about 103132 pixels per
  // radian.
  const double pixels_per_radian = 206264.806247 / scale;
  QUORB_ASSIGN_OR_RETURN(Background background,
                         background_distance(options, wcs, W, H, given, focus, star_list, report));
  const double B = background.distance_pc;
  note(report, "background at " + pc(B) + " pc, " + background.basis);
  summary.background_distance_pc = B;
  summary.background_basis = std::move(background.basis);
  const double U = distance_of_unmatched(options, star_list, B);
  note(report, "stars without a distance at " + pc(U) + " pc");
  summary.unmatched_distance_pc = U;
  const std::vector<std::pair<double, double>> dust_stars = place_unmatched(star_list, U, B);
  std::optional<scene::Dust> counted;
  // Star-count dust is built for depth planes as well as for dust, since the clouds are found in
  // it.
  if (options.dust || options.depth_planes) {
    counted = dust::from_star_counts(dust_stars, W, H, options.dust_opacity);
  }

  // The far field, with the galaxies and the depth planes lifted off it.
  QUORB_ASSIGN_OR_RETURN(LightImage far, LightImage::from_display(starless));
  std::vector<Galaxy> galaxies = lift_galaxies(options, wcs, W, H, focus, far, report);
  if (options.depth_planes) {
    // The cloud planes' focus carries B as the distance of the object there.
    add_depth_planes(options, wcs, far, Focus{focus.first, focus.second, B}, given,
                     field_stars.gaia, counted, to_lift, report);
  }
  std::vector<scene::Plane> planes = lift_planes(to_lift, B, far, summary, report);
  QUORB_TRY(poll());

  // The scene.
  scene::SpriteOptions sprite_options;
  sprite_options.max_stars = options.max_stars;
  sprite_options.drop_small_stars = options.small_stars;
  scene::Scene built = scene::with_planes(
      scene::new_scene(far, stars_light, star_list, sprite_options, B, U, pixels_per_radian),
      std::move(planes));
  // The flying count is taken before the galaxies are appended, so it counts stars only.
  const std::size_t flying = built.sprite_list().size();
  summary.flying_stars = flying;
  std::vector<scene::Lifted> lifted_list = add_galaxy_sprites(built, galaxies, summary);
  if (options.dust) {
    add_dust(built, std::move(given_dust), std::move(counted), far, dust_stars, B, summary, report);
  }
  note_stars_before_dark_planes(built, flying, report);
  if (options.max_stars) {
    note(report, "the " + std::to_string(flying) + " brightest stars fly; the rest " +
                     (options.small_stars ? "are dropped" : "stay on the star field"));
  }
  QUORB_TRY(poll());

  // The prepared scene gets the pipeline summary's shared fields, while the full summary, planes
  // included, is returned beside it.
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
  // Prepares the scene, then films it with the same video options, reporter and stop check.
  QUORB_ASSIGN_OR_RETURN(
      auto prepared, prepare_scene(starless, stars, wcs, scene_options, options, reporter, stop));
  return film(std::move(prepared.prepared), options, reporter, stop);
}

}  // namespace quorb_parallax::pipeline
