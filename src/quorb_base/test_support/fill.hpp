// Seeded sample fills for tests: the same numbers on every run and every machine of one library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quorb_base::test_support {

/// `n` values drawn uniformly from [lo, hi) by std::mt19937 seeded with `seed`.
template <typename T>
std::vector<T> uniform_samples(std::size_t n, T lo, T hi, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<T> draw(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = draw(rng);
  return v;
}

/// `n` bytes, each the low byte of one std::mt19937 draw seeded with `seed`.
inline std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (std::byte& b : v) b = static_cast<std::byte>(rng());
  return v;
}

}  // namespace quorb_base::test_support
