// Image file kinds, the image-file error and reading an astronomy image by path.
#include "quorb_image_io/image_file.hpp"

#include "quorb_base/expected.hpp"
#include "quorb_base/file_kind.hpp"

namespace quorb_image_io {

// Both XISF file kinds map to kXisf. Every kind without a matching Format falls to default and
// gives none.
std::optional<Format> format_from_path(const std::filesystem::path& path) {
  const std::optional<quorb_base::FileKind> kind = quorb_base::kind_of_name(path);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case quorb_base::FileKind::kXisf:
    case quorb_base::FileKind::kXisfHeader:
      return Format::kXisf;
    case quorb_base::FileKind::kPng:
      return Format::kPng;
    case quorb_base::FileKind::kJpeg:
      return Format::kJpeg;
    case quorb_base::FileKind::kTiff:
      return Format::kTiff;
    case quorb_base::FileKind::kFits:
      return Format::kFits;
    default:
      return std::nullopt;
  }
}

// The codec and message causes carry their text directly; every other cause supplies it through
// message().
std::string cause_message(const Cause& cause) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ImageCodecFailure> || std::is_same_v<T, MessageCause>)
          return c.text;
        else
          return c.message();
      },
      cause);
}

std::expected<AstronomyImage, Error> read_astronomy(const std::filesystem::path& path) {
  AstronomyImage out;
  // Only an XISF extension chooses the XISF reader. Any other path, including an unknown or
  // missing extension, is read as FITS, so its failure arrives as a FITS cause.
  if (format_from_path(path) == Format::kXisf) {
    QUORB_ASSIGN_OR_RETURN_MAPPED(auto read, quorb_xisf::read_path(path, true),
                                  [&](auto&& e) { return Error::read(path, std::move(e)); });
    out.image = std::move(read.image);
    out.xisf = std::move(read.info);
    out.metadata = std::move(read.metadata);
    out.format = Format::kXisf;
    return out;
  }
  // A FITS read leaves xisf and metadata empty. Either reader's failure is wrapped as a read error
  // carrying the path.
  QUORB_ASSIGN_OR_RETURN_MAPPED(out.image, quorb_fits::FitsImage::read_path(path),
                                [&](auto&& e) { return Error::read(path, std::move(e)); });
  out.format = Format::kFits;
  return out;
}

}  // namespace quorb_image_io
