// The records a master build takes and returns: kind, options, progress, tallies, skipped
// inputs, rejection method, the finished master and the saturation seeds of a flat's masks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_fits/header.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/cosmetic.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::master {

/// The master to build. Declaration order is the discriminant.
enum class MasterKind : std::uint8_t { kBias, kDark, kFlat };

/// "bias", "dark" or "flat" (the form used in messages).
[[nodiscard]] std::string_view kind_name(MasterKind kind) noexcept;
/// "BIAS", "DARK" or "FLAT" (the master file card).
[[nodiscard]] std::string_view kind_card(MasterKind kind) noexcept;

/// Per-input star masks of a flat build; validated by build_master before any file is read.
struct StarMaskOptions {
  std::optional<float> saturation;  ///< explicit raw ceiling; none: read from each header
  std::uint64_t min_coverage = 2;   ///< retained inputs required at every output sample
  float detection_sigma = 5.0f;
  float halo_radius_multiplier = 1.5f;
  float min_mask_radius = 4.0f;  ///< raw pixels
};

/// One progress report. Stage 0 reading, 1 re-accumulation after dark screening, 2 rejection
/// pass of bias and dark masters, 3 flat integration (done and total then count tiles).
struct MasterProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint8_t stage = 0;
  friend bool operator==(const MasterProgress&, const MasterProgress&) = default;
};

/// Returns true when the caller wants the build to stop. Called on the building thread only.
using CancelCallback = std::function<bool()>;
using ProgressCallback = std::function<void(const MasterProgress&)>;

struct MasterBuildOptions {
  std::optional<double> exposure_seconds;  ///< override applied to every input
  std::optional<calibration::MasterDark> dark_flat;
  std::optional<quorb_raster::LinearImage> bias;
  std::optional<float> dark_level_screening;  ///< sigma limit of the stray-light screening
  std::optional<StarMaskOptions> star_masks;
  float sigma_low = 3.0f;
  float sigma_high = 3.0f;
  CancelCallback cancel;  ///< empty: never cancelled
  ProgressCallback progress;
  std::optional<cosmetic::ImpulseFilterOptions> impulse_filter;
};

/// Error::Cancelled when the callback is set and returns true.
[[nodiscard]] std::expected<void, Error> check_cancel(const CancelCallback& cancel);
/// Calls the callback when it is set.
void report(const ProgressCallback& progress, std::uint64_t done, std::uint64_t total,
            std::uint8_t stage);

/// The tally of one combined input, in samples.
struct InputStatistics {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t masked = 0;
  friend bool operator==(const InputStatistics&, const InputStatistics&) = default;
};

/// An input left out of the build.
struct SkippedInput {
  std::string path;  ///< as displayed
  std::string reason;
};

enum class RejectionMethod : std::uint8_t { kNone, kMedianMad, kLeaveOneOut };
/// "NONE", "MEDIAN_MAD" or "LEAVE_ONE_OUT".
[[nodiscard]] std::string_view rejection_name(RejectionMethod method) noexcept;

/// What the star masks of a flat build did.
struct StarMaskReport {
  StarMaskOptions options;
  std::uint64_t masked_pixels = 0;  ///< output samples touched by masks / channels
  std::uint64_t minimum_coverage = 0;
  std::uint64_t maximum_coverage = 0;
  std::uint64_t low_coverage_samples = 0;  ///< output samples with fewer than 3 inputs
  std::uint64_t saturation_unmasked = 0;   ///< isolated saturated samples left, all inputs
  std::uint64_t saturation_unknown = 0;    ///< inputs without a known ceiling
};

/// The finished master and how it was made.
struct MasterFrame {
  MasterKind kind = MasterKind::kBias;
  quorb_raster::LinearImage image;
  std::optional<double> exposure_seconds;  ///< dark masters only
  std::uint64_t input_frames = 0;
  std::uint64_t accepted_samples = 0;
  std::uint64_t rejected_samples = 0;
  std::uint64_t fallback_pixels = 0;
  std::uint64_t masked_samples = 0;
  std::uint64_t impulses_replaced = 0;
  float sigma_low = 0;
  float sigma_high = 0;
  bool bias_subtracted = false;
  bool dark_subtracted = false;
  bool normalized = false;
  RejectionMethod rejection = RejectionMethod::kNone;
  std::vector<InputStatistics> input_statistics;
  std::vector<quorb_fits::HeaderCard> headers;  ///< of the first combined input
  std::optional<image::BayerLayout> bayer;
  std::vector<SkippedInput> skipped;
  std::optional<StarMaskReport> star_mask;
};

/// Where the star masks of one flat start: discs around saturated regions of more than two
/// pixels, and the isolated saturated pixels with their count of saturated channels.
struct SaturationSeeds {
  std::vector<std::array<double, 3>> circles;                  ///< centre x, centre y, radius
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seeds;  ///< pixel index, samples
  bool ceiling_known = false;                                  ///< when false both lists are empty
};

}  // namespace quorb_stacking::master
