// The frame cache: a scratch directory holding each admitted frame registered onto the
// reference grid before normalization ("frame-{n}.f32") and, for local-background stacks, its
// background samples ("frame-{n}.samples"), with one mutex-guarded slot state per frame.
// Files are raw little-endian: a frame file is three u64 words (width, height, channels) and
// the samples; a samples file one u64 count and the samples. The cache owns its directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/stack/ledger.hpp"

namespace quorb_stacking::stack {

/// An I/O failure of the cache: the system error and its text (with the path where it has one).
struct CacheIoError {
  std::error_code code;
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

class FrameCache {
 public:
  /// Creates the scratch directory ("quorb-reintegrate-{pid}-XXXXXX" in TMPDIR or /tmp, or
  /// ".quorb-reintegrate-{pid}-XXXXXX" inside `scratch_directory`, relative to the working
  /// directory) and `count` empty slots.
  [[nodiscard]] static std::expected<std::unique_ptr<FrameCache>, CacheIoError> create(
      const std::optional<std::filesystem::path>& scratch_directory, std::size_t count,
      std::optional<normalization::BackgroundSamples> layout);
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;
  /// Removes the directory and everything in it (errors ignored).
  ~FrameCache();

  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return dir_; }
  [[nodiscard]] const std::optional<normalization::BackgroundSamples>& layout() const noexcept {
    return layout_;
  }
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::filesystem::path frame_path(std::size_t index) const;
  [[nodiscard]] std::filesystem::path samples_path(std::size_t index) const;

  /// The slot's state, copied under its lock.
  [[nodiscard]] CacheSlot slot(std::size_t index) const;
  /// Appends the slot of a newly admitted frame.
  void append_slot(CacheSlot state);
  /// Commits a staged frame as the next slot (rename of its files) and appends that slot.
  void commit(std::optional<StagedFrame> staged);

  /// Stores frame `index` (and its samples) when its slot allows it; failures show only in the
  /// slot state.
  void keep(std::size_t index, const quorb_raster::LinearImage& image,
            std::optional<std::vector<float>> samples, bool keep_signed_zeros);
  /// The kept background samples of frame `index`, or none.
  [[nodiscard]] std::optional<std::vector<float>> samples(std::size_t index) const;
  /// Writes a prepared frame's staged files; none when the frame file cannot be written.
  [[nodiscard]] std::optional<StagedFrame> stage(const quorb_raster::LinearImage& image,
                                                 std::optional<std::vector<float>> samples,
                                                 bool keep_signed_zeros);
  /// The frame's background samples under the cache's layout; none without a layout or when
  /// the image does not fit it.
  [[nodiscard]] std::optional<std::vector<float>> background_samples(
      const quorb_raster::LinearImage& image) const;

  /// Reads rows [start_row, start_row + out.size() / (width × channels)) of "frame-{n}.f32";
  /// `hook(samples, first_row)` follows each chunk of at most 1 MiB of whole rows.
  [[nodiscard]] std::expected<void, Error> read_band(
      std::size_t n, std::uint64_t width, std::uint64_t height, std::uint64_t channels,
      std::uint64_t start_row, std::span<float> out,
      const std::function<void(std::span<const float>, std::uint64_t)>& hook) const;

  /// Reads a whole frame file into `buffer`'s storage; none on any mismatch or I/O error.
  [[nodiscard]] static std::optional<quorb_raster::LinearImage> read(
      const std::filesystem::path& path, std::vector<float> buffer);
  /// The one writer of both file kinds: header words, then the values (−0.0 as +0.0 unless
  /// `keep_signed_zeros`).
  [[nodiscard]] static std::expected<void, CacheIoError> write_values(
      const std::filesystem::path& path, std::span<const std::uint64_t> header,
      std::span<const float> values, bool keep_signed_zeros);

  /// Runs `fn(state)` with frame `index`'s slot locked; `fn` may change the state.
  template <typename Fn>
  decltype(auto) with_slot(std::size_t index, Fn&& fn) const {
    Slot& s = slot_ref(index);
    std::lock_guard lock(s.mutex);
    return fn(s.state);
  }

 private:
  struct Slot {
    explicit Slot(CacheSlot s) : state(s) {}
    std::mutex mutex;
    CacheSlot state;
  };
  FrameCache(std::filesystem::path dir, std::size_t count,
             std::optional<normalization::BackgroundSamples> layout);
  [[nodiscard]] Slot& slot_ref(std::size_t index) const;

  std::filesystem::path dir_;
  std::optional<normalization::BackgroundSamples> layout_;
  mutable std::mutex slots_mutex_;  // guards the list itself (appends)
  std::deque<std::unique_ptr<Slot>> slots_;
  std::atomic<std::uint64_t> staged_{0};
};

}  // namespace quorb_stacking::stack
