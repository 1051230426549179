// Portable versions of the triangle row kernels; they define the triangles every level gives.
#include <array>
#include <cmath>

#include "quorb/solve/triangle_row.hpp"

namespace quorb::solve {
namespace {

// The sides of triangle (i, j, k) longest first, with the vertex opposite each.
struct Ranked {
  std::array<double, 3> len;
  std::array<std::uint32_t, 3> opposite;
};

inline Ranked rank_sides(double s0, double s1, double s2, std::uint32_t i, std::uint32_t j,
                         std::uint32_t k) noexcept {
  // A side goes after the earlier sides at least as long and the later ones longer; without
  // NaN or -0 this is the total order, ties kept in side order.
  const int p0 = (s1 > s0) + (s2 > s0);
  const int p1 = (s0 >= s1) + (s2 > s1);
  const int p2 = (s0 >= s2) + (s1 >= s2);
  Ranked r;
  r.len[p0] = s0;
  r.len[p1] = s1;
  r.len[p2] = s2;
  r.opposite[p0] = i;
  r.opposite[p1] = j;
  r.opposite[p2] = k;
  return r;
}

}  // namespace

std::size_t triangle_row_portable(const double* opposite_i, const double* opposite_j,
                                  double side_ij, std::uint32_t i, std::uint32_t j,
                                  std::uint32_t k_begin, std::uint32_t k_end,
                                  const TriangleRowOut& out) noexcept {
  std::size_t kept = 0;
  for (std::uint32_t k = k_begin; k < k_end; ++k) {
    const Ranked r = rank_sides(opposite_i[k], opposite_j[k], side_ij, i, j, k);
    const double longest = r.len[0], middle = r.len[1], shortest = r.len[2];
    if (longest <= 0.0 || shortest / longest < 0.12) continue;
    out.first[kept] = r.opposite[0];
    out.second[kept] = r.opposite[1];
    out.third[kept] = r.opposite[2];
    out.mid_ratio[kept] = middle / longest;
    out.min_ratio[kept] = shortest / longest;
    out.longest[kept] = longest;
    ++kept;
  }
  return kept;
}

std::size_t catalog_row_portable(const double* opposite_i, const double* opposite_j, double side_ij,
                                 std::uint32_t i, std::uint32_t j, std::uint32_t k_begin,
                                 std::uint32_t k_end, const CatalogSideBins& sides,
                                 CatalogTriangle* out, CatalogCell* cells) noexcept {
  std::size_t kept = 0;
  for (std::uint32_t k = k_begin; k < k_end; ++k) {
    const Ranked r = rank_sides(opposite_i[k], opposite_j[k], side_ij, i, j, k);
    const double longest = r.len[0], middle = r.len[1], shortest = r.len[2];
    const double mid = middle / longest, min = shortest / longest;
    if (longest <= 0.0 || min < 0.12 || std::isnan(mid) || std::isnan(min)) continue;
    const CatalogCell cell = catalog_cell(min, mid);
    const auto rounded = static_cast<float>(longest);
    if (!(sides.masks[cell] >> catalog_side_bin(rounded, sides.base) & 1)) continue;
    out[kept] = {rounded, r.opposite[0] | r.opposite[1] << 8 | r.opposite[2] << 16};
    cells[kept] = cell;
    ++kept;
  }
  return kept;
}

}  // namespace quorb::solve
