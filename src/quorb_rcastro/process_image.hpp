// Running a tool on an in-memory image through temporary FITS files.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_rcastro/run.hpp"

namespace quorb_rcastro {

/// What process_image gives back.
struct ProcessedImage {
  quorb_raster::LinearImage image;                 ///< the tool's output
  std::optional<quorb_raster::LinearImage> stars;  ///< the first sidecar read back
  std::optional<std::string> device;
  std::vector<std::string> warnings;
};

/// The map that brings the finite samples into 0 to 1: x -> (x - offset) / scale, with
/// offset = min(lo, 0) and scale = max(hi - offset, 1). Nothing when no sample is finite.
struct RangeMap {
  float offset = 0.0f;
  float scale = 1.0f;
  [[nodiscard]] bool identity() const noexcept { return offset == 0.0f && scale == 1.0f; }
};
[[nodiscard]] std::optional<RangeMap> range_map(std::span<const float> samples) noexcept;

/// The star-splitting request: tool "sxt" with stars and unscreen switched on.
[[nodiscard]] ExternalToolRequest split_stars_request();

}  // namespace quorb_rcastro
