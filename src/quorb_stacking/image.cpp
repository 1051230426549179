// Construction checks of the stacking image.
#include "quorb_stacking/image.hpp"

#include <string>

namespace quorb_stacking::image {

std::string_view demosaic_name(Demosaic d) noexcept {
  switch (d) {
    case Demosaic::kVng:
      return "vng";
    case Demosaic::kMhc:
      return "mhc";
    case Demosaic::kBilinear:
      return "bilinear";
  }
  return "vng";
}

std::optional<Demosaic> parse_demosaic(std::string_view text) noexcept {
  for (Demosaic d : {Demosaic::kVng, Demosaic::kMhc, Demosaic::kBilinear})
    if (text == demosaic_name(d)) return d;
  return std::nullopt;
}

std::expected<LinearImage, Error> LinearImage::create(std::size_t width, std::size_t height,
                                                      std::size_t channels,
                                                      std::vector<float> samples) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3))
    return std::unexpected(
        Error::invalid_image("dimensions must be non-zero and channels must be 1 or 3"));
  std::size_t pixels = 0;
  std::size_t total = 0;
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, channels, &total))
    return std::unexpected(Error::invalid_image("image dimensions overflow"));
  if (samples.size() != total)
    return std::unexpected(Error::invalid_image("pixel buffer has " +
                                                std::to_string(samples.size()) +
                                                " samples; expected " + std::to_string(total)));
  return LinearImage(width, height, channels, std::move(samples));
}

}  // namespace quorb_stacking::image
