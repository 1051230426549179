// Process-wide oneTBB arena.
#include "quorb_base/pool.hpp"

#include <cstdlib>
#include <string>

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

}  // namespace

tbb::task_arena& arena() {
  // Leaked on purpose: nothing is torn down at interpreter exit.
  static tbb::task_arena* a = [] {
    auto* arena = new tbb::task_arena(configured_threads());
    arena->initialize();
    return arena;
  }();
  return *a;
}

std::size_t thread_count() {
  return static_cast<std::size_t>(arena().max_concurrency());
}

}  // namespace quorb_base::pool
