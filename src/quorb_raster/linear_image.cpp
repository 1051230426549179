// Construction checks of the linear image.
#include "quorb_raster/linear_image.hpp"

#include <utility>

#include <optional>

namespace quorb_raster {

// The dimension and channel rule is checked first, then ImageView::create checks for overflow and
// the sample count. For example, 2x2x3 with 11 samples fails with the view's message "pixel buffer
// has 11 samples; expected 12". The vector is moved in, not copied.
std::expected<LinearImage, Error> LinearImage::create(std::size_t width, std::size_t height,
                                                      std::size_t channels,
                                                      std::vector<float> samples) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3))
    return std::unexpected(
        Error::invalid_image("dimensions must be non-zero and channels must be 1 or 3"));
  const auto view = quorb_base::ImageView<const float>::create(samples, width, height, channels);
  if (!view) return std::unexpected(Error::invalid_image(view.error().message()));
  return LinearImage(width, height, channels, std::move(samples));
}

std::expected<LinearImage, Error> LinearImage::create_uninitialized(std::size_t width,
                                                                    std::size_t height,
                                                                    std::size_t channels) {
  // Same dimension rule as create(). Overflow is found through sample_count, since there are no
  // samples to build a view over.
  if (width == 0 || height == 0 || (channels != 1 && channels != 3))
    return std::unexpected(
        Error::invalid_image("dimensions must be non-zero and channels must be 1 or 3"));
  const std::optional<std::size_t> total = quorb_base::sample_count(width, height, channels);
  if (!total)
    return std::unexpected(Error::invalid_image(
        quorb_base::ImageViewError{quorb_base::ImageViewError::Kind::kOverflow}.message()));
  // samples_ starts empty, so samples() selects large_. large_ holds at least one sample because
  // the dimensions are non-zero.
  LinearImage image(width, height, channels, {});
  image.large_ = quorb_base::LargeBuffer<float>(*total, quorb_base::Fill::kUninitialised);
  return image;
}

std::expected<LinearImage, Error> LinearImage::create(std::size_t width, std::size_t height,
                                                      std::size_t channels,
                                                      quorb_base::LargeBuffer<float> samples) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3))
    return std::unexpected(
        Error::invalid_image("dimensions must be non-zero and channels must be 1 or 3"));
  const auto view =
      quorb_base::ImageView<const float>::create(samples.span(), width, height, channels);
  if (!view) return std::unexpected(Error::invalid_image(view.error().message()));
  LinearImage image(width, height, channels, {});
  image.large_ = std::move(samples);
  return image;
}

LinearImage::LinearImage(const LinearImage& other)
    : width_(other.width_),
      height_(other.height_),
      channels_(other.channels_),
      samples_(other.samples().begin(), other.samples().end()) {}

LinearImage& LinearImage::operator=(const LinearImage& other) {
  // The copy is built first and then move-assigned, so a failing allocation leaves *this
  // unchanged.
  if (this != &other) *this = LinearImage(other);
  return *this;
}

std::variant<std::vector<float>, quorb_base::LargeBuffer<float>> LinearImage::into_storage() && {
  if (large_.empty()) return std::move(samples_);
  // std::exchange hands out the buffer and leaves large_ empty in the moved-from image.
  return std::exchange(large_, {});
}

std::vector<float> LinearImage::into_samples() && {
  if (large_.empty()) return std::move(samples_);
  // A large buffer cannot become a vector without a copy. The values are copied and the buffer is
  // then released.
  std::vector<float> out(large_.begin(), large_.end());
  large_ = {};
  return out;
}

quorb_base::ImageView<const float> LinearImage::view() const noexcept {
  // create() checked these sizes against the samples, so this view cannot fail.
  return *quorb_base::ImageView<const float>::create(samples(), width_, height_, channels_);
}

}  // namespace quorb_raster
