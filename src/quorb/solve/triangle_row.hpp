// The triangle row kernels of the triangle search: the kept triangles (i, j, k) for one pair
// i < j and a run of k, with their vertices ordered by the side opposite them and their side
// ratios, or as the compact entries and cells of the catalog index.
#pragma once

#include <bit>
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

/// A catalog triangle as the sub-field index keeps it: its longest side rounded to float (a
/// coarse filter; the exact sides stay in the side table) and its vertices, ordered by the side
/// opposite them, one byte each: first | second << 8 | third << 16.
struct CatalogTriangle {
  float longest;
  std::uint32_t vertices;
};
static_assert(sizeof(CatalogTriangle) == 8);

/// The cells of the sub-field index: rows of the shortest-side ratio from 0.12 (the least kept)
/// in steps of 1 / kCatalogRowsPerUnit, columns of the middle-side ratio from 0.5 (the least a
/// triangle has, up to rounding) in steps of 1 / kCatalogColumnsPerUnit. Ratios beyond either end
/// go to the first or the last row or column, so a cell coordinate never decreases with the ratio.
inline constexpr double kCatalogRowsPerUnit = 200.0;
inline constexpr double kCatalogColumnsPerUnit = 512.0;
inline constexpr std::size_t kCatalogRows = 177;
inline constexpr std::size_t kCatalogColumns = 257;
inline constexpr std::size_t kCatalogCells = kCatalogRows * kCatalogColumns;
using CatalogCell = std::uint16_t;

/// The coordinate of `x` on an axis of `last` + 1 steps: its truncation, 0 below 0 (and for
/// NaN), `last` from `last` on.
[[nodiscard]] inline std::size_t catalog_coordinate(double x, std::size_t last) noexcept {
  if (!(x > 0.0)) return 0;
  if (!(x < static_cast<double>(last))) return last;
  return static_cast<std::size_t>(x);
}
[[nodiscard]] inline std::size_t catalog_row(double min_ratio) noexcept {
  return catalog_coordinate((min_ratio - 0.12) * kCatalogRowsPerUnit, kCatalogRows - 1);
}
[[nodiscard]] inline std::size_t catalog_column(double mid_ratio) noexcept {
  return catalog_coordinate((mid_ratio - 0.5) * kCatalogColumnsPerUnit, kCatalogColumns - 1);
}
/// The cell of a triangle: row by row, columns within a row.
[[nodiscard]] inline CatalogCell catalog_cell(double min_ratio, double mid_ratio) noexcept {
  return static_cast<CatalogCell>(catalog_row(min_ratio) * kCatalogColumns +
                                  catalog_column(mid_ratio));
}

/// The bin of a catalog triangle's longest side rounded to float: bins of an eighth of an octave
/// (the float's exponent and first three mantissa bits), counted from `base` and clamped to
/// 0 .. 63. It never decreases with the side.
[[nodiscard]] inline std::uint32_t catalog_side_bin(float rounded, std::int32_t base) noexcept {
  const std::int32_t bin =
      static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(rounded) >> 20) - base;
  return static_cast<std::uint32_t>(bin < 0 ? 0 : bin > 63 ? 63 : bin);
}

/// Which longest sides the triangles of each cell are kept with: bit b of `masks[cell]` keeps
/// those of `catalog_side_bin` b.
struct CatalogSideBins {
  /// kCatalogCells masks.
  const std::uint64_t* masks;
  std::int32_t base;
};

/// The catalog triangles (i, j, k) for k in [k_begin, k_end), k_end at most 256: those the
/// triangle row kernel keeps, less those with a ratio that is not a number and those whose
/// longest side's bin `sides` does not keep in their cell, written in k order as a
/// `CatalogTriangle` to `out` and their `catalog_cell` of (shortest / longest, middle /
/// longest) to `cells`. Both hold k_end − k_begin + kTriangleRowSlack entries; entries past
/// the returned count are scratch. Returns the number written.
using CatalogRowFn = std::size_t (*)(const double* opposite_i, const double* opposite_j,
                                     double side_ij, std::uint32_t i, std::uint32_t j,
                                     std::uint32_t k_begin, std::uint32_t k_end,
                                     const CatalogSideBins& sides, CatalogTriangle* out,
                                     CatalogCell* cells);

std::size_t catalog_row_portable(const double* opposite_i, const double* opposite_j, double side_ij,
                                 std::uint32_t i, std::uint32_t j, std::uint32_t k_begin,
                                 std::uint32_t k_end, const CatalogSideBins& sides,
                                 CatalogTriangle* out, CatalogCell* cells) noexcept;
std::size_t catalog_row_avx2(const double* opposite_i, const double* opposite_j, double side_ij,
                             std::uint32_t i, std::uint32_t j, std::uint32_t k_begin,
                             std::uint32_t k_end, const CatalogSideBins& sides,
                             CatalogTriangle* out, CatalogCell* cells) noexcept;

using CatalogRowTable = quorb_base::KernelTable<CatalogRowFn, 2>;

/// The versions of the catalog row kernel; every level gives the portable version's entries.
[[nodiscard]] const CatalogRowTable& catalog_row_levels() noexcept;
/// The version picked for this processor on first call and kept for the process.
[[nodiscard]] CatalogRowFn catalog_row_kernel() noexcept;

}  // namespace quorb::solve
