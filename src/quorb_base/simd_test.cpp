/*
 * Tests processor detection against the kernel's own flags and how kernel tables pick a version
 * for each level. Each of the three entry points returns its level's number (0, 1, 2), so a call's
 * result shows which version a table chose. Tables built as static constexpr are checked at
 * compile time, while the refusal test builds its tables at run time so that the thrown
 * std::logic_error can be caught.
 */
#include "quorb_base/simd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quorb_base {
namespace {

int portable_fn() {
  return 0;
}
int sse41_fn() {
  return 1;
}
int avx2_fn() {
  return 2;
}
using Fn = int (*)();

TEST(Simd, PortableIsAlwaysSupportedAndBestIsTheLast) {
  const auto& levels = supported_simd_levels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), SimdLevel::kPortable);
  EXPECT_EQ(best_simd_level(), levels.back());
  EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
  EXPECT_EQ(&levels, &simd_support().levels);
  EXPECT_EQ(has_fma(), simd_support().fma);
}

// The kernel's own flags in /proc/cpuinfo are an independent view of the same processor.
TEST(Simd, LevelsAndFmaAgreeWithTheKernelsCpuFlags) {
  // Without /proc/cpuinfo or a flags line, flags stays empty and the test is skipped.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    if (!line.starts_with("flags")) continue;
    // The flags are the words after the colon.
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    // Only the first flags line is read.
    break;
  }
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags here";
  const auto& levels = supported_simd_levels();
  const auto has = [&](SimdLevel l) {
    return std::find(levels.begin(), levels.end(), l) != levels.end();
  };
  // /proc/cpuinfo writes SSE4.1 as "sse4_1", while the builtin query uses "sse4.1".
  EXPECT_EQ(has(SimdLevel::kSse41), flags.contains("sse4_1"));
  EXPECT_EQ(has(SimdLevel::kAvx2), flags.contains("avx2"));
  EXPECT_EQ(has_fma(), flags.contains("fma") && flags.contains("avx"));
}

TEST(KernelTable, ALevelWithoutItsOwnVersionRunsTheNextLowerOne) {
  // static constexpr makes the table checks run at compile time, so a bad table would not compile.
  static constexpr auto gap =
      kernel_table<Fn>({{SimdLevel::kPortable, &portable_fn}, {SimdLevel::kAvx2, &avx2_fn}});
  static_assert(gap.at(SimdLevel::kPortable) == &portable_fn);
  // This table has no SSE4.1 version, so that level runs the portable one and returns 0.
  EXPECT_EQ(gap.at(SimdLevel::kSse41)(), 0);
  EXPECT_EQ(gap.at(SimdLevel::kAvx2)(), 2);
  static constexpr auto full = kernel_table<Fn>({{SimdLevel::kPortable, &portable_fn},
                                                 {SimdLevel::kSse41, &sse41_fn},
                                                 {SimdLevel::kAvx2, &avx2_fn}});
  EXPECT_EQ(full.at(SimdLevel::kSse41)(), 1);
  EXPECT_EQ(full.best(), full.at(best_simd_level()));
  static constexpr auto only = kernel_table<Fn>({{SimdLevel::kPortable, &portable_fn}});
  // A table with only the portable version returns it at every level.
  EXPECT_EQ(only.at(SimdLevel::kAvx2)(), 0);
}

TEST(KernelTable, SupportedListsTheVersionsThisProcessorRunsPortableFirst) {
  static constexpr auto full = kernel_table<Fn>({{SimdLevel::kPortable, &portable_fn},
                                                 {SimdLevel::kSse41, &sse41_fn},
                                                 {SimdLevel::kAvx2, &avx2_fn}});
  const auto got = full.supported();
  const auto& levels = supported_simd_levels();
  ASSERT_EQ(got.size(), levels.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].level, levels[i]);
    // Each entry point returns its level's number, so the result must equal the level cast to int.
    EXPECT_EQ(got[i].fn(), static_cast<int>(levels[i]));
  }
  static constexpr auto gap =
      kernel_table<Fn>({{SimdLevel::kPortable, &portable_fn}, {SimdLevel::kAvx2, &avx2_fn}});
  const auto some = gap.supported();
  ASSERT_FALSE(some.empty());
  EXPECT_EQ(some.front().fn, &portable_fn);
  // AVX2 is the top level, so this table lists its AVX2 version only when that is the best level
  // here.
  EXPECT_EQ(some.size(), best_simd_level() == SimdLevel::kAvx2 ? 2u : 1u);
}

TEST(KernelTable, RefusesTablesThatDoNotStartPortableOrDoNotAscend) {
  // Returns the text of the std::logic_error thrown by make, or "no error" when the table is
  // accepted.
  const auto message = [](auto make) {
    try {
      (void)make();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] {
              return kernel_table<Fn>({{SimdLevel::kAvx2, &avx2_fn}});
            }),
            "a kernel table starts at its portable version");
  EXPECT_EQ(message([] {
              return kernel_table<Fn>({{SimdLevel::kPortable, &portable_fn},
                                       {SimdLevel::kAvx2, &avx2_fn},
                                       {SimdLevel::kSse41, &sse41_fn}});
            }),
            "kernel table levels must ascend");
  // Two entries at the same level are refused as well, because the levels must ascend strictly.
  EXPECT_EQ(message([] {
              return kernel_table<Fn>(
                  {{SimdLevel::kPortable, &portable_fn}, {SimdLevel::kPortable, &sse41_fn}});
            }),
            "kernel table levels must ascend");
}

}  // namespace
}  // namespace quorb_base
