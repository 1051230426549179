// The engine operation behind a live stack's leave-one-out reintegration, plain or drizzled: the
// band path over the frame cache first, the whole-frame path when no cache can be made or a frame
// could not be cached.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/drizzle/accumulator.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::replay {

/// What one reintegration call asks for.
struct ReintegrationRequest {
  float sigma_low = 3.0f;   ///< lower rejection threshold, in units of the spread
  float sigma_high = 3.0f;  ///< upper rejection threshold
  /// Where a scratch frame cache is made when the stack has none covering every frame; absent:
  /// the system temporary directory.
  std::optional<std::filesystem::path> scratch_directory;
  /// Present for a drizzled reintegration.
  std::optional<drizzle::DrizzleSettings> drizzle;
  /// Asked between steps; true stops the call with "cancelled by the caller". Python passes none.
  std::shared_ptr<const std::function<bool()>> cancel;
  /// Bytes the band integration and the read-ahead may spend.
  std::uint64_t memory_budget = 1073741824;
};

/// The reintegrated stack: the planes of a snapshot on the reference grid, and the drizzled stack
/// when one was asked for.
struct Reintegration {
  quorb_raster::LinearImage
      mean;  ///< NaN where no frame was integrated (gaps filled for photosites)
  quorb_raster::LinearImage variance;   ///< per sample, same shape
  std::vector<std::uint32_t> coverage;  ///< integrated frames per sample
  std::vector<std::uint32_t> rejected;  ///< rejected samples per sample
  std::uint32_t accepted_frames = 0;    ///< frames the reintegration integrated (every admitted)
  std::uint32_t rejected_frames = 0;    ///< the live stack's own rejected-frame count
  std::optional<drizzle::DrizzleResult> drizzle;  ///< present exactly for a drizzled request
};

/// Reintegrates every admitted frame of `stacker`, which is only read (a retained frame cache may
/// gain kept frames). Fails with Error::Stacking carrying the reason the stack cannot be
/// reintegrated, a changed or missing source ("{} changed since it was stacked; rebuild the
/// stack", "an admitted frame has no source file"), or the error of a read, the integration or
/// the drizzle; a scratch cache made by the call is removed before it returns.
[[nodiscard]] std::expected<Reintegration, Error> reintegrate(const stack::LiveStacker& stacker,
                                                              ReintegrationRequest request);

}  // namespace quorb_stacking::replay
