// Records of the frames a live stack admitted (where each came from, its noise and weights, the
// calibration sets) and the cache-slot states and staged files its admission commits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/registration/frame_mapping.hpp"

namespace quorb_stacking::stack {

/// A source file's size and modification time, to notice a file that changed since stacking.
struct SourceStamp {
  std::uint64_t length = 0;
  std::uint64_t modified_seconds = 0;  ///< whole seconds since the Unix epoch
  std::uint32_t modified_nanos = 0;    ///< below 1,000,000,000

  /// Metadata following symbolic links; none when it cannot be read or the time lies before
  /// the epoch. Never an error.
  [[nodiscard]] static std::optional<SourceStamp> of(const std::filesystem::path& path);
  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

/// The file an admitted frame came from.
struct FrameSource {
  std::filesystem::path path;
  /// The declared upper sample bound when the lower one is 0 (either sign) and the upper one is
  /// positive and finite, as a 32-bit float.
  std::optional<float> normalized_full_scale;
  std::optional<SourceStamp> stamp;

  /// None for a frame without a path; else the path, the full scale and the file's stamp.
  [[nodiscard]] static std::optional<FrameSource> of(const fits::FitsFrame& frame);
  friend bool operator==(const FrameSource&, const FrameSource&) = default;
};

/// A frame's noise and integration weight per channel; both empty in unweighted stacks.
struct FrameWeightRecord {
  std::vector<float> noise;
  std::vector<float> weights;
  friend bool operator==(const FrameWeightRecord&, const FrameWeightRecord&) = default;
};

/// The master files of one calibration set, so that it can be loaded again.
struct CalibrationRecord {
  std::optional<std::filesystem::path> bias;
  std::optional<std::filesystem::path> dark;
  std::optional<std::filesystem::path> flat;
  std::optional<double> dark_exposure_seconds;

  [[nodiscard]] static CalibrationRecord from_paths(std::optional<std::filesystem::path> bias,
                                                    std::optional<std::filesystem::path> dark,
                                                    std::optional<std::filesystem::path> flat,
                                                    std::optional<double> dark_exposure) {
    return {std::move(bias), std::move(dark), std::move(flat), dark_exposure};
  }
  friend bool operator==(const CalibrationRecord&, const CalibrationRecord&) = default;
};

/// One admitted frame: where it came from, how it maps onto the reference grid, its noise and
/// weights, and the calibration set that calibrated it.
struct AdmittedFrame {
  std::optional<FrameSource> source;  ///< absent for a frame supplied as pixels
  registration::RegisteredFrameMapping mapping;
  FrameWeightRecord weight_record;
  std::uint32_t calibration = 0;  ///< index into Ledger::calibrations
};

/// The admitted frames in admission order and the calibration sets they used; an absent set
/// stands for masters supplied in memory. The last set is the current one.
struct Ledger {
  std::vector<AdmittedFrame> frames;
  std::vector<std::optional<CalibrationRecord>> calibrations;

  /// Replaces the last set; nothing happens when there is none.
  void set_current_calibration(std::optional<CalibrationRecord> record) {
    if (!calibrations.empty()) calibrations.back() = std::move(record);
  }
  /// The index a frame admitted now records: sets - 1, or 0 when there are none.
  [[nodiscard]] std::uint32_t current_calibration() const noexcept {
    return calibrations.empty() ? 0 : static_cast<std::uint32_t>(calibrations.size() - 1);
  }
};

/// The state of one admitted frame's cache files.
enum class CacheSlot : std::uint8_t {
  kEmpty,            ///< no file of the frame is known to be valid
  kKept,             ///< "frame-{n}.f32" is complete
  kKeptWithSamples,  ///< and "frame-{n}.samples" too
  kFailed,           ///< writing or reading failed; never written again
};

/// Whether the slot holds a complete frame file (with or without its samples).
[[nodiscard]] constexpr bool holds_frame(CacheSlot slot) noexcept {
  return slot == CacheSlot::kKept || slot == CacheSlot::kKeptWithSamples;
}

/// The staged cache files of one prepared frame waiting for admission. Whatever has not been
/// taken out is deleted when the value is dropped, the frame file first.
class StagedFrame {
 public:
  StagedFrame() = default;
  StagedFrame(std::optional<std::filesystem::path> frame,
              std::optional<std::filesystem::path> samples)
      : frame_(std::move(frame)), samples_(std::move(samples)) {}
  StagedFrame(StagedFrame&& other) noexcept;
  StagedFrame& operator=(StagedFrame&& other) noexcept;
  StagedFrame(const StagedFrame&) = delete;
  StagedFrame& operator=(const StagedFrame&) = delete;
  ~StagedFrame() { remove_all(); }

  [[nodiscard]] const std::optional<std::filesystem::path>& frame() const noexcept {
    return frame_;
  }
  [[nodiscard]] const std::optional<std::filesystem::path>& samples() const noexcept {
    return samples_;
  }

  /// Moves the staged files into the cache directory as "frame-{n}.f32" and "frame-{n}.samples"
  /// (one rename each) and returns the state of the new slot n: empty without a staged frame
  /// file or when its rename fails, kept when there is no samples file or its rename fails,
  /// kept with samples otherwise. A file whose rename failed is removed; nothing is reported.
  [[nodiscard]] CacheSlot commit(const std::filesystem::path& directory, std::size_t n);

 private:
  void remove_all() noexcept;

  std::optional<std::filesystem::path> frame_;
  std::optional<std::filesystem::path> samples_;
};

}  // namespace quorb_stacking::stack
