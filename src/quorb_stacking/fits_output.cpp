// Output header cards (card makers, reference values, the reference's world coordinates) and
// the writers of linear images and finished stacks.
#include <algorithm>
#include <cmath>

#include "quorb_fits/header.hpp"
#include "quorb_image_io/linear.hpp"
#include "quorb_stacking/fits.hpp"

namespace quorb_stacking::fits {
namespace {

using quorb_fits::HeaderValue;

// Every copied card carries this comment, and raw_card_writable encodes with it, so the validity
// check sees the card that will actually be written.
constexpr std::string_view kCopiedComment = "copied from reference frame";

bool printable_ascii(std::string_view s) {
  // Accepts bytes 0x20 through 0x7E only, so a tab or the bytes of a UTF-8 letter fail.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A raw value is carried only when the writer accepts the card and a reader gets the same raw
// text back: no control or non-ASCII bytes, no "/" (it would start a comment), nothing a reader
// would take for a string, logical or number.
bool raw_card_writable(const std::string& keyword, const HeaderValue& value) {
  if (!printable_ascii(value.text())) return false;
  // The writer's own encoder decides whether the card is valid; the tests show raw text of 70 x's
  // accepted and of 71 refused.
  if (!quorb_fits::writer::encode_card(keyword, value, kCopiedComment)) return false;
  // The round trip rejects texts that a reader would type differently, such as "T" read back as a
  // logical or "12" as a number.
  return quorb_fits::parse_header_value(value.text()) == value;
}

bool is_reference_wcs_keyword(std::string_view k) {
  static constexpr std::string_view kExact[] = {
      "CRPIX1",  "CRPIX2",  "CRVAL1",  "CRVAL2",  "CTYPE1",  "CTYPE2",
      "CUNIT1",  "CUNIT2",  "CDELT1",  "CDELT2",  "CROTA1",  "CROTA2",
      "WCSAXES", "RADESYS", "EQUINOX", "LONPOLE", "LATPOLE", "SKYORIEN"};
  static constexpr std::string_view kPrefixes[] = {"CD1_", "CD2_", "PC1_", "PC2_", "PV1_",
                                                   "PV2_", "A_",   "B_",   "AP_",  "BP_"};
  // Longer keywords are refused before the prefix test, so "A_LONGKEY" is not copied even though
  // it starts with "A_".
  if (k.size() > 8) return false;
  if (std::find(std::begin(kExact), std::end(kExact), k) != std::end(kExact)) return true;
  // Matching is case-exact and limited to these lists, so "cd1_1", "CD3_1", "CRPIX3" and
  // "RADECSYS" are not copied.
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [k](std::string_view p) { return k.starts_with(p); });
}

}  // namespace

WriteHeaderCard float_card(std::string keyword, double value, std::string comment) {
  return WriteHeaderCard(std::move(keyword), HeaderValue::floating(value))
      .with_comment(std::move(comment));
}

WriteHeaderCard integer_card(std::string keyword, std::int64_t value, std::string comment) {
  return WriteHeaderCard(std::move(keyword), HeaderValue::integer(value))
      .with_comment(std::move(comment));
}

WriteHeaderCard logical_card(std::string keyword, bool value, std::string comment) {
  return WriteHeaderCard(std::move(keyword), HeaderValue::logical(value))
      .with_comment(std::move(comment));
}

WriteHeaderCard string_card(std::string keyword, std::string value, std::string comment) {
  return WriteHeaderCard(std::move(keyword), HeaderValue::string(std::move(value)))
      .with_comment(std::move(comment));
}

// Strings are kept even when empty; only non-finite floats and empty or non-recoverable raw texts
// are dropped.
std::optional<WriteHeaderCard> value_card(std::string keyword, const HeaderValue& value) {
  if (value.is_float() && !std::isfinite(value.float_value())) return std::nullopt;
  if (value.is_raw() && (value.text().empty() || !raw_card_writable(keyword, value)))
    return std::nullopt;
  return WriteHeaderCard(std::move(keyword), value).with_comment(std::string(kCopiedComment));
}

void append_reference_wcs(std::vector<WriteHeaderCard>& out,
                          std::span<const HeaderCard> reference) {
  static constexpr std::string_view kCore[] = {"CRPIX1", "CRPIX2", "CRVAL1",
                                               "CRVAL2", "CTYPE1", "CTYPE2"};
  const auto has_out = [&](std::string_view k) {
    return std::any_of(out.begin(), out.end(), [k](const auto& c) { return c.keyword == k; });
  };
  // An output that already holds every core card gets nothing from the reference, not even extra
  // terms.
  if (std::all_of(std::begin(kCore), std::end(kCore), has_out)) return;
  // A reference lacking any of the six core keywords contributes nothing. A core card whose value
  // value_card later drops, such as a NaN CRVAL1, still counts as present here.
  for (std::string_view k : kCore)
    if (!quorb_fits::find_card(reference, k)) return;
  for (const HeaderCard& c : reference) {
    // has_out also sees cards appended earlier in this loop. So when a keyword repeats in the
    // reference, the first card that yields a card wins, and a card the output already held always
    // beats the reference.
    if (!is_reference_wcs_keyword(c.keyword) || has_out(c.keyword)) continue;
    if (std::optional<WriteHeaderCard> card = value_card(c.keyword, c.value))
      out.push_back(std::move(*card));
  }
}

std::expected<void, Error> write_linear_fits_f32(const std::filesystem::path& path,
                                                 std::size_t width, std::size_t height,
                                                 std::size_t channels,
                                                 std::span<const float> samples,
                                                 std::vector<WriteHeaderCard> cards) {
  // Creating the view checks the shape against the sample count; a mismatch becomes an
  // invalid-image error before the saver is called.
  const auto view = quorb_base::ImageView<const float>::create(samples, width, height, channels);
  if (!view) return std::unexpected(Error::invalid_image(view.error().message()));
  auto ok = quorb_image_io::save_linear_image(path, *view, std::move(cards));
  if (ok) return {};
  // A picture that failed is named as what was being written, with its cause's own text.
  const quorb_image_io::Error& e = ok.error();
  // A codec cause is one that is neither a FITS nor an XISF error; the tests show that a missing
  // directory under a PNG or TIFF name also ends up here.
  const bool codec_cause = !std::holds_alternative<quorb_fits::FitsError>(e.cause) &&
                           !std::holds_alternative<quorb_xisf::XisfError>(e.cause);
  const std::optional<quorb_image_io::Format> format = quorb_image_io::linear_save_format(path);
  using quorb_image_io::Format;
  // Only PNG and TIFF names get Error::write_image. Everything else, including the refused JPEG
  // name, goes through image_io_error as a write and so reports a FITS or XISF kind.
  if (codec_cause && (format == Format::kPng || format == Format::kTiff))
    return std::unexpected(
        Error::write_image(format == Format::kPng ? "PNG" : "TIFF", e.path, e.cause_message()));
  return std::unexpected(image_io_error(e, true));
}

std::expected<void, Error> write_linear_fits_f32(const std::filesystem::path& path,
                                                 const quorb_raster::LinearImage& image,
                                                 std::vector<WriteHeaderCard> cards) {
  return write_linear_fits_f32(path, image.width(), image.height(), image.channels(),
                               image.samples(), std::move(cards));
}

std::expected<void, Error> write_stack_image_fits_f32(
    const std::filesystem::path& path, std::size_t width, std::size_t height, std::size_t channels,
    std::span<const float> samples, std::uint32_t accepted, std::uint32_t rejected,
    std::span<const HeaderCard> reference_cards) {
  std::vector<WriteHeaderCard> cards;
  // STACKCNT and STACKREJ come first. The output therefore holds no core coordinate card, and the
  // reference's coordinates are copied whenever the reference holds all six.
  cards.push_back(integer_card("STACKCNT", accepted, "accepted input frames"));
  cards.push_back(integer_card("STACKREJ", rejected, "rejected input frames"));
  append_reference_wcs(cards, reference_cards);
  return write_linear_fits_f32(path, width, height, channels, samples, std::move(cards));
}

std::expected<void, Error> write_stack_image_fits_f32(const std::filesystem::path& path,
                                                      const quorb_raster::LinearImage& image,
                                                      std::uint32_t accepted,
                                                      std::uint32_t rejected,
                                                      std::span<const HeaderCard> reference_cards) {
  return write_stack_image_fits_f32(path, image.width(), image.height(), image.channels(),
                                    image.samples(), accepted, rejected, reference_cards);
}

}  // namespace quorb_stacking::fits
