// The process-wide data-parallel pool: one oneTBB arena, created on first use, never torn down.
#pragma once

#include <cstddef>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quorb_base::pool {

/// The arena. Its size is QUORB_NUM_THREADS when that is a positive integer, else the number of
/// logical processors.
[[nodiscard]] tbb::task_arena& arena();
[[nodiscard]] std::size_t thread_count();

/// Whether the calling thread is currently working in the arena: a worker thread of the pool,
/// or a thread inside arena().execute (run, parallel_for). Such a thread may run pool jobs.
[[nodiscard]] bool is_worker() noexcept;

/// Runs body(lo, hi) over [begin, end) in chunks of about `grain` items on the pool.
template <typename Body>
void parallel_for(std::size_t begin, std::size_t end, std::size_t grain, Body&& body) {
  if (begin >= end) return;
  if (grain == 0) grain = 1;
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

/// Runs fn inside the arena (so nested parallel work uses the pool) and returns its result.
template <typename Fn>
decltype(auto) run(Fn&& fn) {
  return arena().execute(std::forward<Fn>(fn));
}

}  // namespace quorb_base::pool
