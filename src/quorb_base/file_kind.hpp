// Kinds of file by name: the one table of extensions every reader and saver classifies with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorb_base {

/// A kind of file an extension names. Each caller decides which kinds it handles.
enum class FileKind : std::uint8_t {
  kFits,        ///< fit, fits, fts
  kXisf,        ///< xisf: a monolithic unit
  kXisfHeader,  ///< xish: a distributed unit's header file
  kPng,
  kJpeg,  ///< jpg, jpeg
  kTiff,  ///< tif, tiff
  kGif,
  kWebp,
  kBmp,
  kIco,
  kPnm,  ///< pbm, pgm, ppm, pam
  kTga,
  kDds,
  kHdr,
  kOpenExr,   ///< exr
  kFarbfeld,  ///< ff
  kAvif,
  kQoi,
};

/// The kind an extension (without its dot) names, ASCII case ignored; none for any other text.
[[nodiscard]] std::optional<FileKind> kind_of_extension(std::string_view extension) noexcept;

/// The text after the last dot of the last name in `path`, trailing slashes ignored; none when
/// that name is empty, "." or "..", has no dot, or its only dot leads it (".profile").
[[nodiscard]] std::optional<std::string> name_extension(const std::filesystem::path& path);

/// The kind `name_extension(path)` names.
[[nodiscard]] std::optional<FileKind> kind_of_name(const std::filesystem::path& path);

/// The kind `path.extension()` names (the standard library's rule: a trailing slash means no
/// extension; a leading dot alone is no extension).
[[nodiscard]] std::optional<FileKind> kind_of_std_extension(const std::filesystem::path& path);

}  // namespace quorb_base
