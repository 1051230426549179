// Picture codec front end: kind detection by extension and content, decoder choice, memory
// limit and EXIF orientation.
#include "quorb_picture/codec.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "quorb_base/expected.hpp"
#include "quorb_base/file_kind.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_picture/exif.hpp"
#include "quorb_picture/internal/decoders.hpp"

namespace quorb_picture {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// False when head is too short to hold magic at offset at, so a short read never compares past its
// bytes.
bool starts_with(std::span<const std::uint8_t> head, std::string_view magic, std::size_t at = 0) {
  return head.size() >= at + magic.size() &&
         std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// The orientation the file's EXIF records; 1 when it records none or a code outside 1..8.
std::uint8_t file_orientation(std::FILE* file) {
  // Partial results are still searched, so a damaged block that keeps the orientation entry is
  // honoured; any other status gives 1.
  const auto r = exif::read_from_file(file);
  if (r.status != exif::Status::kOk && r.status != exif::Status::kPartial) return 1;
  const auto* f = r.exif.find(0x0112, exif::Ifd::kPrimary);
  const auto v = f ? f->unsigned_at(0) : std::nullopt;
  // Codes outside 1..8 and an entry without an unsigned first value give 1, which decode_file
  // treats as no turn.
  return v && *v >= 1 && *v <= 8 ? static_cast<std::uint8_t>(*v) : 1;
}

CodecError io_error(int code) {
  // The text is the system's message for that errno value.
  return CodecError(std::error_code(code, std::system_category()).message());
}

}  // namespace

std::string_view kind_name(PictureKind kind) noexcept {
  switch (kind) {
    case PictureKind::kPng:
      return "PNG";
    case PictureKind::kJpeg:
      return "JPEG";
    case PictureKind::kTiff:
      return "TIFF";
    case PictureKind::kGif:
      return "GIF";
    case PictureKind::kWebp:
      return "WebP";
    case PictureKind::kBmp:
      return "BMP";
    case PictureKind::kIco:
      return "ICO";
    case PictureKind::kPnm:
      return "PNM";
    case PictureKind::kTga:
      return "TGA";
    case PictureKind::kDds:
      return "DDS";
    case PictureKind::kHdr:
      return "HDR";
    case PictureKind::kOpenExr:
      return "OpenEXR";
    case PictureKind::kFarbfeld:
      return "Farbfeld";
    case PictureKind::kAvif:
      return "AVIF";
    case PictureKind::kQoi:
      return "QOI";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

std::optional<PictureKind> kind_from_extension(const std::filesystem::path& path) {
  const std::optional<quorb_base::FileKind> kind = quorb_base::kind_of_std_extension(path);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case quorb_base::FileKind::kPng:
      return PictureKind::kPng;
    case quorb_base::FileKind::kJpeg:
      return PictureKind::kJpeg;
    case quorb_base::FileKind::kTiff:
      return PictureKind::kTiff;
    case quorb_base::FileKind::kGif:
      return PictureKind::kGif;
    case quorb_base::FileKind::kWebp:
      return PictureKind::kWebp;
    case quorb_base::FileKind::kBmp:
      return PictureKind::kBmp;
    case quorb_base::FileKind::kIco:
      return PictureKind::kIco;
    case quorb_base::FileKind::kPnm:
      return PictureKind::kPnm;
    case quorb_base::FileKind::kTga:
      return PictureKind::kTga;
    case quorb_base::FileKind::kDds:
      return PictureKind::kDds;
    case quorb_base::FileKind::kHdr:
      return PictureKind::kHdr;
    case quorb_base::FileKind::kOpenExr:
      return PictureKind::kOpenExr;
    case quorb_base::FileKind::kFarbfeld:
      return PictureKind::kFarbfeld;
    case quorb_base::FileKind::kAvif:
      return PictureKind::kAvif;
    case quorb_base::FileKind::kQoi:
      return PictureKind::kQoi;
    // The FITS and XISF kinds have no picture kind, so such extensions leave the kind
    // undetermined.
    case quorb_base::FileKind::kFits:
    case quorb_base::FileKind::kXisf:
    case quorb_base::FileKind::kXisfHeader:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PictureKind> kind_from_magic(std::span<const std::uint8_t> head) {
  if (starts_with(head, "\x89PNG\r\n\x1A\n")) return PictureKind::kPng;
  if (starts_with(head, "\xFF\xD8\xFF")) return PictureKind::kJpeg;
  // Signatures containing a zero byte get an explicit length of 4, because a string_view built
  // from a plain literal would end at the first zero.
  if (starts_with(head, std::string_view("II*\0", 4)) ||
      starts_with(head, std::string_view("MM\0*", 4)))
    return PictureKind::kTiff;
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return PictureKind::kGif;
  // WebP needs both the RIFF start and the WEBP mark 8 bytes in.
  if (starts_with(head, "RIFF") && starts_with(head, "WEBP", 8)) return PictureKind::kWebp;
  if (starts_with(head, "BM")) return PictureKind::kBmp;
  if (starts_with(head, std::string_view("\0\0\1\0", 4))) return PictureKind::kIco;
  if (starts_with(head, "DDS ")) return PictureKind::kDds;
  if (starts_with(head, "#?RADIANCE")) return PictureKind::kHdr;
  if (starts_with(head, "\x76\x2f\x31\x01")) return PictureKind::kOpenExr;
  if (starts_with(head, "farbfeld")) return PictureKind::kFarbfeld;
  // AVIF is recognised by the ftypavif bytes starting at offset 4.
  if (starts_with(head, "ftypavif", 4)) return PictureKind::kAvif;
  if (starts_with(head, "qoif")) return PictureKind::kQoi;
  // PNM is tested last: a P followed by a digit from 1 to 7.
  if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7')
    return PictureKind::kPnm;
  return std::nullopt;
}

std::expected<DecodedPicture, CodecError> decode_file(const std::filesystem::path& path) {
  // fclose runs when file leaves scope, on every return path below.
  File file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(io_error(errno));
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  std::uint8_t head_bytes[16];
  // A file shorter than 16 bytes is accepted: only the bytes read are passed on, end of file is
  // not an error, and only a read error is reported, as EIO.
  const std::size_t have = std::fread(head_bytes, 1, sizeof head_bytes, file.get());
  if (std::ferror(file.get())) return std::unexpected(io_error(EIO));
  // Content wins; the extension is consulted only when no signature matches.
  std::optional<PictureKind> kind = kind_from_magic(std::span(head_bytes, have));
  if (!kind) kind = kind_from_extension(path);
  if (!kind) return std::unexpected(CodecError("the image format could not be determined"));
  // Recognised but undecodable kinds get a refusal naming the format rather than the
  // undetermined-format message.
  if (*kind != PictureKind::kPng && *kind != PictureKind::kJpeg && *kind != PictureKind::kTiff)
    return std::unexpected(
        CodecError("the image format " + std::string(kind_name(*kind)) + " is not supported"));

  const std::uint8_t orientation = file_orientation(file.get());
  // Rewinds after the header and EXIF reads so the PNG or JPEG decoder starts at byte 0; the TIFF
  // decoder is given the path instead.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(io_error(errno));
  QUORB_ASSIGN_OR_RETURN(quorb_raster::RasterImage stored,
                         *kind == PictureKind::kPng    ? internal::decode_png(file.get())
                         : *kind == PictureKind::kJpeg ? internal::decode_jpeg(file.get())
                                                       : internal::decode_tiff(path));
  // The stored sides are read before the image may be moved out below.
  const std::uint32_t stored_width = stored.width(), stored_height = stored.height();
  // Orientation 1 moves the decoded image through unchanged; any other code builds a turned image
  // from it.
  return DecodedPicture{orientation == 1
                            ? std::move(stored)
                            : quorb_raster::apply_exif_orientation(stored, orientation),
                        stored_width, stored_height, orientation};
}

namespace internal {

std::expected<void, CodecError> check_decoded_size(std::uint64_t width, std::uint64_t height,
                                                   std::uint64_t channels,
                                                   std::uint64_t sample_bytes) {
  namespace limits = quorb_base::limits;
  // An absent product at any step is refused like an oversized one. Example: 65536 by 65536 pixels
  // with 4 channels of 1 byte is exactly 17,179,869,184 bytes and passes; 2-byte samples double it
  // and fail.
  const auto pixels = limits::checked_mul(width, height);
  const auto samples = pixels ? limits::checked_mul(*pixels, channels) : std::nullopt;
  const auto bytes = samples ? limits::checked_mul(*samples, sample_bytes) : std::nullopt;
  if (!bytes || *bytes > kMaxDecodedBytes)
    return std::unexpected(CodecError("memory limit exceeded"));
  return {};
}

std::expected<void, CodecError> check_expansion(std::string_view codec, std::uint64_t needed,
                                                std::uint64_t stored_bytes,
                                                std::uint64_t units_per_byte) {
  // Example: 100 stored bytes at 8 units per byte allow a declared need of at most 800. When the
  // product is absent no refusal is made.
  const auto most = quorb_base::limits::checked_mul(stored_bytes, units_per_byte);
  if (most && needed > *most)
    return std::unexpected(CodecError(
        std::string(codec) + ": the declared picture size is larger than the file can hold"));
  return {};
}

std::expected<std::uint64_t, CodecError> bytes_left(std::FILE* file) {
  struct stat st {};
  const off_t at = ftello(file);
  // A failure of ftello or fstat reports that call's errno.
  if (at < 0 || ::fstat(fileno(file), &st) != 0) return std::unexpected(io_error(errno));
  // A position at or past the end of the file gives 0 rather than a negative count.
  return st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
}

}  // namespace internal
}  // namespace quorb_picture
