// Test-only command-line tool over the master frame builder, for the oracle tests and the
// benchmark:
//   quorb_master_tool build JOB.json          build a master; prints its record as JSON and
//                                             writes its samples (little-endian f32) to "out"
//   quorb_master_tool mask-stars FITS OUT SIGMA HALO MINR
//                                             star-mask the frame's image, write it to OUT
//   quorb_master_tool components MASK W H    8-connected components of a byte mask file
//   quorb_master_tool ceiling FITS            the saturation ceiling the frame's header gives
// JOB: {"kind": "bias"|"dark"|"flat", "paths": [...], "out": path, "bias": FITS or null,
//       "dark_flat": FITS or null, "dark_flat_exposure": s, "exposure": s, "sigma_low",
//       "sigma_high", "screening": sigma or null, "star_masks": {"saturation", "min_coverage",
//       "detection_sigma", "halo_radius_multiplier", "min_mask_radius"} or null,
//       "cancel_after": calls or null}.
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quorb_imgproc/components.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/master/builder.hpp"
#include "quorb_stacking/master/prepare_input.hpp"
#include "quorb_stacking/master/star_masking.hpp"

namespace {

using nlohmann::json;
namespace fits = quorb_stacking::fits;
namespace master = quorb_stacking::master;

// Prints the error as JSON on stdout, so callers read one JSON line whether the command succeeds
// or fails. Returns exit status 1; usage errors return 2 instead.
int fail(const std::string& message) {
  std::cout << json{{"error", message}}.dump() << "\n";
  return 1;
}

// Treats a missing key and a JSON null the same way. A present value of the wrong type makes get
// throw a nlohmann type error.
template <typename T>
std::optional<T> optional_of(const json& job, const char* key) {
  if (!job.contains(key) || job[key].is_null()) return std::nullopt;
  return job[key].get<T>();
}

// Writes the floats as their in-memory bytes with no header, so a reader must take the shape from
// the printed record.
void write_samples(const std::string& path, std::span<const float> samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// Turns each input's statistics into an [accepted, rejected, masked] triple, keeping input order.
json stats_json(const std::vector<master::InputStatistics>& stats) {
  json out = json::array();
  for (const auto& s : stats) out.push_back(json::array({s.accepted, s.rejected, s.masked}));
  return out;
}

// Reads and runs one build job. json::parse and at() throw on malformed JSON or missing required
// keys; nothing here catches that, so the tool terminates.
int build(const char* job_path) {
  std::ifstream in(job_path);
  const json job = json::parse(in);
  const std::string kind_text = job.at("kind").get<std::string>();
  // Any kind text other than "bias" or "dark" is treated as a flat.
  const master::MasterKind kind = kind_text == "bias"   ? master::MasterKind::kBias
                                  : kind_text == "dark" ? master::MasterKind::kDark
                                                        : master::MasterKind::kFlat;
  master::MasterBuildOptions o;
  o.exposure_seconds = optional_of<double>(job, "exposure");
  // Opens the bias FITS and keeps only its image.
  if (auto p = optional_of<std::string>(job, "bias")) {
    auto f = fits::FitsFrame::open(*p);
    if (!f) return fail(f.error().message());
    o.bias = std::move(f->image);
  }
  if (auto p = optional_of<std::string>(job, "dark_flat")) {
    auto f = fits::FitsFrame::open(*p);
    if (!f) return fail(f.error().message());
    // Wraps the dark-flat frame as a master dark, passing the job's dark_flat_exposure, which may
    // be absent.
    auto d = quorb_stacking::calibration::MasterDark::from_fits_frame(
        std::move(*f), optional_of<double>(job, "dark_flat_exposure"));
    if (!d) return fail(d.error().message());
    o.dark_flat = std::move(*d);
  }
  o.dark_level_screening = optional_of<float>(job, "screening");
  if (job.contains("star_masks") && !job["star_masks"].is_null()) {
    const json& m = job["star_masks"];
    // Unset fields take these defaults: coverage 2, detection sigma 5, halo multiplier 1.5 and
    // minimum radius 4. A null saturation leaves the ceiling to the header.
    o.star_masks = master::StarMaskOptions{
        .saturation = optional_of<float>(m, "saturation"),
        .min_coverage = m.value("min_coverage", std::uint64_t{2}),
        .detection_sigma = m.value("detection_sigma", 5.0f),
        .halo_radius_multiplier = m.value("halo_radius_multiplier", 1.5f),
        .min_mask_radius = m.value("min_mask_radius", 4.0f),
    };
  }
  // Both clip sigmas default to 3 when absent.
  o.sigma_low = job.value("sigma_low", 3.0f);
  o.sigma_high = job.value("sigma_high", 3.0f);
  // The counter lives on this stack frame and outlives build_master, which is the only user of the
  // callback. With cancel_after 2, the third call is the first to return true.
  std::uint64_t calls = 0;
  if (auto after = optional_of<std::uint64_t>(job, "cancel_after"))
    o.cancel = [&calls, limit = *after] { return ++calls > limit; };
  json progress = json::array();
  // Records every progress report as [done, total, stage], in call order.
  o.progress = [&](const master::MasterProgress& p) {
    progress.push_back(json::array({p.done, p.total, p.stage}));
  };
  std::vector<std::filesystem::path> paths;
  for (const auto& p : job.at("paths")) paths.emplace_back(p.get<std::string>());
  auto built = master::build_master(paths, kind, o);
  if (!built) return fail(built.error().message());
  // Without "out", no samples are written; the JSON record is still printed.
  if (job.contains("out")) write_samples(job["out"].get<std::string>(), built->image.samples());
  json skipped = json::array();
  // Each skipped input is reported as a [path, reason] pair.
  for (const auto& s : built->skipped) skipped.push_back(json::array({s.path, s.reason}));
  json star = nullptr;
  if (built->star_mask) {
    const auto& r = *built->star_mask;
    star = {{"masked_pixels", r.masked_pixels},
            {"minimum_coverage", r.minimum_coverage},
            {"maximum_coverage", r.maximum_coverage},
            {"low_coverage_samples", r.low_coverage_samples},
            {"saturation_unmasked", r.saturation_unmasked},
            {"saturation_unknown", r.saturation_unknown}};
  }
  // Prints the whole build record as a single JSON line.
  std::cout << json{{"kind", master::kind_card(built->kind)},
                    {"shape", json::array({built->image.width(), built->image.height(),
                                           built->image.channels()})},
                    {"exposure_seconds",
                     built->exposure_seconds ? json(*built->exposure_seconds) : json(nullptr)},
                    {"input_frames", built->input_frames},
                    {"accepted_samples", built->accepted_samples},
                    {"rejected_samples", built->rejected_samples},
                    {"fallback_pixels", built->fallback_pixels},
                    {"masked_samples", built->masked_samples},
                    {"bias_subtracted", built->bias_subtracted},
                    {"dark_subtracted", built->dark_subtracted},
                    {"normalized", built->normalized},
                    {"rejection", master::rejection_name(built->rejection)},
                    {"input_statistics", stats_json(built->input_statistics)},
                    {"skipped", skipped},
                    {"star_mask", star},
                    {"progress", progress}}
                   .dump()
            << "\n";
  return 0;
}

// std::stof throws on non-numeric arguments. Masking happens in place on the opened image, and the
// masked samples are written to OUT.
int mask_stars(const char* path, const char* out, const char* sigma, const char* halo,
               const char* minr) {
  auto f = fits::FitsFrame::open(path);
  if (!f) return fail(f.error().message());
  const master::StarMaskOptions o{.detection_sigma = std::stof(sigma),
                                  .halo_radius_multiplier = std::stof(halo),
                                  .min_mask_radius = std::stof(minr)};
  // Passes default-constructed saturation seeds and cancel callback.
  auto left = master::star_masking::mask_stars(f->image, o, {}, {});
  if (!left) return fail(left.error().message());
  write_samples(out, f->image.samples());
  // Prints the count that mask_stars returned, labelled "unmasked".
  std::cout << json{{"unmasked", *left}}.dump() << "\n";
  return 0;
}

// Reads the whole file as one byte per pixel and labels its 8-connected components at the given
// width and height.
int components(const char* path, const char* w, const char* h) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> mask((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  const auto found =
      quorb_imgproc::components::connected_components(mask, std::stoul(w), std::stoul(h));
  json out = json::array();
  for (const auto& c : found)
    out.push_back(json::array({c.pixels.size(), c.min_x, c.max_x, c.min_y, c.max_y, c.pixels[0]}));
  std::cout << out.dump() << "\n";
  return 0;
}

int ceiling(const char* path) {
  auto f = fits::FitsFrame::open(path);
  if (!f) return fail(f.error().message());
  // Passes no explicit ceiling, so only the frame's header cards decide the result.
  const auto c = master::saturation_ceiling(f->cards, std::nullopt);
  std::cout << json{{"ceiling", c ? json(*c) : json(nullptr)}}.dump() << "\n";
  return 0;
}

}  // namespace

// Dispatches on the command name and an exact argument count. Anything else prints usage to stderr
// and exits with status 2.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "build" && argc == 3) return build(argv[2]);
  if (cmd == "mask-stars" && argc == 7)
    return mask_stars(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (cmd == "components" && argc == 5) return components(argv[2], argv[3], argv[4]);
  if (cmd == "ceiling" && argc == 3) return ceiling(argv[2]);
  std::cerr << "usage: quorb_master_tool build JOB | mask-stars FITS OUT SIGMA HALO MINR | "
               "components MASK W H | ceiling FITS\n";
  return 2;
}
