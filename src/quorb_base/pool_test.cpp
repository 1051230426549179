/*
 * Checks that the pool's parallel_for visits each index of an odd-sized range exactly once, and
 * that the arena is one process-wide object.
 */
#include "quorb_base/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quorb_base {
namespace {

TEST(Pool, ParallelForVisitsEveryIndexOnce) {
  std::vector<std::atomic<int>> hits(10007);
  pool::parallel_for(0, hits.size(), 64, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) hits[i].fetch_add(1);
  });
  for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_GE(pool::thread_count(), 1u);
  EXPECT_EQ(&pool::arena(), &pool::arena());
}

}  // namespace
}  // namespace quorb_base
