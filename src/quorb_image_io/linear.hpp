// Linear images in files: FITS and XISF read as one interleaved float image with its header
// cards, and an image saved by its name's extension.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/image_view.hpp"
#include "quorb_fits/header.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/writer.hpp"
#include "quorb_image_io/image_file.hpp"
#include "quorb_raster/error.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_xisf/xml.hpp"

namespace quorb_image_io {

/// A FITS or XISF image read as a linear image.
struct LinearImageFile {
  /// Physical samples; the three planes of a colour image interleaved pixel after pixel.
  quorb_raster::LinearImage image;
  /// The header cards; an XISF unit's astrometric solution added as TAN cards (see
  /// add_xisf_solution_wcs).
  std::vector<quorb_fits::HeaderCard> cards;
  /// The sample range an XISF image declares; absent for FITS.
  std::optional<std::pair<double, double>> sample_bounds;
};

/// The samples of a decoded image as a linear image: physical floats, one plane as it is, three
/// planes interleaved. Fails as quorb_raster::LinearImage::create does (no pixels, a plane
/// count other than 1 or 3).
[[nodiscard]] std::expected<quorb_raster::LinearImage, quorb_raster::Error> linear_image_from(
    quorb_fits::FitsImage image);

/// Reads an XISF unit (extension xisf or xish) or, for every other path, a FITS file, as a
/// linear image. A file that is read but holds no linear image fails with its
/// quorb_raster::Error as the cause.
[[nodiscard]] std::expected<LinearImageFile, Error> read_linear_image(
    const std::filesystem::path& path);

/// Appends TAN world-coordinate cards for a gnomonic ICRS astrometric solution carried by the
/// XISF properties, unless the cards already hold a coordinate system. Never fails: an absent,
/// unreadable or other kind of solution leaves the cards as they are.
void add_xisf_solution_wcs(std::vector<quorb_fits::HeaderCard>& cards,
                           std::span<const quorb_xisf::XisfElement> properties);

/// The sample range an XISF file written by save_linear_image declares: linear images hold
/// 16-bit-scaled values.
inline constexpr std::pair<double, double> kLinearSaveBounds{0.0, 65535.0};

/// The kind save_linear_image writes for a path: XISF for .xisf and .xish, the picture kind for
/// .png, .tif and .tiff, FITS for every other name; none for a JPEG name, which the saver
/// refuses before it creates anything.
[[nodiscard]] std::optional<Format> linear_save_format(const std::filesystem::path& path);

/// Writes the image (1 or 3 channels) by the path's extension through save_f32 (temporary
/// file, sync, rename; the saver refuses .xish): the kind of linear_save_format, `cards` for
/// FITS and XISF, the bounds kLinearSaveBounds for XISF, 16-bit pictures with the cards dropped.
[[nodiscard]] std::expected<void, Error> save_linear_image(
    const std::filesystem::path& path, quorb_base::ImageView<const float> image,
    std::vector<quorb_fits::writer::WriteHeaderCard> cards);

/// A failed read or save of a linear image as the engines that name frame files by format
/// report it: an image that cannot be a linear image, or a failure of an XISF or (for every
/// other cause) a FITS file with its text.
struct FrameFileFailure {
  /// Set when the file was read but holds no valid linear image.
  std::optional<quorb_raster::Error> invalid_image;
  /// An XISF failure; otherwise the file is reported as FITS.
  bool xisf = false;
  /// The cause's text; a cause that is neither FITS nor XISF reads as an unsupported FITS file.
  std::string detail;
};

[[nodiscard]] FrameFileFailure frame_file_failure(const Error& error);

}  // namespace quorb_image_io
