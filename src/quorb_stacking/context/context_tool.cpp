// The context commands of the test-only stacking tool (called from stacking_tool.cpp's main):
//   context-save JOB.json          write a context from raw planes (layout below)
//   context-open PATH PREFIX       open a context, print its facts, dump its planes to PREFIX.*
//                                  (PREFIX "-": print the version only, for timing)
//   context-bench PATH W H C       save and open a synthetic stack, print the seconds of each
// SAVE JOB: {"out", "version" (optional), "reference": [raw f32, w, h, c], "mean", "m2",
//   "coverage", "rejection", "weights" (raw paths; weights optional), "noise": [...],
//   "options": stack options object, "masters": {"bias"|"dark"|"flat": [raw, w, h, c],
//   "dark_exposure", "dark_scaling_safe", "dark_bayer"|"flat_bayer": [pattern, x, y]} (masters
//   get image signatures), "headers": [[name, kind, value]] (float values as their u64 bits),
//   "accepted", "rejected", "inputs": [...], "input_mode", "ledger"|"weight_records": hex,
//   "warps": [null or {"order", "centre", "scale", "x", "y"}], "alignment": [raw, w, h, c],
//   "reference_path"}.
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "quorb_base/digest.hpp"
#include "quorb_stacking/context/container.hpp"

namespace {

using nlohmann::json;
namespace ctx = quorb_stacking::context;
namespace image = quorb_stacking::image;

// Reports a failure as one JSON object {"error": message} on standard output, not stderr, and
// gives the command exit status 1.
int fail(const std::string& message) {
  std::cout << json{{"error", message}}.dump() << "\n";
  return 1;
}

// Reads a whole file as native-order values of T. Trailing bytes that do not fill a whole T are
// dropped, so a 10-byte file gives two floats. A file that cannot be opened gives an empty vector,
// not an error.
template <typename T>
std::vector<T> raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Writes the values' in-memory bytes with no header, so raw() with the same element type reads
// them back unchanged.
template <typename Span>
void dump(const std::string& path, Span values) {
  const auto bytes = std::as_bytes(std::span(values));
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies a raw file into a zero-filled LargeBuffer of exactly the file's value count, the buffer
// type the accumulator fields take.
template <typename T>
quorb_base::LargeBuffer<T> plane(const std::string& path) {
  const auto v = raw<T>(path);
  quorb_base::LargeBuffer<T> out(v.size(), quorb_base::Fill::kZero);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Builds an image from a [path, width, height, channels] array. The result of create is
// dereferenced directly, so the file must hold width × height × channels floats.
quorb_raster::LinearImage image_of(const json& spec) {
  return *quorb_raster::LinearImage::create(spec[1].get<std::size_t>(), spec[2].get<std::size_t>(),
                                            spec[3].get<std::size_t>(),
                                            raw<float>(spec[0].get<std::string>()));
}

// Decodes hex digits in pairs, e.g. "0aff" gives {0x0a, 0xff}. An odd final digit is ignored, an
// empty string gives no bytes, and std::stoul throws on a pair that is not hex.
std::vector<std::byte> from_hex(const std::string& hex) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Null, and any triple the records parser rejects, both give no layout.
std::optional<image::BayerLayout> layout_of(const json& j) {
  if (j.is_null()) return std::nullopt;
  auto l = quorb_stacking::records::bayer_layout_from(
      {j[0].get<std::string>(), j[1].get<std::uint64_t>(), j[2].get<std::uint64_t>()});
  return l ? std::optional(*l) : std::nullopt;
}

// Float values arrive as the 64 bits of the double so they round-trip exactly. Any kind not named
// here is stored as raw text.
quorb_fits::HeaderValue header_value(const std::string& kind, const json& v) {
  using quorb_fits::HeaderValue;
  if (kind == "logical") return HeaderValue::logical(v.get<bool>());
  if (kind == "integer") return HeaderValue::integer(v.get<std::int64_t>());
  if (kind == "float") return HeaderValue::floating(std::bit_cast<double>(v.get<std::uint64_t>()));
  if (kind == "string") return HeaderValue::string(v.get<std::string>());
  return HeaderValue::raw(v.get<std::string>());
}

// Options are parsed before any plane file is read, so a bad options object fails before the large
// reads. The remaining job fields are gathered into one ContextSource, which is written and then
// reported.
int save(const char* job_path) {
  std::ifstream in(job_path);
  const json job = json::parse(in);
  auto options =
      quorb_stacking::stack::stack_options_from_json(job.value("options", json::object()).dump());
  if (!options) return fail(options.error().message());
  const quorb_raster::LinearImage reference = image_of(job["reference"]);
  quorb_stacking::stack::Accumulator acc;
  acc.mean = plane<float>(job["mean"]);
  acc.second_moment = plane<float>(job["m2"]);
  acc.coverage = plane<std::uint32_t>(job["coverage"]);
  acc.rejection = plane<std::uint32_t>(job["rejection"]);
  if (job.contains("weights")) acc.weight_sums = plane<float>(job["weights"]);
  const std::vector<float> noise = job.value("noise", std::vector<float>{});
  quorb_stacking::calibration::CalibrationMasters masters;
  const json m = job.value("masters", json::object());
  // Each master's signature is computed from the image alone, with both optional arguments empty.
  auto signature = [](const quorb_raster::LinearImage& img) {
    return quorb_stacking::calibration::image_signature(img, std::nullopt, std::nullopt);
  };
  if (m.contains("bias")) {
    masters.bias = image_of(m["bias"]);
    masters.bias_signature = signature(*masters.bias);
  }
  if (m.contains("dark")) {
    masters.dark_signal = image_of(m["dark"]);
    masters.dark_signature = signature(*masters.dark_signal);
  }
  if (m.contains("flat")) {
    masters.flat_response = image_of(m["flat"]);
    masters.flat_signature = signature(*masters.flat_response);
  }
  // Dark exposure stays unset when the key is absent. The Bayer keys default to JSON null, which
  // layout_of turns into no layout.
  if (m.contains("dark_exposure")) masters.dark_exposure_seconds = m["dark_exposure"].get<double>();
  masters.dark_scaling_safe = m.value("dark_scaling_safe", false);
  masters.dark_bayer = layout_of(m.value("dark_bayer", json()));
  masters.flat_bayer = layout_of(m.value("flat_bayer", json()));
  std::vector<quorb_fits::HeaderCard> cards;
  for (const auto& c : job.value("headers", json::array()))
    cards.push_back({c[0].get<std::string>(), header_value(c[1].get<std::string>(), c[2])});
  // Reference frame metadata stays default-constructed; the source only takes its address.
  const quorb_stacking::fits::FrameMetadata frame_metadata;
  std::vector<std::filesystem::path> inputs;
  for (const auto& p : job.value("inputs", json::array()))
    inputs.emplace_back(p.get<std::string>());
  const auto ledger = from_hex(job.value("ledger", std::string()));
  const auto weight_records = from_hex(job.value("weight_records", std::string()));
  std::vector<std::optional<quorb_stacking::registration::PolynomialWarp>> warps;
  for (const auto& w : job.value("warps", json::array())) {
    // A null entry still takes a slot, as an empty optional, so the warp list has exactly one
    // entry per job entry.
    if (w.is_null()) {
      warps.emplace_back();
      continue;
    }
    // Fields in order: order, centre x, centre y, scale, x coefficients, y coefficients.
    warps.push_back(quorb_stacking::registration::PolynomialWarp{
        w["order"].get<std::uint8_t>(), w["centre"][0].get<double>(), w["centre"][1].get<double>(),
        w["scale"].get<double>(), w["x"].get<std::vector<double>>(),
        w["y"].get<std::vector<double>>()});
  }
  // Giving an alignment image makes reference_integrated false; without one it is true.
  std::optional<quorb_raster::LinearImage> alignment;
  if (job.contains("alignment")) alignment = image_of(job["alignment"]);
  const std::filesystem::path reference_path = job.value("reference_path", std::string());
  auto mode = quorb_stacking::stack::FrameInputMode::kCalibrateAndPrepare;
  if (job.value("input_mode", std::string()) == "prepared_only")
    mode = quorb_stacking::stack::FrameInputMode::kPreparedOnly;
  // The source points at the locals alignment, reference_path and frame_metadata, so it must not
  // be used after this function returns. Weight records are passed only when the accumulator
  // reports itself weighted; otherwise the decoded hex is dropped.
  const ctx::ContextSource source{
      .options = *options,
      .input_mode = mode,
      .reference = reference,
      .accumulator = acc,
      .reference_noise = noise,
      .masters = masters,
      .reference_integrated = !alignment,
      .alignment_image = alignment ? &*alignment : nullptr,
      .reference_image_path = reference_path.empty() ? nullptr : &reference_path,
      .reference_headers = cards,
      .reference_metadata = &frame_metadata,
      .accepted_frames = job.value("accepted", 1u),
      .rejected_frames = job.value("rejected", 0u),
      .input_paths = inputs,
      .ledger = ledger,
      .weight_records =
          acc.weighted() ? std::optional<std::span<const std::byte>>(weight_records) : std::nullopt,
      .frame_warps = warps};
  // With "version" the context is written in that version, otherwise write chooses. The printed
  // version comes from version_for(source) in both cases.
  const std::string out = job["out"].get<std::string>();
  auto r = job.contains("version")
               ? ctx::write_version(out, source, job["version"].get<std::uint32_t>())
               : ctx::write(out, source);
  if (!r) return fail(r.error().message());
  std::cout << json{{"written", out}, {"version", ctx::version_for(source)}}.dump() << "\n";
  return 0;
}

int open(const char* path, const std::string& prefix) {
  auto c = ctx::read(path);
  if (!c) return fail(c.error().message());
  // Prefix "-" skips every dump, so a timed run measures little more than the read.
  if (prefix == "-") {
    std::cout << json{{"version", c->version}}.dump() << "\n";
    return 0;
  }
  dump(prefix + ".reference", c->reference.samples());
  dump(prefix + ".mean", c->accumulator.mean.span());
  dump(prefix + ".m2", c->accumulator.second_moment.span());
  dump(prefix + ".coverage", c->accumulator.coverage.span());
  dump(prefix + ".rejection", c->accumulator.rejection.span());
  // Weights and each optional image are dumped only when present, so an absent one leaves no file.
  if (c->accumulator.weight_sums) dump(prefix + ".weights", c->accumulator.weight_sums->span());
  dump(prefix + ".noise", std::span<const float>(c->reference_noise));
  // The pairs hold pointers to optional images. *img tests presence, and (*img)-> reaches the
  // image.
  for (const auto& [name, img] :
       {std::pair{".bias", &c->masters.bias}, std::pair{".dark", &c->masters.dark_signal},
        std::pair{".flat", &c->masters.flat_response},
        std::pair{".alignment", &c->alignment_image}})
    if (*img) dump(prefix + name, (*img)->samples());
  // warps stays JSON null when the context has no warp list, unlike a list of null entries. Only
  // order and coefficients are printed, not centre or scale.
  json warps = nullptr;
  if (c->frame_warps) {
    warps = json::array();
    for (const auto& w : *c->frame_warps)
      warps.push_back(
          w ? json{{"order", w->order}, {"x", w->x_coefficients}, {"y", w->y_coefficients}}
            : json(nullptr));
  }
  // to_json gives text, which is parsed again so the metadata nests as an object, not as a string.
  std::cout << json{{"version", c->version},
                    {"metadata", json::parse(ctx::to_json(c->metadata))},
                    {"ledger", quorb_base::lowercase_hex(c->ledger)},
                    {"weight_records", c->weight_records
                                           ? json(quorb_base::lowercase_hex(*c->weight_records))
                                           : json(nullptr)},
                    {"warps", warps}}
                   .dump()
            << "\n";
  return 0;
}

// Sky-like samples: a gradient plus noise, quantised to 16-bit steps as camera data is.
int bench(const char* path, std::size_t w, std::size_t h, std::size_t c) {
  const std::size_t n = w * h * c;
  // The fixed seed makes every run produce the same samples, so sizes and timings compare across
  // runs.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 40.0f);
  std::vector<float> ref(n);
  quorb_stacking::stack::Accumulator acc(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    // 1200 plus 0.01 per column, e.g. column 100 gives 1201. The reference is rounded to whole
    // counts before scaling by 65535. The mean gets a fifth of the noise and is left unrounded.
    const float sky = 1200.0f + static_cast<float>(i % w) * 0.01f;
    ref[i] = std::round(sky + noise(rng)) / 65535.0f;
    acc.mean[i] = (sky + noise(rng) * 0.2f) / 65535.0f;
    acc.second_moment[i] = std::abs(noise(rng)) * 1e-7f;
    // Coverage is 19 at every seventh sample and 20 elsewhere, so it never exceeds the
    // accepted_frames of 20 given below.
    acc.coverage[i] = 20 - static_cast<std::uint32_t>(i % 7 == 0);
    // Marks one rejection at every 97th sample, starting with sample 0.
    acc.rejection[i] = static_cast<std::uint32_t>(i % 97 == 0);
  }
  const auto reference = *quorb_raster::LinearImage::create(w, h, c, std::move(ref));
  const quorb_stacking::stack::StackOptions options;
  const quorb_stacking::calibration::CalibrationMasters masters;
  const quorb_stacking::fits::FrameMetadata frame_metadata;
  const ctx::ContextSource source{.options = options,
                                  .input_mode = {},
                                  .reference = reference,
                                  .accumulator = acc,
                                  .masters = masters,
                                  .reference_metadata = &frame_metadata,
                                  .accepted_frames = 20};
  using clock = std::chrono::steady_clock;
  // The save time covers only write and the open time only read, both on the monotonic steady
  // clock.
  const auto t0 = clock::now();
  if (auto r = ctx::write(path, source); !r) return fail(r.error().message());
  const auto t1 = clock::now();
  auto back = ctx::read(path);
  const auto t2 = clock::now();
  if (!back) return fail(back.error().message());
  std::cout << json{{"save_seconds", std::chrono::duration<double>(t1 - t0).count()},
                    {"open_seconds", std::chrono::duration<double>(t2 - t1).count()},
                    {"file_bytes", std::filesystem::file_size(path)}}
                   .dump()
            << "\n";
  return 0;
}

}  // namespace

/// The context commands; 2 with a usage line for anything else.
int context_command(int argc, char** argv) {
  // Exit status 0 on success, 1 from fail, 2 for a wrong command or argument count.
  const std::string cmd = argv[1];
  if (cmd == "context-save" && argc == 3) return save(argv[2]);
  if (cmd == "context-open" && argc == 4) return open(argv[2], argv[3]);
  // std::stoul throws on a W, H or C that is not a number.
  if (cmd == "context-bench" && argc == 6)
    return bench(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
  std::fprintf(stderr,
               "usage: quorb_stacking_tool context-save JOB.json | context-open PATH PREFIX | "
               "context-bench PATH W H C\n");
  return 2;
}
