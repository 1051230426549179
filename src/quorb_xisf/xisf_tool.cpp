// Test-only command-line tool over the XISF reader, for the oracle tests:
//   quorb_xisf_tool dump FILE OUT.bin   image facts, cards and metadata as JSON; samples to OUT
//                                        in their storage type (little-endian, planar)
//   quorb_xisf_tool solution FILE       the astrometric solution of the first image as JSON
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "quorb_fits/tool_json.hpp"
#include "quorb_xisf/astrometry.hpp"
#include "quorb_xisf/reader.hpp"

namespace {

using nlohmann::json;
using quorb_fits::HeaderValue;
using quorb_fits::value_json;

// Prints compact one-line JSON. Invalid UTF-8 in strings is replaced with U+FFFD instead of making
// dump throw.
void print(const json& j) {
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// Errors are reported as data, with the kind as its enum's integer value, so callers can compare
// both kind and wording.
json error_json(const quorb_xisf::XisfError& e) {
  return {{"ok", false}, {"kind", static_cast<int>(e.kind())}, {"message", e.message()}};
}

int dump(const char* path, const char* out_path) {
  auto r = quorb_xisf::read_path(path, true);
  // A failed read still exits 0; the JSON's ok field carries the outcome, and only bad usage
  // returns a nonzero code.
  if (!r) return print(error_json(r.error())), 0;
  // Indexed by the variant's active alternative, so this list must follow the alternative order of
  // image.samples.
  static const char* names[] = {"U8", "U16", "I32", "F32", "F64"};
  json j = {{"ok", true},
            {"storage", names[r->image.samples.index()]},
            {"width", r->image.width},
            {"height", r->image.height},
            {"planes", r->image.planes},
            {"color_space", r->info.color_space},
            {"big_endian", r->info.big_endian},
            {"warnings", r->metadata.warnings}};
  json cards = json::array();
  for (const auto& c : r->image.cards) cards.push_back({c.keyword, value_json(c.value)});
  j["cards"] = cards;
  json props = json::array();
  // A property without a value is listed with an empty string.
  for (const auto& p : r->info.properties) props.push_back({p.id, p.type, p.value.value_or("")});
  j["properties"] = props;
  j["image_attributes"] = r->metadata.image_attributes;
  std::ofstream out(out_path, std::ios::binary);
  // Each sample vector is written as its raw in-memory bytes, whichever storage type is active.
  std::visit(
      [&](const auto& v) {
        out.write(reinterpret_cast<const char*>(v.data()),
                  static_cast<std::streamsize>(v.size() * sizeof(v[0])));
      },
      r->image.samples);
  print(j);
  return 0;
}

int solution(const char* path) {
  auto r = quorb_xisf::read_path(path, true);
  if (!r) return print(error_json(r.error())), 0;
  // from_properties gives an error, an empty optional when the image has no solution, or the
  // solution itself; each becomes its own JSON shape below.
  auto s = quorb_xisf::AstrometricSolution::from_properties(r->metadata.image_elements);
  if (!s) return print(error_json(s.error())), 0;
  if (!*s) return print({{"ok", true}, {"solution", nullptr}}), 0;
  const auto& a = **s;
  // The projective and distortion parts are reported only as present or absent.
  json j = {{"projection", static_cast<int>(a.projection_kind)},
            {"linear", a.linear_transformation},
            {"celestial", a.reference_celestial},
            {"image", a.reference_image},
            {"native", a.reference_native},
            {"system", a.reference_system},
            {"projective", a.projective.has_value()},
            {"distortion", a.distortion.has_value()},
            {"warnings", a.warnings}};
  print({{"ok", true}, {"solution", j}});
  return 0;
}

}  // namespace

// Each command requires its exact argument count; anything else prints usage and returns 2.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "dump" && argc == 4) return dump(argv[2], argv[3]);
  if (cmd == "solution" && argc == 3) return solution(argv[2]);
  std::cerr << "usage: quorb_xisf_tool dump FILE OUT.bin | solution FILE\n";
  return 2;
}
