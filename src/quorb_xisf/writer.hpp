// The float XISF writer: one image as a monolithic XISF 1.0 unit (preamble, XML header, one
// attached Float32 block in planar order), replacing the target through a temporary file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/byte_sink.hpp"
#include "quorb_fits/writer.hpp"
#include "quorb_xisf/block.hpp"
#include "quorb_xisf/error.hpp"

namespace quorb_xisf::writer {

using quorb_fits::writer::F32Pixels;
using quorb_fits::writer::WriteHeaderCard;

/// Digests a data block may record.
enum class ChecksumAlgorithm : std::uint8_t { kSha1, kSha256, kSha512, kSha3_256, kSha3_512 };

/// "sha-1", "sha-256", "sha-512", "sha3-256" or "sha3-512".
[[nodiscard]] std::string_view checksum_word(ChecksumAlgorithm algorithm) noexcept;

/// Compression of the data block.
struct XisfCompression {
  CompressionCodec codec = CompressionCodec::kZlib;
  std::optional<std::int32_t> level;  ///< the codec's native level; absent: its default
  bool shuffle = false;               ///< byte shuffling with item size 4 first
};

struct XisfWriteOptions {
  std::optional<std::pair<double, double>> bounds;  ///< absent: from the samples
  std::optional<XisfCompression> compression;
  std::optional<ChecksumAlgorithm> checksum;
};

/// The data block ready to be written.
struct PreparedBlock {
  std::string attributes;  ///< extra Image attributes, each with its leading space
  std::optional<std::vector<std::byte>> stored;  ///< absent: written by write_samples
  std::optional<std::string> codec_word;
  std::optional<std::int32_t> level_value;  ///< XISF:CompressionLevel
  std::uint64_t stored_size = 0;
  std::optional<ChecksumAlgorithm> checksum;
};

/// Geometry, sample count and card checks; all failures are Malformed.
[[nodiscard]] std::expected<void, XisfError> validate_image(std::size_t width, std::size_t height,
                                                            std::size_t planes,
                                                            std::size_t sample_count,
                                                            std::span<const WriteHeaderCard> cards);
[[nodiscard]] std::expected<void, XisfError> validate_options(const XisfWriteOptions& options);

[[nodiscard]] std::expected<PreparedBlock, XisfError> prepare_block(
    const F32Pixels& pixels, const XisfWriteOptions& options);

/// The value range written when the caller gives none: smallest and largest finite sample;
/// a constant v gives (v, v + 1) in double precision; no finite sample gives (0, 1).
[[nodiscard]] std::pair<double, double> sample_bounds(std::span<const float> samples);

/// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; times before 1970 count as 1970.
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point time);

/// Text escaped for an attribute value. Characters XML 1.0 forbids (C0 controls other than tab,
/// line feed and carriage return) become U+FFFD, so the header stays well-formed.
[[nodiscard]] std::string escape_attribute(std::string_view text);
/// Text escaped for element content (tab and line feed kept as they are).
[[nodiscard]] std::string escape_content(std::string_view text);

/// The XML header for an image whose block is attached at `position`.
[[nodiscard]] std::string render_xml(const F32Pixels& pixels,
                                     std::span<const WriteHeaderCard> cards,
                                     std::pair<double, double> bounds, std::uint64_t position,
                                     const PreparedBlock& block, const std::string& creation_time);

/// The samples as little-endian singles, planes in order, through a 1 MiB staging buffer.
[[nodiscard]] std::expected<void, XisfError> write_samples(quorb_base::ByteSink& sink,
                                                           const F32Pixels& pixels);

/// Writes the unit at `path`; the target keeps its old content after any failure.
[[nodiscard]] std::expected<void, XisfError> write_f32_image_with_options(
    const std::filesystem::path& path, const F32Pixels& pixels,
    std::span<const WriteHeaderCard> cards, const XisfWriteOptions& options);

}  // namespace quorb_xisf::writer
