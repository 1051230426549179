// XISF data blocks: locations, the XISB block index, compression descriptors and decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_xisf/error.hpp"
#include "quorb_xisf/xml.hpp"

namespace quorb_xisf {

namespace internal {
class ByteReader;
class File;
}  // namespace internal

/// Where a header's attachments and external blocks live.
struct MonolithicSource {
  std::uint64_t data_start = 0;   ///< first byte after the XML header
  std::uint64_t file_length = 0;  ///< size of the unit file
  friend bool operator==(const MonolithicSource&, const MonolithicSource&) = default;
};
struct DistributedSource {
  std::filesystem::path directory;  ///< the header file's directory ("." when it has none)
  friend bool operator==(const DistributedSource&, const DistributedSource&) = default;
};
using BlockSource = std::variant<MonolithicSource, DistributedSource>;

/// A byte range of the monolithic unit file.
struct AttachmentLocation {
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  friend bool operator==(const AttachmentLocation&, const AttachmentLocation&) = default;
};
/// Bytes decoded from the element's own text.
struct InlineLocation {
  std::uint64_t length = 0;
  friend bool operator==(const InlineLocation&, const InlineLocation&) = default;
};
/// Bytes decoded from the text of a Data child.
struct EmbeddedLocation {
  std::uint64_t length = 0;
  friend bool operator==(const EmbeddedLocation&, const EmbeddedLocation&) = default;
};
/// A byte range of another local file.
struct ExternalLocation {
  std::filesystem::path path;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  friend bool operator==(const ExternalLocation&, const ExternalLocation&) = default;
};
using BlockLocation =
    std::variant<AttachmentLocation, InlineLocation, EmbeddedLocation, ExternalLocation>;

/// Bytes a location holds as stored (before decompression).
[[nodiscard]] std::uint64_t stored_size(const BlockLocation& location) noexcept;

/// Block codecs, in declaration order.
enum class CompressionCodec : std::uint8_t { kZlib, kLz4, kLz4Hc, kZstd };
/// "Zlib", "Lz4", "Lz4Hc" or "Zstd".
[[nodiscard]] std::string_view codec_name(CompressionCodec codec) noexcept;

/// A block's `compression` (and `subblocks`) attributes.
struct CompressionInfo {
  CompressionCodec codec = CompressionCodec::kZlib;
  std::uint64_t uncompressed_size = 0;
  std::optional<std::uint64_t> shuffle_item_size;
  /// (compressed, uncompressed) sizes of each independently compressed piece, in file order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> subblocks;
  friend bool operator==(const CompressionInfo&, const CompressionInfo&) = default;
};

/// The finished description of one data block.
struct DataBlock {
  std::optional<CompressionInfo> compression;
  /// Decoded text of an inline or embedded block; present exactly for those locations.
  std::optional<Bytes> bytes;
  std::optional<std::string> checksum;
  BlockLocation location;
  /// Bytes the block yields after decoding.
  std::uint64_t size = 0;
  /// Byte order of the multi-byte values inside the decoded bytes.
  bool big_endian = false;
};

/// Largest stored or decoded property block the reader accepts.
inline constexpr std::uint64_t kMaxPropertyBlockBytes = std::uint64_t{256} << 20;

/// Trimmed, optional '+', decimal digits within u64; else "invalid unsigned integer {:?}".
[[nodiscard]] std::expected<std::uint64_t, XisfError> parse_u64(std::string_view text);

/// Decodes the text of an inline or embedded block ("base64" or "hex").
[[nodiscard]] std::expected<Bytes, XisfError> decode_text_block(std::string_view text,
                                                                std::string_view encoding);

/// Looks block `id` up in the XISB index of the data-blocks file `path` of `file_length` bytes;
/// returns (position, size).
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, XisfError> find_indexed_block(
    const std::filesystem::path& path, std::uint64_t file_length, std::uint64_t id);

/// Resolves an element's `location` and finishes the block description.
[[nodiscard]] std::expected<DataBlock, XisfError> parse_block(
    const AttributeMap& attributes, std::string_view text, const XisfElement* data_child,
    const BlockSource& source, std::optional<std::uint64_t> expected);

/// Reads `compression`, `subblocks`, `checksum` and `byteOrder` (looked up in `a`, then `b`).
[[nodiscard]] std::expected<DataBlock, XisfError> finish_block(
    BlockLocation location, std::optional<Bytes> bytes, const AttributeMap& a,
    const AttributeMap& b, std::optional<std::uint64_t> expected);

/// The decoded bytes of a Property element's block and its big-endian flag.
[[nodiscard]] std::expected<std::pair<Bytes, bool>, XisfError> element_block_bytes(
    const XisfElement& element, std::optional<std::uint64_t> expected);

/// Verifies a block's checksum over the stored bytes the reader delivers.
[[nodiscard]] std::expected<void, XisfError> verify_checksum(std::string_view checksum,
                                                             internal::ByteReader& reader);
/// Decompresses a block into exactly `block.size` bytes.
[[nodiscard]] std::expected<Bytes, XisfError> decompress(internal::ByteReader& reader,
                                                         const DataBlock& block,
                                                         const CompressionInfo& info);
/// Undoes byte shuffling with items of `item_size` (at least 1) bytes.
[[nodiscard]] Bytes unshuffle(std::span<const std::uint8_t> bytes, std::uint64_t item_size);
/// Reads exactly `size` bytes of an uncompressed block.
[[nodiscard]] std::expected<Bytes, XisfError> read_block_bytes(internal::ByteReader& reader,
                                                               std::uint64_t size);

}  // namespace quorb_xisf
