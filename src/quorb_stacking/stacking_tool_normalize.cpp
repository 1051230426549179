// The normalization, frame-noise and reference-choice commands of the test-only stacking tool:
//   quorb_stacking_tool normalize JOB.json
// JOB: {"op": ..., images given as [raw f32 path, width, height, channels]}; by "op":
//   "noise": {"image"} → {"noise": [...] or null}
//   "region": {"reference", "source", "channel", "region": [x, y, w, h]} → {"fit": [gain,
//             offset] or the message, "medians": [m_r, m_s] or null}
//   "estimate": {"reference", "source", "mode": mode JSON, "gains": [...] or null} → the map
//   "fill": {"values": [offset or null, ...], "tiles": [tx, ty], "channels", "channel",
//            "fallback"} → {"values": [...]}
//   "photometric": {"reference", "source", "stars": [[x, y], ...]} → {"gains": [...] or null}
//   "apply": {"map": map JSON, "image", "output": raw f32 path or null, "repeat"} → the fastest
//            call's seconds (the image is restored from a copy, untimed, before every call)
//   "score": {"image"} → the score or null, and the stars the scorer detects
//   "choose": {"paths": [...], "concurrency", "repeat"} → index, scores, ranking, seconds
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "quorb/detect.hpp"
#include "quorb_json/reader.hpp"
#include "quorb_json/writer.hpp"
#include "quorb_stacking/noise.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/reference.hpp"

namespace {

using nlohmann::json;
namespace norm = quorb_stacking::normalization;

// Reads the whole file as raw bytes and keeps only whole floats, so a file of 4n+3 bytes yields n
// samples; spec[1], spec[2] and spec[3] are passed to create as width, height and channels.
quorb_raster::LinearImage load(const json& spec) {
  std::ifstream in(spec[0].get<std::string>(), std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  std::vector<float> px(bytes.size() / 4);
  std::memcpy(px.data(), bytes.data(), px.size() * 4);
  return *quorb_raster::LinearImage::create(spec[1], spec[2], spec[3], std::move(px));
}

// Writes the same eight keys that map_from reads, so a map printed by the "estimate" op can be
// passed back unchanged as the "map" of an "apply" job.
json map_json(const norm::NormalizationMap& m) {
  return {{"width", m.width},         {"height", m.height},   {"channels", m.channels},
          {"tile_size", m.tile_size}, {"tiles_x", m.tiles_x}, {"tiles_y", m.tiles_y},
          {"gains", m.gains},         {"offsets", m.offsets}};
}

// Rebuilds a map field by field from the JSON written by map_json, with gains and offsets read as
// flat float lists.
norm::NormalizationMap map_from(const json& j) {
  norm::NormalizationMap m;
  m.width = j["width"];
  m.height = j["height"];
  m.channels = j["channels"];
  m.tile_size = j["tile_size"];
  m.tiles_x = j["tiles_x"];
  m.tiles_y = j["tiles_y"];
  m.gains = j["gains"].get<std::vector<float>>();
  m.offsets = j["offsets"].get<std::vector<float>>();
  return m;
}

// Returns JSON null when the scorer produced no score, so "score" and each entry of "scores" stay
// null rather than being omitted.
json score_json(const std::optional<quorb_stacking::reference::ReferenceScore>& s) {
  if (!s) return nullptr;
  return {{"stars", s->stars},
          {"median_star_area", s->median_star_area},
          {"background", s->background},
          {"background_variation", s->background_variation},
          {"score", s->score}};
}

// The stars the scorer detects: the same normalized luminance and detector options.
json scorer_stars(const quorb_raster::LinearImage& img) {
  // Integer division rounds down, so a 101×75 image gives a 50×37 luminance plane for the
  // detector.
  const std::size_t w = img.width() / 2;
  const std::size_t h = img.height() / 2;
  auto lum = quorb_stacking::reference::half_resolution_luminance(img);
  // Min-max scaling over finite values only: with lo = 10 and hi = 30, a sample of 20 becomes 0.5,
  // and NaN or infinite samples become 0.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -lo;
  for (const float v : lum) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  for (float& v : lum) v = std::isfinite(v) ? (v - lo) / (hi - lo) : 0.0F;
  const quorb::detect::DetectOptions options{
      2000, 64, 5.0F, 3, 20000, 2.5F, 0, quorb::detect::DetectInput::kLuma32F};
  json out = json::array();
  // Each detected star is reported as a three-element array [flux, peak, area].
  for (const auto& s : quorb::detect::detect_stars_luma(lum, static_cast<std::uint32_t>(w),
                                                        static_cast<std::uint32_t>(h), options))
    out.push_back({s.flux, s.peak, s.area});
  return out;
}

// Runs fn at least once even when repeat is zero or negative, and returns the shortest wall-clock
// time of all runs in seconds.
template <typename Fn>
double fastest(int repeat, Fn&& fn) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < std::max(repeat, 1); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Dispatches on "op" and prints a single line of JSON; an unknown op prints an error object and
// returns 2 instead of 0.
int run(const json& job) {
  const std::string op = job["op"];
  json out;
  if (op == "noise") {
    const auto n = quorb_stacking::noise::frame_noise(load(job["image"]));
    // An empty result from frame_noise is reported as null.
    out["noise"] = n ? json(*n) : json(nullptr);
  } else if (op == "region") {
    const auto ref = load(job["reference"]);
    const auto src = load(job["source"]);
    const auto& r = job["region"];
    // On failure the error value itself is stored under "fit" in place of the [gain, offset] pair.
    const auto fit =
        norm::affine_for_region(ref.samples(), src, job["channel"], r[0], r[1], r[2], r[3]);
    out["fit"] = fit ? json::array({fit->first, fit->second}) : json(fit.error());
    // The medians are computed independently of the fit, so they can be present even when the fit
    // failed.
    const auto m = norm::tile_medians(ref.samples(), src, job["channel"], r[0], r[1], r[2], r[3]);
    out["medians"] = m ? json::array({m->first, m->second}) : json(nullptr);
  } else if (op == "estimate") {
    // The mode object is serialized and parsed again with quorb_json so that the library's own
    // read_normalization_mode decodes it.
    const auto mode_text = job["mode"].dump();
    const auto mode = quorb_stacking::read_normalization_mode(*quorb_json::parse(mode_text));
    std::vector<float> gains;
    // given stays empty when "gains" is null; otherwise it views the local gains vector, which is
    // declared first so it outlives the estimate call.
    std::optional<std::span<const float>> given;
    if (!job["gains"].is_null()) {
      gains = job["gains"].get<std::vector<float>>();
      given = gains;
    }
    const auto m = norm::NormalizationMap::estimate_with_gains(load(job["reference"]),
                                                               load(job["source"]), *mode, given);
    out = m ? map_json(*m) : json{{"error", m.error().message()}};
  } else if (op == "fill") {
    std::vector<norm::TileValue> values;
    for (const auto& v : job["values"])
      values.push_back(v.is_null() ? norm::TileValue{} : norm::TileValue{true, v.get<float>()});
    // Fills and smooths the offsets in place; any entry that is still not present afterwards is
    // written back as null.
    norm::fill_and_smooth_offsets(values, job["tiles"][0], job["tiles"][1], job["channels"],
                                  job["channel"], job["fallback"]);
    json list = json::array();
    for (const auto& v : values) list.push_back(v.present ? json(v.offset) : json(nullptr));
    out["values"] = list;
  } else if (op == "photometric") {
    std::vector<std::pair<double, double>> stars;
    // Each star is read as an [x, y] pair of doubles.
    for (const auto& s : job["stars"]) stars.emplace_back(s[0], s[1]);
    const auto g = norm::photometric_gains(load(job["reference"]), load(job["source"]), stars);
    out["gains"] = g ? json(*g) : json(nullptr);
  } else if (op == "apply") {
    const auto map = map_from(job["map"]);
    const auto original = load(job["image"]);
    // A pristine copy of the samples is copied back into img before every timed call, so each
    // apply starts from the same input and the copy itself is excluded from the timing.
    const std::vector<float> copy(original.samples().begin(), original.samples().end());
    auto img = load(job["image"]);
    std::string error;
    double best = std::numeric_limits<double>::infinity();
    // "repeat" defaults to 1 and is raised to 1 if it is smaller.
    for (int i = 0; i < std::max(job.value("repeat", 1), 1); ++i) {
      std::copy(copy.begin(), copy.end(), img.samples().begin());
      const auto t0 = std::chrono::steady_clock::now();
      // Only the last failure message is kept, and the call is timed whether it fails or not.
      if (auto r = map.apply(img); !r) error = r.error().message();
      best = std::min(best,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    out["seconds"] = best;
    if (!error.empty()) out["error"] = error;
    // The written image is img after the final iteration, that is, one apply on the restored
    // input, stored as raw f32 bytes.
    if (job.contains("output") && !job["output"].is_null()) {
      std::ofstream o(job["output"].get<std::string>(), std::ios::binary);
      o.write(reinterpret_cast<const char*>(img.samples().data()),
              static_cast<std::streamsize>(img.samples().size() * 4));
    }
  } else if (op == "score") {
    const auto img = load(job["image"]);
    out["score"] = score_json(quorb_stacking::reference::score_image(img));
    out["stars"] = scorer_stars(img);
  } else if (op == "choose") {
    std::vector<std::filesystem::path> paths;
    for (const auto& p : job["paths"]) paths.emplace_back(p.get<std::string>());
    // The placeholder error is overwritten because fastest runs the lambda at least once; only the
    // last call's result is reported.
    std::expected<quorb_stacking::reference::ReferenceChoice, quorb_stacking::Error> choice =
        std::unexpected(quorb_stacking::Error::cancelled());
    out["seconds"] = fastest(job.value("repeat", 1), [&] {
      choice = quorb_stacking::reference::choose_reference(paths, job["concurrency"]);
    });
    if (!choice) {
      out["error"] = choice.error().message();
    } else {
      out["index"] = choice->index;
      json scores = json::array();
      for (const auto& s : choice->scores) scores.push_back(score_json(s));
      out["scores"] = scores;
      // The ranking is derived from the same scores that are printed under "scores".
      out["ranking"] = quorb_stacking::reference::rank_references(choice->scores);
    }
  } else {
    std::cout << json{{"error", "unknown op " + op}}.dump() << "\n";
    return 2;
  }
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

// Parses the job file as JSON and returns run's exit code.
int normalize_command(const char* job_path) {
  std::ifstream in(job_path);
  return run(json::parse(in));
}
