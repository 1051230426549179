// The decoders behind the codec front end; each checks the decoded size against the memory
// limit before it allocates the pixels.
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>

#include "quorb_picture/codec.hpp"
#include "quorb_raster/raster.hpp"

namespace quorb_picture::internal {

/// Fails with the memory-limit error when `bytes` (or its computation) exceeds the limit.
[[nodiscard]] std::expected<void, CodecError> check_decoded_size(std::uint64_t width,
                                                                 std::uint64_t height,
                                                                 std::uint64_t channels,
                                                                 std::uint64_t sample_bytes);

/// Fails with "<codec>: the declared picture size is larger than the file can hold" when
/// `needed` units of decoded data could not come out of `stored_bytes` bytes at most
/// `units_per_byte` units each (the codec's largest possible expansion), so a header declaring
/// a huge picture over a few bytes is refused before its pixels are allocated.
[[nodiscard]] std::expected<void, CodecError> check_expansion(std::string_view codec,
                                                              std::uint64_t needed,
                                                              std::uint64_t stored_bytes,
                                                              std::uint64_t units_per_byte);

/// Bytes in the open file from its current position to its end.
[[nodiscard]] std::expected<std::uint64_t, CodecError> bytes_left(std::FILE* file);

[[nodiscard]] std::expected<quorb_raster::RasterImage, CodecError> decode_png(std::FILE* file);
[[nodiscard]] std::expected<quorb_raster::RasterImage, CodecError> decode_jpeg(std::FILE* file);
[[nodiscard]] std::expected<quorb_raster::RasterImage, CodecError> decode_tiff(
    const std::filesystem::path& path);

/// Writes all `size` bytes to `fd`, again after a signal interrupts a write and on after a short
/// one; the count written, or -1 with `errno` set when the system refuses.
[[nodiscard]] std::ptrdiff_t write_fully(int fd, const void* data, std::ptrdiff_t size);

}  // namespace quorb_picture::internal
