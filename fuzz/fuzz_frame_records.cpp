// Fuzz driver of the JSON forms of the frame records and of the stack options: the text parsed,
// then every value of the document (at any depth) read as each record; options that pass their
// own check must write a text that reads back to the same options.
#include <string_view>

#include "fuzz_input.hpp"
#include "quorb_json/reader.hpp"
#include "quorb_stacking/records.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace {

namespace json = quorb_json;
namespace records = quorb_stacking::records;
namespace stack = quorb_stacking::stack;

void read_as_records(const json::Value& v) {
  (void)records::read_frame_signature(v);
  (void)records::read_frame_metadata(v);
  (void)records::read_frame_source_role(v);
  (void)records::read_frame_calibration_state(v);
  (void)records::read_impulse_filter_options(v);
  (void)records::read_demosaic(v);
  if (auto bayer = records::read_bayer_metadata(v); bayer && *bayer)
    (void)records::bayer_layout_from(**bayer);
  (void)stack::read_cfa_integration(v);
  (void)stack::read_frame_input_mode(v);
  auto options = stack::read_stack_options(v);
  if (!options || !options->validate()) return;
  auto again = stack::stack_options_from_json(stack::to_json(*options));
  quorb_fuzz::require(again.has_value(), "written stack options do not read back");
  quorb_fuzz::require(*again == *options, "stack options changed on a write and read");
}

void walk(const json::Value& v, int depth) {
  read_as_records(v);
  if (depth == 0) return;
  for (const auto& item : v.items) walk(item, depth - 1);
  for (const auto& member : v.members) walk(member.value, depth - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)stack::stack_options_from_json(text);
  auto doc = json::parse(text);
  if (doc) walk(*doc, 8);
  return 0;
}
