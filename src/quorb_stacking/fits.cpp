// Stacking frames from FITS and XISF files and header-card lookups (the output cards and
// writers are in fits_output.cpp).
#include "quorb_stacking/fits.hpp"

#include <cmath>
#include <limits>

#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"
#include "quorb_image_io/linear.hpp"

namespace quorb_stacking::fits {
namespace {

using quorb_fits::HeaderValue;
namespace bayer = quorb_fits::bayer;

// Returns the first card whose keyword equals `key` ignoring ASCII case, or null. The header_*
// lookups use this, whereas the quorb_fits::find_card calls in frame_of match keywords exactly, as
// the tests show with a lowercase BAYERPAT.
const HeaderValue* find_ignoring_case(std::span<const HeaderCard> cards, std::string_view key) {
  for (const HeaderCard& c : cards)
    if (quorb_base::iequals_ascii(c.keyword, key)) return &c.value;
  return nullptr;
}

// A pattern offset: numbers and numeric strings, made non-negative, truncated and saturated.
std::size_t offset_of(const HeaderValue* v) {
  if (!v) return 0;
  const std::optional<double> number = v->as_f64();
  // Logicals, non-numeric text and raw values fail as_f64, and the negated comparison also catches
  // NaN, zero and negatives; all of these give offset 0.
  if (!number || !(*number > 0)) return 0;
  // Truncates and clamps: 1.9 gives 1, and 1e30 gives SIZE_MAX.
  return quorb_base::saturating_cast<std::size_t>(*number);
}

// Unlike header_f64, a non-numeric card is skipped in favour of the next keyword, but a numeric
// card that is not finite and positive ends the search. So XPOSURE 0 before EXPTIME 30 gives none,
// while XPOSURE "n/a" before it gives 30.
std::optional<double> exposure_of(std::span<const HeaderCard> cards) {
  for (std::string_view key : {"XPOSURE", "EXPTIME", "EXPOSURE"}) {
    const HeaderValue* v = quorb_fits::find_card(cards, key);
    if (!v) continue;
    const std::optional<double> number = v->as_f64();
    if (!number) continue;
    if (std::isfinite(*number) && *number > 0) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

// The frame of a linear image and its cards: colour-filter layout (one-channel images only),
// offsets and exposure from the cards.
FitsFrame frame_of(quorb_raster::LinearImage image, std::vector<HeaderCard> cards,
                   std::filesystem::path path) {
  std::optional<quorb_fits::BayerPattern> pattern;
  // Only a string card counts; a raw BAYERPAT or an unparsable text leaves the frame without a
  // pattern.
  if (const HeaderValue* v = quorb_fits::find_card(cards, "BAYERPAT"); v && v->is_string())
    pattern = bayer::parse_bayer_pattern(v->text());
  if (pattern) {
    // Bottom-up rows swap the pattern only for an even height: with 3000 rows RGGB becomes GBRG,
    // and with 2999 it stays RGGB. A raw ROWORDER causes no swap.
    const HeaderValue* order = quorb_fits::find_card(cards, "ROWORDER");
    if (order && order->is_string() &&
        bayer::parse_row_order(order->text()) == quorb_fits::RowOrder::kBottomUp &&
        image.height() % 2 == 0)
      pattern = bayer::rows_swapped(*pattern);
  }
  // A three-channel image drops its pattern, but the offsets below are still read and kept.
  if (image.channels() == 3) pattern.reset();
  const std::size_t x_offset = offset_of(quorb_fits::find_card(cards, "XBAYROFF"));
  const std::size_t y_offset = offset_of(quorb_fits::find_card(cards, "YBAYROFF"));
  const std::optional<double> exposure = exposure_of(cards);
  // sample_bounds stays empty here; only open fills it, from the reader.
  return FitsFrame{std::move(image), std::move(cards), std::move(path), pattern,
                   x_offset,         y_offset,         exposure,        std::nullopt};
}

}  // namespace

std::expected<FitsFrame, Error> FitsFrame::from_fits(quorb_fits::FitsImage image,
                                                     std::filesystem::path path) {
  // The cards are copied first because the image is moved into the converter on the next line.
  std::vector<HeaderCard> cards = image.cards;
  // Conversion failures, such as the two-plane image the tests reject, are mapped through
  // Error::from_raster.
  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_raster::LinearImage img,
                                quorb_image_io::linear_image_from(std::move(image)),
                                Error::from_raster);
  return frame_of(std::move(img), std::move(cards), std::move(path));
}

std::expected<FitsFrame, Error> FitsFrame::open(const std::filesystem::path& path) {
  // Read failures go through image_io_error with write false, so their kind follows the cause.
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      quorb_image_io::LinearImageFile read, quorb_image_io::read_linear_image(path),
      [](const quorb_image_io::Error& error) { return image_io_error(error, false); });
  FitsFrame frame = frame_of(std::move(read.image), std::move(read.cards), path);
  frame.sample_bounds = read.sample_bounds;
  return frame;
}

FrameMetadata FitsFrame::metadata() const {
  // The image's own shape seeds the signature; NAXIS1 and NAXIS2 cards can still override it.
  return metadata_from_headers(cards, FrameShape{image.width(), image.height(), image.channels()},
                               exposure, bayer);
}

std::optional<image::BayerLayout> FitsFrame::layout() const {
  if (!bayer) return std::nullopt;
  return image::BayerLayout{*bayer, bayer_x_offset, bayer_y_offset};
}

std::expected<std::pair<FitsFrame, std::optional<image::BayerLayout>>, Error>
FitsFrame::into_prepared_with_layout(FitsFrame frame, image::Demosaic demosaic) {
  // The layout is taken before the pattern is cleared, so the returned frame never carries a
  // pattern, and preparing it again gives it back unchanged with no layout.
  const std::optional<image::BayerLayout> layout = frame.layout();
  frame.bayer.reset();
  if (!layout) return std::pair{std::move(frame), layout};
  QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage rgb,
                         image::debayer(frame.image, *layout, demosaic));
  // The image is replaced only after a successful debayer.
  frame.image = std::move(rgb);
  return std::pair{std::move(frame), layout};
}

std::optional<double> header_f64(std::span<const HeaderCard> cards,
                                 std::initializer_list<std::string_view> candidates) {
  // The first candidate present decides even when its value is unusable: XPOSURE "n/a" before
  // EXPTIME 30 gives none.
  for (std::string_view key : candidates) {
    const HeaderValue* v = find_ignoring_case(cards, key);
    if (!v) continue;
    const std::optional<double> number = v->as_f64();
    if (number && std::isfinite(*number)) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> header_text(std::span<const HeaderCard> cards,
                                       std::initializer_list<std::string_view> candidates) {
  for (std::string_view key : candidates) {
    const HeaderValue* v = find_ignoring_case(cards, key);
    if (!v) continue;
    // A logical or numeric card still counts as present, so later candidates are not tried.
    if (!v->is_string() && !v->is_raw()) return std::nullopt;
    const std::string_view t = quorb_base::trim_unicode_white_space(v->text());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

std::optional<bool> header_bool(std::span<const HeaderCard> cards, std::string_view keyword) {
  const HeaderValue* v = find_ignoring_case(cards, keyword);
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case HeaderValue::Kind::kLogical:
      return v->logical_value();
    case HeaderValue::Kind::kInteger:
      return v->integer_value() != 0;
    case HeaderValue::Kind::kFloat:
      // A NaN or infinite float gives no answer rather than true.
      if (!std::isfinite(v->float_value())) return std::nullopt;
      return v->float_value() != 0;
    case HeaderValue::Kind::kString:
    case HeaderValue::Kind::kRaw:
      break;
  }
  // The text is trimmed and lowercased first, so a raw " F " gives false and "TRUE" gives true;
  // "on" and "2" match neither list.
  const std::string t = quorb_base::to_ascii_lower(quorb_base::trim_unicode_white_space(v->text()));
  if (t == "1" || t == "t" || t == "y" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "f" || t == "n" || t == "no" || t == "false") return false;
  return std::nullopt;
}

Error image_io_error(const quorb_image_io::Error& error, bool write) {
  const quorb_image_io::FrameFileFailure f = quorb_image_io::frame_file_failure(error);
  if (f.invalid_image) return Error::from_raster(*f.invalid_image);
  // Every cause not marked XISF, including codec failures and plain messages, takes a FITS kind.
  const auto kind = f.xisf ? (write ? Error::Kind::kWriteXisf : Error::Kind::kReadXisf)
                           : (write ? Error::Kind::kWriteFits : Error::Kind::kReadFits);
  return Error::with_path(kind, error.path, f.detail);
}

}  // namespace quorb_stacking::fits
