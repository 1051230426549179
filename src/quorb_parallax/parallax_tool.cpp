// Test-only command-line tool: the pytest oracle tests drive the scene inputs through it with
// files written by NumPy and the tools/ writers, and read its JSON answer.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quorb/catalog/star_distances.hpp"
#include "quorb_parallax/background.hpp"
#include "quorb_parallax/cloud/clouds.hpp"
#include "quorb_parallax/dust/dust.hpp"
#include "quorb_parallax/field.hpp"
#include "quorb_parallax/film.hpp"
#include "quorb_parallax/lift/galaxy.hpp"
#include "quorb_parallax/light.hpp"
#include "quorb_parallax/match.hpp"
#include "quorb_parallax/pipeline/dust_report.hpp"
#include "quorb_parallax/pipeline/prepare.hpp"
#include "quorb_parallax/plane/lift.hpp"
#include "quorb_parallax/plane/region.hpp"
#include "quorb_parallax/scene_build.hpp"

namespace {

using nlohmann::json;
using quorb_parallax::LightImage;

// Reads a whole file as raw bytes in host layout and reinterprets them as an array of T. If the
// file cannot be opened the stream yields no bytes, so the result is empty.
template <typename T>
std::vector<T> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this a variable definition rather than a
  // function declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Integer division drops a trailing partial element: a 10-byte file read as float gives 2
  // values, and the last 2 bytes are ignored.
  std::vector<T> out(bytes.size() / sizeof(T));
  // Copies only the whole elements, so the copy never runs past the end of `bytes`.
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Writes the bytes as they are, with no header; an existing file at `path` is replaced.
void write_raw(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Writes the pixels as one packed block; `read_light` reads such a file back as three floats per
// pixel.
void write_light(const std::string& path, const LightImage& image) {
  write_raw(path, image.pixels.data(), image.pixels.size() * sizeof(quorb_parallax::Rgb));
}

// light <samples.f32> <width> <height> <points.f32> <out-prefix>
json light(char** argv) {
  // Arguments arrive already shifted past the command name, so argv[0] is the samples file.
  const auto samples = read_raw<float>(argv[0]);
  const auto width = static_cast<std::uint32_t>(std::stoul(argv[1]));
  const auto height = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const auto points = read_raw<float>(argv[3]);
  const std::string out = argv[4];
  // Builds the image from the display samples; a conversion failure becomes an `ok: false` answer
  // and nothing is written.
  auto image = LightImage::from_display({width, height, samples});
  if (!image) return {{"ok", false}, {"error", image.error().message()}};
  write_light(out + ".light.f32", *image);
  // The 8-bit display bytes are written so the caller can compare them with its own conversion.
  const auto rgb8 = image->to_display_rgb8();
  write_raw(out + ".rgb8.u8", rgb8.bytes.data(), rgb8.bytes.size());
  const LightImage half = image->halved();
  write_light(out + ".halved.f32", half);
  std::vector<float> sampled;
  // Points are read as (x, y) pairs; the `i + 1 < size` guard skips an odd trailing value, so 5
  // floats give 2 samples.
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    const auto p = image->sample(points[i], points[i + 1]);
    // Each sample's channels are appended in point order into one flat float file.
    sampled.insert(sampled.end(), p.begin(), p.end());
  }
  write_raw(out + ".samples.f32", sampled.data(), sampled.size() * sizeof(float));
  json levels = json::array();
  // Only the width and height of each pyramid level go into the JSON; no level pixels are written.
  for (const auto& level : quorb_parallax::Pyramid::create(*image).levels) {
    levels.push_back({level.width, level.height});
  }
  return {{"ok", true}, {"halved", {half.width, half.height}}, {"pyramid", levels}};
}

// Turns an absent optional into JSON null so each output array keeps a fixed number of entries.
json optional_number(const std::optional<double>& v) {
  return v ? json(*v) : json(nullptr);
}

// stardist <file> <ra> <dec> <radius> <mag-limit>
json stardist(char** argv) {
  // Opening the catalogue can fail; the error message is returned in place of any stars.
  auto catalog = quorb::catalog::star_distances::StarDistanceCatalog::open(argv[0]);
  if (!catalog) return {{"ok", false}, {"error", catalog.error().message()}};
  json stars = json::array();
  // Argument order follows the usage line: centre RA, centre Dec, cone radius, then the magnitude
  // limit as a float.
  for (const auto& s : catalog->cone(std::stod(argv[1]), std::stod(argv[2]), std::stod(argv[3]),
                                     std::stof(argv[4]))) {
    // Each star is a five-entry array: RA, Dec, magnitude, distance or null, and the Hipparcos
    // value.
    stars.push_back({s.ra, s.dec, s.magnitude, optional_number(s.distance), s.hipparcos});
  }
  return {{"ok", true},
          {"max_mag", catalog->max_mag()},
          {"header_text", catalog->header_text()},
          {"stars", stars}};
}

// pm <ra> <dec> <pm-ra> <pm-de>
json pm(char** argv) {
  // Only position and proper motion are set; the other fields keep their defaults.
  quorb_parallax::field::HipparcosStar star;
  star.ra = std::stod(argv[0]);
  star.dec = std::stod(argv[1]);
  star.pm_ra = std::stod(argv[2]);
  star.pm_dec = std::stod(argv[3]);
  // Updates `star.ra` and `star.dec` in place, which are then returned.
  quorb_parallax::field::move_to_gaia_epoch(star);
  return {{"ok", true}, {"ra", star.ra}, {"dec", star.dec}};
}

// Builds a WCS from the request's `crval`, `crpix` and 2x2 `cd` matrix; `at` throws when a key is
// absent, and other WCS fields keep their defaults.
quorb::wcs::Wcs wcs_of(const json& request) {
  quorb::wcs::Wcs wcs;
  wcs.crval = request.at("crval").get<std::array<double, 2>>();
  wcs.crpix = request.at("crpix").get<std::array<double, 2>>();
  wcs.cd = request.at("cd").get<std::array<std::array<double, 2>, 2>>();
  return wcs;
}

// target <request.json>: the background distance and the galaxies to lift for a plate solution
json target(char** argv) {
  std::ifstream in(argv[0]);
  const json request = json::parse(in);
  quorb_parallax::pipeline::SceneOptions options;
  options.objects = request.at("objects").get<std::string>();
  if (request.contains("object_distances")) {
    options.object_distances = request.at("object_distances").get<std::string>();
  }
  const quorb::wcs::Wcs wcs = wcs_of(request);
  const auto width = request.at("width").get<std::uint32_t>();
  const auto height = request.at("height").get<std::uint32_t>();
  quorb_parallax::pipeline::GivenDistances given;
  // Given distances are optional and stay default-constructed when the request has none.
  if (request.contains("given")) given = request.at("given").get<decltype(given)>();
  json out = {{"ok", true}};
  json targets = json::array();
  // Each focus pair yields one entry in `results`, in request order.
  for (const auto& f : request.at("focus")) {
    const std::pair<double, double> focus{f[0].get<double>(), f[1].get<double>()};
    const auto t =
        quorb_parallax::pipeline::target_distance(options, wcs, width, height, given, focus);
    // Three outcomes per focus: an object holding an error, null when no target was found, or an
    // array of name, distance in parsecs and basis.
    if (!t) {
      targets.push_back({{"error", t.error().message()}});
    } else if (!*t) {
      targets.push_back(nullptr);
    } else {
      targets.push_back({(*t)->name, (*t)->distance_pc, std::string((*t)->basis)});
    }
    // A galaxy lookup failure abandons the whole command with `ok: false`, discarding the results
    // already gathered.
    const auto g = quorb_parallax::pipeline::galaxies_in_image(options, wcs, width, height, focus);
    if (!g) return {{"ok", false}, {"error", g.error().message()}};
    json galaxies = json::array();
    for (const auto& [name, e] : *g) {
      galaxies.push_back({name, e.x, e.y, e.semi_major, e.semi_minor, e.angle});
    }
    // Replaces the entry just pushed with an object pairing that target answer with its galaxies.
    targets.back() = {{"target", targets.back()}, {"galaxies", galaxies}};
  }
  out["results"] = targets;
  return out;
}

// field <request.json>: the catalogued stars of a field, offline or through the services named
// in the request
json field_stars(char** argv) {
  std::ifstream in(argv[0]);
  const json request = json::parse(in);
  quorb_parallax::pipeline::SceneOptions options;
  if (request.contains("star_distances")) {
    options.star_distances = request.at("star_distances").get<std::string>();
  }
  // Unlike the other inputs, the Gaia cache path is required.
  options.gaia_cache = request.at("gaia_cache").get<std::string>();
  // Defaults apply when keys are absent: magnitude limit 16 and online queries on.
  options.gaia_max_mag = request.value("gaia_max_mag", 16.0F);
  options.online = request.value("online", true);
  quorb_sources::SourceSettings settings;
  // Each service base address is overridden only when the request names one; otherwise the
  // settings' own default stays.
  settings.esa_base = request.value("esa", settings.esa_base);
  settings.gavo_base = request.value("gavo", settings.gavo_base);
  settings.vizier_base = request.value("vizier", settings.vizier_base);
  json events = json::array();
  const auto result = quorb_parallax::field::catalogue_stars(
      options, wcs_of(request), request.at("width").get<std::uint64_t>(),
      request.at("height").get<std::uint64_t>(),
      [&](const quorb_parallax::pipeline::Event& e) {
        // Events are collected as they arrive; any kind other than a note is labelled a warning.
        events.push_back(
            {e.kind == quorb_parallax::pipeline::Event::Kind::kNote ? "note" : "warning", e.text});
      },
      quorb_parallax::field::online_queries(settings));
  // The events gathered so far are still returned on failure, to show how far the search got.
  if (!result) return {{"ok", false}, {"error", result.error().message()}, {"events", events}};
  json gaia = json::array();
  for (const auto& g : result->gaia) {
    gaia.push_back({g.ra, g.dec, g.phot_g_mean_mag, optional_number(g.r_med_geo),
                    optional_number(g.parallax)});
  }
  json hipparcos = json::array();
  for (const auto& h : result->hipparcos) {
    // The Hipparcos magnitude is optional and written as null when absent.
    hipparcos.push_back({h.hip, h.ra, h.dec, optional_number(h.parallax),
                         h.hp_mag ? json(*h.hp_mag) : json(nullptr)});
  }
  return {{"ok", true}, {"events", events}, {"gaia", gaia}, {"hipparcos", hipparcos}};
}

// Calls `fn` `runs` times and returns the fastest wall-clock duration in seconds; with `runs` of
// zero or less it returns the 1e300 start value.
template <typename Fn>
double best_seconds(int runs, Fn&& fn) {
  // Start value larger than any real timing, so the first run always replaces it.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// bench-light <width> <height> <runs>: best times of the light-image passes on a seeded image
json bench_light(char** argv) {
  const auto width = static_cast<std::uint32_t>(std::stoul(argv[0]));
  const auto height = static_cast<std::uint32_t>(std::stoul(argv[1]));
  const int runs = std::stoi(argv[2]);
  std::vector<float> samples(std::size_t{3} * width * height);
  // A fixed seed gives the same test image on every run, so timings compare like with like.
  std::uint32_t state = 12345;
  for (float& v : samples) {
    // Linear congruential step that wraps modulo 2^32.
    state = state * 1664525U + 1013904223U;
    // The top 24 bits divided by 2^24 give a value in [0, 1).
    v = static_cast<float>(state >> 8) / 16777216.0F;
  }
  // Kept in an optional so the first timed lambda can assign it and the later passes reuse the
  // last result.
  std::optional<LightImage> image;
  json out = {{"ok", true}};
  out["from_display"] = best_seconds(runs, [&] {
    image = *LightImage::from_display({width, height, samples});
  });
  // Results are discarded; only the time of each pass is recorded.
  out["to_display_rgb8"] = best_seconds(runs, [&] { (void)image->to_display_rgb8(); });
  out["halved"] = best_seconds(runs, [&] { (void)image->halved(); });
  out["pyramid"] = best_seconds(runs, [&] { (void)quorb_parallax::Pyramid::create(*image); });
  return out;
}

// bench-match <detected> <gaia> <runs>: best time of matching on a seeded synthetic field
json bench_match(char** argv) {
  const std::size_t n_detected = std::stoul(argv[0]);
  const std::size_t n_gaia = std::stoul(argv[1]);
  const int runs = std::stoi(argv[2]);
  const auto wcs =
      quorb::wcs::Wcs::from_center_scale_rotation({83.6, 22.0}, {3000, 2000}, 1.5, 10, false);
  std::uint64_t state = 99;
  const auto uniform = [&] {
    // 64-bit linear congruential step; the top 53 bits divided by 2^53 give a double in [0, 1).
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::vector<quorb_parallax::field::GaiaDistance> gaia(n_gaia);
  for (auto& g : gaia) {
    // Gaia stars are scattered uniformly over pixels 0..6000 by 0..4000 and converted to sky
    // positions.
    const auto [ra, dec] = wcs.pixel_to_world(uniform() * 6000, uniform() * 4000);
    g.ra = ra;
    g.dec = dec;
    g.phot_g_mean_mag = static_cast<float>(8 + 10 * uniform());
    g.r_med_geo = 10 + 1000 * uniform();
  }
  std::vector<quorb_stars::peak_star_detection::PeakStar> detected(n_detected);
  for (std::size_t i = 0; i < n_detected; ++i) {
    // Detected star i sits on Gaia star i % n_gaia, so with more detections than Gaia stars the
    // same positions repeat.
    const auto p = wcs.world_to_pixel(gaia[i % n_gaia].ra, gaia[i % n_gaia].dec);
    // Each coordinate gets a jitter within half a pixel; the last two fields get 1 and a value
    // from 1 to 100.
    detected[i] = {p->first + uniform() - 0.5, p->second + uniform() - 0.5, 1,
                   static_cast<std::uint32_t>(1 + 100 * uniform())};
  }
  std::uint64_t matches = 0;
  const double seconds = best_seconds(runs, [&] {
    // Only the match count of the final run is kept for the answer.
    matches = quorb_parallax::field::match_distances(detected, gaia, {}, 1.5, wcs).gaia_matches;
  });
  return {{"ok", true}, {"match", seconds}, {"matches", matches}};
}

// bench-scene <width> <height> <stars>: one pass of every scene layer on a seeded synthetic
// picture (stars, a glowing nebula, a dark lane and a galaxy), seconds per step and peak RSS.
json bench_scene(char** argv) {
  namespace plane = quorb_parallax::plane;
  namespace dust = quorb_parallax::dust;
  namespace scene = quorb_parallax::scene;
  // Width, height and star count, in that order.
  const std::uint64_t W = std::stoull(argv[0]), H = std::stoull(argv[1]);
  const std::size_t n = std::stoull(argv[2]);
  std::uint64_t state = 7;
  const auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  // The starless picture starts black; the star layer has a 0.001 floor so it is never exactly
  // zero.
  LightImage starless{std::vector<quorb_parallax::Rgb>(W * H), W, H};
  LightImage stars{std::vector<quorb_parallax::Rgb>(W * H, {0.001F, 0.001F, 0.001F}), W, H};
  // Nebula centred at 30% of width and 40% of height, galaxy at 70% and 60%.
  const double cx = 0.3 * double(W), cy = 0.4 * double(H), gx = 0.7 * double(W),
               gy = 0.6 * double(H);
  for (std::uint64_t y = 0; y < H; ++y) {
    for (std::uint64_t x = 0; x < W; ++x) {
      // Gaussian falloffs: the nebula fades over about 300 pixels, the galaxy over about 40.
      const double dn = std::hypot(double(x) - cx, double(y) - cy) / 300.0;
      const double dg = std::hypot(double(x) - gx, double(y) - gy) / 40.0;
      // The dark lane is the band within 150 pixels of the line y = 0.2 H + 0.1 x, so it is 300
      // pixels tall and rises 1 pixel every 10 columns.
      const bool lane = std::abs(double(y) - 0.2 * double(H) - 0.1 * double(x)) < 150.0;
      // Base 0.1 plus nebula and galaxy glows, dimmed to 30% in the lane; at the nebula centre,
      // far from the galaxy and outside the lane, v is about 0.1 + 0.3 = 0.4.
      const float v =
          static_cast<float>(0.1 + 0.3 * std::exp(-dn * dn) + 0.5 * std::exp(-dg * dg)) *
          (lane ? 0.3F : 1.0F);
      starless.pixels[y * W + x] = {v, v, v};
    }
  }
  std::vector<scene::Star> list;
  std::vector<std::pair<double, double>> through;
  for (std::size_t i = 0; i < n; ++i) {
    // Positions stay within [0, W-1] and [0, H-1], so the rounded centre is always inside the
    // picture.
    const double x = uniform() * double(W - 1), y = uniform() * double(H - 1);
    // Distances are drawn uniformly from 100 to 2000.
    const double d = 100.0 + 1900.0 * uniform();
    // Stars behind the dust lane are hidden by it.
    if (d > 1000.0 && std::abs(y - 0.2 * double(H) - 0.1 * x) < 150.0) continue;
    // Peak brightness from 0.05 to 0.95.
    const float peak = static_cast<float>(0.05 + 0.9 * uniform());
    // Adds a 9x9 Gaussian of sigma 1 around the rounded centre to all three channels, skipping
    // pixels outside the picture.
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const auto px = static_cast<std::int64_t>(std::round(x)) + dx;
        const auto py = static_cast<std::int64_t>(std::round(y)) + dy;
        if (px < 0 || py < 0 || px >= std::int64_t(W) || py >= std::int64_t(H)) continue;
        const double d2 = (double(px) - x) * (double(px) - x) + (double(py) - y) * (double(py) - y);
        const auto v = static_cast<float>(peak * std::exp(-d2 / 2.0));
        for (float& c : stars.pixels[std::size_t(py) * W + std::size_t(px)]) c += v;
      }
    }
    // The last field is false for every generated star.
    list.push_back({x, y, d, false});
    // Only stars beyond 1000 feed the star-count dust; since those behind the lane were skipped,
    // the lane shows as a gap in their counts.
    if (d > 1000.0) through.emplace_back(x, y);
  }
  json steps = json::array();
  // Runs one step and appends its name and elapsed seconds to `steps`.
  const auto time = [&](const char* name, auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    steps.push_back(
        {name, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()});
  };
  std::optional<scene::Dust> coarse;
  // Dust is estimated from the far stars' positions with opacity 3.
  time("dust_from_star_counts", [&] { coarse = dust::from_star_counts(through, W, H, 3.0F); });
  std::optional<scene::Sprite> galaxy;
  time("lift_galaxy", [&] {
    // Lifts the galaxy using an ellipse at its glow's centre, with the same 40-pixel scale as its
    // falloff.
    galaxy = quorb_parallax::lift::lift_object(starless, {gx, gy, 40, 40, 0});
  });
  std::optional<plane::Region> region;
  time("region_from_extent", [&] {
    region = plane::Region::from_extent(starless, {cx, cy, 300, 300, 0});
  });
  std::optional<quorb_parallax::cloud::Clouds> clouds;
  std::optional<plane::Region> cloud_region;
  // Skipped when the star counts gave no dust; only the first cloud found becomes a region.
  time("dark_clouds", [&] {
    if (!coarse) return;
    clouds = quorb_parallax::cloud::Clouds::find(*coarse);
    if (clouds->count > 0) cloud_region = clouds->region(0);
  });
  std::vector<scene::Plane> planes;
  // The cloud is lifted first as dark at 300, then the nebula at 800; each call receives the
  // planes already made.
  time("lift_regions", [&] {
    if (cloud_region) {
      if (auto p = plane::lift_region(starless, *cloud_region, "cloud", true, 300, planes))
        planes.push_back(std::move(*p));
    }
    if (region) {
      if (auto p = plane::lift_region(starless, *region, "nebula", false, 800, planes))
        planes.push_back(std::move(*p));
    }
  });
  scene::Scene sc;
  // Background 1000 and unmatched-star distance 1030, keyword positions matching the `sprites`
  // operation.
  time("scene_new", [&] { sc = scene::new_scene(starless, stars, list, {}, 1000.0, 1030.0, 1e5); });
  time("with_planes", [&] { sc = scene::with_planes(std::move(sc), planes); });
  // Only planes nearer than 1000 that carry a transmission are passed to clear the fine dust.
  time("fine_dust", [&] {
    if (!coarse) return;
    std::vector<const scene::Transmission*> t;
    for (const auto& p : sc.plane_list())
      if (p.transmission && p.depth < 1000.0) t.push_back(&*p.transmission);
    sc.dust = dust::cleared(dust::with_darkness(*coarse, sc.far_field.levels.at(0), through), t);
  });
  quorb_parallax::pipeline::Summary summary;
  time("describe_dust", [&] { quorb_parallax::pipeline::describe_dust(sc, summary, {}); });
  // Peak resident set size of this process; on Linux `ru_maxrss` is in kilobytes, so dividing by
  // 1024 gives megabytes.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {{"steps", steps},
          {"sprites", sc.sprite_list().size()},
          {"planes", sc.plane_list().size()},
          {"galaxy_lifted", galaxy.has_value()},
          {"peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0}};
}

// --- scene layers: one request file names the operation, its inputs and the output prefix ---

LightImage read_light(const std::string& path, std::uint64_t w, std::uint64_t h) {
  // Copies at most 3*w*h floats: a short file leaves the remaining pixels zero, a long one has its
  // excess ignored.
  const auto raw = read_raw<float>(path);
  LightImage img{std::vector<quorb_parallax::Rgb>(w * h), w, h};
  std::memcpy(img.pixels.data(), raw.data(), std::min(raw.size(), 3 * w * h) * sizeof(float));
  return img;
}

// A missing region yields null and no mask file; otherwise the mask is written and its box given
// as x0, y0, width, height.
json region_json(const std::optional<quorb_parallax::plane::Region>& r, const std::string& out) {
  if (!r) return {{"region", nullptr}};
  write_raw(out + ".mask.f32", r->mask.data(), r->mask.size() * sizeof(float));
  return {{"region", {r->x0, r->y0, r->width, r->height}}};
}

// Dispatches one scene-layer operation named by `op`; each writes its outputs under the `out`
// prefix and answers in JSON.
json layers(const std::string& request_path) {
  namespace plane = quorb_parallax::plane;
  namespace dust = quorb_parallax::dust;
  namespace scene = quorb_parallax::scene;
  std::ifstream in(request_path);
  const json q = json::parse(in);
  const std::string op = q.at("op");
  const std::string out = q.at("out");
  // Width and height default to 0 for operations that do not need them.
  const std::uint64_t w = q.value("width", 0ULL), h = q.value("height", 0ULL);
  if (op == "blur") {
    auto mask = read_raw<float>(q.at("mask"));
    // Blurs the mask in place before it is written back.
    plane::box_blur(mask, w, h, q.at("radius"));
    write_raw(out + ".f32", mask.data(), mask.size() * sizeof(float));
    return {{"ok", true}};
  }
  if (op == "outline") {
    const auto rings = q.at("rings").get<std::vector<std::vector<std::pair<double, double>>>>();
    return region_json(plane::Region::from_outlines(rings, w, h), out);
  }
  if (op == "fill") {
    const LightImage far = read_light(q.at("far"), w, h);
    const auto weight = read_raw<float>(q.at("weight"));
    // The fill covers the whole picture as its box.
    write_light(out + ".f32", plane::filled(far, {0, 0, w, h}, weight));
    return {{"ok", true}};
  }
  if (op == "lift") {
    // Not const: the far image is passed to `lift_region` and written out afterwards whether or
    // not a plane was lifted.
    LightImage far = read_light(q.at("far"), w, h);
    const auto box = q.at("box").get<std::array<std::uint64_t, 4>>();
    // Box entries are used in order as x0, y0, width and height of the mask.
    const plane::Region region{read_raw<float>(q.at("mask")), box[0], box[1], box[2], box[3]};
    std::vector<scene::Plane> planes;
    // An optional plane behind the one being lifted, given only as a depth and a transmission box
    // with its values.
    if (q.contains("behind")) {
      const json& b = q.at("behind");
      const auto bb = b.at("box").get<std::array<std::uint64_t, 4>>();
      const LightImage t = read_light(b.at("values"), bb[2], bb[3]);
      scene::Plane p;
      p.depth = b.at("depth");
      p.transmission = scene::Transmission{bb[0], bb[1], bb[2], bb[3], t.pixels};
      planes.push_back(std::move(p));
    }
    const auto lifted =
        plane::lift_region(far, region, "p", q.at("dark"), q.at("distance"), planes);
    write_light(out + ".far.f32", far);
    // When nothing is lifted only the far image has been written.
    if (!lifted) return {{"plane", nullptr}};
    write_light(out + ".light.f32", lifted->light.levels.at(0));
    if (lifted->transmission) {
      const auto& t = lifted->transmission->values;
      write_raw(out + ".trans.f32", t.data(), t.size() * sizeof(quorb_parallax::Rgb));
    }
    return {{"plane",
             {{"lit", lifted->carries_light},
              {"dusty", lifted->transmission.has_value()},
              {"levels", lifted->light.levels.size()}}}};
  }
  if (op == "smooth") {
    auto v = read_raw<float>(q.at("values"));
    dust::smooth(v, q.at("columns"), q.at("rows"), q.at("sigma"));
    write_raw(out + ".f32", v.data(), v.size() * sizeof(float));
    return {{"ok", true}};
  }
  // Writes a dust grid's values to a file named after its stage and returns its layout and flags.
  const auto dust_json = [&](const scene::Dust& d, const std::string& name) {
    write_raw(out + "." + name + ".f32", d.values.data(), d.values.size() * sizeof(float));
    return json{{"cell", d.cell},
                {"columns", d.columns},
                {"rows", d.rows},
                {"reference", d.reference_density},
                {"from_map", d.hides_stars}};
  };
  if (op == "dustmap") {
    dust::DustMap map{read_raw<float>(q.at("map")), q.at("map_width"), q.at("map_height")};
    const auto d = dust::from_map(map, w, h);
    // The dust error is placed directly in the answer as returned.
    if (!d) return {{"error", d.error()}};
    return {{"dust", dust_json(*d, "map")}};
  }
  if (op == "starcounts") {
    // Star positions are read as double (x, y) pairs.
    const auto xy = read_raw<double>(q.at("stars"));
    std::vector<std::pair<double, double>> stars;
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2) stars.emplace_back(xy[i], xy[i + 1]);
    const auto coarse = dust::from_star_counts(stars, w, h, q.at("opacity"));
    // With no coarse dust the fine stage is skipped and no light file is read.
    if (!coarse) return {{"coarse", nullptr}};
    json result{{"coarse", dust_json(*coarse, "coarse")}};
    const LightImage light = read_light(q.at("light"), w, h);
    const scene::Dust fine = dust::with_darkness(*coarse, light, stars);
    result["fine"] = dust_json(fine, "fine");
    return result;
  }
  if (op == "sprites") {
    const LightImage starless = read_light(q.at("starless"), w, h);
    const LightImage stars = read_light(q.at("stars"), w, h);
    std::vector<scene::Star> list;
    for (const auto& s : q.at("list"))
      list.push_back({s.at(0), s.at(1), s.at(2).get<double>(), false});
    scene::SpriteOptions options;
    if (q.contains("max_stars")) options.max_stars = q.at("max_stars").get<std::uint64_t>();
    options.drop_small_stars = q.value("drop", true);
    // The final argument is 1 here, where `bench_scene` passes 1e5.
    const scene::Scene sc = scene::new_scene(starless, stars, list, options, q.at("background"),
                                             q.at("unmatched"), 1.0);
    write_light(out + ".far.f32", sc.far_field.levels.at(0));
    write_light(out + ".field.f32", sc.second_layer.levels.at(0));
    json sprites = json::array();
    std::size_t n = 0;
    // Sprite files are numbered in list order, matching the order of the `sprites` array.
    for (const auto& sp : sc.sprite_list()) {
      write_light(out + ".sprite" + std::to_string(n++) + ".f32", sp.light);
      sprites.push_back({sp.left, sp.top, sp.light.width, sp.light.height, sp.distance});
    }
    return {{"sprites", sprites}, {"far_star", sc.far_star_depth}, {"front", sc.obscured_depth}};
  }
  return {{"error", "unknown operation " + op}};
}

}  // namespace

// prepare <request.json>: the whole scene preparation of two raw float display images; the
// events and stop polls with their seconds since the start, the summary and the scene's layers.
// "stop_at" makes the stop check answer true at that poll (counted from 1).
json prepare(char** argv) {
  std::ifstream in(argv[0]);
  const json request = json::parse(in);
  namespace pipeline = quorb_parallax::pipeline;
  pipeline::SceneOptions options;
  // Sets an optional path only when the key is present, so unlisted inputs stay empty.
  const auto path_of = [&](const char* key, std::optional<std::filesystem::path>& field) {
    if (request.contains(key)) field = request.at(key).get<std::string>();
  };
  path_of("objects", options.objects);
  path_of("object_distances", options.object_distances);
  path_of("star_distances", options.star_distances);
  path_of("gaia_cache", options.gaia_cache);
  // Offline by default here, unlike the `field` command, which defaults to online.
  options.online = request.value("online", false);
  options.depth_planes = request.value("depth_planes", false);
  options.dust = request.value("dust", true);
  options.keep_galaxies = request.value("keep_galaxies", false);
  if (request.contains("distance_pc"))
    options.distance_pc = request.at("distance_pc").get<double>();
  if (request.contains("max_stars"))
    options.max_stars = request.at("max_stars").get<std::uint64_t>();
  if (request.contains("named_distances")) {
    options.named_distances =
        request.at("named_distances").get<std::vector<std::pair<std::string, double>>>();
  }
  pipeline::VideoOptions video;
  if (request.contains("focus")) video.focus = request.at("focus").get<std::pair<double, double>>();
  const auto width = request.at("width").get<std::uint32_t>();
  const auto height = request.at("height").get<std::uint32_t>();
  const auto starless = read_raw<float>(request.at("starless").get<std::string>());
  const auto stars = read_raw<float>(request.at("stars").get<std::string>());
  // Polls are counted from 1, so the default 0 means the stop check never answers true.
  const int stop_at = request.value("stop_at", 0);
  const auto t0 = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  json events = json::array();
  int polls = 0;
  // The film path reports only its summary, poll count and the shared pointer's use count; no
  // events are gathered.
  if (request.value("film", false)) {
    const auto filmed = pipeline::Parallax::prepare(
        {width, height, starless}, {width, height, stars}, wcs_of(request), options, video, {},
        [&] { return ++polls == stop_at; });
    if (!filmed) return {{"ok", false}, {"error", filmed.error().message()}, {"polls", polls}};
    return {{"ok", true},
            {"polls", polls},
            {"flying_stars", filmed->summary.flying_stars},
            {"background_distance_pc", filmed->summary.background_distance_pc},
            {"galaxies_lifted", filmed->summary.galaxies_lifted},
            {"shared", filmed->prepared.use_count()},
            {"prepared_flying", filmed->prepared->summary.flying_stars}};
  }
  // Each poll is also logged as an event with its number and time, so the answer shows when the
  // pipeline checked for a stop.
  const auto result = pipeline::prepare_scene(
      {width, height, starless}, {width, height, stars}, wcs_of(request), options, video,
      [&](const pipeline::Event& e) {
        events.push_back(
            {e.kind == pipeline::Event::Kind::kNote ? "note" : "warning", e.text, seconds()});
      },
      [&] {
        ++polls;
        events.push_back({"poll", std::to_string(polls), seconds()});
        return polls == stop_at;
      });
  // Peak RSS is reported as `ru_maxrss` returns it, which on Linux is kilobytes.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  json out = {{"events", events},
              {"polls", polls},
              {"seconds", seconds()},
              {"peak_rss_kib", usage.ru_maxrss}};
  // A failed preparation still reports the events, polls, elapsed seconds and peak RSS gathered up
  // to the failure.
  if (!result) {
    out["ok"] = false;
    out["error"] = result.error().message();
    return out;
  }
  out["ok"] = true;
  const auto& s = result->summary;
  json planes = json::array();
  for (const auto& p : s.planes) {
    planes.push_back({{"name", p.name},
                      {"basis", p.basis},
                      {"object", p.object ? json(*p.object) : json(nullptr)},
                      {"distance", p.distance_pc},
                      {"coverage", p.coverage},
                      {"dark", p.dark}});
  }
  // The prepared scene is reached through a pointer held in the result.
  const auto& prepared = *result->prepared;
  out["summary"] = {{"detected_stars", s.detected_stars},
                    {"gaia_stars", s.gaia_stars},
                    {"hipparcos_stars", s.hipparcos_stars},
                    {"gaia_matches", s.gaia_matches},
                    {"with_distance", s.with_distance},
                    {"background_distance_pc", s.background_distance_pc},
                    {"background_basis", s.background_basis},
                    {"background_focus", {s.background_focus.first, s.background_focus.second}},
                    {"unmatched_distance_pc", s.unmatched_distance_pc},
                    {"flying_stars", s.flying_stars},
                    {"galaxies_lifted", s.galaxies_lifted},
                    {"planes", planes}};
  json scene_planes = json::array();
  for (const auto& p : prepared.scene.plane_list()) {
    scene_planes.push_back({p.name, p.depth, p.transmission.has_value(), p.carries_light});
  }
  out["scene"] = {{"planes", scene_planes},
                  {"sprites", prepared.scene.sprite_list().size()},
                  {"dust", prepared.scene.dust.has_value()},
                  {"lifted", prepared.lifted.size()},
                  {"width", prepared.width},
                  {"height", prepared.height}};
  return out;
}

// Each command needs an exact argument count: `argv[1]` is the command, so `light` with its five
// inputs needs argc 7.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorb_parallax_tool light|stardist|pm ...\n");
    return 2;
  }
  const std::string command = argv[1];
  json result;
  if (command == "light" && argc == 7) {
    result = light(argv + 2);
  } else if (command == "stardist" && argc == 7) {
    result = stardist(argv + 2);
  } else if (command == "target" && argc == 3) {
    result = target(argv + 2);
  } else if (command == "field" && argc == 3) {
    result = field_stars(argv + 2);
  } else if (command == "bench-light" && argc == 5) {
    result = bench_light(argv + 2);
  } else if (command == "bench-match" && argc == 5) {
    result = bench_match(argv + 2);
  } else if (command == "bench-scene" && argc == 5) {
    result = bench_scene(argv + 2);
  } else if (command == "layers" && argc == 3) {
    // `layers` takes the request path itself rather than the shifted argument array.
    result = layers(argv[2]);
  } else if (command == "prepare" && argc == 3) {
    result = prepare(argv + 2);
  } else if (command == "pm" && argc == 6) {
    result = pm(argv + 2);
  } else {
    // A wrong argument count is treated like an unknown command and exits with status 2.
    std::fprintf(stderr, "unknown command or wrong argument count\n");
    return 2;
  }
  // The answer is one JSON line on standard output; the exit status is 0 even when the answer
  // holds `ok: false`.
  std::cout << result.dump() << "\n";
  return 0;
}
