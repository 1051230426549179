// Every level of the chunk kernel of the index-order sums against the rule written per sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_stars/internal/unit_sum.hpp"

namespace quorb_stars::internal {
namespace {

constexpr double kTwo52 = 4503599627370496.0;

// The run as the rule reads it, one addition after the other for either parity of the running
// sum before it; the units as exact integers (saturated far beyond what any caller keeps).
struct Expected {
  std::uint64_t units[2] = {0, 0};
  std::size_t kept = 0;
  bool exact = true;
};

template <typename T>
Expected expected(const std::vector<T>& values, std::size_t n, const UnitPass& p) {
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 60;
  Expected e;
  std::uint64_t sum[2] = {0, 1};
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<double>(values[i]);
    const bool kept = p.keep_all || (p.lower < v && v < p.upper);
    const double x = kept ? (p.squares ? (v - p.mean) * (v - p.mean) : v) : 0.0;
    const double q = x * p.inv_u;
    if (!(q >= 0.0 && q < kTwo52)) {
      e.exact = false;
      return e;
    }
    e.kept += kept ? 1 : 0;
    const double below = std::floor(q);
    const auto k = static_cast<std::uint64_t>(below);
    for (std::uint64_t& s : sum) {
      if (s >= kSaturated) continue;
      if (q - below == 0.5) {
        s += (s + k) % 2 == 0 ? k : k + 1;
      } else {
        s += static_cast<std::uint64_t>(std::nearbyint(q));
      }
    }
  }
  e.units[0] = sum[0];
  e.units[1] = sum[1] - 1;
  return e;
}

template <typename T, typename Table>
void check_levels(const Table& table, const std::vector<T>& values, const char* what) {
  const double inf = std::numeric_limits<double>::infinity();
  const UnitPass passes[] = {
      {true, 0.0, 0.0, false, 0.0, 1.0},
      {true, 0.0, 0.0, true, 700.0, 0x1p20},
      {false, 2.220446049250313e-16, 900.0, false, 0.0, 0x1p30},
      {false, 2.220446049250313e-16, 900.0, true, 512.25, 0x1p3},
      {false, -inf, inf, false, 0.0, 0x1p-6},
      {true, 0.0, 0.0, false, 0.0, 0x1p47},
  };
  // Runs below, at and past the vector blocks and the segments, with tails of many lengths, from
  // several starts.
  for (std::size_t start = 0; start < 9; ++start) {
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{32},
          std::size_t{33}, std::size_t{97}, std::size_t{8192}, values.size() - start}) {
      const std::vector<T> run(values.begin() + static_cast<std::ptrdiff_t>(start),
                               values.begin() + static_cast<std::ptrdiff_t>(start + n));
      for (std::size_t k = 0; k < std::size(passes); ++k) {
        const Expected want = expected(run, n, passes[k]);
        for (const auto& version : table.supported()) {
          const UnitSum got = version.fn(run.data(), n, passes[k]);
          const auto label = ::testing::Message()
                             << what << " " << quorb_base::simd_level_name(version.level)
                             << " start=" << start << " n=" << n << " pass=" << k;
          ASSERT_EQ(got.exact, want.exact) << label;
          if (!want.exact) continue;
          ASSERT_EQ(got.kept, want.kept) << label;
          for (std::size_t parity = 0; parity < 2; ++parity) {
            if (want.units[parity] < (std::uint64_t{1} << 53)) {
              ASSERT_EQ(got.units[parity], static_cast<double>(want.units[parity]))
                  << label << " parity=" << parity;
            } else {
              ASSERT_GE(got.units[parity], 0x1p53) << label << " parity=" << parity;
            }
          }
        }
      }
    }
  }
}

TEST(UnitSum, EveryLevelFollowsTheRulePerSample) {
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  const auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  const auto uniform = [&] { return static_cast<double>(next() >> 11) * 0x1p-53; };
  const std::size_t n = 20000;
  // Map-like samples with full mantissas and none else (no ties in these passes) ...
  std::vector<double> smooth(n);
  for (double& v : smooth) v = 1000.0 * uniform() * (1.0 + 0x1p-40);
  // ... samples with few bits (ties of the last place), zeros and map-like ones ...
  std::vector<double> mixed(n);
  for (double& v : mixed) {
    switch (next() % 8) {
      case 0:
        v = 0.0;
        break;
      case 1:
        v = static_cast<double>(static_cast<float>(uniform() * 0.05));
        break;
      case 2:
        v = static_cast<double>(next() % 1024) * 0.125;
        break;
      default:
        v = 1000.0 * uniform();
        break;
    }
  }
  // ... ties only past the first segment, so that its parity carries over ...
  std::vector<double> late(smooth.begin(), smooth.begin() + 9000);
  late.insert(late.end(), mixed.begin(), mixed.begin() + 11000);
  // ... and terms out of range: a negative, a huge value, an infinity and a NaN.
  std::vector<double> bad = mixed;
  bad[17] = -3.5;
  bad[2000] = 1e300;
  bad[3001] = std::numeric_limits<double>::infinity();
  bad[12000] = std::numeric_limits<double>::quiet_NaN();
  check_levels(unit_sum_levels(), smooth, "smooth");
  check_levels(unit_sum_levels(), mixed, "mixed");
  check_levels(unit_sum_levels(), late, "late");
  check_levels(unit_sum_levels(), bad, "bad");
  std::vector<std::uint16_t> samples(n);
  for (auto& v : samples) v = static_cast<std::uint16_t>(next());
  check_levels(unit_sum_u16_levels(), samples, "u16");
}

}  // namespace
}  // namespace quorb_stars::internal
