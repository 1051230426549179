// JSON form of the normalization mode.
#include "quorb_stacking/normalization_mode.hpp"

#include <array>
#include <string_view>

namespace quorb_stacking {
namespace {

constexpr std::array<std::string_view, 4> kModeNames = {"none", "global", "local",
                                                        "local-background"};

std::expected<void, json::ReadError> tile_size_field(const json::Value& v, NormalizationMode& m) {
  auto r = json::read_u64(v);
  if (!r) return std::unexpected(r.error());
  m.tile_size = *r;
  return {};
}

constexpr std::array<json::Field<NormalizationMode>, 1> kTileFields = {{
    {"tile_size", true, tile_size_field},
}};

}  // namespace

void write_json(json::Writer& out, const NormalizationMode& mode) {
  out.begin_object();
  out.key("mode");
  out.string(kModeNames[static_cast<std::size_t>(mode.kind)]);
  if (mode.tiled()) {
    out.key("options");
    out.begin_object();
    out.key("tile_size");
    out.u64(mode.tile_size);
    out.end_object();
  }
  out.end_object();
}

std::expected<NormalizationMode, json::ReadError> read_normalization_mode(const json::Value& v) {
  auto tagged = json::read_adjacently_tagged(v, "NormalizationMode", kModeNames, "mode", "options");
  if (!tagged) return std::unexpected(tagged.error());
  NormalizationMode out;
  out.kind = static_cast<NormalizationMode::Kind>(tagged->variant);
  const json::Value* content = tagged->content;
  if (!out.tiled()) {
    if (content != nullptr && content->kind != json::Value::Kind::kNull)
      return std::unexpected(json::invalid_type(*content, "unit variant"));
    return out;
  }
  if (content == nullptr) return std::unexpected(json::internal::missing_field(v, "options"));
  auto r = json::read_record<NormalizationMode>(*content, "LocalNormalizationOptions", kTileFields,
                                                json::UnknownKeys::kSkip,
                                                json::ArrayForm::kAllElements, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace quorb_stacking
