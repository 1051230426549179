// Every level of the k x k row sum against the plain scalar loop, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_stars/internal/kernel_sum.hpp"

namespace quorb_stars::internal {
namespace {

TEST(KernelSum, EveryLevelGivesTheScalarBits) {
  // Values of mixed sign and magnitude make any change of summation order visible.
  std::uint64_t state = 5;
  const auto next = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(static_cast<std::int64_t>(state >> 11) - (std::int64_t{1} << 52)) *
           std::exp2(static_cast<double>(state % 40) - 20.0);
  };
  for (const std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{9}}) {
    std::vector<double> w(k * k);
    for (double& v : w) v = next();
    // Counts below, at and past the vector blocks, with tails of every length.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{15},
                                    std::size_t{16}, std::size_t{33}, std::size_t{70}}) {
      const std::size_t width = count + k - 1;
      std::vector<double> data(k * width);
      for (double& v : data) v = next();
      std::vector<const double*> rows(k);
      for (std::size_t a = 0; a < k; ++a) rows[a] = data.data() + a * width;
      std::vector<double> want(count);
      for (std::size_t i = 0; i < count; ++i) {
        double sum = 0.0;
        for (std::size_t a = 0; a < k; ++a)
          for (std::size_t b = 0; b < k; ++b) sum += w[a * k + b] * rows[a][i + b];
        want[i] = sum;
      }
      for (const quorb_base::SimdLevel level : quorb_base::supported_simd_levels()) {
        std::vector<double> got(count, -1.0);
        kernel_sum_levels().at(level)(rows.data(), k, w.data(), count, got.data());
        for (std::size_t i = 0; i < count; ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
              << quorb_base::simd_level_name(level) << " k=" << k << " count=" << count
              << " i=" << i;
      }
    }
  }
}

}  // namespace
}  // namespace quorb_stars::internal
