// Test-only tool over the ledger's context sections: decodes a section file and prints what it
// read and the bytes the encoder writes back, as JSON.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorb_base/digest.hpp"
#include "quorb_stacking/replay/ledger_sections.hpp"

namespace {

using quorb_stacking::replay::decode_ledger;
using quorb_stacking::replay::decode_warps;
using quorb_stacking::replay::decode_weight_records;
using quorb_stacking::replay::encode_ledger;
using quorb_stacking::replay::encode_warps;
using quorb_stacking::replay::encode_weight_records;

// The result every section printer returns when decoding or re-encoding fails. main prints it on
// stdout like a success and still exits 0, so a caller must read "ok" rather than the exit status.
nlohmann::json failure(const std::string& text) {
  return {{"ok", false}, {"error", text}};
}

// Decodes a ledger section, prints each frame's source and mapping, then the calibration sets, and
// ends with the hex of the re-encoded ledger so a caller can compare it with the file's bytes.
nlohmann::json ledger_json(std::span<const std::byte> bytes) {
  auto ledger = decode_ledger(bytes);
  if (!ledger) return failure(ledger.error());
  nlohmann::json frames = nlohmann::json::array();
  for (const auto& f : ledger->frames) {
    nlohmann::json j;
    // A frame without a source gets no path, full-scale or stamp keys. Within a source, the full
    // scale and the stamp are also written only when present; the stamp is [length, seconds,
    // nanoseconds].
    if (f.source) {
      j["path"] = f.source->path.string();
      if (f.source->normalized_full_scale) j["full_scale"] = *f.source->normalized_full_scale;
      if (f.source->stamp) {
        j["stamp"] = {f.source->stamp->length, f.source->stamp->modified_seconds,
                      f.source->stamp->modified_nanos};
      }
    }
    const auto& m = f.mapping;
    j["calibration"] = f.calibration;
    j["reference"] = {m.reference_width(), m.reference_height()};
    // The transform prints as a four-element array [scale, rotation, translation x, translation
    // y].
    j["transform"] = {m.transform().scale, m.transform().rotation, m.transform().translation_x,
                      m.transform().translation_y};
    j["gains"] = m.normalization().gains;
    j["offsets"] = m.normalization().offsets;
    frames.push_back(j);
  }
  nlohmann::json sets = nlohmann::json::array();
  for (const auto& s : ledger->calibrations) {
    // An absent calibration set prints as null rather than being dropped, so the array keeps one
    // entry per element of the decoded list, in its order.
    if (!s) {
      sets.push_back(nullptr);
      continue;
    }
    nlohmann::json j;
    if (s->bias) j["bias"] = s->bias->string();
    if (s->dark) j["dark"] = s->dark->string();
    if (s->flat) j["flat"] = s->flat->string();
    if (s->dark_exposure_seconds) j["dark_exposure"] = *s->dark_exposure_seconds;
    sets.push_back(j);
  }
  // Encoding can fail too, and then the whole answer is a failure even though the frames decoded.
  const auto again = encode_ledger(*ledger);
  if (!again) return failure(again.error());
  return {{"ok", true},
          {"frames", frames},
          {"calibrations", sets},
          {"encoded", quorb_base::lowercase_hex(*again)}};
}

nlohmann::json weights_json(std::span<const std::byte> bytes) {
  auto records = decode_weight_records(bytes);
  if (!records) return failure(records.error());
  nlohmann::json list = nlohmann::json::array();
  // encode_weight_records is handed straight to the hex function, so this section has no encoding
  // error path.
  for (const auto& r : *records) list.push_back({{"noise", r.noise}, {"weights", r.weights}});
  return {{"ok", true},
          {"records", list},
          {"encoded", quorb_base::lowercase_hex(encode_weight_records(*records))}};
}

nlohmann::json warps_json(std::span<const std::byte> bytes) {
  auto entries = decode_warps(bytes);
  if (!entries) return failure(entries.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : *entries) {
    // An empty warp slot prints as null, keeping each entry at its position in the decoded list.
    if (!e) {
      list.push_back(nullptr);
      continue;
    }
    list.push_back({{"order", e->order},
                    {"centre", {e->centre_x, e->centre_y}},
                    {"scale", e->scale},
                    {"x", e->x_coefficients},
                    {"y", e->y_coefficients}});
  }
  return {{"ok", true},
          {"warps", list},
          {"encoded", quorb_base::lowercase_hex(encode_warps(*entries))}};
}

}  // namespace

int main(int argc, char** argv) {
  // Bad usage, an unopenable file and an unknown section kind exit with 2. A malformed section
  // still exits with 0 and reports through the JSON.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ledger|weights|warps <section file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 2;
  }
  // Reads the whole file. istreambuf_iterator keeps every byte, including ones that formatted
  // extraction would skip as whitespace. The extra parentheses stop the declaration being parsed
  // as a function.
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  // Views the same bytes as std::byte without copying; raw must outlive bytes.
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(raw.data()),
                                         raw.size());
  const std::string kind = argv[1];
  nlohmann::json out;
  if (kind == "ledger") {
    out = ledger_json(bytes);
  } else if (kind == "weights") {
    out = weights_json(bytes);
  } else if (kind == "warps") {
    out = warps_json(bytes);
  } else {
    std::fprintf(stderr, "unknown section %s\n", argv[1]);
    return 2;
  }
  std::puts(out.dump().c_str());
  return 0;
}
