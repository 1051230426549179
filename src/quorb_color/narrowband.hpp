// Narrowband palettes: seven static line-to-channel mappings and the two Foraxx blends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quorb_color/composition.hpp"
#include "quorb_stretch/curve.hpp"

namespace quorb_color {

enum class NarrowbandPalette : std::uint8_t {
  kSho,
  kSoh,
  kHso,
  kHos,
  kOsh,
  kOhs,
  kHoo,
  kForaxxSho,
  kForaxxHoo,
};

/// The display name ("SHO" … "HOO", "FORAXX-SHO", "FORAXX-HOO").
[[nodiscard]] std::string_view palette_name(NarrowbandPalette p) noexcept;
/// Whether the palette reads an SII channel (all but HOO and FORAXX-HOO).
[[nodiscard]] bool palette_uses_sii(NarrowbandPalette p) noexcept;
[[nodiscard]] bool palette_is_foraxx(NarrowbandPalette p) noexcept;

/// The palette a text names: ASCII case ignored, "_" read as "-", the Foraxx names also without
/// their hyphen; "unknown narrowband palette {}" (kColorComposition) otherwise.
[[nodiscard]] std::expected<NarrowbandPalette, Error> parse_palette(std::string_view text);

/// Nine coefficients row by row (red, green, blue), each row in the order SII, H-alpha, OIII.
using PaletteMatrix = std::array<float, 9>;

/// The 0/1 matrix of a static palette (none for the Foraxx palettes).
[[nodiscard]] std::optional<PaletteMatrix> palette_matrix(NarrowbandPalette p) noexcept;

/// Maps H-alpha, OIII and (when the palette uses it) SII onto RGB. The Foraxx settings are read by
/// the dynamic palettes only.
[[nodiscard]] std::expected<ColorComposition, Error> combine_narrowband(
    const LinearImage& ha, const LinearImage& oiii, const LinearImage* sii,
    NarrowbandPalette palette, const CompositionOptions& options, float target_median,
    float shadows_clip);

/// Each output channel c = fma(m(c,S), S, fma(m(c,H), H, m(c,O) * O)); S is 0 without SII.
[[nodiscard]] std::expected<ColorComposition, Error> combine_prepared_matrix(
    CompositionGrid grid, const PreparedChannel& ha, const PreparedChannel& oiii,
    const PreparedChannel* sii, const PaletteMatrix& matrix, bool display_referred);

/// 0 <= target median < 1 and a finite shadows clip <= 0.
[[nodiscard]] std::expected<void, Error> validate_foraxx_options(float target_median,
                                                                 float shadows_clip);

/// The auto-MTF display curve of one line, fitted on at most `budget` sampled values.
[[nodiscard]] std::expected<quorb_stretch::ResolvedCurve, Error> display_transform(
    const PreparedChannel& line, std::size_t budget, float target_median, float shadows_clip);

}  // namespace quorb_color
