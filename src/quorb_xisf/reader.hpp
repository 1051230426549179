// Reading an XISF unit by path: the first image as the FITS image model, its declaration and
// the metadata later readers need.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_fits/image.hpp"
#include "quorb_xisf/error.hpp"
#include "quorb_xisf/image_element.hpp"
#include "quorb_xisf/xml.hpp"

namespace quorb_xisf {

/// What a unit says beyond the pixels; deep copies, valid after the file is closed.
struct XisfMetadata {
  /// The Image element's resolved children except Data, blocks loaded.
  std::vector<XisfElement> image_elements;
  /// The unit-level Property elements, blocks loaded.
  std::vector<XisfElement> unit_properties;
  /// The other unit-level elements, blocks loaded.
  std::vector<XisfElement> unit_elements;
  /// One line per element left out because one of its blocks failed to load.
  std::vector<std::string> warnings;
  /// The Image element's attributes except the ten that describe its pixels.
  AttributeMap image_attributes;
  AttributeMap unit_attributes;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
};

/// One image read from a unit.
struct XisfRead {
  XisfImageInfo info;
  quorb_fits::FitsImage image;
  XisfMetadata metadata;
};

/// True when the path's extension is exactly the four letters `ext`, ASCII case ignored.
[[nodiscard]] bool has_extension(const std::filesystem::path& path, std::string_view ext);

/// The extension of a path's last component (no leading dot); none when the name is not a plain
/// name, holds no dot or only a leading one. May be empty (a name ending in a dot).
[[nodiscard]] std::optional<std::string> path_extension(const std::filesystem::path& path);

/// Appends the synthesised structural and observation cards that the list does not yet hold.
void add_structural_headers(std::vector<quorb_fits::HeaderCard>& cards, const XisfImageInfo& info);

/// Reads the first image of the monolithic unit or `.xish` header file at `path`.
[[nodiscard]] std::expected<XisfRead, XisfError> read_path(const std::filesystem::path& path,
                                                           bool collect_metadata);

}  // namespace quorb_xisf
