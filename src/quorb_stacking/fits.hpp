// Stacking frames read from FITS and XISF files, header-card lookups, and the stack writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_fits/bayer.hpp"
#include "quorb_fits/error.hpp"
#include "quorb_fits/header.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/writer.hpp"
#include "quorb_image_io/image_file.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits_metadata.hpp"

namespace quorb_stacking::fits {

using quorb_fits::HeaderCard;
using quorb_fits::writer::WriteHeaderCard;

/// One image file opened for stacking: physical samples, header cards, path, colour-filter
/// layout and exposure.
struct FitsFrame {
  quorb_raster::LinearImage image;
  std::vector<HeaderCard> cards;
  std::filesystem::path path;
  std::optional<quorb_fits::BayerPattern> bayer;  ///< after the ROWORDER adjustment
  std::size_t bayer_x_offset = 0;
  std::size_t bayer_y_offset = 0;
  std::optional<double> exposure;  ///< seconds; only finite and positive values
  std::optional<std::pair<double, double>> sample_bounds;  ///< an XISF image's declared range

  /// Reads FITS (or XISF, by extension) and builds the frame.
  [[nodiscard]] static std::expected<FitsFrame, Error> open(const std::filesystem::path& path);
  /// Builds a frame from a decoded image, consuming it.
  [[nodiscard]] static std::expected<FitsFrame, Error> from_fits(quorb_fits::FitsImage image,
                                                                 std::filesystem::path path);

  /// The frame's metadata from its cards, image shape, exposure and pattern.
  [[nodiscard]] FrameMetadata metadata() const;
  /// The colour-filter layout, when the frame has a pattern.
  [[nodiscard]] std::optional<image::BayerLayout> layout() const;
  /// Checks that the frame is a master of `kind` ("BIAS", "DARK" or "FLAT", case ignored): its
  /// first ZOVURAZI string card, when there is one, must name the kind, and the role its
  /// metadata gives must fit the kind. Fails with Error::Calibration (body in master_set.cpp).
  [[nodiscard]] std::expected<void, Error> validate_master_kind(std::string_view kind) const;

  /// Demosaics a one-channel pattern frame into the working image and returns its layout; a
  /// frame without a pattern comes back unchanged with no layout.
  [[nodiscard]] static std::expected<std::pair<FitsFrame, std::optional<image::BayerLayout>>, Error>
  into_prepared_with_layout(FitsFrame frame, image::Demosaic demosaic);
};

/// The first candidate (ASCII case ignored) present in the cards decides: a number from a
/// float, integer or numeric string; none when unusable or not finite.
[[nodiscard]] std::optional<double> header_f64(std::span<const HeaderCard> cards,
                                               std::initializer_list<std::string_view> candidates);
/// The same for a trimmed, non-empty string or raw text.
[[nodiscard]] std::optional<std::string> header_text(
    std::span<const HeaderCard> cards, std::initializer_list<std::string_view> candidates);
/// A logical, a non-zero number, or one of the words 1/t/y/yes/true and 0/f/n/no/false.
[[nodiscard]] std::optional<bool> header_bool(std::span<const HeaderCard> cards,
                                              std::string_view keyword);

/// An image-file read or write failure as the stacking error: FITS and XISF causes keep their
/// own kind, an image the file cannot give is Error::InvalidImage, every other cause becomes an
/// unsupported-FITS failure with its text.
[[nodiscard]] Error image_io_error(const quorb_image_io::Error& error, bool write);

// Output cards and writers (bodies in fits_output.cpp). The card makers check nothing: keyword
// and value rules are the FITS writer's, applied when the file is written.

/// A card with a 64-bit float value and a comment.
[[nodiscard]] WriteHeaderCard float_card(std::string keyword, double value, std::string comment);
/// A card with an integer value and a comment.
[[nodiscard]] WriteHeaderCard integer_card(std::string keyword, std::int64_t value,
                                           std::string comment);
/// A card with a logical value and a comment.
[[nodiscard]] WriteHeaderCard logical_card(std::string keyword, bool value, std::string comment);
/// A card with a string value and a comment.
[[nodiscard]] WriteHeaderCard string_card(std::string keyword, std::string value,
                                          std::string comment);
/// A saved header value as a card commented "copied from reference frame"; none for a float
/// that is not finite, an empty raw value, or a raw value that would not form a valid card that
/// reads back as the same raw text.
[[nodiscard]] std::optional<WriteHeaderCard> value_card(std::string keyword,
                                                        const quorb_fits::HeaderValue& value);
/// Unless the output already holds all of CRPIX1/2, CRVAL1/2 and CTYPE1/2, and provided the
/// reference holds all six, appends every reference world-coordinate card (CRPIX, CRVAL, CTYPE,
/// CUNIT, CDELT, CROTA of axes 1 and 2, WCSAXES, RADESYS, EQUINOX, LONPOLE, LATPOLE, SKYORIEN,
/// and the CD, PC, PV and SIP terms) whose keyword the output does not hold yet, in reference
/// order, through value_card. Keywords are compared exactly.
void append_reference_wcs(std::vector<WriteHeaderCard>& out, std::span<const HeaderCard> reference);
/// Writes the image by the path's extension (temporary file, sync, rename): XISF for .xisf and
/// .xish (the saver refuses .xish), a 16-bit picture for .png, .tif and .tiff (cards dropped),
/// 32-bit float FITS for every other name. XISF output declares the bounds 0 to 65535. A JPEG
/// name is refused and creates no file. Failures are Error::WriteXisf for an XISF cause,
/// Error::WriteImage naming PNG or TIFF for a picture's other causes, and Error::WriteFits
/// otherwise.
[[nodiscard]] std::expected<void, Error> write_linear_fits_f32(
    const std::filesystem::path& path, const quorb_raster::LinearImage& image,
    std::vector<WriteHeaderCard> cards);
/// The same for `channels` (1 or 3) interleaved planes of width × height samples.
[[nodiscard]] std::expected<void, Error> write_linear_fits_f32(
    const std::filesystem::path& path, std::size_t width, std::size_t height, std::size_t channels,
    std::span<const float> samples, std::vector<WriteHeaderCard> cards);
/// Writes a finished stack with its STACKCNT/STACKREJ cards and the reference's coordinates.
[[nodiscard]] std::expected<void, Error> write_stack_image_fits_f32(
    const std::filesystem::path& path, const quorb_raster::LinearImage& image,
    std::uint32_t accepted, std::uint32_t rejected, std::span<const HeaderCard> reference_cards);
/// The same for the samples of an image of that shape held elsewhere.
[[nodiscard]] std::expected<void, Error> write_stack_image_fits_f32(
    const std::filesystem::path& path, std::size_t width, std::size_t height, std::size_t channels,
    std::span<const float> samples, std::uint32_t accepted, std::uint32_t rejected,
    std::span<const HeaderCard> reference_cards);

}  // namespace quorb_stacking::fits
