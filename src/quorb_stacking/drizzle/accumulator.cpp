// The drizzle accumulator: settings checks, frame preparation (drop size, forward and inverse
// maps, drop shapes), row bands on the pool and the final division.
#include "quorb_stacking/drizzle/accumulator.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/internal/drizzle.hpp"

namespace quorb_stacking::drizzle {
namespace {

using internal::BandContext;
using internal::DropKind;
using internal::DropShape;
using internal::ForwardMap;
using internal::InverseMap;

// Wraps a message as an error of kind kStacking.
Error stacking_error(std::string message) {
  return Error::with_message(Error::Kind::kStacking, std::move(message));
}

constexpr const char* kShape = "drizzle frame does not match the integration's shape";

// A Bayer frame must be one-channel and feed a three-channel accumulator, while other frames must
// match the channel count. The fate count must equal width · channels · height, and `words` needs
// at least ⌈samples / 32⌉ entries, e.g. 100 samples need 4. There is one gain per tile per
// channel, and the same number of offsets.
std::expected<void, Error> check_shape(const DrizzleFrame& f, std::size_t width, std::size_t height,
                                       std::size_t channels) {
  const quorb_raster::LinearImage& img = *f.image;
  const bool ok_channels =
      f.bayer ? img.channels() == 1 && channels == 3 : img.channels() == channels;
  const normalization::NormalizationMap& m = *f.normalization;
  if (!ok_channels || f.weights.size() != channels || m.channels != channels || m.width != width ||
      m.height != height || f.fates.samples != m.width * channels * m.height ||
      f.fates.words.size() < (f.fates.samples + 31) / 32 ||
      m.gains.size() != m.tiles_x * m.tiles_y * channels || m.offsets.size() != m.gains.size()) {
    return std::unexpected(stacking_error(kShape));
  }
  return {};
}

}  // namespace

// The shrink test is negated, so a NaN shrink fails as well as values outside (0, 1].
std::expected<void, Error> validate_settings(const DrizzleSettings& settings) {
  if (settings.scale < 1 || settings.scale > 4) {
    return std::unexpected(stacking_error("drizzle scale must be 1 to 4"));
  }
  if (settings.drop_shrink && !(*settings.drop_shrink > 0.0F && *settings.drop_shrink <= 1.0F)) {
    return std::unexpected(
        stacking_error("drizzle drop shrink must be greater than 0 and at most 1"));
  }
  return {};
}

std::expected<DrizzleAccumulator, Error> DrizzleAccumulator::create(const DrizzleSettings& settings,
                                                                    std::size_t width,
                                                                    std::size_t height,
                                                                    std::size_t channels) {
  QUORB_TRY(validate_settings(settings));
  if (channels != 1 && channels != 3) {
    return std::unexpected(stacking_error("a drizzle needs one or three channels"));
  }
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // An unsigned multiply wraps, so dividing the product back by `width` reveals an overflow. The
  // area and the channel product are checked by dividing `kMax` before multiplying. A zero width
  // or height skips its check and yields empty planes.
  const std::size_t ow = width * settings.scale;
  const std::size_t oh = height * settings.scale;
  if ((width != 0 && ow / width != settings.scale) ||
      (height != 0 && oh / height != settings.scale) || (ow != 0 && oh > kMax / ow) ||
      (ow * oh != 0 && channels > kMax / (ow * oh))) {
    return std::unexpected(stacking_error("drizzle output dimensions overflow"));
  }
  const std::size_t n = ow * oh * channels;
  // A failed allocation of either plane is reported with the same overflow message.
  try {
    std::vector<float> values(n, 0.0F);
    std::vector<float> weights(n, 0.0F);
    return DrizzleAccumulator(settings, width, height, channels, std::move(values),
                              std::move(weights));
  } catch (const std::bad_alloc&) {
    return std::unexpected(stacking_error("drizzle output dimensions overflow"));
  }
}

std::expected<void, Error> DrizzleAccumulator::add_frames(std::span<const DrizzleFrame> frames) {
  return add_frames_at(frames, quorb_base::best_simd_level());
}

std::expected<void, Error> DrizzleAccumulator::add_frames_at(std::span<const DrizzleFrame> frames,
                                                             quorb_base::SimdLevel level) {
  // An empty span deposits nothing.
  if (frames.empty()) return {};
  const double scale = static_cast<double>(settings_.scale);
  // The maps of all frames are built and checked before any deposit, so a failing frame leaves
  // both planes untouched.
  std::vector<ForwardMap> forwards(frames.size());
  std::vector<InverseMap> inverses(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const DrizzleFrame& f = frames[i];
    QUORB_TRY(check_shape(f, width_, height_, channels_));
    // With no shrink set, the default is 1.0 for a Bayer frame and 0.9 otherwise. `j` is half the
    // drop side times the scale, e.g. 0.9 · 0.5 · 2 = 0.9.
    const double shrink = settings_.drop_shrink ? static_cast<double>(*settings_.drop_shrink)
                                                : static_cast<double>(f.bayer ? 1.0F : 0.9F);
    const double j = shrink * 0.5 * scale;
    const registration::SimilarityTransform& t = f.mapping->transform();
    // Written as a negation so that NaN fields fail too.
    if (!(std::isfinite(t.rotation) && std::isfinite(t.translation_x) &&
          std::isfinite(t.translation_y) && std::isfinite(t.scale) && t.scale > 0.0)) {
      return std::unexpected(Error::with_message(
          Error::Kind::kRegistration, "resampling transform must be finite with a positive scale"));
    }
    const auto& warp = f.mapping->warp();
    internal::drizzle_maps(t, warp ? &*warp : nullptr, f.image->width(), f.image->height(), j,
                           forwards[i], inverses[i]);
  }
  // The contexts hold raw pointers into the frames, `forwards` and `inverses`. These must outlive
  // the `parallel_for` below, which they do as locals of this call.
  std::vector<BandContext> contexts(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const DrizzleFrame& f = frames[i];
    BandContext& c = contexts[i];
    c.bayer = f.bayer.has_value();
    if (f.bayer) c.table = internal::drizzle_channel_table(*f.bayer);
    const normalization::NormalizationMap& m = *f.normalization;
    // A global map gets no per-axis tile weights.
    if (!m.is_global()) {
      c.x_weights = normalization::axis_weights_range(0, width_, m.tiles_x, m.tile_size);
      c.y_weights = normalization::axis_weights_range(0, height_, m.tiles_y, m.tile_size);
    }
    c.image = f.image->samples().data();
    c.frame_width = f.image->width();
    c.frame_height = f.image->height();
    c.frame_channels = f.image->channels();
    c.fates = f.fates.words.data();
    c.weights = f.weights.data();
    c.gains = m.gains.data();
    c.offsets = m.offsets.data();
    c.tiles_x = m.tiles_x;
    c.forward = &forwards[i];
    c.inverse = &inverses[i];
    c.scale = scale;
    c.output_width = output_width();
    c.output_height = output_height();
    c.channels = channels_;
    c.width = width_;
    c.height = height_;
  }
  // The best level uses the default kernel; any other level asks for that level's kernel
  // explicitly.
  const internal::DrizzleBandKernel kernel = level == quorb_base::best_simd_level()
                                                 ? internal::drizzle_band_kernel()
                                                 : internal::drizzle_band_at(level);
  const std::size_t oh = output_height();
  // Band k starts at output row k · kDrizzleBand and writes its own slice of both planes, so
  // parallel bands never share output samples. The band count rounds up, e.g. 10 rows in bands of
  // 4 make 3 bands.
  const std::size_t band_samples = output_width() * channels_ * internal::kDrizzleBand;
  const std::size_t bands = (oh + internal::kDrizzleBand - 1) / internal::kDrizzleBand;
  // Zero output width means nothing to deposit.
  if (band_samples == 0) return {};
  quorb_base::pool::parallel_for(0, bands, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      kernel(contexts, k * internal::kDrizzleBand, values_.data() + k * band_samples,
             weights_.data() + k * band_samples);
    }
  });
  return {};
}

std::expected<DrizzleResult, Error> DrizzleAccumulator::finish() && {
  std::vector<float> image(values_.size());
  const float* v = values_.data();
  const float* w = weights_.data();
  float* out = image.data();
  // A sample is value ÷ weight, e.g. 6 ÷ 2 = 3. It is NaN where the weight is not positive, and a
  // NaN weight also fails the test.
  quorb_base::pool::parallel_for(0, image.size(), 1 << 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      out[i] = w[i] > 0.0F ? v[i] / w[i] : std::numeric_limits<float>::quiet_NaN();
    }
  });
  const std::size_t ow = output_width();
  const std::size_t oh = output_height();
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      quorb_raster::LinearImage img,
      quorb_raster::LinearImage::create(ow, oh, channels_, std::move(image)), Error::from_raster);
  // `weights_` is moved out only after the division has read it, so these two steps must stay in
  // this order.
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      quorb_raster::LinearImage wt,
      quorb_raster::LinearImage::create(ow, oh, channels_, std::move(weights_)),
      Error::from_raster);
  return DrizzleResult{std::move(img), std::move(wt), settings_.scale};
}

}  // namespace quorb_stacking::drizzle
