// Portable version of the triangle row kernel; it defines the triangles every level gives.
#include <array>

#include "quorb/solve/triangle_row.hpp"

namespace quorb::solve {

std::size_t triangle_row_portable(const double* opposite_i, const double* opposite_j,
                                  double side_ij, std::uint32_t i, std::uint32_t j,
                                  std::uint32_t k_begin, std::uint32_t k_end,
                                  const TriangleRowOut& out) noexcept {
  std::size_t kept = 0;
  for (std::uint32_t k = k_begin; k < k_end; ++k) {
    const double s0 = opposite_i[k], s1 = opposite_j[k], s2 = side_ij;
    // A side goes after the earlier sides at least as long and the later ones longer; without
    // NaN or -0 this is the total order, ties kept in side order.
    const int p0 = (s1 > s0) + (s2 > s0);
    const int p1 = (s0 >= s1) + (s2 > s1);
    const int p2 = (s0 >= s2) + (s1 >= s2);
    std::array<double, 3> len;
    std::array<std::uint32_t, 3> opposite;
    len[p0] = s0;
    len[p1] = s1;
    len[p2] = s2;
    opposite[p0] = i;
    opposite[p1] = j;
    opposite[p2] = k;
    const double longest = len[0], middle = len[1], shortest = len[2];
    if (longest <= 0.0 || shortest / longest < 0.12) continue;
    out.first[kept] = opposite[0];
    out.second[kept] = opposite[1];
    out.third[kept] = opposite[2];
    out.mid_ratio[kept] = middle / longest;
    out.min_ratio[kept] = shortest / longest;
    out.longest[kept] = longest;
    ++kept;
  }
  return kept;
}

}  // namespace quorb::solve
