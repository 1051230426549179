// Colour filter arrays: the BAYERPAT and ROWORDER vocabularies and the row-band debayer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorb_fits {

/// The 2 × 2 Bayer tile named by BAYERPAT. Index 3 − i is pattern i with its rows swapped.
enum class BayerPattern : std::uint8_t {
  kRggb,  ///< "RGGB": top row R G, bottom row G B
  kBggr,  ///< "BGGR": B G / G R
  kGrbg,  ///< "GRBG": G R / B G
  kGbrg,  ///< "GBRG": G B / R G
};

/// The stored row order named by ROWORDER.
enum class RowOrder : std::uint8_t {
  kTopDown,   ///< "TOP-DOWN": the first stored row is the top of the image
  kBottomUp,  ///< "BOTTOM-UP"
};

namespace bayer {

/// Channel numbers, also the positions within one output pixel.
inline constexpr int kRed = 0;
inline constexpr int kGreen = 1;
inline constexpr int kBlue = 2;

/// Trims Unicode white space, upper-cases ASCII letters, and matches the four pattern names.
[[nodiscard]] std::optional<BayerPattern> parse_bayer_pattern(std::string_view text);
/// Same rules for "TOP-DOWN" and "BOTTOM-UP".
[[nodiscard]] std::optional<RowOrder> parse_row_order(std::string_view text);
/// The pattern's name ("RGGB", …) and the row order's name ("TOP-DOWN", "BOTTOM-UP").
[[nodiscard]] std::string_view name(BayerPattern pattern) noexcept;
[[nodiscard]] std::string_view name(RowOrder order) noexcept;
/// The pattern with its two rows swapped (what a bottom-up frame of even height reads as).
[[nodiscard]] constexpr BayerPattern rows_swapped(BayerPattern p) noexcept {
  return static_cast<BayerPattern>(3 - static_cast<int>(p));
}
/// Channel of the pixel in column x, row y (row 0 the first stored row) with the given phase.
[[nodiscard]] int channel_at(BayerPattern pattern, std::size_t x, std::size_t y,
                             std::size_t x_offset, std::size_t y_offset) noexcept;

/// Demosaics image rows first_row … first_row + out.size() / (3 × width) − 1 of the one-channel
/// CFA image `cfa` (width × height floats) into interleaved RGB in `out`, bilinear inside the
/// image and by per-colour means over the clipped 3 × 3 window on its outermost rows and
/// columns. Rows around the band are read from `cfa`, so bands give exactly the result of one
/// whole-image call. Safe to call on disjoint bands from several threads. Violated preconditions
/// (`cfa` size, "output is not whole rows", "output runs past the last row") are programming
/// errors and abort.
void debayer_rgb_f32_rows(std::span<const float> cfa, std::size_t width, std::size_t height,
                          BayerPattern pattern, std::size_t x_offset, std::size_t y_offset,
                          std::size_t first_row, std::span<float> out);

}  // namespace bayer

}  // namespace quorb_fits
