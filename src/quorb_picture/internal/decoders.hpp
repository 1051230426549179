// The decoders behind the codec front end; each checks the decoded size against the memory
// limit before it allocates the pixels.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>

#include "quorb/raster.hpp"
#include "quorb_picture/codec.hpp"

namespace quorb_picture::internal {

/// Fails with the memory-limit error when `bytes` (or its computation) exceeds the limit.
[[nodiscard]] std::expected<void, CodecError> check_decoded_size(std::uint64_t width,
                                                                 std::uint64_t height,
                                                                 std::uint64_t channels,
                                                                 std::uint64_t sample_bytes);

[[nodiscard]] std::expected<quorb::raster::RasterImage, CodecError> decode_png(std::FILE* file);
[[nodiscard]] std::expected<quorb::raster::RasterImage, CodecError> decode_jpeg(std::FILE* file);
[[nodiscard]] std::expected<quorb::raster::RasterImage, CodecError> decode_tiff(
    const std::filesystem::path& path);

}  // namespace quorb_picture::internal
