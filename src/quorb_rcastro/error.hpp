// The error type of the rc-astro runner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "quorb_image_io/image_file.hpp"
#include "quorb_raster/error.hpp"

namespace quorb_rcastro {

/// A failure of an rc-astro call; message() is the text the Python layer raises unchanged.
class Error {
 public:
  /// Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    kInvalidImage,  ///< an image that could not be made from the samples
    kCancelled,     ///< the caller asked the call to stop
    kReadFits,      ///< a file the tool wrote that could not be read as FITS
    kReadXisf,      ///< the same for an XISF name
    kWriteFits,     ///< the tool's input file that could not be written
    kWriteXisf,     ///< the same for an XISF name
    kExternalTool,  ///< the tool could not be run, refused the request or gave back nothing usable
  };

  [[nodiscard]] static Error external_tool(std::string tool, std::string message);
  [[nodiscard]] static Error cancelled() { return Error(Kind::kCancelled); }
  /// Error::kInvalidImage with the image's reason.
  [[nodiscard]] static Error from_raster(const quorb_raster::Error& e);
  /// An image-file read or write failure: FITS and XISF causes keep their own kind, an image the
  /// file cannot give is kInvalidImage, every other cause becomes an unsupported-FITS failure
  /// with its text.
  [[nodiscard]] static Error from_image_file(const quorb_image_io::Error& e);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The carried message (or the underlying error's text for the file kinds).
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// "external tool {tool}: {detail}", "cancelled by the caller", "invalid image: {detail}",
  /// "failed to read FITS frame {path}: {detail}" and the same for XISF and for writing.
  [[nodiscard]] std::string message() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string detail_;
  std::filesystem::path path_;
  std::string tool_;
};

}  // namespace quorb_rcastro
