// The plain 7 x 7 product Jt * J of the least-squares fits: the definition the vector kernel of
// the PSF fit (psf_eval.hpp) is checked against.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace quorb_stars::internal {

/// The 7 x 7 product Jt * J of an n x 7 matrix whose entry (i, k) is
/// j[i * sample_stride + k * column_stride] (row-major by default); every entry sums its n terms
/// in row order. The products are symmetric (a * b == b * a), so the whole square is accumulated,
/// which lets each row of it run in vector lanes, and the upper half is mirrored.
inline std::array<std::array<double, 7>, 7> gram7(std::span<const double> j, std::size_t n,
                                                  std::size_t sample_stride = 7,
                                                  std::size_t column_stride = 1) {
  double acc[7][8] = {};
  for (std::size_t i = 0; i < n; ++i) {
    double g[8];
    for (std::size_t k = 0; k < 7; ++k) g[k] = j[i * sample_stride + k * column_stride];
    g[7] = 0.0;
    for (std::size_t a = 0; a < 7; ++a) {
      for (std::size_t b = 0; b < 8; ++b) acc[a][b] += g[a] * g[b];
    }
  }
  std::array<std::array<double, 7>, 7> out{};
  for (std::size_t a = 0; a < 7; ++a) {
    for (std::size_t b = a; b < 7; ++b) {
      out[a][b] = acc[a][b];
      out[b][a] = acc[a][b];
    }
  }
  return out;
}

}  // namespace quorb_stars::internal
