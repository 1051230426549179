// The photometric normalization mode of a stack and its JSON form.
#pragma once

#include <cstdint>
#include <expected>

#include "quorb_json/reader.hpp"
#include "quorb_json/writer.hpp"

namespace quorb_stacking {

/// none, global (the default), local or local-background; the local modes carry a tile size.
struct NormalizationMode {
  enum class Kind : std::uint8_t { kNone, kGlobal, kLocal, kLocalBackground };
  Kind kind = Kind::kGlobal;
  std::uint64_t tile_size = 0;  ///< pixels; local and local-background only

  [[nodiscard]] bool tiled() const noexcept {
    return kind == Kind::kLocal || kind == Kind::kLocalBackground;
  }
  friend bool operator==(const NormalizationMode& a, const NormalizationMode& b) {
    return a.kind == b.kind && (!a.tiled() || a.tile_size == b.tile_size);
  }
};

/// {"mode":"none"}, {"mode":"global"}, {"mode":"local","options":{"tile_size":n}} or
/// {"mode":"local-background","options":{"tile_size":n}}.
void write_json(quorb_json::Writer& out, const NormalizationMode& mode);
/// "mode" required, "options" required for the tiled modes; the two in either order, other
/// keys ignored.
[[nodiscard]] std::expected<NormalizationMode, quorb_json::ReadError> read_normalization_mode(
    const quorb_json::Value& v);

}  // namespace quorb_stacking
