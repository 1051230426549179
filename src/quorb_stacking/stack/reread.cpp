// Re-reading admitted frames: the source-stamp checks, reading and calibrating a source again,
// registering it onto the reference grid without normalization, the frame cache's kept copies,
// and the candidate order of the normalization reference.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "quorb_base/expected.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stacking/cosmetic.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::stack {
namespace {

Error stacking(std::string message) {
  return Error::with_message(Error::Kind::kStacking, std::move(message));
}

Error no_source() {
  return stacking("an admitted frame has no source file");
}

Error changed(const FrameSource& source) {
  return stacking(source.path.string() + " changed since it was stacked; rebuild the stack");
}

// A source without a stamp passes unchecked. Otherwise the stamp is taken again from the path, and
// any difference from the saved one gives the "changed" error. So does failing to take it at all,
// for example when the file is gone.
std::expected<void, Error> check_stamp(const FrameSource& source) {
  if (!source.stamp) return {};
  const std::optional<SourceStamp> now = SourceStamp::of(source.path);
  if (!now || *now != *source.stamp) return std::unexpected(changed(source));
  return {};
}

// The sum is kept in float and divided by the count. An empty span divides 0 by 0 and gives NaN.
float mean_f32(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x;
  return sum / static_cast<float>(v.size());
}

}  // namespace

// A frame with no source fails with the no-source error before any stamp is looked at.
std::expected<void, Error> LiveStacker::source_unchanged(const AdmittedFrame& frame) const {
  if (!frame.source) return std::unexpected(no_source());
  return check_stamp(*frame.source);
}

// The stamp is checked before the file is opened and again after calibration and cosmetic work.
// Either check can refuse the frame.
std::expected<fits::FitsFrame, Error> LiveStacker::read_source(
    const AdmittedFrame& frame, const calibration::CalibrationMasters& masters) const {
  if (!frame.source) return std::unexpected(no_source());
  const FrameSource& source = *frame.source;
  QUORB_TRY(check_stamp(source));
  QUORB_ASSIGN_OR_RETURN(fits::FitsFrame f, fits::FitsFrame::open(source.path));
  // Rescaling happens only when the file reports sample bounds of exactly {0, 1} and the full
  // scale is finite and positive. For example, bounds {0, 1} with 4095 turn 0.25 into 1023.75 and
  // set the bounds to {0, 4095}. Bounds {0, 2}, or a full scale of 0, leave the samples as read.
  if (const std::optional<float> s = source.normalized_full_scale;
      s && std::isfinite(*s) && *s > 0.0f && f.sample_bounds &&
      *f.sample_bounds == std::pair<double, double>{0.0, 1.0}) {
    for (float& v : f.image.samples()) v *= *s;
    f.sample_bounds = std::pair<double, double>{0.0, static_cast<double>(*s)};
  }
  // The masters are checked against, and applied to, the samples after rescaling, so rescaling has
  // to come first.
  QUORB_TRY(masters.validate_light_frame(f));
  QUORB_TRY(masters.apply(f.image, f.exposure, f.layout()));
  if (options_.cosmetic) {
    QUORB_TRY(cosmetic::suppress_impulses(f.image, f.bayer, *options_.cosmetic));
  }
  QUORB_TRY(check_stamp(source));  // a file rewritten while it was read is refused
  return f;
}

// The stored mapping is reused with its normalization swapped for the identity map of reference_.
// The whole reference grid is then extracted with the configured interpolation, so the result has
// the reference's width and height whatever the source size.
std::expected<quorb_raster::LinearImage, Error> LiveStacker::register_unnormalized(
    const AdmittedFrame& frame, const quorb_raster::LinearImage& working) const {
  QUORB_ASSIGN_OR_RETURN(
      registration::RegisteredFrameMapping mapping,
      frame.mapping.with_normalization(normalization::NormalizationMap::identity(reference_)));
  const registration::GridRegion whole{0, 0, mapping.reference_width(), mapping.reference_height()};
  return mapping.extract_region_with(working, whole, options_.interpolation);
}

std::expected<quorb_raster::LinearImage, Error> LiveStacker::prepared_into(
    std::size_t index, const AdmittedFrame& frame, const calibration::CalibrationMasters& masters,
    const FrameCache* cache, std::vector<float> spare) const {
  // Reads and calibrates the source, prepares it with the demosaic option, and registers it
  // without normalization. This is also the fallback whenever no usable kept copy exists.
  auto reread = [&]() -> std::expected<quorb_raster::LinearImage, Error> {
    QUORB_ASSIGN_OR_RETURN(fits::FitsFrame f, read_source(frame, masters));
    QUORB_ASSIGN_OR_RETURN(auto converted, fits::FitsFrame::into_prepared_with_layout(
                                               std::move(f), options_.demosaic));
    return register_unnormalized(frame, converted.first.image);
  };
  if (cache == nullptr) return reread();
  // The stamp is checked even when a kept copy will be used, so a changed source is refused with
  // or without the cache.
  QUORB_TRY(source_unchanged(frame));
  std::optional<quorb_raster::LinearImage> kept = cache->with_slot(index, [&](CacheSlot& state) {
    std::optional<quorb_raster::LinearImage> img;
    if (holds_frame(state)) {
      // A kept file that cannot be read marks the slot failed. The lambda then yields nothing and
      // the frame is re-read below. The spare buffer is handed to the read.
      img = FrameCache::read(cache->frame_path(index), std::move(spare));
      if (!img) state = CacheSlot::kFailed;
    }
    return img;
  });
  if (kept) return std::move(*kept);
  QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage image, reread());
  // A copy is written only from an empty slot, so a slot already kept or failed is never written
  // again. The header holds three 8-byte values (width, height, channels), so a 96x80
  // single-channel frame takes 24 + 4*7680 bytes.
  cache->with_slot(index, [&](CacheSlot& state) {
    if (state != CacheSlot::kEmpty) return;  // someone kept it first, or it failed before
    const std::uint64_t header[3] = {image.width(), image.height(), image.channels()};
    if (!FrameCache::write_values(cache->frame_path(index), header, image.samples(), false)) {
      std::error_code ec;
      // A partial file is removed and the slot marked failed, so later calls re-read instead of
      // reading it.
      std::filesystem::remove(cache->frame_path(index), ec);
      state = CacheSlot::kFailed;
      return;
    }
    state = CacheSlot::kKept;
    // With a layout, background samples are written beside the frame under a one-value header.
    // Success upgrades the slot to kKeptWithSamples; failure removes the partial samples file and
    // leaves it kKept.
    if (cache->layout()) {
      std::optional<std::vector<float>> samples = cache->background_samples(image);
      const bool ok = samples && [&] {
        const std::uint64_t sh[1] = {samples->size()};
        return FrameCache::write_values(cache->samples_path(index), sh, *samples, false)
            .has_value();
      }();
      if (ok) {
        state = CacheSlot::kKeptWithSamples;
      } else {
        std::error_code ec;
        std::filesystem::remove(cache->samples_path(index), ec);
      }
    }
  });
  // The image is returned whether or not keeping it succeeded.
  return image;
}

std::expected<quorb_raster::LinearImage, Error> LiveStacker::normalization_reference_frame(
    std::size_t index, const calibration::CalibrationMasters& masters,
    const FrameCache* cache) const {
  // The message counts from 1, so index 3 in a three-frame ledger reports "admitted frame 4".
  if (index >= ledger_.frames.size())
    return std::unexpected(
        stacking("admitted frame " + std::to_string(index + 1) + " does not exist"));
  const AdmittedFrame& frame = ledger_.frames[index];
  QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage image,
                         prepared_into(index, frame, masters, cache, {}));
  // The prepared frame is unnormalized, so the frame's normalization is applied here in its
  // global-equivalent form.
  const normalization::NormalizationMap global = frame.mapping.normalization().global_equivalent();
  QUORB_TRY(global.apply_global(image));
  return image;
}

std::vector<std::size_t> LiveStacker::normalization_reference_order(const Ledger& ledger) {
  std::vector<float> keys;
  keys.reserve(ledger.frames.size());
  // Each key is the mean weight, or, when a frame has no weights, the reciprocal of its mean gain.
  // Gains 1.2, 0.9 and 1.0 give keys of about 0.83, 1.11 and 1.0, hence the order 1, 2, 0.
  for (const AdmittedFrame& f : ledger.frames) {
    const auto& w = f.weight_record.weights;
    keys.push_back(!w.empty() ? mean_f32(w) : 1.0f / mean_f32(f.mapping.normalization().gains));
  }
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Swapping the arguments to total_less puts larger keys first. The stable sort keeps ledger
  // order among equal keys, so weights 0.8, 1.0, 1.0 give 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return quorb_base::total_less(keys[b], keys[a]);
  });
  return order;
}

}  // namespace quorb_stacking::stack
