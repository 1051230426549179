// The per-frame driver of a stack.
#include "quorb_stacking/stack/prepare.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/cosmetic.hpp"
#include "quorb_stacking/noise.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/registration/resample.hpp"

namespace quorb_stacking::stack {
namespace {

using normalization::NormalizationMap;
using registration::RegistrationGeometry;

// Rejections are returned as successful PreparedFrame values; only real failures travel as Error.
PreparedFrame reject(FrameRejectionReason reason) {
  return PreparedFrame(std::move(reason));
}

// Per channel: the sum of the channel's gains over all tiles divided by the tile count.
float channel_mean_gain(const NormalizationMap& map, std::uint64_t c) {
  float sum = 0.0F;
  // Gains are tile-major with channels interleaved. With 3 channels, channel 1 of tiles 0…3 reads
  // indices 1, 4, 7, 10.
  const std::uint64_t tiles = map.tiles_x * map.tiles_y;
  for (std::uint64_t t = 0; t < tiles; ++t) sum += map.gains[t * map.channels + c];
  return sum / static_cast<float>(tiles);
}

// The finite samples of `v`, counted in pool chunks.
std::size_t finite_count(std::span<const float> v) {
  // Each 65 536-sample chunk is counted locally and added once. Relaxed ordering is enough because
  // the total is read only after parallel_for has returned.
  constexpr std::size_t kChunk = 1 << 16;
  std::atomic<std::size_t> total{0};
  quorb_base::pool::parallel_for(0, v.size(), kChunk, [&](std::size_t lo, std::size_t hi) {
    std::size_t n = 0;
    for (std::size_t i = lo; i < hi; ++i) n += std::isfinite(v[i]) ? 1 : 0;
    total.fetch_add(n, std::memory_order_relaxed);
  });
  return total.load();
}

float mean_of(const std::vector<float>& v) {
  float sum = 0.0F;
  for (const float x : v) sum += x;
  return sum / static_cast<float>(v.size());
}

}  // namespace

double rotation_deviation_degrees(double rotation_radians) noexcept {
  // Folding the rotation into 0…180 then taking the nearer end maps both 0° and 180° to 0. For
  // example, −179° gives fmod −179, plus 180 is 1, and min(1, 179) = 1.
  double r = std::fmod(rotation_radians * quorb_base::kRadToDeg, 180.0);
  if (r < 0.0) r += 180.0;
  return std::min(r, 180.0 - r);
}

std::variant<RegisteredFrame, FrameRejectionReason> register_for_stack(
    const quorb_raster::LinearImage& reference, const registration::Registrar& registrar,
    const StackOptions& options, quorb_raster::LinearImage frame,
    std::optional<image::BayerLayout> layout) {
  const FrameAcceptanceCriteria& limits = options.acceptance;
  // The channel check comes before star detection, so a mismatched frame is refused as
  // incompatible without registering. open_on_reference_image treats that kind as fatal.
  if (frame.channels() != reference.channels()) {
    return FrameRejectionReason::incompatible_image(
        "frame has " + std::to_string(frame.channels()) + " channel(s) but stack has " +
        std::to_string(reference.channels()));
  }
  // Stars are found with the registrar's own star limit and detection sigma, so the frame's list
  // is built like the one it is matched against.
  const auto stars =
      registration::detect(frame, registrar.star_limit(), registrar.options().detection_sigma);
  auto registered = registrar.register_frame(stars);
  if (!registered) return FrameRejectionReason::registration_failed(registered.error());
  const registration::RegistrationResult& result = *registered;

  // Each limit is compared strictly: a figure equal to its limit passes.
  if (result.rms_pixels > limits.maximum_registration_rms_pixels) {
    return FrameRejectionReason::registration_rms(result.rms_pixels,
                                                  limits.maximum_registration_rms_pixels);
  }
  // A scale of 1.02 deviates by 0.02, whether the frame is larger or smaller.
  const double scale_deviation = std::fabs(result.transform.scale - 1.0);
  if (scale_deviation > limits.maximum_scale_deviation) {
    return FrameRejectionReason::scale_deviation(scale_deviation, limits.maximum_scale_deviation);
  }
  const double rotation = rotation_deviation_degrees(result.transform.rotation);
  if (rotation > limits.maximum_rotation_degrees) {
    return FrameRejectionReason::rotation_deviation(rotation, limits.maximum_rotation_degrees);
  }
  return RegisteredFrame{std::move(frame), layout, std::move(*registered)};
}

std::expected<PreparedFrame, Error> prepare_registered(const quorb_raster::LinearImage& reference,
                                                       const registration::Registrar& registrar,
                                                       const StackOptions& options,
                                                       std::span<const float> reference_noise,
                                                       RegisteredFrame registered) {
  const FrameAcceptanceCriteria& limits = options.acceptance;
  const std::uint64_t width = reference.width();
  const std::uint64_t height = reference.height();
  const quorb_raster::LinearImage& frame = registered.frame;
  const std::optional<image::BayerLayout>& layout = registered.layout;
  const registration::RegistrationResult& result = registered.result;
  // A warp, when registration produced one, takes precedence over the similarity for resampling.
  const RegistrationGeometry geometry =
      result.warp ? RegistrationGeometry(*result.warp) : RegistrationGeometry(result.transform);
  // The grid spans the whole reference, so `resampled` is reference width × height.
  const registration::GridRegion grid{0, 0, width, height};
  QUORB_ASSIGN_OR_RETURN(
      quorb_raster::LinearImage resampled,
      registration::resample_region_geometry(frame, width, height, grid, geometry,
                                             registration::Sampling(options.interpolation)));
  const std::span<const float> covered = resampled.samples();
  const std::size_t finite = finite_count(covered);
  // The overlap is the share of finite samples over all channels. In the tests, a 164 px shift of
  // a 400 px frame gives 236 / 400 = 0.59.
  const float overlap = static_cast<float>(finite) / static_cast<float>(covered.size());
  if (overlap < limits.minimum_overlap_fraction) {
    return reject(FrameRejectionReason::overlap(overlap, limits.minimum_overlap_fraction));
  }

  const bool background = options.normalization.kind == NormalizationMode::Kind::kLocalBackground;
  std::optional<std::vector<float>> star_gains;
  // Only local-background normalization gets gains measured photometrically at the registrar's
  // reference star positions; other modes pass no gains to the estimate.
  if (background) {
    std::vector<std::pair<double, double>> positions;
    for (const auto& s : registrar.reference_stars()) positions.emplace_back(s.x, s.y);
    star_gains = normalization::photometric_gains(reference, resampled, positions);
  }
  std::optional<std::span<const float>> gains_arg;
  if (star_gains) gains_arg = std::span<const float>(*star_gains);
  auto estimated =
      NormalizationMap::estimate_with_gains(reference, resampled, options.normalization, gains_arg);
  if (!estimated) return reject(FrameRejectionReason::normalization_failed(estimated.error()));
  NormalizationMap map = std::move(*estimated);

  // Lowest and highest are taken over every tile and channel. An empty gain list leaves ±infinity,
  // which passes both tests below.
  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  for (const float g : map.gains) {
    lowest = std::fmin(lowest, g);
    highest = std::fmax(highest, g);
  }
  // Both bounds are inclusive; only a gain strictly outside them is refused.
  if (lowest < limits.minimum_normalization_gain || highest > limits.maximum_normalization_gain) {
    return reject(FrameRejectionReason::gain_range(
        lowest, highest, limits.minimum_normalization_gain, limits.maximum_normalization_gain));
  }

  // A photosite image is built only under Bayer drizzle and only for frames with a layout.
  const bool photosites = options.cfa_integration == CfaIntegration::kBayerDrizzle && layout;
  const bool normalize = options.normalization.kind != NormalizationMode::Kind::kNone;
  if (normalize) {
    // Normalization is applied in place to the interpolated resampling. Its failure here is a
    // rejection.
    if (auto applied = map.apply(resampled); !applied) {
      return reject(FrameRejectionReason::normalization_failed(applied.error()));
    }
  }
  if (photosites) {
    // The photosite image is resampled again from the untouched frame with Bayer sampling and
    // replaces the interpolated one. The overlap and gain checks above were made on the
    // interpolated image, and a normalization failure here is an error, not a rejection.
    QUORB_ASSIGN_OR_RETURN(
        resampled, registration::resample_region_geometry(frame, width, height, grid, geometry,
                                                          registration::Sampling(*layout)));
    if (normalize) QUORB_TRY(map.apply(resampled));
  }

  std::vector<float> noise_list;
  std::vector<float> weights;
  if (options.weighting.weighted()) {
    // Noise is measured on the frame before resampling; a frame that cannot be measured is refused
    // only when weighting is on.
    const auto measured = noise::frame_noise(frame);
    if (!measured) {
      return reject(FrameRejectionReason::incompatible_image(
          "frame noise could not be measured for weighting"));
    }
    for (std::uint64_t c = 0; c < measured->size(); ++c) {
      // Scaling by the channel's mean gain puts the frame noise in reference units. At gain 0.5, a
      // measured noise of 2 becomes 1.
      noise_list.push_back(std::fabs(channel_mean_gain(map, c)) * (*measured)[c]);
    }
    // Channels missing from either list get no weight.
    const std::size_t n = std::min(noise_list.size(), reference_noise.size());
    for (std::size_t c = 0; c < n; ++c) {
      // The weight is (reference noise / frame noise)². With reference 2 and frame 1 it is 4. A
      // non-finite ratio, such as a zero frame noise or an infinite reference noise, takes the
      // maximum weight, and the result is clamped into the weighting range.
      const double q = static_cast<double>(reference_noise[c]) / static_cast<double>(noise_list[c]);
      const float w =
          std::isfinite(q) ? static_cast<float>(q * q) : options.weighting.maximum_weight;
      weights.push_back(
          std::clamp(w, options.weighting.minimum_weight, options.weighting.maximum_weight));
    }
  }

  // The means cover every tile and channel, and are taken before `map` is moved into the mapping.
  const float mean_gain = mean_of(map.gains);
  const float mean_offset = mean_of(map.offsets);
  QUORB_ASSIGN_OR_RETURN(auto mapping, registration::RegisteredFrameMapping::create(
                                           width, height, result.transform, std::move(map)));
  // The warp is recorded after creation, so the mapping carries both the similarity and any warp;
  // failure here is an error.
  QUORB_TRY(mapping.set_warp(result.warp));
  // `source` and `staged` are left unset.
  auto ready = std::make_unique<ReadyFrame>(
      ReadyFrame{std::move(resampled), std::move(noise_list), std::move(weights),
                 std::move(mapping), result.transform, result.matched_stars, result.rms_pixels,
                 result.drift_pixels, mean_gain, mean_offset, overlap, photosites});
  return PreparedFrame(std::move(ready));
}

std::expected<PreparedFrame, Error> prepare_frame(const quorb_raster::LinearImage& reference,
                                                  const registration::Registrar& registrar,
                                                  const StackOptions& options,
                                                  std::span<const float> reference_noise,
                                                  quorb_raster::LinearImage frame,
                                                  std::optional<image::BayerLayout> layout) {
  auto registered = register_for_stack(reference, registrar, options, std::move(frame), layout);
  // A registration-stage rejection is returned as a value, so only prepare_registered can produce
  // errors.
  if (auto* reason = std::get_if<FrameRejectionReason>(&registered))
    return reject(std::move(*reason));
  return prepare_registered(reference, registrar, options, reference_noise,
                            std::move(std::get<RegisteredFrame>(registered)));
}

std::expected<std::pair<fits::FitsFrame, std::optional<image::BayerLayout>>, Error>
prepare_reference(fits::FitsFrame frame, const calibration::CalibrationMasters& masters,
                  const StackOptions& options) {
  // The masters are checked against the frame before they touch it. Calibration runs on the raw
  // image before impulse suppression and conversion, so the bias comes off before demosaicing.
  QUORB_TRY(masters.validate_light_frame(frame));
  QUORB_TRY(masters.apply(frame.image, frame.exposure, frame.layout()));
  if (options.cosmetic) {
    QUORB_TRY(cosmetic::suppress_impulses(frame.image, frame.bayer, *options.cosmetic));
  }
  return fits::FitsFrame::into_prepared_with_layout(std::move(frame), options.demosaic);
}

}  // namespace quorb_stacking::stack
