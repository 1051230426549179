// Whole-frame reintegration: every pass reads every frame again through a frame reader; the
// samples of pass 1 are checksummed and passes 2 and 3 must read the same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "quorb_stacking/batch/options.hpp"

namespace quorb_stacking::batch {

/// Reads the registered frame `index` for pass 0, 1 or 2 (asked in pass-major order).
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  [[nodiscard]] virtual std::expected<LinearImage, Error> read(unsigned pass,
                                                               std::size_t index) = 0;
};

/// Width, height and channels of a registered frame.
struct FrameShape {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
  friend bool operator==(const FrameShape&, const FrameShape&) = default;
};

/// Reads (pass, index) with the stop probe asked before and after, and checks the shape.
[[nodiscard]] std::expected<LinearImage, Error> load_unchanged(const BatchStackOptions& options,
                                                               FrameReader& reader, unsigned pass,
                                                               std::size_t index,
                                                               std::optional<FrameShape> expected);
/// As load_unchanged, and the samples' checksum must equal `checksum`.
[[nodiscard]] std::expected<LinearImage, Error> load_matching(const BatchStackOptions& options,
                                                              FrameReader& reader, unsigned pass,
                                                              std::size_t index,
                                                              FrameShape expected,
                                                              std::uint64_t checksum);

/// Takes a frame index and that frame's fates after its pass 3.
using FateSink = std::function<std::expected<void, Error>(std::size_t, PackedFates)>;

/// The whole-frame reintegration of `frames` frames (validated options). `first_frame` is frame
/// 0 as read by the caller (load_unchanged, pass 0); it fixes the run's shape. Without frame
/// weights the equal-weight one-channel instance runs whatever the channel count.
[[nodiscard]] std::expected<BatchStackResult, Error> integrate_frames(
    const BatchStackOptions& options, std::uint64_t frames, LinearImage first_frame,
    FrameReader& reader, const FateSink* fate_sink);

}  // namespace quorb_stacking::batch
