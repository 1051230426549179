// Codecs of tile-compressed images: Rice, PLIO line lists, deflate, byte unshuffling, raw big-
// endian values, and the random sequence of subtractive dithering.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "quorb_fits/error.hpp"

namespace quorb_fits::compressed {

/// The decoded samples of one tile, axis 1 fastest. Variant order: Integers, Singles, Doubles.
using TileSamples =
    std::variant<std::vector<std::int64_t>, std::vector<float>, std::vector<double>>;

/// Number of samples a TileSamples holds.
[[nodiscard]] std::size_t sample_count(const TileSamples& samples) noexcept;

/// Inflates a gzip stream (first bytes 0x1F 0x8B; members in a row read as one) or a zlib
/// stream, keeping at most pixel_count × 8 + 1 bytes of output. Malformed "GZIP tile: …".
[[nodiscard]] std::expected<std::vector<std::byte>, FitsError> inflate(
    std::span<const std::byte> bytes, std::uint64_t pixel_count);

/// Big-endian values of byte count / pixel count bytes each: 1 unsigned, 2/4/8 signed integers,
/// or with `floating` 4 and 8 as floats.
[[nodiscard]] std::expected<TileSamples, FitsError> values(std::span<const std::byte> bytes,
                                                           std::uint64_t pixel_count,
                                                           bool floating);

/// An UNCOMPRESSED_DATA array of `element_size`-byte elements of type `letter`.
[[nodiscard]] std::expected<TileSamples, FitsError> raw_values(std::span<const std::byte> bytes,
                                                               std::uint64_t element_size,
                                                               char letter,
                                                               std::uint64_t pixel_count);

/// Undoes the byte shuffle: plane k of the input holds byte k of every `width`-byte value.
[[nodiscard]] std::vector<std::byte> unshuffle(std::span<const std::byte> bytes, std::size_t width);

/// Rice decoding of `pixel_count` pixels with the given block size and BYTEPIX (1, 2 or 4).
[[nodiscard]] std::expected<std::vector<std::int64_t>, FitsError> rice_decode(
    std::span<const std::byte> bytes, std::uint64_t pixel_count, std::int64_t block_size,
    std::uint64_t bytes_per_pixel);

/// Decoding of a PLIO line list of big-endian 16-bit words into `pixel_count` pixels.
[[nodiscard]] std::expected<std::vector<std::int64_t>, FitsError> plio_decode(
    std::span<const std::byte> words, std::uint64_t pixel_count);

/// The most pixels `plio_decode` can bring out of this line list: where its instructions run
/// out of stored words, the pixel they reached less one; UINT64_MAX for a list that ends within
/// its words, since pixels after the list stay 0 (0 for a list too short for its header).
[[nodiscard]] std::uint64_t plio_reach(std::span<const std::byte> words) noexcept;

/// Length of the dither sequence.
inline constexpr std::size_t kRandomCount = 10000;

/// One step of the minimal standard generator (multiplier 16807, modulus 2^31 − 1), in doubles.
[[nodiscard]] double next_random_seed(double seed) noexcept;

/// The dither sequence: 10,000 floats in (0, 1), built once per process on first use.
[[nodiscard]] const std::array<float, kRandomCount>& random_sequence();

}  // namespace quorb_fits::compressed
