// The triangle row kernel of the triangle search: the kept triangles (i, j, k) for one pair i < j
// and a run of k, with their vertices ordered by the side opposite them and their side ratios.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb::solve {

/// Extra entries each output array of a row kernel must hold beyond the row's length: the
/// vector levels store whole lanes past the last kept triangle.
inline constexpr std::size_t kTriangleRowSlack = 4;

/// Where a row kernel writes its kept triangles, one entry per triangle in k order. Each array
/// holds k_end − k_begin + kTriangleRowSlack entries; entries past the returned count are
/// scratch.
struct TriangleRowOut {
  /// Vertex opposite the longest, the middle and the shortest side.
  std::uint32_t* first;
  std::uint32_t* second;
  std::uint32_t* third;
  /// Middle side / longest side and shortest side / longest side.
  double* mid_ratio;
  double* min_ratio;
  double* longest;
};

/// The triangles (i, j, k) for k in [k_begin, k_end), given the sides d(j, k) = `opposite_i[k]`,
/// d(i, k) = `opposite_j[k]` and d(i, j) = `side_ij`, none of them NaN nor −0. The sides are
/// ranked longest first, equal sides in the order (opposite i, opposite j, opposite k); a triangle
/// is kept unless longest ≤ 0 or shortest / longest < 0.12. Returns the number kept.
using TriangleRowFn = std::size_t (*)(const double* opposite_i, const double* opposite_j,
                                      double side_ij, std::uint32_t i, std::uint32_t j,
                                      std::uint32_t k_begin, std::uint32_t k_end,
                                      const TriangleRowOut& out);

std::size_t triangle_row_portable(const double* opposite_i, const double* opposite_j,
                                  double side_ij, std::uint32_t i, std::uint32_t j,
                                  std::uint32_t k_begin, std::uint32_t k_end,
                                  const TriangleRowOut& out) noexcept;
std::size_t triangle_row_avx2(const double* opposite_i, const double* opposite_j, double side_ij,
                              std::uint32_t i, std::uint32_t j, std::uint32_t k_begin,
                              std::uint32_t k_end, const TriangleRowOut& out) noexcept;

using TriangleRowTable = quorb_base::KernelTable<TriangleRowFn, 2>;

/// The versions of the kernel; every level gives the portable version's triangles.
[[nodiscard]] const TriangleRowTable& triangle_row_levels() noexcept;
/// The version picked for this processor on first call and kept for the process.
[[nodiscard]] TriangleRowFn triangle_row_kernel() noexcept;

}  // namespace quorb::solve
