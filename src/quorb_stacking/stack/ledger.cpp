// Source records, cache-slot commits and staged-file clean-up of admitted frames.
#include "quorb_stacking/stack/ledger.hpp"

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <system_error>
#include <utility>

namespace quorb_stacking::stack {

// Metadata comes from stat, which follows symbolic links; any failure of stat gives none rather
// than an error.
std::optional<SourceStamp> SourceStamp::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A negative second count cannot fit the unsigned field, so a time before the epoch gives no
  // stamp. For example, one year earlier is tv_sec -31,536,000. A nanosecond field outside
  // 0..999,999,999 is refused in the same way.
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000L)
    return std::nullopt;
  return SourceStamp{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                     static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// The stamp is taken at call time, so a path whose file is missing still gives a source, only
// without a stamp.
std::optional<FrameSource> FrameSource::of(const fits::FitsFrame& frame) {
  if (frame.path.empty()) return std::nullopt;
  FrameSource out{frame.path, std::nullopt, SourceStamp::of(frame.path)};
  if (frame.sample_bounds) {
    const auto [lo, hi] = *frame.sample_bounds;
    // -0.0 compares equal to 0.0, so it also counts as a zero lower bound. Bounds (0, 65535) give
    // 65535, while (0.5, 1), (0, 0) and (0, inf) give none.
    if (lo == 0.0 && std::isfinite(hi) && hi > 0.0)
      out.normalized_full_scale = static_cast<float>(hi);
  }
  return out;
}

// Exchanging with nullopt empties the source, so its destructor deletes nothing that now belongs
// to this value.
StagedFrame::StagedFrame(StagedFrame&& other) noexcept
    : frame_(std::exchange(other.frame_, std::nullopt)),
      samples_(std::exchange(other.samples_, std::nullopt)) {}

StagedFrame& StagedFrame::operator=(StagedFrame&& other) noexcept {
  if (this != &other) {
    // Files this value already held are deleted before it takes over the other's, since nothing
    // else would remove them.
    remove_all();
    frame_ = std::exchange(other.frame_, std::nullopt);
    samples_ = std::exchange(other.samples_, std::nullopt);
  }
  return *this;
}

void StagedFrame::remove_all() noexcept {
  // Removal errors are swallowed so that this stays noexcept and can run from the destructor.
  std::error_code ignored;
  if (frame_) std::filesystem::remove(*frame_, ignored);
  if (samples_) std::filesystem::remove(*samples_, ignored);
  // Resetting after removal makes a second call, such as the destructor after a move assignment,
  // do nothing.
  frame_.reset();
  samples_.reset();
}

CacheSlot StagedFrame::commit(const std::filesystem::path& directory, std::size_t n) {
  // The frame file goes first. The samples file is tried only once the frame is in place, because
  // kKeptWithSamples implies a frame; n = 3 names "frame-3.f32" and "frame-3.samples".
  if (!frame_) return CacheSlot::kEmpty;
  const std::string stem = "frame-" + std::to_string(n);
  std::error_code ec;
  std::filesystem::rename(*frame_, directory / (stem + ".f32"), ec);
  if (ec) return CacheSlot::kEmpty;  // the staged file goes with this value
  // Resetting only after success hands the file to the cache. On failure frame_ stays set, so the
  // destructor deletes both staged files.
  frame_.reset();
  if (!samples_) return CacheSlot::kKept;
  std::filesystem::rename(*samples_, directory / (stem + ".samples"), ec);
  // samples_ stays set here, so the destructor deletes the staged samples while the slot still
  // counts as kept.
  if (ec) return CacheSlot::kKept;
  samples_.reset();
  return CacheSlot::kKeptWithSamples;
}

}  // namespace quorb_stacking::stack
