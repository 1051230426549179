// A borrowed image: samples held elsewhere, seen as width × height pixels of some channels. The
// length and overflow checks are made once, in create(); the error texts are in image_view.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace quorb_base {

/// How the channels of an image lie in its sample span; rows run top to bottom in both.
enum class ChannelOrder : std::uint8_t {
  kInterleaved,  ///< the samples of one pixel side by side, pixel after pixel
  kPlanar,       ///< one whole width × height plane per channel, channel 0 first
};

/// Why a view could not be made over a span.
struct ImageViewError {
  enum class Kind : std::uint8_t {
    kZeroSize,  ///< width, height or channel count is zero
    kOverflow,  ///< width × height × channels does not fit in std::size_t
    kLength,    ///< the span holds another number of samples than the image needs
  };
  Kind kind = Kind::kZeroSize;
  std::size_t samples = 0;   ///< kLength: the samples the span holds
  std::size_t expected = 0;  ///< kLength: width × height × channels

  /// "dimensions and channel count must be non-zero", "image dimensions overflow" or
  /// "pixel buffer has {samples} samples; expected {expected}".
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ImageViewError&, const ImageViewError&) = default;
};

/// width × height × channels, or none when the product overflows std::size_t.
[[nodiscard]] constexpr std::optional<std::size_t> sample_count(std::size_t width,
                                                                std::size_t height,
                                                                std::size_t channels) noexcept {
  std::size_t pixels = 0;
  std::size_t total = 0;
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, channels, &total))
    return std::nullopt;
  return total;
}

/// Samples of type T (const T for a read-only view) borrowed from their owner, who keeps them
/// alive and in place while the view is used. Copies are cheap and share the samples.
template <typename T>
class ImageView {
 public:
  /// A view of `samples` as a width × height image of `channels` channels in `order`. Fails on
  /// a zero size, an overflowing sample count or a span of any other length, checked in that
  /// order.
  [[nodiscard]] static std::expected<ImageView, ImageViewError> create(
      std::span<T> samples, std::size_t width, std::size_t height, std::size_t channels,
      ChannelOrder order = ChannelOrder::kInterleaved) noexcept {
    if (width == 0 || height == 0 || channels == 0)
      return std::unexpected(ImageViewError{ImageViewError::Kind::kZeroSize});
    const std::optional<std::size_t> total = sample_count(width, height, channels);
    if (!total) return std::unexpected(ImageViewError{ImageViewError::Kind::kOverflow});
    if (samples.size() != *total)
      return std::unexpected(ImageViewError{ImageViewError::Kind::kLength, samples.size(), *total});
    return ImageView(samples, width, height, channels, order);
  }

  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  [[nodiscard]] std::size_t height() const noexcept { return height_; }
  [[nodiscard]] std::size_t channels() const noexcept { return channels_; }
  [[nodiscard]] ChannelOrder order() const noexcept { return order_; }
  [[nodiscard]] std::size_t pixel_count() const noexcept { return width_ * height_; }
  /// Every sample, in the view's channel order.
  [[nodiscard]] std::span<T> samples() const noexcept { return samples_; }

  /// Position in samples() of channel `c` of pixel (x, y); unchecked.
  [[nodiscard]] std::size_t index(std::size_t x, std::size_t y, std::size_t c) const noexcept {
    const std::size_t pixel = y * width_ + x;
    return order_ == ChannelOrder::kInterleaved ? pixel * channels_ + c : c * pixel_count() + pixel;
  }
  /// Channel `c` of pixel (x, y); unchecked.
  [[nodiscard]] T& at(std::size_t x, std::size_t y, std::size_t c = 0) const noexcept {
    return samples_[index(x, y, c)];
  }

  /// The read-only view of the same samples.
  operator ImageView<const T>() const noexcept requires(!std::is_const_v<T>) {
    return *ImageView<const T>::create(samples_, width_, height_, channels_, order_);
  }

 private:
  ImageView(std::span<T> samples, std::size_t width, std::size_t height, std::size_t channels,
            ChannelOrder order) noexcept
      : samples_(samples), width_(width), height_(height), channels_(channels), order_(order) {}

  std::span<T> samples_;
  std::size_t width_;
  std::size_t height_;
  std::size_t channels_;
  ChannelOrder order_;
};

}  // namespace quorb_base
