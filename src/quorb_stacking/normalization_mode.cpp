// JSON form of the normalization mode.
#include "quorb_stacking/normalization_mode.hpp"

#include <array>
#include <string>
#include <string_view>

#include "quorb_base/expected.hpp"
#include "quorb_json/fields.hpp"

namespace quorb_stacking {
namespace {

// Lists the names in enumerator order: writing indexes them by kind, and reading casts the matched
// index back to a kind.
constexpr std::array<std::string_view, 4> kModeNames = {"none", "global", "local",
                                                        "local-background"};

// Reads tile_size as an unsigned 64-bit value; its minimum of 16 is enforced when estimating, not
// here.
std::expected<void, quorb_json::ReadError> tile_size_field(const quorb_json::Value& v, NormalizationMode& m) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_u64(v));
  m.tile_size = r;
  return {};
}

constexpr std::array<quorb_json::Field<NormalizationMode>, 1> kTileFields = {{
    {"tile_size", true, tile_size_field},
}};

}  // namespace

void write_json(quorb_json::Writer& out, const NormalizationMode& mode) {
  out.begin_object();
  out.key("mode");
  out.string(kModeNames[static_cast<std::size_t>(mode.kind)]);
  // Only the tiled modes write an options object; none and global are written as the mode alone.
  if (mode.tiled()) {
    out.key("options");
    out.begin_object();
    out.key("tile_size");
    out.u64(mode.tile_size);
    out.end_object();
  }
  out.end_object();
}

std::expected<NormalizationMode, quorb_json::ReadError> read_normalization_mode(
    const quorb_json::Value& v) {
  quorb_json::Tagged tagged;
  if (v.kind == quorb_json::Value::Kind::kArray) {
    // [mode, options]: both elements are always there.
    if (v.items.size() != 2)
      return std::unexpected(quorb_json::ReadError{"invalid length " + std::to_string(v.items.size()) +
                                                 ", expected adjacently tagged enum "
                                                 "NormalizationMode",
                                             v.at});
    QUORB_ASSIGN_OR_RETURN(auto variant,
                           quorb_json::read_variant(v.items[0], "NormalizationMode", kModeNames));
    // Uses the second element as content, so ["global", null] is accepted and ["local", {...}] is
    // read like the object form.
    tagged = {variant, &v.items[1]};
  } else {
    QUORB_ASSIGN_OR_RETURN(auto object, quorb_json::read_adjacently_tagged(
                                            v, "NormalizationMode", kModeNames, "mode", "options"));
    tagged = object;
  }
  NormalizationMode out;
  out.kind = static_cast<NormalizationMode::Kind>(tagged.variant);
  const quorb_json::Value* content = tagged.content;
  // Untiled modes accept only absent or null content, so {"mode":"global","options":{}} is an
  // invalid-type error.
  if (!out.tiled()) {
    if (content != nullptr && content->kind != quorb_json::Value::Kind::kNull)
      return std::unexpected(quorb_json::invalid_type(*content, "unit variant"));
    return out;
  }
  // A tiled mode with no options at all is reported as a missing options field.
  if (content == nullptr) return std::unexpected(quorb_json::internal::missing_field(v, "options"));
  // The record reader names it "struct {record}".
  const std::string_view record = out.kind == NormalizationMode::Kind::kLocal
                                      ? "variant NormalizationMode::Local"
                                      : "variant NormalizationMode::LocalBackground";
  // Keys other than tile_size inside options are skipped.
  QUORB_TRY(quorb_json::read_record<NormalizationMode>(
      *content, record, kTileFields, quorb_json::UnknownKeys::kSkip, quorb_json::ArrayForm::kAllElements, out));
  return out;
}

}  // namespace quorb_stacking
