// Construction checks of the stacking image.
#include "quorb_stacking/image.hpp"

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
  // Reached only for a value outside the three enumerators, such as one cast from an integer, and
  // falls back to the default name "vng".
  return "vng";
}

std::optional<Demosaic> parse_demosaic(std::string_view text) noexcept {
  // Tries each method in turn and compares with its name exactly and case-sensitively, so "VNG" or
  // " vng" gives no method.
  for (Demosaic d : {Demosaic::kVng, Demosaic::kMhc, Demosaic::kBilinear})
    if (text == demosaic_name(d)) return d;
  return std::nullopt;
}

std::expected<LinearImage, Error> LinearImage::create(std::size_t width, std::size_t height,
                                                      std::size_t channels,
                                                      std::vector<float> samples) {
  // Checked first so the error names the rule broken; for example, channels 2 or 4 are rejected
  // here, before any sample is examined.
  if (width == 0 || height == 0 || (channels != 1 && channels != 3))
    return std::unexpected(
        Error::invalid_image("dimensions must be non-zero and channels must be 1 or 3"));
  // The view is built only to validate the samples against the dimensions, and its own error
  // message is passed through.
  const auto view = quorb_base::ImageView<const float>::create(samples, width, height, channels);
  if (!view) return std::unexpected(Error::invalid_image(view.error().message()));
  // The samples are moved in only after the view, which reads them, is done.
  return LinearImage(width, height, channels, std::move(samples));
}

quorb_base::ImageView<const float> LinearImage::view() const noexcept {
  // create() checked these sizes against the samples, so this view cannot fail.
  return *quorb_base::ImageView<const float>::create(samples_, width_, height_, channels_);
}

}  // namespace quorb_stacking::image
