// Stacking frames from FITS and XISF files, header-card lookups and XISF solutions as
// coordinate cards (the output cards and writers are in fits_output.cpp).
#include "quorb_stacking/fits.hpp"

#include <cmath>
#include <limits>

#include <variant>

#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"
#include "quorb_xisf/astrometry.hpp"

namespace quorb_stacking::fits {
namespace {

using quorb_fits::FitsError;
using quorb_fits::HeaderValue;
namespace bayer = quorb_fits::bayer;

const HeaderValue* find_ignoring_case(std::span<const HeaderCard> cards, std::string_view key) {
  for (const HeaderCard& c : cards)
    if (quorb_base::iequals_ascii(c.keyword, key)) return &c.value;
  return nullptr;
}

// A pattern offset: numbers and numeric strings, made non-negative, truncated and saturated.
std::size_t offset_of(const HeaderValue* v) {
  if (!v) return 0;
  const std::optional<double> number = v->as_f64();
  if (!number || !(*number > 0)) return 0;
  return quorb_base::saturating_cast<std::size_t>(*number);
}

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

}  // namespace

std::expected<FitsFrame, Error> FitsFrame::from_fits(quorb_fits::FitsImage image,
                                                     std::filesystem::path path) {
  std::optional<quorb_fits::BayerPattern> pattern;
  if (const HeaderValue* v = quorb_fits::find_card(image.cards, "BAYERPAT"); v && v->is_string())
    pattern = bayer::parse_bayer_pattern(v->text());
  if (pattern) {
    const HeaderValue* order = quorb_fits::find_card(image.cards, "ROWORDER");
    if (order && order->is_string() &&
        bayer::parse_row_order(order->text()) == quorb_fits::RowOrder::kBottomUp &&
        image.height != 0 && image.height % 2 == 0)
      pattern = bayer::rows_swapped(*pattern);
  }
  const std::size_t x_offset = offset_of(quorb_fits::find_card(image.cards, "XBAYROFF"));
  const std::size_t y_offset = offset_of(quorb_fits::find_card(image.cards, "YBAYROFF"));
  const std::optional<double> exposure = exposure_of(image.cards);
  std::vector<HeaderCard> cards = image.cards;

  const std::size_t width = image.width;
  const std::size_t height = image.height;
  const std::size_t planes = image.planes;
  std::vector<float> samples = std::move(image).into_physical_f32();
  std::size_t channels = 1;
  if (planes == 3) {
    const std::size_t plane = width * height;
    if (samples.size() != plane * 3)
      return std::unexpected(
          Error::invalid_image("pixel buffer has " + std::to_string(samples.size()) +
                               " samples; expected " + std::to_string(plane * 3)));
    std::vector<float> interleaved(samples.size());
    for (std::size_t i = 0; i < plane; ++i)
      for (std::size_t c = 0; c < 3; ++c) interleaved[i * 3 + c] = samples[c * plane + i];
    samples = std::move(interleaved);
    channels = 3;
    pattern.reset();
  }
  QUORB_ASSIGN_OR_RETURN(image::LinearImage img,
                         image::LinearImage::create(width, height, channels, std::move(samples)));
  return FitsFrame{std::move(img), std::move(cards), std::move(path), pattern,
                   x_offset,       y_offset,         exposure,        std::nullopt};
}

std::expected<FitsFrame, Error> FitsFrame::open(const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      auto read, quorb_image_io::read_astronomy(path),
      [](const quorb_image_io::Error& error) { return image_io_error(error, false); });
  if (read.metadata) add_xisf_solution_wcs(read.image.cards, read.metadata->image_elements);
  std::optional<std::pair<double, double>> bounds;
  if (read.xisf) bounds = read.xisf->bounds;
  QUORB_ASSIGN_OR_RETURN(FitsFrame frame, from_fits(std::move(read.image), path));
  frame.sample_bounds = bounds;
  return frame;
}

FrameMetadata FitsFrame::metadata() const {
  return metadata_from_headers(cards, FrameShape{image.width(), image.height(), image.channels()},
                               exposure, bayer);
}

std::optional<image::BayerLayout> FitsFrame::layout() const {
  if (!bayer) return std::nullopt;
  return image::BayerLayout{*bayer, bayer_x_offset, bayer_y_offset};
}

std::expected<std::pair<FitsFrame, std::optional<image::BayerLayout>>, Error>
FitsFrame::into_prepared_with_layout(FitsFrame frame, image::Demosaic demosaic) {
  const std::optional<image::BayerLayout> layout = frame.layout();
  frame.bayer.reset();
  if (!layout) return std::pair{std::move(frame), layout};
  QUORB_ASSIGN_OR_RETURN(image::LinearImage rgb, frame.image.debayer_with(*layout, demosaic));
  frame.image = std::move(rgb);
  return std::pair{std::move(frame), layout};
}

std::optional<double> header_f64(std::span<const HeaderCard> cards,
                                 std::initializer_list<std::string_view> candidates) {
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
      if (!std::isfinite(v->float_value())) return std::nullopt;
      return v->float_value() != 0;
    case HeaderValue::Kind::kString:
    case HeaderValue::Kind::kRaw:
      break;
  }
  const std::string t = quorb_base::to_ascii_lower(quorb_base::trim_unicode_white_space(v->text()));
  if (t == "1" || t == "t" || t == "y" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "f" || t == "n" || t == "no" || t == "false") return false;
  return std::nullopt;
}

Error image_io_error(const quorb_image_io::Error& error, bool write) {
  const auto fits_kind = write ? Error::Kind::kWriteFits : Error::Kind::kReadFits;
  if (const auto* f = std::get_if<FitsError>(&error.cause))
    return Error::with_path(fits_kind, error.path, f->message());
  if (const auto* x = std::get_if<quorb_xisf::XisfError>(&error.cause))
    return Error::with_path(write ? Error::Kind::kWriteXisf : Error::Kind::kReadXisf, error.path,
                            x->message());
  return Error::with_path(fits_kind, error.path,
                          FitsError::unsupported(error.cause_message()).message());
}

void add_xisf_solution_wcs(std::vector<HeaderCard>& cards,
                           std::span<const quorb_xisf::XisfElement> properties) {
  for (const HeaderCard& c : cards)
    if (c.keyword == "CTYPE1" || c.keyword == "CTYPE2" || c.keyword == "CRVAL1" ||
        c.keyword == "CRVAL2")
      return;
  // A solution that cannot be read is dropped: the frame simply has no coordinates.
  auto read = quorb_xisf::AstrometricSolution::from_properties(properties);
  if (!read || !*read) return;
  const quorb_xisf::AstrometricSolution& s = **read;
  if (s.reference_system != "ICRS") return;
  if (s.projection_kind != quorb_xisf::ProjectionKind::kGnomonic) return;
  if (s.reference_native[0] != 0.0 || s.reference_native[1] != 90.0) return;
  if (s.celestial_pole_native && !(std::abs((*s.celestial_pole_native)[0] - 180.0) < 1e-9)) return;
  const auto& m = s.linear_transformation;
  cards.push_back({"CTYPE1", HeaderValue::string("RA---TAN")});
  cards.push_back({"CTYPE2", HeaderValue::string("DEC--TAN")});
  cards.push_back({"CRVAL1", HeaderValue::floating(s.reference_celestial[0])});
  cards.push_back({"CRVAL2", HeaderValue::floating(s.reference_celestial[1])});
  cards.push_back({"CRPIX1", HeaderValue::floating(s.reference_image[0] + 0.5)});
  cards.push_back({"CRPIX2", HeaderValue::floating(s.reference_image[1] + 0.5)});
  cards.push_back({"CD1_1", HeaderValue::floating(m[0])});
  cards.push_back({"CD1_2", HeaderValue::floating(m[1])});
  cards.push_back({"CD2_1", HeaderValue::floating(m[2])});
  cards.push_back({"CD2_2", HeaderValue::floating(m[3])});
  cards.push_back({"RADESYS", HeaderValue::string("ICRS")});
}

}  // namespace quorb_stacking::fits
