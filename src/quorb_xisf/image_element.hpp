// XISF Image elements and the parse of a whole header into images and unit metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_fits/header.hpp"
#include "quorb_xisf/block.hpp"
#include "quorb_xisf/children.hpp"
#include "quorb_xisf/error.hpp"
#include "quorb_xisf/xml.hpp"

namespace quorb_xisf {

/// Sample formats of an Image element.
enum class SampleFormat : std::uint8_t {
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat32,
  kFloat64,
  kComplex32,
  kComplex64,
};
/// Reads the `sampleFormat` word; else Unsupported "sample format {:?}".
[[nodiscard]] std::expected<SampleFormat, XisfError> parse_sample_format(std::string_view text);
/// Bytes of one sample.
[[nodiscard]] std::uint64_t bytes_per_sample(SampleFormat format) noexcept;

/// Pixel storage models.
enum class PixelStorage : std::uint8_t { kPlanar, kNormal };

/// What an Image element declared.
struct XisfImageInfo {
  std::size_t index = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  SampleFormat sample_format = SampleFormat::kUInt8;
  std::optional<std::pair<double, double>> bounds;
  std::string color_space;
  PixelStorage pixel_storage = PixelStorage::kPlanar;
  bool big_endian = false;
  std::optional<std::string> image_type;
  std::optional<std::string> id;
  std::optional<std::string> cfa_pattern;
  std::optional<RgbWorkingSpace> rgb_working_space;
  std::vector<XisfProperty> properties;
  std::vector<quorb_fits::HeaderCard> fits_keywords;
  BlockLocation location;
  std::optional<CompressionInfo> compression;

  [[nodiscard]] std::uint64_t sample_count() const noexcept { return width * height * channels; }
};

/// One parsed Image element.
struct ParsedImage {
  XisfImageInfo info;
  DataBlock block;
  /// The element's children, references resolved.
  std::vector<XisfElement> children;
  AttributeMap attributes;
};

/// A failed Image element.
struct FailedImage {
  std::size_t index = 0;
  std::optional<std::string> id;
  XisfError error;
};

namespace metadata {

/// Unit-level facts kept for writers and metadata readers.
struct UnitMetadata {
  /// Property children of every root Metadata element, document order.
  std::vector<XisfElement> properties;
  /// Root children other than Metadata and Image that carry no uid.
  std::vector<XisfElement> elements;
  /// Root attributes except id, xmlns, version, xmlns:xsi and xsi:schemaLocation.
  AttributeMap attributes;

  [[nodiscard]] static UnitMetadata from_root(const XisfElement& root);
};

}  // namespace metadata

using metadata::UnitMetadata;

/// A whole header: its images, the failed ones, the unit metadata and the block source.
struct ParsedFile {
  std::vector<ParsedImage> images;
  std::vector<FailedImage> failed_images;
  UnitMetadata unit;
  BlockSource source;
};

/// Elements by uid, borrowed from the tree.
using UidIndex = std::map<std::string, const XisfElement*, std::less<>>;

/// Registers the uids of the element's descendants (first occurrence wins).
void collect_uids(const XisfElement& element, UidIndex& index);

/// Reads one Image element.
[[nodiscard]] std::expected<ParsedImage, XisfError> parse_image(const XisfElement& element,
                                                                std::size_t index,
                                                                const UidIndex& uids,
                                                                const BlockSource& source);

/// Parses a header (the bytes after the preamble, or a whole header file).
[[nodiscard]] std::expected<ParsedFile, XisfError> parse_xml(std::string_view header,
                                                             const BlockSource& source);

}  // namespace quorb_xisf
