// Flat scratch file: exclusive temporary file, block appends, tiled positioned reads and the
// per-position median/MAD clip on the pool.
#include "quorb_stacking/master/flat_scratch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/io_error.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::master {
namespace {

// Cap on the total stored sample count: append rejects totals at or above it and integrate rejects
// read positions past it.
constexpr std::uint64_t kSampleLimit = std::uint64_t{1} << 62;
// Samples converted and written per append step, so the byte buffer never exceeds 4 × 1048576
// bytes.
constexpr std::size_t kAppendBlock = 1048576;
// Samples per pool job while encoding one append block.
constexpr std::size_t kConvertJob = 16384;
// Positions combined between cancel checks; each batch gets fresh per-chunk tallies.
constexpr std::size_t kBatch = 65536;
// Positions per chunk; each chunk has its own tally, so workers never share counters.
constexpr std::size_t kChunk = 1024;

Error calibration(std::string text) {
  return Error::with_message(Error::Kind::kCalibration, std::move(text));
}
Error size_error() {
  return calibration("flat master scratch dimensions exceed the supported size");
}

// The counts of one chunk of output positions; merged by addition, minimum and maximum.
struct CombineTally {
  std::vector<InputStatistics> inputs;
  std::uint64_t rejected = 0;
  std::uint64_t masked = 0;
  std::uint64_t masked_outputs = 0;
  std::uint64_t min_coverage = 0;
  std::uint64_t max_coverage = 0;
  std::uint64_t low_coverage = 0;
  std::uint64_t fallback = 0;
  std::uint64_t below_required = 0;

  // min_coverage starts at n, the largest count a position can accept, so the first std::min
  // lowers it; max_coverage starts at 0.
  explicit CombineTally(std::size_t n) : inputs(n), min_coverage(n) {}
  void merge(const CombineTally& o) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      inputs[i].accepted += o.inputs[i].accepted;
      inputs[i].rejected += o.inputs[i].rejected;
      inputs[i].masked += o.inputs[i].masked;
    }
    rejected += o.rejected;
    masked += o.masked;
    masked_outputs += o.masked_outputs;
    min_coverage = std::min(min_coverage, o.min_coverage);
    max_coverage = std::max(max_coverage, o.max_coverage);
    low_coverage += o.low_coverage;
    fallback += o.fallback;
    below_required += o.below_required;
  }
};

struct ClipSettings {
  double sigma_low;
  double sigma_high;
  std::optional<std::uint64_t> required;
};

// Combines the n values of one position; `work` holds 2n floats of scratch space.
float combine_position(const float* x, std::size_t n, const ClipSettings& clip, float* work,
                       CombineTally& tally) {
  float* finite = work;
  float* dev = work + n;
  std::size_t f = 0;
  float scale = 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(x[i])) {
      finite[f++] = x[i];
      scale = std::max(scale, std::fabs(x[i]));
    }
  }
  // When any finite value reaches 2^126 the values are divided by the largest magnitude before the
  // median and deviations, keeping differences such as finite[k] − m from overflowing float; c and
  // d below undo the scale in double.
  if (scale >= 0x1p126f) {
    for (std::size_t k = 0; k < f; ++k) finite[k] /= scale;
  } else {
    scale = 1.0f;
  }
  float m = 0.0f;
  float sigma = 0.0f;
  if (f > 0) {
    std::sort(finite, finite + f, quorb_base::TotalLess{});
    m = quorb_stats::median_of_sorted({finite, f});
    for (std::size_t k = 0; k < f; ++k) dev[k] = std::fabs(finite[k] - m);
    std::sort(dev, dev + f, quorb_base::TotalLess{});
    sigma = quorb_stats::median_of_sorted({dev, f}) * 1.4826f;
  }
  const double c = static_cast<double>(m) * static_cast<double>(scale);
  const double d = static_cast<double>(sigma) * static_cast<double>(scale);
  // Smallest clip half-width, 8 × 2^-23 times |c| and never under that for |c| below 1, so a zero
  // or tiny MAD does not reject values that differ from the median only by rounding.
  const double floor = std::max(std::fabs(c), 1.0) * 0x1p-23 * 8.0;
  double lower = clip.sigma_low * d;
  if (lower < floor) lower = floor;
  double upper = clip.sigma_high * d;
  if (upper < floor) upper = floor;
  double sum = 0.0;
  std::uint64_t accepted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    if (std::isnan(v)) {
      ++tally.inputs[i].masked;
      ++tally.masked;
      continue;
    }
    const double delta = static_cast<double>(v) - c;
    // Clipping needs at least three finite values; with one or two every non-NaN value is
    // accepted.
    if (f > 2 && (delta < -lower || delta > upper)) {
      ++tally.inputs[i].rejected;
      ++tally.rejected;
      continue;
    }
    ++tally.inputs[i].accepted;
    sum += static_cast<double>(v);
    ++accepted;
  }
  // Counts the position once, however many of its inputs were masked.
  if (f < n) ++tally.masked_outputs;
  tally.min_coverage = std::min(tally.min_coverage, accepted);
  tally.max_coverage = std::max(tally.max_coverage, accepted);
  // Fewer than 3 accepted counts as low coverage whether or not masking is on.
  if (accepted < 3) ++tally.low_coverage;
  if (clip.required && accepted < *clip.required) ++tally.below_required;
  if (accepted > 0) return static_cast<float>(sum / static_cast<double>(accepted));
  // With masking on, a position with nothing accepted becomes NaN; the run still fails later
  // through below_required.
  if (clip.required) return std::numeric_limits<float>::quiet_NaN();
  ++tally.fallback;
  // Without masking the median stands in, scaled back to the data range.
  return static_cast<float>(c);
}

}  // namespace

std::expected<std::uint64_t, Error> flat_tile_length(std::uint64_t samples, std::uint64_t inputs,
                                                     std::uint64_t budget) {
  // Checked in order: fewer than two inputs or no samples, then a budget too small to hold one
  // position of every input.
  if (samples == 0 || inputs < 2)
    return std::unexpected(calibration("flat integration requires at least two nonempty frames"));
  // Guarantees 4 × inputs below cannot overflow.
  if (inputs > budget / 4) return std::unexpected(size_error());
  const std::uint64_t held = 4 * inputs;
  // Each position costs 4N bytes in the tile buffer plus 4 for its output share, and 4N more bytes
  // of bookkeeping are held once; e.g. budget 67108864 and N = 10 give held 40 and ⌊67108824 / 44⌋
  // = 1525200 positions.
  if (held + 4 > budget - held)
    return std::unexpected(
        calibration("flat integration tile budget cannot hold one pixel across all inputs"));
  std::uint64_t total = 0;
  // Rejects dimensions whose product S·N does not fit in 64 bits.
  if (__builtin_mul_overflow(samples, inputs, &total)) return std::unexpected(size_error());
  return std::min(samples, (budget - held) / (held + 4));
}

std::uint64_t flat_block_positions(std::uint64_t tile) noexcept {
  return std::min<std::uint64_t>(kChunk, tile);
}

std::expected<FlatScratch, Error> FlatScratch::create() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(calibration("flat master scratch storage: " + ec.message()));
  std::string name = (dir / "quorb-flat-XXXXXX").string();
  // mkostemp creates the file with O_CREAT | O_EXCL (an existing name, a symbolic link
  // included, is never opened) and mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        calibration("flat master scratch storage: " + quorb_base::IoError::from_errno().message()));
  return FlatScratch(fd, std::filesystem::path(name));
}

FlatScratch::FlatScratch(FlatScratch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      samples_(other.samples_),
      inputs_(other.inputs_) {}

FlatScratch& FlatScratch::operator=(FlatScratch&& other) noexcept {
  if (this != &other) {
    // The file held before the assignment is closed and removed first.
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    samples_ = other.samples_;
    inputs_ = other.inputs_;
  }
  return *this;
}

FlatScratch::~FlatScratch() {
  release();
}

void FlatScratch::release() noexcept {
  // Returns at once for a moved-from or already released scratch, so release can run any number of
  // times.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

Error FlatScratch::storage_error(const std::string& what) const {
  return calibration("flat master scratch storage: " + what + " at path \"" + path_.string() +
                     "\"");
}

std::expected<void, Error> FlatScratch::append(std::span<const float> samples,
                                               const CancelCallback& cancel) {
  const std::uint64_t s = samples.size();
  // Every input after the first must have the first one's sample count.
  if (inputs_ > 0 && s != samples_)
    return std::unexpected(calibration("flat scratch dimensions changed"));
  const std::uint64_t inputs = inputs_ + 1;
  std::uint64_t total = 0;
  // inputs == 0 catches wraparound of inputs_ + 1.
  if (inputs == 0 || __builtin_mul_overflow(inputs, s, &total) || total >= kSampleLimit)
    return std::unexpected(size_error());
  // Input k starts at byte 4kS; the cap checked above keeps this product in range.
  std::uint64_t offset = inputs_ * s * 4;
  // Sized once for the largest block; an empty span gives an empty buffer and no write.
  std::vector<unsigned char> block(std::min<std::size_t>(samples.size(), kAppendBlock) * 4);
  for (std::size_t b0 = 0; b0 < samples.size(); b0 += kAppendBlock) {
    QUORB_TRY(check_cancel(cancel));
    const std::size_t count = std::min(kAppendBlock, samples.size() - b0);
    quorb_base::pool::parallel_for(0, count, kConvertJob, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k)
        quorb_base::store_le(block.data() + 4 * k, samples[b0 + k]);
    });
    std::size_t done = 0;
    const std::size_t bytes = count * 4;
    while (done < bytes) {
      const ssize_t n =
          ::pwrite(fd_, block.data() + done, bytes - done, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(storage_error(quorb_base::IoError::from_errno().message()));
      }
      // A zero-byte write is treated as failure so the loop cannot spin forever.
      if (n == 0) return std::unexpected(storage_error("failed to write whole buffer"));
      done += static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
  }
  // Counts change only after every block is written, so a failed append leaves them as they were
  // and the next append writes at the same offset.
  samples_ = s;
  inputs_ = inputs;
  return {};
}

std::expected<IntegratedFlat, Error> FlatScratch::integrate(
    float sigma_low, float sigma_high, std::optional<std::uint64_t> required_coverage,
    const CancelCallback& cancel, const ProgressCallback& progress) && {
  return std::move(*this).integrate_with_budget(sigma_low, sigma_high, required_coverage, cancel,
                                                progress, kFlatBudgetBytes);
}

std::expected<IntegratedFlat, Error> FlatScratch::integrate_with_budget(
    float sigma_low, float sigma_high, std::optional<std::uint64_t> required_coverage,
    const CancelCallback& cancel, const ProgressCallback& progress, std::uint64_t budget) && {
  // Moving into a local leaves *this empty and the local's destructor removes the file.
  const FlatScratch self(std::move(*this));  // removes the file on every return
  const std::uint64_t s = self.samples_;
  const std::uint64_t n = self.inputs_;
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t tile, flat_tile_length(s, n, budget));
  // Ceiling division; only the last tile can be shorter, and w below is its length.
  const std::uint64_t tiles = (s + tile - 1) / tile;
  const ClipSettings clip{sigma_low, sigma_high, required_coverage};
  const bool masking = required_coverage.has_value();

  IntegratedFlat out;
  out.samples.assign(s, 0.0f);
  // Input-major tile buffer: input i occupies floats [i·tile, i·tile + w).
  std::vector<float> buffer(n * tile);
  CombineTally total(n);
  for (std::uint64_t t = 0; t < tiles; ++t) {
    QUORB_TRY(check_cancel(cancel));
    report(progress, t, tiles, 3);
    const std::uint64_t start = t * tile;
    const std::size_t w = std::min(tile, s - start);
    for (std::uint64_t i = 0; i < n; ++i) {
      QUORB_TRY(check_cancel(cancel));
      std::uint64_t position = 0;
      if (__builtin_mul_overflow(i, s, &position) ||
          __builtin_add_overflow(position, start, &position) || position > kSampleLimit - 1)
        return std::unexpected(size_error());
      auto* dst = reinterpret_cast<unsigned char*>(buffer.data() + i * tile);
      std::size_t done = 0;
      while (done < w * 4) {
        const ssize_t got =
            ::pread(self.fd_, dst + done, w * 4 - done, static_cast<off_t>(position * 4 + done));
        if (got < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(self.storage_error(quorb_base::IoError::from_errno().message()));
        }
        // A zero-byte read means the file is shorter than the recorded dimensions.
        if (got == 0) return std::unexpected(self.storage_error("failed to fill whole buffer"));
        done += static_cast<std::size_t>(got);
      }
      // Decoded in place: each float is read from and written back to the same four bytes.
      for (std::size_t k = 0; k < w; ++k)
        buffer[i * tile + k] = quorb_base::load_le<float>(dst + 4 * k);
    }
    for (std::size_t b0 = 0; b0 < w; b0 += kBatch) {
      QUORB_TRY(check_cancel(cancel));
      const std::size_t bw = std::min(kBatch, w - b0);
      const std::size_t chunks = (bw + kChunk - 1) / kChunk;
      std::vector<CombineTally> tallies(chunks, CombineTally(n));
      std::atomic<bool> bad{false};
      quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t c0, std::size_t c1) {
        // Sized for the range's first chunk, its widest: the blocks of all workers together
        // hold at most the batch's positions.
        const std::size_t widest =
            std::min<std::size_t>(flat_block_positions(tile), bw - c0 * kChunk);
        std::vector<float> block(widest * n);
        std::vector<float> work(2 * n);
        for (std::size_t c = c0; c < c1; ++c) {
          // Workers stop at the next chunk once any of them has found a bad value.
          if (bad.load(std::memory_order_relaxed)) return;
          const std::size_t p0 = b0 + c * kChunk;
          const std::size_t cw = std::min(kChunk, bw - c * kChunk);
          for (std::size_t i = 0; i < n; ++i) {
            const float* src = buffer.data() + i * tile + p0;
            for (std::size_t j = 0; j < cw; ++j) {
              const float v = src[j];
              // Infinity is always an error; NaN is accepted only as a masked sample when masking
              // is on.
              if (std::isinf(v) || (!masking && std::isnan(v))) {
                bad.store(true, std::memory_order_relaxed);
                return;
              }
              // Transposes to position-major so the n values of position j are contiguous for
              // combine_position.
              block[j * n + i] = v;
            }
          }
          for (std::size_t j = 0; j < cw; ++j)
            out.samples[start + p0 + j] =
                combine_position(block.data() + j * n, n, clip, work.data(), tallies[c]);
        }
      });
      if (bad.load())
        return std::unexpected(calibration("unexpected non-finite sample in flat scratch storage"));
      // Merged only after the pool returns, so no tally is read while a worker still writes it.
      for (const CombineTally& ct : tallies) total.merge(ct);
    }
  }
  // Coverage is judged only after all tiles, so the error reports the counts of the whole image.
  if (masking && total.below_required > 0)
    return std::unexpected(Error::flat_coverage(total.below_required, *required_coverage,
                                                total.min_coverage, total.max_coverage,
                                                total.masked));
  report(progress, tiles, tiles, 3);
  out.input_tallies = std::move(total.inputs);
  out.rejected_samples = total.rejected;
  out.masked_samples = total.masked;
  // S·N was checked for overflow in flat_tile_length; accepted equals the rest after rejected and
  // masked samples.
  out.accepted_samples = s * n - total.rejected - total.masked;
  out.masked_pixels = total.masked_outputs;
  out.minimum_coverage = total.min_coverage;
  out.maximum_coverage = total.max_coverage;
  out.low_coverage_samples = total.low_coverage;
  out.fallback_pixels = total.fallback;
  return out;
}

}  // namespace quorb_stacking::master
