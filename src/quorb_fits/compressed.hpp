// Tile-compressed images stored in binary tables: recognising them, the image header they
// describe, and their decompression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorb_fits/error.hpp"
#include "quorb_fits/header.hpp"
#include "quorb_fits/image_spec.hpp"
#include "quorb_fits/input_file.hpp"

namespace quorb_fits::compressed {

/// ZNAXIS1 … ZNAXISn; none when ZNAXIS is missing or not numeric, or an axis is missing, not
/// numeric or negative.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> image_axes(
    std::span<const HeaderCard> cards);

/// True when the table's ZNAXISn list has at least two axes and none is 0.
[[nodiscard]] bool holds_compressed_image(std::span<const HeaderCard> cards);

/// The header of the image a compressed table holds, built from its Z keywords (before the
/// primary header is merged in).
[[nodiscard]] FitsHeader image_header_from_table(const FitsHeader& table);

/// Decompresses the whole image into the byte layout of an uncompressed data unit. The file
/// stands at the table's data unit. Tile decompression is not available yet: every call fails
/// with Unsupported "tile-compressed images".
[[nodiscard]] std::expected<std::vector<std::byte>, FitsError> decompress_image(
    std::span<const HeaderCard> table_cards, InputFile& file, const ImageSpec& spec);

}  // namespace quorb_fits::compressed
