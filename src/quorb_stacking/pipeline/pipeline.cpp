// Worker count, memory estimate, timings and the entry list of a pipelined push.
#include "quorb_stacking/pipeline/pipeline.hpp"

#include "quorb_base/input_limits.hpp"

#include <limits>
#include <set>

namespace quorb_stacking::pipeline {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps to the largest value on overflow, so memory estimates and divisors never wrap to small
// numbers.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return quorb_base::limits::checked_mul(a, b).value_or(kMax);
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

}  // namespace

Nanos saturating_add(Nanos a, Nanos b) noexcept {
  Nanos::rep r = 0;
  // Any overflow of the tick count yields Nanos::max(), so summed timings stick at the ceiling
  // instead of wrapping.
  if (__builtin_add_overflow(a.count(), b.count(), &r)) return Nanos::max();
  return Nanos(r);
}

PipelineTimings& PipelineTimings::operator+=(const PipelineTimings& o) noexcept {
  reading = saturating_add(reading, o.reading);
  preparing = saturating_add(preparing, o.preparing);
  integrating = saturating_add(integrating, o.integrating);
  waiting = saturating_add(waiting, o.waiting);
  total = saturating_add(total, o.total);
  return *this;
}

std::size_t worker_count(std::optional<std::size_t> workers, std::uint64_t max_in_flight_bytes,
                         std::uint64_t reference_samples, std::size_t pool_threads,
                         std::size_t paths) noexcept {
  std::size_t w = 0;
  if (workers) {
    // An explicit count is kept, except that 0 becomes 1 and anything above 64 is cut to 64.
    w = *workers == 0 ? 1 : std::min<std::size_t>(*workers, 64);
  } else {
    // Otherwise a counts how many frames at 8 bytes per sample fit the budget; e.g. 1 GiB with S =
    // 12,000,000 gives 1073741824 / 96000000 = 11, and 8 pool threads then give min(6, max(1,
    // min(11, 4))) = 4.
    const std::uint64_t a =
        reference_samples == 0
            ? 6
            : std::max<std::uint64_t>(1, max_in_flight_bytes / sat_mul(8, reference_samples));
    const std::uint64_t half = pool_threads / 2;
    w = static_cast<std::size_t>(
        std::min<std::uint64_t>(6, std::max<std::uint64_t>(1, std::min(a, half))));
  }
  // Capping by the path count leaves no worker without a path to stride over.
  return std::min(w, paths);
}

std::uint64_t estimated_bytes(std::size_t workers, std::uint64_t width, std::uint64_t height,
                              std::uint64_t samples) noexcept {
  const std::uint64_t per_worker =
      sat_add(sat_mul(64, sat_mul(width, height)), sat_mul(16, samples));
  // The 4 S term is counted once, outside the per-worker share, so it does not grow with the
  // worker count.
  return sat_add(sat_mul(workers, per_worker), sat_mul(4, samples));
}

Error repeat_error(const std::filesystem::path& as_given) {
  return Error::with_message(Error::Kind::kStacking, "FITS frame " + as_given.string() +
                                                         " has already been used by this stack");
}

namespace detail {

std::vector<std::optional<std::filesystem::path>> entry_list(
    std::span<const std::filesystem::path> paths, std::span<const std::filesystem::path> recorded) {
  // Seeding with already recorded inputs makes a path a repeat when the stack used it before or
  // when it appeared earlier in this list; only the first occurrence keeps its key.
  std::set<std::string> seen;
  for (const auto& p : recorded) seen.insert(quorb_base::paths::path_identity(p).native());
  std::vector<std::optional<std::filesystem::path>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::filesystem::path key = quorb_base::paths::path_identity(p);
    if (seen.insert(key.native()).second) {
      out.emplace_back(std::move(key));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

Error abnormal_worker(const std::exception_ptr& e) {
  std::string what = "unknown failure";
  try {
    // Rethrowing is the only way to read the message; a non-standard exception keeps "unknown
    // failure".
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  return Error::with_message(Error::Kind::kStacking, "a pipeline worker ended abnormally: " + what);
}

}  // namespace detail
}  // namespace quorb_stacking::pipeline
