// Test-only command-line tool over stacking frames, for the oracle tests and the benchmark:
//   quorb_stacking_tool frame FILE                 frame facts and metadata as JSON
//   quorb_stacking_tool calibrate JOB.json        calibrate (and debayer) lights, write them
//   quorb_stacking_tool stack REF OUT ACC REJ     write REF's image as a stack to OUT
//   quorb_stacking_tool json-floats f64|f32 RAW   JSON texts of the little-endian floats in RAW
//   quorb_stacking_tool register JOB.json         register frames against a reference
//   quorb_stacking_tool warp JOB.json             polynomial warp fits and frame warps bytes
//   quorb_stacking_tool resample JOB.json         resample a raw frame onto a grid region
//   quorb_stacking_tool lanczos-table OUT         the Lanczos-3 weights as raw f32
//   quorb_stacking_tool masters JOB.json          load a master set: {"bias", "dark", "flat":
//                                                 paths or null, "dark_exposure", "out": prefix}
//   quorb_stacking_tool paths JOB.json            path identity of {"paths": [...]} and the input
//                                                 check of {"inputs": [path or null, ...]}
//   quorb_stacking_tool write-linear REF OUT CARDS  write REF's image with CARDS and REF's WCS
//   quorb_stacking_tool record KIND TEXT          read a frame record's JSON and write it back
//   quorb_stacking_tool normalize JOB.json        normalization, noise and reference choice
//                                                 (stacking_tool_normalize.cpp)
//   quorb_stacking_tool context-...               context files (context/context_tool.cpp)
// REGISTER JOB: {"reference": [raw f32 path, width, height], "frames": [[path, w, h], ...],
//                "options": registration options JSON, "pairs": [[fx, fy, rx, ry], ...]}.
// WARP JOB: {"order": 1|2, "width": W, "height": H, "pairs": [[rx, ry, fx, fy], ...],
//            "encode": [null or warp, ...]}, a warp being {"order", "centre": [cx, cy], "scale",
//            "x": [...], "y": [...]}; prints the single fit, the fit with rejection and the hex
//            bytes of the encoded list.
// RESAMPLE JOB: {"frame": [raw f32 path, w, h, c], "grid": [W, H], "region": [x, y, w, h],
//                "similarity": [s, θ, tx, ty] or "warp": warp, "inverse_similarity": bool,
//                "sampling": "bilinear"|"lanczos3"|["RGGB", x offset, y offset],
//                "output": raw f32 path, "repeat": n}; "inverse_similarity" goes through the
//                generic inverse-map entry; prints the output size and the fastest call's seconds.
// JOB: {"lights": [...], "outputs": [...], "bias": path, "dark": path, "flat": path,
//        "dark_scalable": bool, "dark_exposure": s, "demosaic": "vng"|"mhc"|"bilinear"|null,
//        "cosmetic": [low, high] or null}; prints {"seconds": ...} for the per-light work.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quorb_base/digest.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_json/reader.hpp"
#include "quorb_json/writer.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/cosmetic.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/records.hpp"
#include "quorb_stacking/registration/registration.hpp"
#include "quorb_stacking/registration/resample.hpp"
#include "quorb_stacking/registration/warp.hpp"
#include "quorb_stacking/stack/accumulator.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"
#include "quorb_stacking/stack/snapshot.hpp"
#include "quorb_stacking/stack_inputs.hpp"

namespace {

using nlohmann::json;
namespace fits = quorb_stacking::fits;
namespace image = quorb_stacking::image;

// Gives JSON null for an empty optional and the value otherwise, so absent facts print as null
// rather than being left out.
template <typename T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Error replies are a single JSON line on standard output with exit status 1, so a caller parses
// one line whatever the outcome.
int fail(const std::string& message) {
  std::cout << json{{"error", message}}.dump() << "\n";
  return 1;
}

// Cards as [keyword, value]: logical, number or text as JSON.
json cards_json(const std::vector<fits::HeaderCard>& cards) {
  using quorb_fits::HeaderValue;
  // Each card becomes a [keyword, value] pair. String and raw values both print as JSON strings of
  // their text.
  json out = json::array();
  for (const auto& c : cards) {
    json v;
    switch (c.value.kind()) {
      case HeaderValue::Kind::kLogical:
        v = c.value.logical_value();
        break;
      case HeaderValue::Kind::kInteger:
        v = c.value.integer_value();
        break;
      case HeaderValue::Kind::kFloat:
        v = c.value.float_value();
        break;
      case HeaderValue::Kind::kString:
      case HeaderValue::Kind::kRaw:
        v = std::string(c.value.text());
        break;
    }
    out.push_back(json::array({c.keyword, v}));
  }
  return out;
}

// The accepted and rejected counts arrive as decimal text. They are parsed with stoul, which
// throws on non-numeric text, and cast to 32 bits.
int stack(const char* ref, const char* out, const char* accepted, const char* rejected) {
  auto f = fits::FitsFrame::open(ref);
  if (!f) return fail(f.error().message());
  // The stack image is written with REF's header cards and the two frame counts given.
  if (auto ok = fits::write_stack_image_fits_f32(
          out, f->image, static_cast<std::uint32_t>(std::stoul(accepted)),
          static_cast<std::uint32_t>(std::stoul(rejected)), f->cards);
      !ok)
    return fail(ok.error().message());
  std::cout << json{{"written", out}}.dump() << "\n";
  return 0;
}

// Every signature field is written, as null when unknown, so each frame's signature has the same
// key set.
json signature_json(const quorb_calibration::matching::FrameSignature& s) {
  return {{"camera", opt(s.camera)},
          {"telescope", opt(s.telescope)},
          {"width", opt(s.width)},
          {"height", opt(s.height)},
          {"channels", opt(s.channels)},
          {"binning_x", opt(s.binning_x)},
          {"binning_y", opt(s.binning_y)},
          {"gain", opt(s.gain)},
          {"offset", opt(s.offset)},
          {"readout_mode", opt(s.readout_mode)},
          {"bayer_pattern", opt(s.bayer_pattern)},
          {"filter", opt(s.filter)},
          {"focal_length_mm", opt(s.focal_length_mm)},
          {"rotation_deg", opt(s.rotation_deg)},
          {"exposure_seconds", opt(s.exposure_seconds)},
          {"camera_temp_c", opt(s.camera_temp_c)},
          {"captured_at_unix", opt(s.captured_at_unix)}};
}

// Prints one JSON line of frame facts, metadata, header cards and every sample. The samples are
// copied into a vector for the JSON conversion.
int frame(const char* path) {
  auto f = fits::FitsFrame::open(path);
  if (!f) return fail(f.error().message());
  const fits::FrameMetadata m = f->metadata();
  // The Bayer pattern prints as its name or null, and the sample bounds as a [low, high] pair or
  // null.
  json out = {
      {"width", f->image.width()},
      {"height", f->image.height()},
      {"channels", f->image.channels()},
      {"bayer", f->bayer ? json(quorb_fits::bayer::name(*f->bayer)) : json(nullptr)},
      {"x_offset", f->bayer_x_offset},
      {"y_offset", f->bayer_y_offset},
      {"exposure", opt(f->exposure)},
      {"role", fits::role_name(m.role)},
      {"is_master", m.is_master},
      {"bias_subtracted", m.calibration_state.bias_subtracted},
      {"dark_subtracted", m.calibration_state.dark_subtracted},
      {"flat_normalized", m.calibration_state.flat_normalized},
      {"signature", signature_json(m.signature)},
      {"cards", cards_json(f->cards)},
      {"sample_bounds", f->sample_bounds
                            ? json::array({f->sample_bounds->first, f->sample_bounds->second})
                            : json(nullptr)},
      {"samples", json(std::vector<float>(f->image.samples().begin(), f->image.samples().end()))}};
  std::cout << out.dump() << "\n";
  return 0;
}

// Returns no image both when the key is absent or null and when opening fails. In the failing case
// the message goes into error, so callers tell the two apart by checking error, not the result.
std::optional<quorb_raster::LinearImage> master(const json& job, const char* key,
                                                std::string& error) {
  if (!job.contains(key) || job[key].is_null()) return std::nullopt;
  auto f = fits::FitsFrame::open(job[key].get<std::string>());
  if (!f) {
    error = f.error().message();
    return std::nullopt;
  }
  return std::move(f->image);
}

int calibrate(const char* job_path) {
  std::ifstream in(job_path);
  const json job = json::parse(in);
  quorb_stacking::calibration::CalibrationMasters masters;
  std::string error;
  masters.bias = master(job, "bias", error);
  masters.dark_signal = master(job, "dark", error);
  masters.flat_response = master(job, "flat", error);
  // One check after all three loads. A failed load leaves its master empty and error non-empty.
  if (!error.empty()) return fail(error);
  // Dark scaling defaults to off and the dark exposure to 0 seconds when the job omits them.
  masters.dark_scaling_safe = job.value("dark_scalable", false);
  masters.dark_exposure_seconds = job.value("dark_exposure", 0.0);
  std::optional<image::Demosaic> demosaic;
  if (job.contains("demosaic") && !job["demosaic"].is_null())
    demosaic = image::parse_demosaic(job["demosaic"].get<std::string>());
  std::optional<quorb_stacking::cosmetic::ImpulseFilterOptions> cosmetic;
  if (job.contains("cosmetic") && !job["cosmetic"].is_null())
    cosmetic = quorb_stacking::cosmetic::ImpulseFilterOptions{job["cosmetic"][0].get<float>(),
                                                              job["cosmetic"][1].get<float>()};
  // lights and outputs are paired by index, so outputs needs at least one entry per light.
  const auto lights = job["lights"].get<std::vector<std::string>>();
  const auto outputs = job["outputs"].get<std::vector<std::string>>();
  double seconds = 0;
  json counts = json::array();
  for (std::size_t i = 0; i < lights.size(); ++i) {
    // The timing covers opening, calibration, impulse suppression and demosaicing of each light,
    // but not writing its output.
    const auto t0 = std::chrono::steady_clock::now();
    auto f = fits::FitsFrame::open(lights[i]);
    if (!f) return fail(f.error().message());
    // Masters go first, using the frame's exposure and layout from its header. Impulse suppression
    // then runs with the frame's Bayer pattern, before any demosaicing.
    if (auto ok = masters.apply(f->image, f->exposure, f->layout()); !ok)
      return fail(ok.error().message());
    if (cosmetic) {
      auto n = quorb_stacking::cosmetic::suppress_impulses(f->image, f->bayer, *cosmetic);
      if (!n) return fail(n.error().message());
      // The replaced list gets one count per light only when cosmetic filtering is on; otherwise
      // it stays empty.
      counts.push_back(*n);
    }
    if (demosaic) {
      // into_prepared_with_layout consumes the frame, so the frame is moved in and the prepared
      // frame moved back into f.
      auto prepared = fits::FitsFrame::into_prepared_with_layout(std::move(*f), *demosaic);
      if (!prepared) return fail(prepared.error().message());
      *f = std::move(prepared->first);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Outputs are written with no extra header cards.
    if (auto ok = fits::write_linear_fits_f32(outputs[i], f->image, {}); !ok)
      return fail(ok.error().message());
  }
  std::cout << json{{"seconds", seconds}, {"replaced", counts}}.dump() << "\n";
  return 0;
}

// Registration commands.

std::vector<char> read_file(const std::string& path) {
  // Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which
  // callers see as zero samples.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Any width text other than f64 is read as f32. Trailing bytes short of a whole value are skipped,
// so a 10-byte file gives two f32 values.
int json_floats(const std::string& width, const char* raw) {
  const auto bytes = read_file(raw);
  json out = json::array();
  if (width == "f64") {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      double v;
      std::memcpy(&v, bytes.data() + i, 8);
      // Each value is stored in the array as quorb_json formats it.
      out.push_back(quorb_json::format_f64(v));
    }
  } else {
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float v;
      std::memcpy(&v, bytes.data() + i, 4);
      out.push_back(quorb_json::format_f32(v));
    }
  }
  std::cout << out.dump() << "\n";
  return 0;
}

// spec is [path, width, height]. The floats are copied in the machine's byte order and always form
// one channel, and nothing is returned when create refuses the dimensions and samples.
std::optional<quorb_raster::LinearImage> raw_image(const json& spec) {
  const auto bytes = read_file(spec[0].get<std::string>());
  std::vector<float> px(bytes.size() / 4);
  std::memcpy(px.data(), bytes.data(), px.size() * 4);
  auto img = quorb_raster::LinearImage::create(spec[1].get<std::size_t>(),
                                               spec[2].get<std::size_t>(), 1, std::move(px));
  if (!img) return std::nullopt;
  return std::move(*img);
}

// A similarity prints as [scale, rotation, translation x, translation y].
json transform_json(const quorb_stacking::registration::SimilarityTransform& t) {
  return {t.scale, t.rotation, t.translation_x, t.translation_y};
}

// Polynomial warp commands.

json warp_json(const std::optional<quorb_stacking::registration::PolynomialWarp>& w) {
  // An absent warp prints as null. A present one prints in the same shape that warp_from_json and
  // the warp job's encode list read.
  if (!w) return nullptr;
  return {{"order", w->order},
          {"centre", {w->centre_x, w->centre_y}},
          {"scale", w->scale},
          {"x", w->x_coefficients},
          {"y", w->y_coefficients}};
}

// pairs fits one warp plainly and one with rejection. encode hex-encodes a list of warps, where
// null stands for a frame without one. Either part may be given alone.
int warp_command(const char* job_path) {
  namespace reg = quorb_stacking::registration;
  std::ifstream in(job_path);
  const json job = json::parse(in);
  json out = json::object();
  if (job.contains("pairs")) {
    std::vector<reg::WarpStarPair> pairs;
    for (const auto& p : job["pairs"])
      pairs.push_back(
          {p[0].get<double>(), p[1].get<double>(), p[2].get<double>(), p[3].get<double>()});
    const auto order = job["order"].get<std::uint8_t>();
    const auto width = job["width"].get<std::uint64_t>();
    const auto height = job["height"].get<std::uint64_t>();
    // The plain fit prints null when no warp is returned.
    out["fit"] = warp_json(reg::PolynomialWarp::fit(order, width, height, pairs));
    const auto fitted = reg::fit_warp_with_rejection(order, width, height, pairs);
    // The rejecting fit reports its warp, pairs and rms, or the whole entry is null when it
    // returns nothing.
    out["rejection"] = fitted ? json{{"warp", warp_json(fitted->warp)},
                                     {"pairs", fitted->pairs},
                                     {"rms", fitted->rms_pixels}}
                              : json(nullptr);
  }
  if (job.contains("encode")) {
    std::vector<std::optional<reg::PolynomialWarp>> warps;
    for (const auto& w : job["encode"]) {
      if (w.is_null()) {
        // A null entry stays an empty optional, so positions in the encoded list match the job's.
        warps.emplace_back();
        continue;
      }
      warps.push_back(reg::PolynomialWarp{
          w["order"].get<std::uint8_t>(), w["centre"][0], w["centre"][1], w["scale"],
          w["x"].get<std::vector<double>>(), w["y"].get<std::vector<double>>()});
    }
    out["bytes"] = quorb_base::lowercase_hex(reg::encode_frame_warps(warps));
  }
  std::cout << out.dump() << "\n";
  return 0;
}

// pairs fits a similarity directly from matched coordinates. reference registers whole frames
// against a reference image, timing detection plus matching for each frame.
int register_frames(const char* job_path) {
  namespace reg = quorb_stacking::registration;
  std::ifstream in(job_path);
  const json job = json::parse(in);
  json out = json::object();
  if (job.contains("pairs")) {
    std::vector<reg::DetectedStar> f, r;
    std::vector<reg::StarPair> pairs;
    for (const auto& p : job["pairs"]) {
      // Each pair holds the indices of the two stars pushed just below, so star i of f matches
      // star i of r.
      pairs.emplace_back(f.size(), r.size());
      // Only the coordinates come from the job. The remaining star fields get the same fixed
      // values for every star.
      f.push_back({p[0].get<double>(), p[1].get<double>(), 1.0, 1.0F, 1});
      r.push_back({p[2].get<double>(), p[3].get<double>(), 1.0, 1.0F, 1});
    }
    auto t = reg::fit_similarity(pairs, f, r);
    // A failed fit prints its error message as a string in place of the transform array.
    out["fit"] = t ? transform_json(*t) : json(t.error().message());
  }
  if (job.contains("reference")) {
    // The options are dumped back to text and reparsed with quorb_json, since
    // read_registration_options takes a quorb_json value. Absent options become an empty object.
    auto parsed = quorb_json::parse(job.value("options", json::object()).dump());
    if (!parsed) return fail(parsed.error().message());
    auto options = reg::read_registration_options(*parsed);
    if (!options) return fail(options.error().message());
    auto ref = raw_image(job["reference"]);
    if (!ref) return fail("bad reference image");
    auto registrar = reg::Registrar::create(*ref, *options);
    if (!registrar) return fail(registrar.error().message());
    json results = json::array();
    for (const auto& spec : job["frames"]) {
      auto img = raw_image(spec);
      if (!img) return fail("bad frame image");
      const auto t0 = std::chrono::steady_clock::now();
      // Detection uses the registrar's star limit and the options' detection sigma.
      const auto stars = reg::detect(*img, registrar->star_limit(), options->detection_sigma);
      auto r = registrar->register_frame(stars);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // A frame that fails to register still gets an entry with its error and time, so results
      // stay one per frame in job order.
      if (r)
        results.push_back({{"transform", transform_json(r->transform)},
                           {"matched", r->matched_stars},
                           {"rms", r->rms_pixels},
                           {"drift", r->drift_pixels},
                           {"warp", warp_json(r->warp)},
                           {"stars", stars.size()},
                           {"seconds", seconds}});
      else
        results.push_back({{"error", r.error().message()}, {"seconds", seconds}});
    }
    out["frames"] = results;
  }
  std::cout << out.dump() << "\n";
  return 0;
}

// Resampling commands.

std::optional<quorb_stacking::registration::PolynomialWarp> warp_from_json(const json& w) {
  // Reads the same warp shape that warp_json writes. Null gives no warp.
  if (w.is_null()) return std::nullopt;
  return quorb_stacking::registration::PolynomialWarp{w["order"].get<std::uint8_t>(),
                                                      w["centre"][0],
                                                      w["centre"][1],
                                                      w["scale"],
                                                      w["x"].get<std::vector<double>>(),
                                                      w["y"].get<std::vector<double>>()};
}

// Builds the frame and its geometry from the job, resamples the grid region repeat times, keeps
// the fastest call's time and writes the last result.
int resample_command(const char* job_path) {
  namespace reg = quorb_stacking::registration;
  std::ifstream in(job_path);
  const json job = json::parse(in);
  const json& f = job["frame"];
  const auto bytes = read_file(f[0].get<std::string>());
  std::vector<float> px(bytes.size() / 4);
  std::memcpy(px.data(), bytes.data(), px.size() * 4);
  // frame is [path, width, height, channels], with raw floats read in the machine's byte order.
  auto frame_image = quorb_raster::LinearImage::create(
      f[1].get<std::size_t>(), f[2].get<std::size_t>(), f[3].get<std::size_t>(), std::move(px));
  if (!frame_image) return fail(frame_image.error().message());
  const auto r = job["region"];
  const reg::GridRegion region{r[0], r[1], r[2], r[3]};
  // Sampling defaults to bilinear for any text other than lanczos3. An array selects Bayer-aware
  // sampling with the given pattern and x and y offsets.
  reg::Sampling sampling = reg::Interpolation::kBilinear;
  const json& s = job["sampling"];
  if (s.is_array()) {
    sampling = image::BayerLayout{*quorb_fits::bayer::parse_bayer_pattern(s[0].get<std::string>()),
                                  s[1].get<std::size_t>(), s[2].get<std::size_t>()};
  } else if (s == "lanczos3") {
    sampling = reg::Interpolation::kLanczos3;
  }
  reg::RegistrationGeometry geometry;
  // A warp takes precedence over a similarity when the job gives both.
  if (job.contains("warp")) {
    geometry = *warp_from_json(job["warp"]);
  } else {
    const auto& t = job["similarity"];
    geometry = reg::SimilarityTransform{t[0], t[1], t[2], t[3]};
  }
  const std::uint64_t grid_w = job["grid"][0];
  const std::uint64_t grid_h = job["grid"][1];
  // repeat defaults to a single timed call.
  const int repeat = job.value("repeat", 1);
  double best = INFINITY;
  std::optional<quorb_raster::LinearImage> out;
  for (int k = 0; k < repeat; ++k) {
    // Drops the previous result before timing, so its memory is not held during the next call.
    out.reset();
    const auto t0 = std::chrono::steady_clock::now();
    // inverse_similarity needs a similarity geometry: std::get throws bad_variant_access when the
    // job gave a warp.
    auto result = job.value("inverse_similarity", false)
                      ? reg::resample_region_with_inverse(
                            *frame_image, grid_w, grid_h, region,
                            std::get<reg::SimilarityTransform>(geometry).inverse_map(), sampling)
                      : reg::resample_region_geometry(*frame_image, grid_w, grid_h, region,
                                                      geometry, sampling);
    // Only the fastest of the repeats is reported, which trims timing noise from benchmark runs.
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!result) return fail(result.error().message());
    out = std::move(*result);
  }
  std::ofstream o(job["output"].get<std::string>(), std::ios::binary);
  // Samples are written raw, four bytes each, in the machine's float layout.
  o.write(reinterpret_cast<const char*>(out->samples().data()),
          static_cast<std::streamsize>(out->samples().size() * 4));
  std::cout << json{{"width", out->width()},
                    {"height", out->height()},
                    {"channels", out->channels()},
                    {"seconds", best}}
                   .dump()
            << "\n";
  return 0;
}

int lanczos_table(const char* path) {
  // Writes the table's bytes to the path and prints its row count.
  const auto& t = quorb_stacking::registration::lanczos3_weights();
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(t.data()), sizeof t);
  std::cout << json{{"rows", t.size()}}.dump() << "\n";
  return 0;
}

// Master-set commands.

std::optional<std::filesystem::path> optional_path(const json& job, const char* key) {
  // Absent and null keys both give no path.
  if (!job.contains(key) || job[key].is_null()) return std::nullopt;
  return std::filesystem::path(job[key].get<std::string>());
}

// A raw dump of the samples in the machine's byte order, with no header.
void write_samples(const std::string& path, const quorb_raster::LinearImage& img) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(img.samples().data()),
            static_cast<std::streamsize>(img.samples().size() * sizeof(float)));
}

// A layout prints as [pattern name, x offset, y offset], or null when there is none.
json layout_json(const std::optional<image::BayerLayout>& l) {
  if (!l) return nullptr;
  return json::array({quorb_fits::bayer::name(l->pattern), l->x_offset, l->y_offset});
}

// Loads a master set from files and writes its images as raw little-endian floats beside
// OUT (OUT.bias.f32, OUT.dark.f32, OUT.flat.f32).
int masters(const char* job_path) {
  std::ifstream in(job_path);
  const json job = json::parse(in);
  std::optional<double> exposure;
  // dark_exposure is passed only when the job gives it, so from_fits_paths otherwise receives no
  // exposure.
  if (job.contains("dark_exposure") && !job["dark_exposure"].is_null())
    exposure = job["dark_exposure"].get<double>();
  auto set = quorb_stacking::calibration::CalibrationMasters::from_fits_paths(
      optional_path(job, "bias"), optional_path(job, "dark"), optional_path(job, "flat"), exposure);
  if (!set) return fail(set.error().message());
  // With no out prefix the image sizes are still listed, but no sample files are written.
  const std::string out = job.value("out", std::string());
  json images = json::object();
  // Lists each present master as [width, height, channels] and writes its samples beside the
  // prefix. Absent masters are left out of images.
  const auto image_out = [&](const char* name, const std::optional<quorb_raster::LinearImage>& i) {
    if (!i) return;
    images[name] = {i->width(), i->height(), i->channels()};
    if (!out.empty()) write_samples(out + "." + name + ".f32", *i);
  };
  image_out("bias", set->bias);
  image_out("dark", set->dark_signal);
  image_out("flat", set->flat_response);
  // Signatures print in the frame command's form, or null when the set holds none.
  const auto sig = [](const auto& s) { return s ? signature_json(*s) : json(nullptr); };
  std::cout << json{{"images", images},
                    {"dark_exposure_seconds", opt(set->dark_exposure_seconds)},
                    {"dark_scaling_safe", set->dark_scaling_safe},
                    {"dark_bayer", layout_json(set->dark_bayer)},
                    {"flat_bayer", layout_json(set->flat_bayer)},
                    {"bias_signature", sig(set->bias_signature)},
                    {"dark_signature", sig(set->dark_signature)},
                    {"flat_signature", sig(set->flat_signature)}}
                   .dump()
            << "\n";
  return 0;
}

// Path identity commands.

// For each path of the job's list: its comparable path (or the error text), its identity key,
// and whether it names the same file as each path of the list; then the input path check.
int paths_command(const char* job_path) {
  namespace paths = quorb_base::paths;
  std::ifstream in(job_path);
  const json job = json::parse(in);
  const auto list = job["paths"].get<std::vector<std::string>>();
  json rows = json::array();
  for (const std::string& p : list) {
    // A path that cannot be made comparable still gets a row, with comparable null and error
    // holding the message.
    const auto comparable = paths::comparable_path(p);
    json same = json::array();
    // Compares each path with every path of the list, itself included, giving an n by n table for
    // n paths.
    for (const std::string& q : list) same.push_back(paths::paths_refer_to_same_file(p, q));
    rows.push_back({{"comparable", comparable ? json(comparable->string()) : json(nullptr)},
                    {"error", comparable ? json(nullptr) : json(comparable.error().message())},
                    {"identity", paths::path_identity(p).string()},
                    {"same", same}});
  }
  json out = {{"rows", rows}};
  if (job.contains("inputs")) {
    std::vector<std::optional<std::filesystem::path>> inputs;
    for (const auto& e : job["inputs"])
      inputs.push_back(e.is_null() ? std::nullopt
                                   : std::optional<std::filesystem::path>(e.get<std::string>()));
    // On success the keys print as a list of strings; on failure the message prints as a single
    // string in their place.
    const auto keys = quorb_stacking::stack::distinct_input_paths(inputs);
    json key_list = json::array();
    if (keys)
      for (const auto& k : *keys) key_list.push_back(k.string());
    out["inputs"] = keys ? key_list : json(keys.error().message());
  }
  std::cout << out.dump() << "\n";
  return 0;
}

// Output writer commands.

// Writes REF's image to OUT with the cards of CARDS_JSON ([maker, keyword, value, comment] with
// maker float, integer, logical or string) followed by REF's world coordinates.
int write_linear(const char* ref, const char* out, const std::string& cards_text) {
  auto f = fits::FitsFrame::open(ref);
  if (!f) return fail(f.error().message());
  std::vector<fits::WriteHeaderCard> cards;
  // Each card is [maker, keyword, value, comment]. Any maker text other than float, integer or
  // logical makes a string card.
  for (const auto& c : json::parse(cards_text)) {
    const std::string maker = c[0].get<std::string>();
    std::string keyword = c[1].get<std::string>();
    std::string comment = c[3].get<std::string>();
    if (maker == "float")
      cards.push_back(fits::float_card(std::move(keyword), c[2].get<double>(), std::move(comment)));
    else if (maker == "integer")
      cards.push_back(
          fits::integer_card(std::move(keyword), c[2].get<std::int64_t>(), std::move(comment)));
    else if (maker == "logical")
      cards.push_back(fits::logical_card(std::move(keyword), c[2].get<bool>(), std::move(comment)));
    else
      cards.push_back(
          fits::string_card(std::move(keyword), c[2].get<std::string>(), std::move(comment)));
  }
  // REF's world coordinate cards are appended after the job's cards, so they come last in the
  // written header.
  fits::append_reference_wcs(cards, f->cards);
  if (auto ok = fits::write_linear_fits_f32(out, f->image, std::move(cards)); !ok)
    return fail(ok.error().message());
  std::cout << json{{"written", out}}.dump() << "\n";
  return 0;
}

// Frame record commands.

// Reads TEXT as the record KIND and prints {"json": the record written back} or {"error": ...}.
int record(const std::string& kind, const std::string& text) {
  namespace records = quorb_stacking::records;
  auto value = quorb_json::parse(text);
  if (!value) return fail(value.error().message());
  quorb_json::Writer w;
  json extra = json::object();
  // Turns a reader result into written JSON or an error text. When the result's value is itself
  // optional, an empty one writes null; other values are written directly.
  const auto written = [&](auto r) -> std::optional<std::string> {
    if (!r) return r.error().message();
    // The requires-expression is decided at compile time, picking the branch for each reader's
    // result type.
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value())
        w.null();
      else
        records::write_json(w, **r);
    } else {
      records::write_json(w, *r);
    }
    return std::nullopt;
  };
  std::optional<std::string> error;
  if (kind == "signature") {
    error = written(records::read_frame_signature(*value));
  } else if (kind == "metadata") {
    error = written(records::read_frame_metadata(*value));
  } else if (kind == "role") {
    error = written(records::read_frame_source_role(*value));
  } else if (kind == "calibration_state") {
    error = written(records::read_frame_calibration_state(*value));
  } else if (kind == "impulse") {
    error = written(records::read_impulse_filter_options(*value));
  } else if (kind == "demosaic") {
    error = written(records::read_demosaic(*value));
  } else if (kind == "bayer") {
    // For Bayer metadata that is present, the derived layout is also reported: as an array, or as
    // its error value when derivation fails.
    auto r = records::read_bayer_metadata(*value);
    if (r && *r) {
      auto layout = records::bayer_layout_from(**r);
      extra["layout"] = layout ? json(layout_json(*layout)) : json(layout.error());
    }
    // r is moved into written only after the layout has been taken from it.
    error = written(std::move(r));
  } else if (kind == "options-members") {
    // An object whose "cosmetic" and "demosaic" members are read as the stack options read
    // them (absent: off and vng) and written back as the stack options write them.
    std::optional<quorb_stacking::cosmetic::ImpulseFilterOptions> cosmetic;
    image::Demosaic demosaic = image::Demosaic::kVng;
    // Members other than cosmetic and demosaic are ignored, and a repeated member overwrites the
    // earlier value.
    for (const auto& m : value->members) {
      if (m.key == "cosmetic") {
        auto r = records::read_impulse_filter_options(m.value);
        if (!r) return fail(r.error().message());
        cosmetic = *r;
      } else if (m.key == "demosaic") {
        auto r = records::read_demosaic(m.value);
        if (!r) return fail(r.error().message());
        demosaic = *r;
      }
    }
    // Both write helpers are called whatever the input held, so an absent member shows how the
    // writer renders its default.
    w.begin_object();
    records::write_cosmetic_member(w, cosmetic);
    records::write_demosaic_member(w, demosaic);
    w.end_object();
  } else {
    return fail("unknown record kind " + kind);
  }
  if (error) return fail(*error);
  // extra holds the layout for bayer records; the written text is added under json.
  extra["json"] = w.text();
  std::cout << extra.dump() << "\n";
  return 0;
}

}  // namespace

// ---- accumulate: folds raw float32 frames into a live-stack accumulator -------------------
// Job: {"positions": n, "weighted": bool, "rejection": {"mode": "none"} or {"mode":
// "delta-sigma", "low_sigma", "high_sigma", "warmup_samples", "minimum_sigma"}, "frames":
// [{"path": raw f32 file, "weights": [..] or absent, "classify_only": bool}], "out": prefix}.
// Writes <out>.mean/.m2/.coverage/.rejection(/.weights) and prints the counts per frame.
int accumulate(const char* job_path) {
  namespace st = quorb_stacking::stack;
  std::ifstream in(job_path);
  const json job = json::parse(in);
  // Any mode other than delta-sigma leaves rejection off. In delta-sigma mode all four option
  // fields must be present, since get on a missing value throws.
  st::RejectionMode mode = st::RejectionMode::none();
  const json& r = job["rejection"];
  if (r["mode"] == "delta-sigma") {
    mode = st::RejectionMode::with({r["low_sigma"].get<float>(), r["high_sigma"].get<float>(),
                                    r["warmup_samples"].get<std::uint32_t>(),
                                    r["minimum_sigma"].get<float>()});
  }
  st::Accumulator acc(job["positions"].get<std::size_t>(), job["weighted"].get<bool>());
  json counts = json::array();
  for (const auto& f : job["frames"]) {
    const auto bytes = read_file(f["path"].get<std::string>());
    // Trailing bytes short of a whole float are dropped, so a frame's sample count is whatever its
    // file holds.
    std::vector<float> px(bytes.size() / 4);
    std::memcpy(px.data(), bytes.data(), px.size() * 4);
    std::optional<std::vector<float>> w;
    if (f.contains("weights")) w = f["weights"].get<std::vector<float>>();
    std::optional<std::span<const float>> ws;
    // ws views w, so w must stay alive until the call below returns; both last to the end of the
    // iteration.
    if (w) ws = std::span<const float>(*w);
    // classify_only frames go through classify instead of integrate. Both return accepted and
    // rejected counts, printed as one pair per frame.
    st::SampleCounts c =
        f.value("classify_only", false) ? acc.classify(px, mode, ws) : acc.integrate(px, mode, ws);
    counts.push_back({c.accepted, c.rejected});
  }
  const std::string out = job["out"].get<std::string>();
  auto dump = [&](const std::string& suffix, const void* data, std::size_t bytes) {
    std::ofstream o(out + suffix, std::ios::binary);
    o.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  };
  // Each plane is written as size() times four bytes, the element width these dumps rely on for
  // every plane.
  dump(".mean", acc.mean.data(), acc.size() * 4);
  dump(".m2", acc.second_moment.data(), acc.size() * 4);
  dump(".coverage", acc.coverage.data(), acc.size() * 4);
  dump(".rejection", acc.rejection.data(), acc.size() * 4);
  // Weight sums are written only when the accumulator holds them.
  if (acc.weight_sums) dump(".weights", acc.weight_sums->data(), acc.size() * 4);
  // The mean snapshot is written last, beside the raw accumulator planes.
  auto snap = acc.mean_snapshot();
  dump(".snapshot", snap.data(), snap.size() * 4);
  std::cout << json{{"counts", counts}}.dump() << "\n";
  return 0;
}

// ---- gap-fill: photosite gap filling of a three-channel mean plane ------------------------
// Arguments: raw f32 mean, raw u32 coverage, width, channels, output path of the filled mean.
int gap_fill(const char* mean_path, const char* coverage_path, const char* width,
             const char* channels, const char* out_path) {
  const auto mean_bytes = read_file(mean_path);
  const auto cov_bytes = read_file(coverage_path);
  // Mean and coverage are read as raw four-byte values in the machine's order, and the width and
  // channel count come from the command line.
  std::vector<float> mean(mean_bytes.size() / 4);
  std::memcpy(mean.data(), mean_bytes.data(), mean.size() * 4);
  std::vector<std::uint32_t> cov(cov_bytes.size() / 4);
  std::memcpy(cov.data(), cov_bytes.data(), cov.size() * 4);
  // Changes mean in place. The filled plane is written raw, and the reply is an empty JSON object.
  quorb_stacking::stack::fill_photosite_gaps(mean, cov, std::stoul(width), std::stoul(channels));
  std::ofstream o(out_path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(mean.data()),
          static_cast<std::streamsize>(mean.size() * 4));
  std::cout << "{}\n";
  return 0;
}

// ---- live: a live stack of FITS files ----------------------------------------------------
// Job: {"reference": path, "frames": [paths], "options": stack options JSON text, "snapshots":
// [frame counts after which to snapshot], "full_scale": optional number (frames then go through
// prepare_decoded), "out": prefix}. Writes <out>.<n>.mean/.variance/.coverage/.rejection and
// prints each frame's disposition, the counters, the protected paths and the reintegration
// answer.
// This process's peak resident size in KiB (VmHWM starts afresh at exec, unlike the rusage
// figure a parent reads, which keeps the parent's own size from before the exec).
std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  // Returns 0 when /proc/self/status cannot be read or has no VmHWM line.
  return 0;
}

int live(const char* job_path) {
  namespace st = quorb_stacking::stack;
  std::ifstream in(job_path);
  const json job = json::parse(in);
  // This fail takes a stacking Error and shadows the string version for the rest of the function.
  auto fail = [](const quorb_stacking::Error& e) {
    std::cout << json{{"error", e.message()}}.dump() << "\n";
    return 1;
  };
  // The options are JSON text inside the job. Without them, "{}" is read, which gives the default
  // record.
  auto options = st::stack_options_from_json(job.value("options", std::string("{}")));
  if (!options) {
    std::cout << json{{"error", options.error().message()}}.dump() << "\n";
    return 1;
  }
  auto ref = quorb_stacking::fits::FitsFrame::open(job["reference"].get<std::string>());
  if (!ref) return fail(ref.error());
  // The reference frame is moved into the stacker, and the braces pass a default-constructed
  // second argument.
  auto stacker = st::LiveStacker::create(std::move(*ref), {}, *options);
  if (!stacker) return fail(stacker.error());
  const std::string out = job["out"].get<std::string>();
  const auto snapshots = job.value("snapshots", std::vector<std::size_t>{});
  auto dump = [&](const std::string& name, const void* data, std::size_t bytes) {
    std::ofstream o(out + name, std::ios::binary);
    o.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  };
  // A snapshot writes four raw planes tagged with a frame count or final: the mean and variance
  // images, then coverage and rejected-sample counts, each element four bytes.
  auto write_snapshot = [&](const st::StackSnapshot& snap, const std::string& tag) {
    dump("." + tag + ".mean", snap.image.samples().data(), snap.image.samples().size() * 4);
    dump("." + tag + ".variance", snap.variance.samples().data(),
         snap.variance.samples().size() * 4);
    dump("." + tag + ".coverage", snap.coverage.data(), snap.coverage.size() * 4);
    dump("." + tag + ".rejection", snap.rejected_samples.data(), snap.rejected_samples.size() * 4);
  };
  json dispositions = json::array();
  double push_seconds = 0;  // push to integrated, file reading excluded
  json summary_json;
  // pipelined pushes all frames in one call. Only the frame-by-frame branch times pushes and
  // writes intermediate snapshots.
  if (job.contains("pipelined")) {
    // All frames in one pipelined push; "pool": true runs it from a pool worker.
    const json& pj = job["pipelined"];
    std::vector<std::filesystem::path> paths;
    for (const auto& f : job["frames"]) paths.emplace_back(f.get<std::string>());
    quorb_stacking::pipeline::PipelineOptions popts;
    // An absent or null workers value leaves the pipeline options' own default.
    if (pj.contains("workers") && !pj["workers"].is_null())
      popts.workers = pj["workers"].get<std::size_t>();
    if (job.contains("full_scale")) popts.normalized_full_scale = job["full_scale"].get<float>();
    // Gets each frame's path with either its disposition or its error. Variant index 1 is the
    // error, and a disposition is either an integrated frame or a rejection reason.
    auto collect = [&](const std::filesystem::path& given,
                       std::variant<st::FrameDisposition, quorb_stacking::Error> o) {
      if (o.index() == 1) {
        dispositions.push_back({{"path", given.string()}, {"error", std::get<1>(o).message()}});
      } else if (auto* ok = std::get_if<st::IntegratedFrame>(&std::get<0>(o))) {
        dispositions.push_back({{"path", given.string()},
                                {"accepted", true},
                                {"accepted_samples", ok->accepted_samples},
                                {"rejected_samples", ok->rejected_samples}});
      } else {
        dispositions.push_back(
            {{"path", given.string()},
             {"accepted", false},
             {"reason", std::get<quorb_stacking::FrameRejectionReason>(std::get<0>(o)).message()}});
      }
    };
    auto run = [&] { return stacker->push_fits_pipelined(paths, popts, collect); };
    // With pool set, the whole push runs on a pool worker, and the summary comes back the same way
    // in both cases.
    auto summary = pj.value("pool", false) ? quorb_base::pool::run(run) : run();
    if (!summary) return fail(summary.error());
    summary_json = {{"integrated", summary->integrated},
                    {"rejected", summary->rejected},
                    {"failed", summary->failed},
                    {"workers", summary->workers}};
  } else {
    std::size_t pushed = 1;
    for (const auto& f : job["frames"]) {
      const std::string path = f.get<std::string>();
      auto frame = quorb_stacking::fits::FitsFrame::open(path);
      if (!frame) return fail(frame.error());
      auto push = [&]() -> std::expected<st::FrameDisposition, quorb_stacking::Error> {
        // Without full_scale the stacker's own push handles the frame. With it, prepare_decoded
        // prepares the frame against the stacker's context and the prepared frame is integrated
        // directly.
        if (!job.contains("full_scale")) return stacker->push(std::move(*frame));
        QUORB_ASSIGN_OR_RETURN(auto prepared,
                               st::prepare_decoded(std::move(*frame), stacker->prepare_context(),
                                                   job["full_scale"].get<float>()));
        return stacker->integrate_prepared(std::move(prepared));
      };
      const auto t0 = std::chrono::steady_clock::now();
      auto d = push();
      push_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // A push error ends the run at once, with no final snapshot and no summary line.
      if (!d) return fail(d.error());
      if (auto* ok = std::get_if<st::IntegratedFrame>(&*d)) {
        // Only integrated frames record their input path with the stacker.
        stacker->record_input_path(path);
        dispositions.push_back({{"accepted", true},
                                {"integrated_fraction", ok->integrated_fraction},
                                {"accepted_samples", ok->accepted_samples},
                                {"rejected_samples", ok->rejected_samples},
                                {"scale", ok->scale},
                                {"rotation", ok->rotation},
                                {"translation", {ok->translation_x, ok->translation_y}}});
      } else {
        dispositions.push_back(
            {{"accepted", false},
             {"reason", std::get<quorb_stacking::FrameRejectionReason>(*d).message()}});
      }
      ++pushed;
      if (std::find(snapshots.begin(), snapshots.end(), pushed) != snapshots.end()) {
        auto snap = stacker->snapshot();
        if (!snap) return fail(snap.error());
        write_snapshot(*snap, std::to_string(pushed));
      }
    }
  }
  // Protected paths, counters and the ledger size are read before into_snapshot consumes the
  // stacker.
  json protected_paths = json::array();
  for (const auto& p : stacker->protected_paths()) protected_paths.push_back(p.string());
  const auto unavailable = stacker->reintegration_unavailable();
  const std::uint32_t accepted = stacker->accepted_frames();
  const std::uint32_t rejected = stacker->rejected_frames();
  const std::size_t ledger = stacker->ledger().frames.size();
  // into_snapshot takes the stacker by move, so the stacker must not be used after this line.
  auto final_snapshot = st::LiveStacker::into_snapshot(std::move(*stacker));
  if (!final_snapshot) return fail(final_snapshot.error());
  write_snapshot(*final_snapshot, "final");
  // reintegration_unavailable prints as null when the stacker reports nothing. pipeline stays null
  // when frames were pushed one at a time.
  std::cout << json{{"dispositions", dispositions},
                    {"accepted_frames", accepted},
                    {"rejected_frames", rejected},
                    {"ledger_frames", ledger},
                    {"push_seconds", push_seconds},
                    {"protected_paths", protected_paths},
                    {"reintegration_unavailable", unavailable ? json(*unavailable) : json()},
                    {"pipeline", summary_json},
                    {"peak_resident_kib", peak_resident_kib()}}
                   .dump()
            << "\n";
  return 0;
}

int normalize_command(const char* job_path);  // stacking_tool_normalize.cpp
int depth_command(char** argv);               // stacking_tool_depth.cpp
// The context commands live in context/context_tool.cpp.
int context_command(int argc, char** argv);

// Dispatches on the first argument and an exact argument count. Any other combination prints usage
// to standard error and exits with 2, while the commands' own error replies exit with 1.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  // Every context- command goes to context_command with the full argument list, whatever the
  // count.
  if (cmd.starts_with("context-")) return context_command(argc, argv);
  if (cmd == "frame" && argc == 3) return frame(argv[2]);
  if (cmd == "calibrate" && argc == 3) return calibrate(argv[2]);
  if (cmd == "stack" && argc == 6) return stack(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "json-floats" && argc == 4) return json_floats(argv[2], argv[3]);
  if (cmd == "register" && argc == 3) return register_frames(argv[2]);
  if (cmd == "masters" && argc == 3) return masters(argv[2]);
  if (cmd == "paths" && argc == 3) return paths_command(argv[2]);
  if (cmd == "write-linear" && argc == 5) return write_linear(argv[2], argv[3], argv[4]);
  if (cmd == "record" && argc == 4) return record(argv[2], argv[3]);
  if (cmd == "accumulate" && argc == 3) return accumulate(argv[2]);
  if (cmd == "warp" && argc == 3) return warp_command(argv[2]);
  if (cmd == "resample" && argc == 3) return resample_command(argv[2]);
  if (cmd == "lanczos-table" && argc == 3) return lanczos_table(argv[2]);
  if (cmd == "live" && argc == 3) return live(argv[2]);
  if (cmd == "gap-fill" && argc == 7) return gap_fill(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (cmd == "normalize" && argc == 3) return normalize_command(argv[2]);
  // depth takes six arguments and receives argv from its third entry on.
  if (cmd == "depth" && argc == 8) return depth_command(argv + 2);
  std::fprintf(
      stderr,
      "usage: quorb_stacking_tool frame FILE | calibrate JOB.json | stack REF OUT ACC REJ | "
      "json-floats f64|f32 RAW | register JOB.json | masters JOB.json | "
      "paths JOB.json | write-linear REF OUT CARDS_JSON | record KIND TEXT | "
      "accumulate JOB.json | warp JOB.json | resample JOB.json | lanczos-table OUT | "
      "live JOB.json | gap-fill MEAN COVERAGE WIDTH CHANNELS OUT | "
      "depth MEAN COVERAGE WIDTH HEIGHT CHANNELS FRAMES\n");
  return 2;
}
