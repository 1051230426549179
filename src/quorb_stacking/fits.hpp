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
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits_metadata.hpp"
#include "quorb_stacking/image.hpp"
#include "quorb_xisf/xml.hpp"

namespace quorb_stacking::fits {

using quorb_fits::HeaderCard;
using quorb_fits::writer::WriteHeaderCard;

/// One image file opened for stacking: physical samples, header cards, path, colour-filter
/// layout and exposure.
struct FitsFrame {
  image::LinearImage image;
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
/// own kind, every other cause becomes an unsupported-FITS failure with its text.
[[nodiscard]] Error image_io_error(const quorb_image_io::Error& error, bool write);

/// Appends TAN world-coordinate cards for a gnomonic ICRS astrometric solution carried by the
/// XISF properties, unless the cards already hold a coordinate system. Never fails: an absent,
/// unreadable or other kind of solution leaves the cards as they are.
void add_xisf_solution_wcs(std::vector<HeaderCard>& cards,
                           std::span<const quorb_xisf::XisfElement> properties);

/// An integer card with a comment.
[[nodiscard]] WriteHeaderCard integer_card(std::string keyword, std::int64_t value,
                                           std::string comment);
/// Appends the reference's world-coordinate cards unless the output already has a system or
/// the reference lacks one.
void append_reference_wcs(std::vector<WriteHeaderCard>& out, std::span<const HeaderCard> reference);
/// Writes the image by the path's extension (temporary file, sync, rename): XISF for .xisf,
/// a 16-bit picture for .png, .tif and .tiff (cards dropped), 32-bit float FITS for every other
/// name. A JPEG name is refused rather than given FITS bytes.
[[nodiscard]] std::expected<void, Error> write_linear_fits_f32(const std::filesystem::path& path,
                                                               const image::LinearImage& image,
                                                               std::vector<WriteHeaderCard> cards);
/// Writes a finished stack with its STACKCNT/STACKREJ cards and the reference's coordinates.
[[nodiscard]] std::expected<void, Error> write_stack_image_fits_f32(
    const std::filesystem::path& path, const image::LinearImage& image, std::uint32_t accepted,
    std::uint32_t rejected, std::span<const HeaderCard> reference_cards);

}  // namespace quorb_stacking::fits
