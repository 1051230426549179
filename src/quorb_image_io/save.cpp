// Saving float images by kind: size and kind checks, then the FITS, XISF or picture writer,
// every one through a temporary file renamed over the target.
#include "quorb_image_io/save.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "quorb_base/atomic_file.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/file_kind.hpp"
#include "quorb_picture/codec.hpp"
#include "quorb_xisf/writer.hpp"

namespace quorb_image_io {
namespace {

using quorb_fits::writer::F32Pixels;
using quorb_fits::writer::WriteHeaderCard;

// Every refusal and failure in this file is built here, so each error carries the target path.
Error save_error(const std::filesystem::path& path, Cause cause) {
  return Error::save(path, std::move(cause));
}

// Maps [0, 1] onto 0..65535. Values at or above 1 saturate before the multiply, so the cast never
// overflows, and std::round takes halves away from zero: 0.5 gives 32767.5, then 32768.
std::uint16_t to_u16(float v) {
  if (!(v > 0.0f)) return 0;  // NaN and everything below 0
  if (v >= 1.0f) return 65535;
  return static_cast<std::uint16_t>(std::round(v * 65535.0f));
}

// Converts every sample to a 16-bit word in interleaved order, then encodes the words into the
// descriptor of a replacing file. Any format other than kPng takes the TIFF encoder, and the file
// is committed only after encoding succeeded.
std::expected<void, Error> save_picture(const std::filesystem::path& path, Format format,
                                        const F32Pixels& pixels) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::size_t width = pixels.width();
  const std::size_t height = pixels.height();
  // Sides are narrowed to 32 bits for the encoders below, so larger ones are refused here rather
  // than truncated.
  if (width > kMax) return std::unexpected(save_error(path, MessageCause{"it is too wide"}));
  if (height > kMax) return std::unexpected(save_error(path, MessageCause{"it is too tall"}));
  const std::span<const float> s = pixels.samples();
  std::vector<std::uint16_t> words(s.size());
  // Planar RGB holds every red sample, then every green, then every blue, but the words go out
  // interleaved, so sample c of pixel i moves from c·n + i to 3·i + c. For two pixels, R0 R1 G0 G1
  // B0 B1 becomes R0 G0 B0 R1 G1 B1. Gray and interleaved samples keep their order.
  if (pixels.channels() == 3 && pixels.order() == quorb_base::ChannelOrder::kPlanar) {
    const std::size_t n = s.size() / 3;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < 3; ++c) words[3 * i + c] = to_u16(s[c * n + i]);
  } else {
    for (std::size_t i = 0; i < s.size(); ++i) words[i] = to_u16(s[i]);
  }
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  const auto channels = static_cast<std::uint32_t>(pixels.channels());
  // Failures to create, encode or commit are all reported as a codec failure carrying the callee's
  // message.
  const auto failed = [&](std::string text) {
    return std::unexpected(save_error(path, ImageCodecFailure{std::move(text)}));
  };
  // Written beside the target and renamed over it, like FITS and XISF, so that a failed save
  // never destroys the old picture.
  auto file = quorb_base::ReplacingFile::create(path);
  if (!file) return failed(file.error().message());
  const int fd = file->descriptor();
  const auto encoded = format == Format::kPng
                           ? quorb_picture::encode_png16(fd, w, h, channels, words)
                           : quorb_picture::encode_tiff16(fd, w, h, channels, words);
  if (!encoded) return failed(encoded.error().message());
  if (auto r = file->commit(); !r) return failed(r.error().message());
  return {};
}

// Works on a copy of the caller's cards so ROWORDER can be appended without changing options. The
// shape and cards are validated before the file is created, so a refused image creates no file.
std::expected<void, Error> save_fits(const std::filesystem::path& path, const F32Pixels& pixels,
                                     const SaveOptions& options) {
  std::vector<WriteHeaderCard> cards = options.cards;
  const bool has_roworder = std::any_of(cards.begin(), cards.end(),
                                        [](const auto& c) { return c.keyword == "ROWORDER"; });
  // A ROWORDER card from the caller wins. The TOP-DOWN card is appended last only when none
  // exists, so this step never adds a second one.
  if (options.add_roworder && !has_roworder)
    cards.push_back(WriteHeaderCard("ROWORDER", quorb_fits::HeaderValue::string("TOP-DOWN"))
                        .with_comment("first row is the top of the image"));
  const auto fits_error = [&](quorb_fits::FitsError e) {
    return std::unexpected(save_error(path, std::move(e)));
  };
  if (auto v = quorb_fits::writer::validate_image(
          pixels.width(), pixels.height(), pixels.channels(), pixels.samples().size(), cards);
      !v)
    return fits_error(v.error());
  auto file = quorb_base::ReplacingFile::create(path);
  if (!file) return fits_error(quorb_fits::FitsError::io(file.error()));
  if (auto r = quorb_fits::writer::write_f32_image_to(*file, pixels, cards); !r)
    return fits_error(r.error());
  if (auto r = file->commit(); !r) return fits_error(quorb_fits::FitsError::io(r.error()));
  return {};
}

// A .xish name is refused before anything is written. Without caller bounds, (0, 1) is set only
// when every sample passes the range test. A NaN fails both comparisons, so one NaN or one sample
// outside [0, 1] leaves the bounds to the writer.
std::expected<void, Error> save_xisf(const std::filesystem::path& path, const F32Pixels& pixels,
                                     const SaveOptions& options) {
  if (quorb_base::kind_of_name(path) == quorb_base::FileKind::kXisfHeader)
    return std::unexpected(
        save_error(path, quorb_xisf::XisfError::unsupported(
                             ".xish names a distributed unit's header file; write a .xisf file")));
  quorb_xisf::writer::XisfWriteOptions xisf;
  xisf.bounds = options.bounds;
  const std::span<const float> samples = pixels.samples();
  if (!xisf.bounds &&
      std::all_of(samples.begin(), samples.end(), [](float v) { return v >= 0.0f && v <= 1.0f; }))
    xisf.bounds = std::pair{0.0, 1.0};
  // The XISF writer is handed the path rather than an open file, and its error is wrapped as a
  // save error for that path.
  QUORB_TRY_MAPPED(
      quorb_xisf::writer::write_f32_image_with_options(path, pixels, options.cards, xisf),
      [&](auto&& e) { return save_error(path, std::move(e)); });
  return {};
}

}  // namespace

// Any refusal other than a zero size is reported as a count mismatch: 10 samples, width 2, height
// 2 and 3 channels give "10 samples do not fill a 2×2 image of 3 channels".
std::expected<F32Pixels, Error> pixels_to_save(const std::filesystem::path& path,
                                               std::span<const float> samples, std::size_t width,
                                               std::size_t height, std::size_t channels,
                                               quorb_base::ChannelOrder order) {
  auto pixels = F32Pixels::create(samples, width, height, channels, order);
  if (pixels) return *pixels;
  if (pixels.error().kind == quorb_base::ImageViewError::Kind::kZeroSize)
    return std::unexpected(save_error(path, MessageCause{"the image is empty"}));
  return std::unexpected(save_error(
      path, MessageCause{std::to_string(samples.size()) + " samples do not fill a " +
                         std::to_string(width) + "\u00d7" + std::to_string(height) + " image of " +
                         std::to_string(channels) + " channel" + (channels == 3 ? "s" : "")}));
}

std::expected<void, Error> save_f32(const std::filesystem::path& path, const F32Pixels& pixels,
                                    const SaveOptions& options) {
  // An explicit format overrides the extension. With neither, or with JPEG, the save is refused
  // before any file is touched.
  const std::optional<Format> format = options.format ? options.format : format_from_path(path);
  if (!format || *format == Format::kJpeg)
    return std::unexpected(save_error(path, MessageCause{"name it .png, .tif, .fits or .xisf"}));
  switch (*format) {
    case Format::kPng:
    case Format::kTiff:
      return save_picture(path, *format, pixels);
    case Format::kFits:
      return save_fits(path, pixels, options);
    case Format::kXisf:
      return save_xisf(path, pixels, options);
    case Format::kJpeg:
      break;
  }
  // Reached from the kJpeg case, already refused above, or from a Format value the switch does not
  // list.
  return std::unexpected(save_error(path, MessageCause{"name it .png, .tif, .fits or .xisf"}));
}

}  // namespace quorb_image_io
