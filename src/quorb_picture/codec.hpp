// The picture codec: PNG, JPEG and TIFF decoding upright by EXIF orientation, and 16-bit PNG and
// TIFF encoding, over libpng, libjpeg-turbo and libtiff.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorb_raster/raster.hpp"

namespace quorb_picture {

/// A failure of the codec; `message()` is its display text.
class CodecError {
 public:
  explicit CodecError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& message() const noexcept { return text_; }
  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  std::string text_;
};

/// Picture kinds the codec recognises; only PNG, JPEG and TIFF are decoded.
enum class PictureKind : std::uint8_t {
  kPng,
  kJpeg,
  kTiff,
  kGif,
  kWebp,
  kBmp,
  kIco,
  kPnm,
  kTga,
  kDds,
  kHdr,
  kOpenExr,
  kFarbfeld,
  kAvif,
  kQoi,
};

/// Display name of a kind ("PNG", "WebP", ...) for messages.
[[nodiscard]] std::string_view kind_name(PictureKind kind) noexcept;
/// The kind the path's extension names (ASCII letters in any case).
[[nodiscard]] std::optional<PictureKind> kind_from_extension(const std::filesystem::path& path);
/// The kind the first bytes of a file announce (up to 16 are looked at).
[[nodiscard]] std::optional<PictureKind> kind_from_magic(std::span<const std::uint8_t> head);

/// Most bytes a decoded picture may take.
inline constexpr std::uint64_t kMaxDecodedBytes = 17'179'869'184;

/// A picture decoded and turned upright.
struct DecodedPicture {
  quorb_raster::RasterImage image;  ///< after orientation
  std::uint32_t stored_width = 0;
  std::uint32_t stored_height = 0;
  std::uint8_t exif_orientation = 1;  ///< the code applied, 1 when the file records none
};

/// Decodes the PNG, JPEG or TIFF picture at `path`, its kind taken from the content where that
/// is recognised and else from the extension.
[[nodiscard]] std::expected<DecodedPicture, CodecError> decode_file(
    const std::filesystem::path& path);

/// Writes a 16-bit gray (1 channel) or RGB (3 channels, interleaved) picture to the open
/// descriptor `fd`, which is not closed.
[[nodiscard]] std::expected<void, CodecError> encode_png16(int fd, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::uint32_t channels,
                                                           std::span<const std::uint16_t> samples);
/// Writes an 8-bit gray or RGB picture to `fd` (not closed), as encode_png16 does.
[[nodiscard]] std::expected<void, CodecError> encode_png8(int fd, std::uint32_t width,
                                                          std::uint32_t height,
                                                          std::uint32_t channels,
                                                          std::span<const std::uint8_t> samples);
[[nodiscard]] std::expected<void, CodecError> encode_tiff16(int fd, std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint32_t channels,
                                                            std::span<const std::uint16_t> samples);

}  // namespace quorb_picture
