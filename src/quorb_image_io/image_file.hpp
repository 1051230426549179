// Image file kinds by extension, the image-file error, and reading an astronomy image by path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "quorb/error.hpp"
#include "quorb_fits/error.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_raster/error.hpp"
#include "quorb_xisf/error.hpp"
#include "quorb_xisf/image_element.hpp"
#include "quorb_xisf/reader.hpp"

namespace quorb_image_io {

/// Kinds of image file; the declaration order is the value.
enum class Format : std::uint8_t {
  kPng,
  kJpeg,
  kTiff,
  kFits,
  kXisf,
};

/// The kind a path's extension names, or none.
[[nodiscard]] std::optional<Format> format_from_path(const std::filesystem::path& path);

/// What was being done when an image-file operation failed.
enum class Operation : std::uint8_t { kRead, kSave };

/// A picture codec's failure, by its display text.
struct ImageCodecFailure {
  std::string text;
  friend bool operator==(const ImageCodecFailure&, const ImageCodecFailure&) = default;
};

/// A refusal without an error value of its own.
struct MessageCause {
  std::string text;
  friend bool operator==(const MessageCause&, const MessageCause&) = default;
};

/// What went wrong; variants in the order Fits, Xisf, Image, Core, Message, Raster (a file read
/// whose image is not one the caller's image type can hold).
using Cause = std::variant<quorb_fits::FitsError, quorb_xisf::XisfError, ImageCodecFailure,
                           quorb::Error, MessageCause, quorb_raster::Error>;

/// The text of a cause: the text of what it carries.
[[nodiscard]] std::string cause_message(const Cause& cause);

/// The failure of one image-file operation.
struct Error {
  Operation operation = Operation::kRead;
  std::filesystem::path path;
  Cause cause;

  [[nodiscard]] static Error read(std::filesystem::path path, Cause cause) {
    return Error{Operation::kRead, std::move(path), std::move(cause)};
  }
  [[nodiscard]] static Error save(std::filesystem::path path, Cause cause) {
    return Error{Operation::kSave, std::move(path), std::move(cause)};
  }
  [[nodiscard]] std::string cause_message() const { return quorb_image_io::cause_message(cause); }
};

/// One astronomy image read by path.
struct AstronomyImage {
  quorb_fits::FitsImage image;
  /// What the XISF Image element declared; absent for FITS.
  std::optional<quorb_xisf::XisfImageInfo> xisf;
  /// The XISF unit's properties and elements; present for every XISF unit, absent for FITS.
  std::optional<quorb_xisf::XisfMetadata> metadata;
  Format format = Format::kFits;
};

/// Reads an XISF unit (extension xisf or xish) or, for every other path, a FITS file.
[[nodiscard]] std::expected<AstronomyImage, Error> read_astronomy(
    const std::filesystem::path& path);

}  // namespace quorb_image_io
