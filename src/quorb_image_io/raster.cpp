// Raster pictures through the picture codec, and RGB float rasters from any image file.
#include "quorb_image_io/raster.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_fits/header.hpp"
#include "quorb_picture/codec.hpp"
#include "quorb_xisf/reader.hpp"

namespace quorb_image_io {
namespace {

using quorb_raster::PixelType;
using quorb_raster::RasterImage;

Error read_error(const std::filesystem::path& path, Cause cause) {
  return Error::read(path, std::move(cause));
}

// Picture samples as floats with `out_channels` (1 or 3) per pixel, alpha dropped.
template <typename T>
std::vector<float> picture_floats(const std::vector<T>& in, std::uint32_t channels,
                                  std::uint32_t out_channels, float scale) {
  const std::size_t pixels = in.size() / channels;
  std::vector<float> out(pixels * out_channels);
  for (std::size_t i = 0; i < pixels; ++i)
    for (std::uint32_t c = 0; c < out_channels; ++c)
      out[i * out_channels + c] = static_cast<float>(in[i * channels + c]) / scale;
  return out;
}

std::vector<float> raster_floats(const RasterImage& image, std::uint32_t& out_channels) {
  const PixelType t = image.pixel_type();
  const std::uint32_t channels = quorb_raster::channel_count(t);
  out_channels = channels >= 3 ? 3 : 1;
  return std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        const float scale = std::is_same_v<T, std::uint8_t>    ? 255.0f
                            : std::is_same_v<T, std::uint16_t> ? 65535.0f
                                                               : 1.0f;
        return picture_floats(v, channels, out_channels, scale);
      },
      image.samples());
}

// Integer FITS data scaled by the range their BITPIX declares, whatever storage the reader
// chose: BITPIX 8 by 255 and BITPIX 16 by 65535 of the physical value, blank samples NaN. So a
// 16-bit image keeps one scale whether or not a sample is negative.
std::vector<float> fits_floats(quorb_fits::FitsImage image) {
  const auto bitpix = quorb_fits::card_i64(image.cards, "BITPIX");
  const auto scaling = quorb_fits::Scaling::from_cards(image.cards, bitpix.value_or(0));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (const auto* u8 = std::get_if<std::vector<std::uint8_t>>(&image.samples)) {
    std::vector<float> out(u8->size());
    for (std::size_t i = 0; i < u8->size(); ++i)
      out[i] = scaling.blank == (*u8)[i] ? nan : static_cast<float>((*u8)[i]) / 255.0f;
    return out;
  }
  if (const auto* u16 = std::get_if<std::vector<std::uint16_t>>(&image.samples)) {
    // Stored values here are physical; BLANK names the raw value before BZERO.
    const auto bzero = static_cast<std::int64_t>(scaling.bzero);
    std::vector<float> out(u16->size());
    for (std::size_t i = 0; i < u16->size(); ++i) {
      const std::int64_t raw = std::int64_t{(*u16)[i]} - bzero;
      out[i] = scaling.blank == raw ? nan : static_cast<float>((*u16)[i]) / 65535.0f;
    }
    return out;
  }
  std::vector<float> out = std::move(image).into_physical_f32();
  if (bitpix == 16)
    for (float& v : out) v /= 65535.0f;
  return out;
}

// XISF samples: 8- and 16-bit integers by their type's range, the others physical.
std::vector<float> xisf_floats(quorb_fits::FitsImage image) {
  if (const auto* u8 = std::get_if<std::vector<std::uint8_t>>(&image.samples)) {
    std::vector<float> out(u8->size());
    for (std::size_t i = 0; i < u8->size(); ++i) out[i] = static_cast<float>((*u8)[i]) / 255.0f;
    return out;
  }
  if (const auto* u16 = std::get_if<std::vector<std::uint16_t>>(&image.samples)) {
    std::vector<float> out(u16->size());
    for (std::size_t i = 0; i < u16->size(); ++i) out[i] = static_cast<float>((*u16)[i]) / 65535.0f;
    return out;
  }
  return std::move(image).into_physical_f32();
}

std::vector<float> widen_gray(const std::vector<float>& gray) {
  std::vector<float> rgb(gray.size() * 3);
  for (std::size_t i = 0; i < gray.size(); ++i)
    rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = gray[i];
  return rgb;
}

// The planes of an image as its header declares them: NAXIS3 (ZNAXIS3 for a tile-compressed
// image) when there are three axes or more, else the planes read.
std::uint64_t declared_planes(const quorb_fits::FitsImage& image) {
  for (const char* prefix : {"Z", ""}) {
    const std::string p = prefix;
    const auto naxis = quorb_fits::card_i64(image.cards, p + "NAXIS");
    if (!naxis) continue;
    if (*naxis < 3) return image.planes;
    const auto n3 = quorb_fits::card_i64(image.cards, p + "NAXIS3");
    if (n3 && *n3 > 3) return static_cast<std::uint64_t>(*n3);
    return image.planes;
  }
  return image.planes;
}

std::expected<quorb_raster::RgbF32Raster, Error> read_astronomy_rgb(
    const std::filesystem::path& path, Format format) {
  quorb_fits::FitsImage image;
  if (format == Format::kXisf) {
    QUORB_ASSIGN_OR_RETURN_MAPPED(auto read, quorb_xisf::read_path(path, false),
                                  [&](auto&& e) { return read_error(path, std::move(e)); });
    image = std::move(read.image);
  } else {
    QUORB_ASSIGN_OR_RETURN_MAPPED(image, quorb_fits::FitsImage::read_path(path),
                                  [&](auto&& e) { return read_error(path, std::move(e)); });
  }
  // The FITS reader keeps at most three planes; the count the header declares is what is refused.
  const std::uint64_t planes_declared =
      format == Format::kFits ? declared_planes(image) : image.planes;
  if (planes_declared != 1 && planes_declared != 3)
    return std::unexpected(
        read_error(path, MessageCause{"it has " + std::to_string(planes_declared) +
                                      " planes; gray and RGB images have 1 or 3"}));
  const std::size_t n = image.width * image.height;
  const std::size_t planes = image.planes;
  quorb_raster::RgbF32Raster out{
      static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height), {}};
  const std::vector<float> values =
      format == Format::kXisf ? xisf_floats(std::move(image)) : fits_floats(std::move(image));
  if (planes == 1) {
    out.samples = widen_gray(values);
  } else {
    out.samples.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < 3; ++c) out.samples[3 * i + c] = values[c * n + i];
  }
  return out;
}

}  // namespace

std::expected<DecodedRaster, Error> open_raster(const std::filesystem::path& path) {
  const auto format = format_from_path(path);
  if (format == Format::kFits || format == Format::kXisf)
    return std::unexpected(
        read_error(path, MessageCause{"it is a FITS or XISF file, not a PNG, JPEG or TIFF"}));
  auto decoded = quorb_picture::decode_file(path);
  if (!decoded)
    return std::unexpected(read_error(path, quorb::Error::image(decoded.error().message())));
  const std::uint32_t w = decoded->image.width(), h = decoded->image.height();
  return DecodedRaster{
      std::move(decoded->image), w, h, decoded->stored_width, decoded->stored_height,
      decoded->exif_orientation};
}

std::expected<quorb_raster::RgbF32Raster, Error> read_rgb_f32(const std::filesystem::path& path) {
  const auto format = format_from_path(path);
  if (format == Format::kFits || format == Format::kXisf) return read_astronomy_rgb(path, *format);
  QUORB_ASSIGN_OR_RETURN(DecodedRaster raster, open_raster(path));
  std::uint32_t channels = 0;
  std::vector<float> values = raster_floats(raster.image, channels);
  quorb_raster::RgbF32Raster out{raster.width, raster.height, {}};
  out.samples = channels == 3 ? std::move(values) : widen_gray(values);
  return out;
}

}  // namespace quorb_image_io
