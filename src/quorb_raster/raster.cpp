// Decoded raster images and their luma conversions.
#include "quorb_raster/raster.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace quorb_raster {
namespace {

// Rec. 709 luma weights, in integer ten-thousandths for the integer layouts.
constexpr std::uint32_t kWr = 2126, kWg = 7152, kWb = 722;
// The float weights serve 32-bit float images. The integer weights sum to 10000, so equal R, G and
// B keep their value.
constexpr float kFr = 0.2126f, kFg = 0.7152f, kFb = 0.0722f;

// True for the RGB and RGBA layouts only. Luma and luma-alpha layouts are read from channel 0
// alone.
bool has_colour(PixelType type) noexcept {
  switch (type) {
    case PixelType::kRgb8:
    case PixelType::kRgba8:
    case PixelType::kRgb16:
    case PixelType::kRgba16:
    case PixelType::kRgb32F:
    case PixelType::kRgba32F:
      return true;
    default:
      return false;
  }
}

// Matches a sample element type to a pixel type: the 32F layouts need float, the 8-bit layouts
// uint8, and all others uint16.
template <typename T>
bool holds_element_of(PixelType type) noexcept {
  if (type == PixelType::kRgb32F || type == PixelType::kRgba32F) return std::is_same_v<T, float>;
  if (is_8bit(type)) return std::is_same_v<T, std::uint8_t>;
  return std::is_same_v<T, std::uint16_t>;
}

// Calls fn(pixel_index, luma) for every pixel, luma in the samples' own integer scale or as float.
template <typename T, typename Fn>
void for_each_integer_luma(const std::vector<T>& s, std::uint32_t channels, bool colour, Fn&& fn) {
  // The guard avoids a division by zero. Any samples past the last whole pixel are not visited.
  const std::size_t pixels = channels == 0 ? 0 : s.size() / channels;
  for (std::size_t i = 0; i < pixels; ++i) {
    const T* p = s.data() + i * channels;
    std::uint32_t l = p[0];
    // Weighted sum with truncating division; any alpha channel is ignored. For 8-bit (255, 0, 0):
    // 2126*255 = 542130, and 542130/10000 = 54.
    if (colour) l = (kWr * p[0] + kWg * p[1] + kWb * p[2]) / 10000;
    fn(i, l);
  }
}

std::uint8_t float_to_u8(float v) noexcept {
  // NaN and values at or below 0 give 0, because !(v > 0) is true for NaN. For example, 0.5
  // becomes 127.5, which lround takes to 128.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

}  // namespace

std::uint32_t channel_count(PixelType type) noexcept {
  switch (type) {
    case PixelType::kLuma8:
    case PixelType::kLuma16:
      return 1;
    case PixelType::kLumaA8:
    case PixelType::kLumaA16:
      return 2;
    case PixelType::kRgb8:
    case PixelType::kRgb16:
    case PixelType::kRgb32F:
      return 3;
    case PixelType::kRgba8:
    case PixelType::kRgba16:
    case PixelType::kRgba32F:
      return 4;
  }
  // Reached only for a value outside the listed enumerators.
  return 1;
}

bool is_8bit(PixelType type) noexcept {
  return type == PixelType::kLuma8 || type == PixelType::kLumaA8 || type == PixelType::kRgb8 ||
         type == PixelType::kRgba8;
}

std::optional<RasterImage> RasterImage::create(std::uint32_t width, std::uint32_t height,
                                               PixelType type, Samples samples) {
  // Fails on an overflowing size, an element type that does not match the pixel type, or a wrong
  // count. For example, 4x2 kRgb8 needs exactly 24 uint8 samples.
  const std::optional<std::size_t> expected =
      quorb_base::sample_count(width, height, channel_count(type));
  if (!expected) return std::nullopt;
  const bool fits = std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        return holds_element_of<T>(type) && v.size() == *expected;
      },
      samples);
  if (!fits) return std::nullopt;
  return RasterImage(width, height, type, std::move(samples));
}

std::optional<std::span<const std::uint8_t>> RasterImage::luma8_samples() const noexcept {
  if (type_ != PixelType::kLuma8) return std::nullopt;
  // Returns a view of the stored samples with no copy. Every other layout gives nullopt, and
  // to_luma8 converts those.
  return std::span<const std::uint8_t>(std::get<std::vector<std::uint8_t>>(samples_));
}

std::vector<std::uint8_t> RasterImage::to_luma8() const {
  const std::size_t pixels = std::size_t{width_} * height_;
  const std::uint32_t channels = channel_count(type_);
  const bool colour = has_colour(type_);
  std::vector<std::uint8_t> out(pixels);
  if (const auto* s8 = std::get_if<std::vector<std::uint8_t>>(&samples_)) {
    for_each_integer_luma(*s8, channels, colour, [&](std::size_t i, std::uint32_t l) {
      out[i] = static_cast<std::uint8_t>(l);
    });
  } else if (const auto* s16 = std::get_if<std::vector<std::uint16_t>>(&samples_)) {
    for_each_integer_luma(*s16, channels, colour, [&](std::size_t i, std::uint32_t l) {
      // Scales the 16-bit range to 8 bits, rounding to nearest. 65535 gives 65663/257 = 255, and
      // 32768 gives 32896/257 = 128.
      out[i] = static_cast<std::uint8_t>((l + 128) / 257);
    });
  } else {
    // Float samples go through to_luma32f and are then clamped by float_to_u8.
    const auto luma = to_luma32f();
    for (std::size_t i = 0; i < pixels; ++i) out[i] = float_to_u8(luma[i]);
  }
  return out;
}

std::vector<float> RasterImage::to_luma32f() const {
  const std::size_t pixels = std::size_t{width_} * height_;
  const std::uint32_t channels = channel_count(type_);
  std::vector<float> out(pixels);
  // Divides by the full scale so integer samples map into 0 to 1. Float samples use a scale of 1
  // and keep their values.
  auto fill = [&](const auto& s, float scale) {
    for (std::size_t i = 0; i < pixels; ++i) {
      const auto* p = s.data() + i * channels;
      if (has_colour(type_)) {
        out[i] = kFr * (static_cast<float>(p[0]) / scale) +
                 kFg * (static_cast<float>(p[1]) / scale) +
                 kFb * (static_cast<float>(p[2]) / scale);
      } else {
        out[i] = static_cast<float>(p[0]) / scale;
      }
    }
  };
  if (const auto* s8 = std::get_if<std::vector<std::uint8_t>>(&samples_)) {
    fill(*s8, 255.0f);
  } else if (const auto* s16 = std::get_if<std::vector<std::uint16_t>>(&samples_)) {
    fill(*s16, 65535.0f);
  } else {
    fill(std::get<std::vector<float>>(samples_), 1.0f);
  }
  return out;
}

namespace {

template <typename T>
std::vector<T> reorient(const std::vector<T>& in, std::uint32_t w, std::uint32_t h,
                        std::uint32_t channels, std::uint8_t code) {
  const bool swap = code >= 5;
  const std::size_t out_w = swap ? h : w, out_h = swap ? w : h;
  std::vector<T> out(in.size());
  for (std::size_t y = 0; y < out_h; ++y) {
    for (std::size_t x = 0; x < out_w; ++x) {
      std::size_t sx = x, sy = y;
      switch (code) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          // For example, with w=4 and h=3 under code 6, the output is 3 wide and 4 tall. Output
          // (0, 0) reads stored (0, 2), the bottom-left pixel.
          sx = y, sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y, sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y, sy = x;
          break;
        default:
          break;
      }
      // The source offset uses the stored width w. All channels of a pixel are copied together.
      const T* src = in.data() + (sy * w + sx) * channels;
      std::copy(src, src + channels, out.data() + (y * out_w + x) * channels);
    }
  }
  return out;
}

}  // namespace

RasterImage apply_exif_orientation(const RasterImage& stored, std::uint8_t code) {
  // Codes outside 2 to 8, including 1, return the image unchanged as a copy.
  if (code < 2 || code > 8) return stored;
  const std::uint32_t w = stored.width(), h = stored.height();
  const std::uint32_t channels = channel_count(stored.pixel_type());
  RasterImage::Samples samples = std::visit(
      [&](const auto& v) -> RasterImage::Samples { return reorient(v, w, h, channels, code); },
      stored.samples());
  const bool swap = code >= 5;
  // Dereferencing the result is sound here: the sizes only swap and the sample count and type are
  // unchanged, so create() accepts them.
  return *RasterImage::create(swap ? h : w, swap ? w : h, stored.pixel_type(), std::move(samples));
}

}  // namespace quorb_raster
