// Decoded raster images: width, height, pixel layout and samples, with luma conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quorb_base/image_view.hpp"

namespace quorb_raster {

/// Pixel layouts of a decoded raster image; channels are interleaved within each pixel.
enum class PixelType : std::uint8_t {
  kLuma8,
  kLumaA8,
  kRgb8,
  kRgba8,
  kLuma16,
  kLumaA16,
  kRgb16,
  kRgba16,
  kRgb32F,
  kRgba32F,
};

/// Samples per pixel of a layout.
[[nodiscard]] std::uint32_t channel_count(PixelType type) noexcept;
/// True for the four layouts with 8-bit samples.
[[nodiscard]] bool is_8bit(PixelType type) noexcept;

/// An image held in memory, row-major, samples of one pixel interleaved.
class RasterImage {
 public:
  using Samples =
      std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>>;

  /// Takes over `samples`, whose element type must match `type` and whose length must be
  /// width × height × channels; none otherwise.
  [[nodiscard]] static std::optional<RasterImage> create(std::uint32_t width, std::uint32_t height,
                                                         PixelType type, Samples samples);

  [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
  [[nodiscard]] PixelType pixel_type() const noexcept { return type_; }
  [[nodiscard]] const Samples& samples() const noexcept { return samples_; }

  /// The samples as an interleaved view of channel_count(pixel_type()) channels when they are
  /// of type T; none for another element type or an image with no pixels.
  template <typename T>
  [[nodiscard]] std::optional<quorb_base::ImageView<const T>> view() const noexcept {
    const auto* held = std::get_if<std::vector<T>>(&samples_);
    if (held == nullptr) return std::nullopt;
    auto made = quorb_base::ImageView<const T>::create(std::span<const T>(*held), width_, height_,
                                                       channel_count(type_));
    if (!made) return std::nullopt;
    return *made;
  }

  /// The samples of an 8-bit gray image as they stand; none for every other layout.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> luma8_samples() const noexcept;
  /// One 8-bit luma value per pixel (Rec. 709 weights; alpha is dropped).
  [[nodiscard]] std::vector<std::uint8_t> to_luma8() const;
  /// One float luma value per pixel, integer layouts scaled to 0..1 (Rec. 709 weights).
  [[nodiscard]] std::vector<float> to_luma32f() const;

 private:
  RasterImage(std::uint32_t width, std::uint32_t height, PixelType type, Samples samples)
      : width_(width), height_(height), type_(type), samples_(std::move(samples)) {}

  std::uint32_t width_;
  std::uint32_t height_;
  PixelType type_;
  Samples samples_;
};

/// An RGB image of floats, owned: pixel after pixel as red, green, blue, rows from the top.
struct RgbF32Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> samples;
};

/// The picture turned upright by an EXIF orientation code (1 to 8, as the EXIF standard defines
/// them); codes 5 to 8 swap width and height. Any other code leaves the picture as it is.
[[nodiscard]] RasterImage apply_exif_orientation(const RasterImage& stored, std::uint8_t code);

}  // namespace quorb_raster
