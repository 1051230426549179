// Linear images in files: planes interleaved on reading, XISF solutions as coordinate cards,
// and the kind of a saved image taken from its name.
#include "quorb_image_io/linear.hpp"

#include <cmath>
#include <string>
#include <variant>

#include "quorb_base/expected.hpp"
#include "quorb_fits/error.hpp"
#include "quorb_image_io/save.hpp"
#include "quorb_xisf/astrometry.hpp"
#include "quorb_xisf/error.hpp"

namespace quorb_image_io {

using quorb_fits::HeaderCard;
using quorb_fits::HeaderValue;
using quorb_raster::LinearImage;

// Samples are made physical floats first. One plane keeps its order; three planes are interleaved.
// Any other plane count passes with channels 1, so LinearImage::create refuses it on size: two
// 2-by-2 planes give 8 samples where 4 are expected.
std::expected<LinearImage, quorb_raster::Error> linear_image_from(quorb_fits::FitsImage image) {
  const std::size_t width = image.width;
  const std::size_t height = image.height;
  const std::size_t planes = image.planes;
  std::vector<float> samples = std::move(image).into_physical_f32();
  std::size_t channels = 1;
  if (planes == 3) {
    const std::size_t plane = width * height;
    // The buffer must hold exactly three whole planes before the copy below indexes c * plane + i,
    // or a short buffer would be read past its end.
    if (samples.size() != plane * 3)
      return std::unexpected(
          quorb_raster::Error::invalid_image("pixel buffer has " + std::to_string(samples.size()) +
                                             " samples; expected " + std::to_string(plane * 3)));
    std::vector<float> interleaved(samples.size());
    for (std::size_t i = 0; i < plane; ++i)
      for (std::size_t c = 0; c < 3; ++c) interleaved[i * 3 + c] = samples[c * plane + i];
    samples = std::move(interleaved);
    channels = 3;
  }
  return LinearImage::create(width, height, channels, std::move(samples));
}

std::expected<LinearImageFile, Error> read_linear_image(const std::filesystem::path& path) {
  AstronomyImage read;
  // Only XISF names go through read_astronomy, which also brings the metadata and declared bounds
  // used below; every other name is read as FITS.
  if (format_from_path(path) == Format::kXisf) {
    QUORB_ASSIGN_OR_RETURN(read, read_astronomy(path));
  } else {
    // An uncompressed FITS image comes straight to physical floats; every other one is
    // converted below, from its stored samples.
    QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_fits::PhysicalRead fits,
                                  quorb_fits::read_physical_path(path),
                                  [&](auto&& e) { return Error::read(path, std::move(e)); });
    // A physical read is already in floats, so its planes go straight to LinearImage::create as
    // the channel count and the image returns at once, with no solution cards and no bounds.
    if (auto* physical = std::get_if<quorb_fits::PhysicalImage>(&fits)) {
      QUORB_ASSIGN_OR_RETURN_MAPPED(
          LinearImage image,
          LinearImage::create(physical->width, physical->height, physical->planes,
                              std::move(physical->samples)),
          [&](quorb_raster::Error&& e) { return Error::read(path, e); });
      return LinearImageFile{std::move(image), std::move(physical->cards), std::nullopt};
    }
    // The FITS reader handed back a decoded image instead, which joins the XISF path and is
    // converted by linear_image_from.
    read.image = std::get<quorb_fits::FitsImage>(std::move(fits));
  }
  // Only an XISF read carries metadata. The solution cards are appended before the cards are moved
  // out, so they end up in the returned header.
  if (read.metadata) add_xisf_solution_wcs(read.image.cards, read.metadata->image_elements);
  // The cards are taken out first because linear_image_from consumes read.image.
  std::vector<HeaderCard> cards = std::move(read.image.cards);
  QUORB_ASSIGN_OR_RETURN_MAPPED(LinearImage image, linear_image_from(std::move(read.image)),
                                [&](quorb_raster::Error&& e) { return Error::read(path, e); });
  std::optional<std::pair<double, double>> bounds;
  // Only an XISF read sets read.xisf, so FITS files leave the bounds empty.
  if (read.xisf) bounds = read.xisf->bounds;
  return LinearImageFile{std::move(image), std::move(cards), bounds};
}

void add_xisf_solution_wcs(std::vector<HeaderCard>& cards,
                           std::span<const quorb_xisf::XisfElement> properties) {
  // Any one of these four exact, case-sensitive keywords counts as an existing coordinate system,
  // and the header is then left alone.
  for (const HeaderCard& c : cards)
    if (c.keyword == "CTYPE1" || c.keyword == "CTYPE2" || c.keyword == "CRVAL1" ||
        c.keyword == "CRVAL2")
      return;
  // A solution that cannot be read is dropped: the image simply has no coordinates.
  auto read = quorb_xisf::AstrometricSolution::from_properties(properties);
  // read holds an optional solution inside an expected: a failed read and an absent solution both
  // end here without change.
  if (!read || !*read) return;
  const quorb_xisf::AstrometricSolution& s = **read;
  // Only a solution that maps onto FITS TAN cards passes: ICRS, gnomonic, native reference at
  // longitude 0 and latitude 90, and, when given, a pole native longitude within 1e-9 of 180.
  if (s.reference_system != "ICRS") return;
  if (s.projection_kind != quorb_xisf::ProjectionKind::kGnomonic) return;
  if (s.reference_native[0] != 0.0 || s.reference_native[1] != 90.0) return;
  if (s.celestial_pole_native && !(std::abs((*s.celestial_pole_native)[0] - 180.0) < 1e-9)) return;
  const auto& m = s.linear_transformation;
  cards.push_back({"CTYPE1", HeaderValue::string("RA---TAN")});
  cards.push_back({"CTYPE2", HeaderValue::string("DEC--TAN")});
  cards.push_back({"CRVAL1", HeaderValue::floating(s.reference_celestial[0])});
  cards.push_back({"CRVAL2", HeaderValue::floating(s.reference_celestial[1])});
  // Half a pixel is added to the XISF image reference: 1000 becomes CRPIX1 1000.5.
  cards.push_back({"CRPIX1", HeaderValue::floating(s.reference_image[0] + 0.5)});
  cards.push_back({"CRPIX2", HeaderValue::floating(s.reference_image[1] + 0.5)});
  // The four matrix entries are taken in row order, as CD1_1, CD1_2, CD2_1 and CD2_2.
  cards.push_back({"CD1_1", HeaderValue::floating(m[0])});
  cards.push_back({"CD1_2", HeaderValue::floating(m[1])});
  cards.push_back({"CD2_1", HeaderValue::floating(m[2])});
  cards.push_back({"CD2_2", HeaderValue::floating(m[3])});
  cards.push_back({"RADESYS", HeaderValue::string("ICRS")});
}

// JPEG gives none, XISF, PNG and TIFF keep their kind, and every other name becomes FITS,
// including an unknown or missing extension: s.fits.gz has no kind of its own and so maps to FITS.
std::optional<Format> linear_save_format(const std::filesystem::path& path) {
  const std::optional<Format> named = format_from_path(path);
  if (named == Format::kJpeg) return std::nullopt;
  if (named == Format::kXisf || named == Format::kPng || named == Format::kTiff) return named;
  return Format::kFits;
}

std::expected<void, Error> save_linear_image(
    const std::filesystem::path& path, quorb_base::ImageView<const float> image,
    std::vector<quorb_fits::writer::WriteHeaderCard> cards) {
  SaveOptions options;
  // The bounds are what an XISF file declares; read_linear_image returns them as sample_bounds.
  options.bounds = kLinearSaveBounds;
  options.cards = std::move(cards);
  // A JPEG name is left to the saver, which refuses it before creating anything.
  options.format = linear_save_format(path);
  return save_f32(path, image, options);
}

// Raster errors mean the file was read but holds no valid linear image. FITS and XISF causes pass
// on their text, with the xisf flag set only for XISF. Any other cause is reported as an
// unsupported FITS file carrying its cause_message.
FrameFileFailure frame_file_failure(const Error& error) {
  if (const auto* r = std::get_if<quorb_raster::Error>(&error.cause)) return {*r, false, {}};
  if (const auto* f = std::get_if<quorb_fits::FitsError>(&error.cause))
    return {std::nullopt, false, f->message()};
  if (const auto* x = std::get_if<quorb_xisf::XisfError>(&error.cause))
    return {std::nullopt, true, x->message()};
  return {std::nullopt, false, quorb_fits::FitsError::unsupported(error.cause_message()).message()};
}

}  // namespace quorb_image_io
