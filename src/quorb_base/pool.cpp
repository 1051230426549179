// Process-wide oneTBB arena.
#include "quorb_base/pool.hpp"

#include <cstdlib>
#include <string>

#include <tbb/task_scheduler_observer.h>

namespace quorb_base::pool {
namespace {

int configured_threads() {
  if (const char* env = std::getenv("QUORB_NUM_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n > 0 && n <= 4096) return static_cast<int>(n);
  }
  return tbb::task_arena::automatic;
}

// How deeply the calling thread is inside the arena (execute calls nest).
thread_local int t_arena_depth = 0;

// Counts the threads that enter and leave the arena.
class ArenaObserver final : public tbb::task_scheduler_observer {
 public:
  explicit ArenaObserver(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  void on_scheduler_entry(bool) override { ++t_arena_depth; }
  void on_scheduler_exit(bool) override { --t_arena_depth; }
};

}  // namespace

// The arena's observer, kept reachable for leak checkers.
ArenaObserver* volatile g_observer = nullptr;

tbb::task_arena& arena() {
  // Leaked on purpose: nothing is torn down at interpreter exit.
  static tbb::task_arena* a = [] {
    auto* arena = new tbb::task_arena(configured_threads());
    arena->initialize();
    g_observer = new ArenaObserver(*arena);  // leaked with the arena
    return arena;
  }();
  return *a;
}

bool is_worker() noexcept {
  return t_arena_depth > 0;
}

std::size_t thread_count() {
  return static_cast<std::size_t>(arena().max_concurrency());
}

}  // namespace quorb_base::pool
