// The walk over a FITS file's header-data units that finds the image to read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorb_fits/error.hpp"
#include "quorb_fits/header.hpp"
#include "quorb_fits/input_file.hpp"

namespace quorb_fits {

/// What the walk found: the header describing the image as an uncompressed image HDU, and for
/// a tile-compressed image the binary table's own cards, unchanged and in file order.
struct LocatedImage {
  FitsHeader header;
  std::optional<std::vector<HeaderCard>> table_cards;
};

/// Finds the image of a file positioned at its start: the primary HDU when it holds an image,
/// else the first usable IMAGE extension or tile-compressed table (merged with the primary by
/// `inherit_primary`). On success the file stands at the first byte of the image's data unit.
[[nodiscard]] std::expected<LocatedImage, FitsError> locate_image(InputFile& file);

/// Merges the primary header into an extension header by the INHERIT rule.
[[nodiscard]] FitsHeader inherit_primary(FitsHeader extension, FitsHeader primary);

/// NAXIS1 … NAXISn (n from NAXIS, clamped to 0..999; missing counts as 0), or none when one of
/// them is missing, not numeric or negative.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> axis_lengths(
    std::span<const HeaderCard> cards);

/// True when NAXIS1 is 0 and some GROUPS card holds Logical true (random groups).
[[nodiscard]] bool is_random_groups(std::span<const HeaderCard> cards) noexcept;

}  // namespace quorb_fits
