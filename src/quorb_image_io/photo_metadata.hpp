// Photo metadata from EXIF: capture time, GPS position and focal length of a photograph, the
// pixel-scale hint they give and the scale ranges a blind solve should try.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/error.hpp"
#include "quorb_picture/exif.hpp"

namespace quorb_image_io {

/// Where a capture time came from.
enum class CaptureTimeSource : std::uint8_t { kDateTimeOriginal, kGps };

/// "date_time_original" or "gps".
[[nodiscard]] std::string_view capture_time_source_text(CaptureTimeSource source) noexcept;

/// Pixel scale in arcseconds per pixel estimated from the 35 mm-equivalent focal length.
struct ScaleHint {
  double nominal_arcsec_per_pixel = 0;
  double min_arcsec_per_pixel = 0;
  double max_arcsec_per_pixel = 0;
};

/// The EXIF facts of a photograph that help a plate solve.
struct PhotoMetadata {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> date_time_original;
  std::optional<std::string> sub_sec_time_original;
  std::optional<std::string> offset_time_original;
  std::optional<std::string> capture_time_utc;
  std::optional<CaptureTimeSource> capture_time_source;
  std::optional<double> exposure_seconds;
  std::optional<double> gps_latitude_deg;
  std::optional<double> gps_longitude_deg;
  std::optional<double> gps_altitude_m;
  std::optional<std::uint32_t> gps_altitude_ref;
  std::optional<double> gps_image_direction_deg;
  std::optional<std::string> gps_image_direction_ref;
  std::optional<double> focal_length_mm;
  std::optional<double> focal_length_35mm;
  std::optional<std::uint32_t> exif_orientation;
  std::vector<std::string> warnings;

  /// The scale for an image of the given size (after orientation); none without a positive
  /// finite 35 mm focal length or with a zero size.
  [[nodiscard]] std::optional<ScaleHint> scale_hint(std::uint32_t width,
                                                    std::uint32_t height) const;
};

/// A pixel-scale range in arcseconds per pixel.
struct ScaleRange {
  double low = 0;
  double high = 0;
  /// low finite and > 0, high finite and ≥ low.
  [[nodiscard]] bool valid() const noexcept;
};

/// The pixel-scale ranges a blind solve tries, in order.
struct ScaleSearch {
  std::vector<ScaleRange> ranges;
  bool hinted = false;

  [[nodiscard]] static std::expected<ScaleSearch, quorb::Error> create(
      const PhotoMetadata& metadata, std::uint32_t width, std::uint32_t height);
};

/// An ASCII field as text: first string, valid UTF-8, trimmed, not empty.
[[nodiscard]] std::optional<std::string> text(const quorb_picture::exif::Field* field);
/// The first value of a BYTE, SHORT, LONG, RATIONAL or SRATIONAL field, when finite.
[[nodiscard]] std::optional<double> number(const quorb_picture::exif::Field* field);
/// A GPS coordinate from its degrees/minutes/seconds field and its one-letter reference.
[[nodiscard]] std::optional<double> coordinate(const quorb_picture::exif::Field* value,
                                               const quorb_picture::exif::Field* reference,
                                               char positive, char negative, double maximum);

/// The record for parsed EXIF data. Never fails.
[[nodiscard]] PhotoMetadata from_exif(const quorb_picture::exif::Exif& exif);

/// Reads the file at `path`; missing or damaged EXIF gives empty fields and warnings.
[[nodiscard]] PhotoMetadata read_photo_metadata(const std::filesystem::path& path);

/// The record as compact JSON with members sorted by name; with a size, the members
/// "scale_hint" and "scale_ranges" too (their failure is the ScaleSearch error).
[[nodiscard]] std::expected<std::string, quorb::Error> photo_metadata_json(
    const PhotoMetadata& metadata, std::optional<std::uint32_t> width,
    std::optional<std::uint32_t> height);

}  // namespace quorb_image_io
