#include "quorb_base/large_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorb_base {
namespace {

// The VmFlags line of the mapping of /proc/self/smaps that holds `p` (empty if none does).
std::string vm_flags_of(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

TEST(LargeBuffer, SmallAndLargeBuffersHoldTheirElements) {
  struct Case {
    std::size_t n;
    Fill fill;
  };
  const Case cases[] = {{1, Fill::kZero},
                        {1000, Fill::kUninitialised},
                        {kLargeBufferBytes / 4 - 1, Fill::kZero},
                        {kLargeBufferBytes / 4, Fill::kZero},
                        {kLargeBufferBytes / 4 + 12345, Fill::kUninitialised}};
  for (const Case& c : cases) {
    LargeBuffer<std::uint32_t> b(c.n, c.fill);
    ASSERT_EQ(b.size(), c.n);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u) << c.n;
    if (c.fill == Fill::kZero) {
      for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(b[i], 0u) << c.n << " at " << i;
    }
    for (std::size_t i = 0; i < c.n; ++i) b[i] = static_cast<std::uint32_t>(i * 7);
    EXPECT_EQ(b[c.n - 1], static_cast<std::uint32_t>((c.n - 1) * 7));
    EXPECT_EQ(b.span().size(), c.n);
    EXPECT_EQ(b.end() - b.begin(), static_cast<std::ptrdiff_t>(c.n));
  }
}

// Whether this kernel has transparent huge pages at all (the advice is only a hint).
bool kernel_has_huge_pages() {
  return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good();
}

TEST(LargeBuffer, LargeBuffersAreAlignedHugePageMappings) {
  LargeBuffer<float> big(std::size_t{24} << 20, Fill::kUninitialised);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % (std::size_t{2} << 20), 0u);
  if (!kernel_has_huge_pages()) GTEST_SKIP() << "no transparent huge pages in this kernel";
  const std::string flags = vm_flags_of(big.data() + big.size() - 1);
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
  // Heap buffers below the threshold are left as the heap gives them.
  LargeBuffer<std::uint8_t> small(kLargeBufferBytes - 1, Fill::kUninitialised);
  EXPECT_EQ(vm_flags_of(small.data()).find(" hg"), std::string::npos);
}

TEST(LargeBuffer, FreedMappingsAreReusedAndZeroedOnRequest) {
  const std::size_t n = (std::size_t{6} << 20) + 3;
  const std::uint8_t* first = nullptr;
  {
    LargeBuffer<std::uint8_t> a(n, Fill::kUninitialised);
    std::fill(a.begin(), a.end(), std::uint8_t{0xAB});
    first = a.data();
  }
  LargeBuffer<std::uint8_t> b(n, Fill::kZero);
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(std::count(b.begin(), b.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(n));
  if (kernel_has_huge_pages()) {
    EXPECT_NE(vm_flags_of(b.data()).find(" hg"), std::string::npos);
  }
  // Buffers alive at once never share memory; more than the kept few are simply unmapped.
  std::vector<LargeBuffer<std::uint8_t>> many;
  for (int i = 0; i < 6; ++i) many.emplace_back(n, Fill::kZero);
  for (std::size_t i = 0; i < many.size(); ++i) {
    ASSERT_EQ(many[i][n - 1], 0) << i;
    many[i][0] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t j = 0; j < i; ++j) ASSERT_NE(many[i].data(), many[j].data());
  }
  many.clear();
  LargeBuffer<std::uint8_t> c(n, Fill::kZero);
  EXPECT_EQ(c[0], 0);
}

TEST(LargeBuffer, EmptyAndMovedBuffers) {
  LargeBuffer<double> none(0, Fill::kZero);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.data(), nullptr);
  LargeBuffer<double> a(kLargeBufferBytes, Fill::kZero);
  a[5] = 2.5;
  double* at = a.data();
  LargeBuffer<double> b = std::move(a);
  EXPECT_EQ(b.data(), at);
  EXPECT_EQ(b[5], 2.5);
  b = LargeBuffer<double>(3, Fill::kZero);  // the mapping is given back here
  EXPECT_EQ(b.size(), 3u);
  EXPECT_THROW(LargeBuffer<double>(SIZE_MAX / 4, Fill::kZero), std::bad_array_new_length);
  EXPECT_THROW(LargeBuffer<std::uint8_t>(SIZE_MAX - 100, Fill::kZero), std::bad_alloc);
}

// A reuse holder widens the kept mappings to what a job of many same-size buffers needs, so that
// its next buffers are the freed ones; when the last holder ends they are trimmed back.
TEST(LargeBuffer, ReuseHoldersKeepMoreMappingsUntilTheLastEnds) {
  const std::size_t n = std::size_t{8} << 20;
  const auto many_freed = [&] {
    std::vector<LargeBuffer<std::uint8_t>> many;
    for (int i = 0; i < 10; ++i) many.emplace_back(n, Fill::kUninitialised);
    std::vector<const std::uint8_t*> where;
    for (const auto& b : many) where.push_back(b.data());
    return where;
  };
  many_freed();
  EXPECT_LE(kept_large_mappings().count, 4u);
  EXPECT_LE(kept_large_mappings().bytes, std::size_t{256} << 20);
  std::optional<LargeBufferReuse> outer(std::in_place);
  {
    const LargeBufferReuse inner = *outer;
    const std::vector<const std::uint8_t*> freed = many_freed();
    EXPECT_EQ(kept_large_mappings().count, 10u);
    // The next ten buffers are the ten just freed.
    std::vector<LargeBuffer<std::uint8_t>> again;
    for (int i = 0; i < 10; ++i) {
      again.emplace_back(n, Fill::kUninitialised);
      EXPECT_NE(std::find(freed.begin(), freed.end(), again.back().data()), freed.end()) << i;
    }
    EXPECT_EQ(kept_large_mappings().count, 0u);
  }
  // One holder still lives: nothing is trimmed yet.
  EXPECT_EQ(kept_large_mappings().count, 10u);
  outer.reset();
  EXPECT_LE(kept_large_mappings().count, 4u);
  EXPECT_LE(kept_large_mappings().bytes, std::size_t{256} << 20);
}

}  // namespace
}  // namespace quorb_base
