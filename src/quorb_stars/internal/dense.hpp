// Small dense double-precision matrix products used by the least-squares fits.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace quorb_stars::internal {

/// The 7 x 7 product Jt * J of a row-major n x 7 matrix; every entry sums its n terms in row
/// order (the product is symmetric, so each pair is summed once and mirrored).
inline std::array<std::array<double, 7>, 7> gram7(std::span<const double> j, std::size_t n) {
  std::array<double, 28> acc{};
  for (std::size_t i = 0; i < n; ++i) {
    const double* g = j.data() + i * 7;
    std::size_t t = 0;
    for (std::size_t a = 0; a < 7; ++a) {
      for (std::size_t b = a; b < 7; ++b) acc[t++] += g[a] * g[b];
    }
  }
  std::array<std::array<double, 7>, 7> out{};
  std::size_t t = 0;
  for (std::size_t a = 0; a < 7; ++a) {
    for (std::size_t b = a; b < 7; ++b) {
      out[a][b] = acc[t];
      out[b][a] = acc[t];
      ++t;
    }
  }
  return out;
}

}  // namespace quorb_stars::internal
