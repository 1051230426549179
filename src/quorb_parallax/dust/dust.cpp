// Dust grids: map resampling, star-count densities, refinement and clearing.
#include "quorb_parallax/dust/dust.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <string>

#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_parallax::dust {
namespace {

// Converts to an unsigned count without an out-of-range cast. NaN and non-positive values give 0,
// values from 1.8e19 up saturate, and the rest truncate toward zero.
std::uint64_t truncated(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Whole cells that fit, at least one each way. cell_box gives the leftover strip to the last cell,
// so 50 pixels with 16-pixel cells gives 3.
std::pair<std::uint64_t, std::uint64_t> grid_size(double cell, std::uint64_t width,
                                                  std::uint64_t height) noexcept {
  return {std::max<std::uint64_t>(1, truncated(static_cast<double>(width) / cell)),
          std::max<std::uint64_t>(1, truncated(static_cast<double>(height) / cell))};
}

// Floored at one pixel so an empty box never divides by zero.
double area(const CellBox& b) noexcept {
  return std::max(1.0, static_cast<double>(b.x1 - b.x0) * static_cast<double>(b.y1 - b.y0));
}

/// Star counts binned into the grid (stars inside the picture only).
std::vector<float> binned(std::span<const std::pair<double, double>> stars, double cell,
                          std::uint64_t columns, std::uint64_t rows, std::uint64_t width,
                          std::uint64_t height) {
  std::vector<float> counts(columns * rows, 0.0F);
  for (const auto& [x, y] : stars) {
    if (!(x >= 0.0 && x < static_cast<double>(width) && y >= 0.0 &&
          y < static_cast<double>(height))) {
      continue;
    }
    // Clamped to the last column and row, whose boxes reach the edge. With 16-pixel cells on 50
    // pixels, x = 49 moves from column 3 to column 2.
    const std::uint64_t i = std::min(columns - 1, truncated(std::floor(x / cell)));
    const std::uint64_t j = std::min(rows - 1, truncated(std::floor(y / cell)));
    counts[j * columns + i] += 1.0F;
  }
  return counts;
}

}  // namespace

// Edges sit at truncated multiples of cell, clamped to the picture. Cells of 100.5 start column 8
// of 9 at 804 and stretch it to a 1000-pixel width.
CellBox cell_box(double cell, std::uint64_t columns, std::uint64_t rows, std::uint64_t width,
                 std::uint64_t height, std::uint64_t column, std::uint64_t row) noexcept {
  CellBox b;
  b.x0 = std::min(width, truncated(static_cast<double>(column) * cell));
  b.x1 = column + 1 < columns ? std::min(width, truncated(static_cast<double>(column + 1) * cell))
                              : width;
  b.y0 = std::min(height, truncated(static_cast<double>(row) * cell));
  b.y1 = row + 1 < rows ? std::min(height, truncated(static_cast<double>(row + 1) * cell)) : height;
  return b;
}

// Weights are exp(-k²/2σ²) out to ceil(3σ) cells, and each output is divided by the weights that
// landed inside the grid, so a flat grid stays flat at its edges. Each line is copied first, so
// the in-place update reads only values from before that pass.
void smooth(std::vector<float>& values, std::uint64_t columns, std::uint64_t rows, double sigma) {
  if (columns == 0 || rows == 0) return;
  const double reach = std::ceil(3.0 * sigma);
  const auto radius = static_cast<std::int64_t>(std::isnan(reach) || reach < 0 ? 0.0 : reach);
  std::vector<float> w(static_cast<std::size_t>(2 * radius + 1));
  for (std::int64_t k = -radius; k <= radius; ++k) {
    const auto kd = static_cast<double>(k);
    w[static_cast<std::size_t>(k + radius)] =
        static_cast<float>(std::exp(-kd * kd / (2.0 * sigma * sigma)));
  }
  const auto pass = [&](std::vector<float>& grid, std::uint64_t n, std::uint64_t lines,
                        std::uint64_t step, std::uint64_t stride) {
    std::vector<float> line(n);
    for (std::uint64_t l = 0; l < lines; ++l) {
      for (std::uint64_t i = 0; i < n; ++i) line[i] = grid[l * stride + i * step];
      for (std::uint64_t i = 0; i < n; ++i) {
        float sum = 0.0F, norm = 0.0F;
        for (std::int64_t k = -radius; k <= radius; ++k) {
          const std::int64_t at = static_cast<std::int64_t>(i) + k;
          if (at < 0 || at >= static_cast<std::int64_t>(n)) continue;
          const float wk = w[static_cast<std::size_t>(k + radius)];
          sum += line[static_cast<std::size_t>(at)] * wk;
          norm += wk;
        }
        grid[l * stride + i * step] = sum / norm;
      }
    }
  };
  pass(values, columns, rows, 1, columns);
  pass(values, rows, columns, columns, 1);
}

// Rejects a map whose aspect ratio differs from the picture's by more than 1 %, or is NaN. Each
// cell averages the map pixels centred in its box, turning opacity 0 into 1 and opacity 1 into
// 0.01.
std::expected<Dust, std::string> from_map(const DustMap& map, std::uint64_t width,
                                          std::uint64_t height) {
  if (width == 0 || height == 0) return std::unexpected(std::string("the image is empty"));
  const double ratio = (static_cast<double>(map.width) / static_cast<double>(map.height)) /
                       (static_cast<double>(width) / static_cast<double>(height));
  if (!(std::abs(ratio - 1.0) <= 0.01)) {
    return std::unexpected("the dust map is " + std::to_string(map.width) + "\u00d7" +
                           std::to_string(map.height) + ", not the shape of the " +
                           std::to_string(width) + "\u00d7" + std::to_string(height) + " image");
  }
  Dust dust;
  dust.width = width;
  dust.height = height;
  // At least 4 pixels a cell. A 100-wide map over 1000 pixels gives 10; a 4000-wide map gives 4,
  // so each cell averages 16 × 16 map pixels.
  dust.cell = std::max(static_cast<double>(width) / static_cast<double>(map.width), 4.0);
  std::tie(dust.columns, dust.rows) = grid_size(dust.cell, width, height);
  dust.values.assign(dust.columns * dust.rows, 1.0F);
  dust.opacity = 1.0F;
  dust.reference_density = 0.0F;
  dust.hides_stars = true;
  const double sx = static_cast<double>(map.width) / static_cast<double>(width);
  const double sy = static_cast<double>(map.height) / static_cast<double>(height);
  // Finds the map indices whose pixel centre (c + 0.5) / s lies in [lo, hi). With s = 4 and a box
  // from 0 to 4, that is 0 to 15. When a coarse map puts no centre there, it uses the one map
  // pixel under the box's middle.
  const auto span_of = [](std::uint64_t lo, std::uint64_t hi, double s, std::uint64_t n) {
    const double first_d = std::max(0.0, std::ceil(static_cast<double>(lo) * s - 0.5));
    const double last_d =
        std::min(static_cast<double>(n - 1), std::ceil(static_cast<double>(hi) * s - 0.5) - 1.0);
    if (first_d > last_d) {
      const std::uint64_t mid =
          std::min(n - 1, truncated(std::floor(static_cast<double>(lo + hi) * 0.5 * s)));
      return std::pair{mid, mid};
    }
    return std::pair{truncated(first_d), truncated(last_d)};
  };
  quorb_base::pool::parallel_for(0, dust.rows, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      for (std::uint64_t i = 0; i < dust.columns; ++i) {
        const CellBox b = cell_box(dust.cell, dust.columns, dust.rows, width, height, i, j);
        const auto [c0, c1] = span_of(b.x0, b.x1, sx, map.width);
        const auto [r0, r1] = span_of(b.y0, b.y1, sy, map.height);
        float sum = 0.0F, count = 0.0F;
        for (std::uint64_t r = r0; r <= r1; ++r) {
          for (std::uint64_t c = c0; c <= c1; ++c) {
            sum += map.values[r * map.width + c];
            count += 1.0F;
          }
        }
        // A mean opacity of 1/16 gives (15/16) × 0.99 + 0.01.
        dust.values[j * dust.columns + i] = (1.0F - sum / count) * 0.99F + 0.01F;
      }
    }
  });
  return dust;
}

std::optional<Dust> from_star_counts(std::span<const std::pair<double, double>> stars,
                                     std::uint64_t width, std::uint64_t height, float opacity) {
  if (stars.size() < 500 || width == 0 || height == 0) return std::nullopt;
  Dust dust;
  dust.width = width;
  dust.height = height;
  dust.cell = std::clamp(std::sqrt(static_cast<double>(width) * static_cast<double>(height) * 30.0 /
                                   static_cast<double>(stars.size())),
                         16.0, 512.0);
  std::tie(dust.columns, dust.rows) = grid_size(dust.cell, width, height);
  std::vector<float> density = binned(stars, dust.cell, dust.columns, dust.rows, width, height);
  for (std::uint64_t j = 0; j < dust.rows; ++j) {
    for (std::uint64_t i = 0; i < dust.columns; ++i) {
      const CellBox b = cell_box(dust.cell, dust.columns, dust.rows, width, height, i, j);
      density[j * dust.columns + i] /= static_cast<float>(area(b));
    }
  }
  smooth(density, dust.columns, dust.rows, 1.5);
  std::vector<float> sorted = density;
  const std::size_t at = 9 * sorted.size() / 10;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end(),
                   quorb_base::total_less<float>);
  const float reference = sorted[at];
  if (!(reference > 0.0F)) return std::nullopt;
  dust.values.resize(density.size());
  for (std::size_t i = 0; i < density.size(); ++i) {
    dust.values[i] = std::max(0.01F, std::pow(std::min(1.0F, density[i] / reference), opacity));
  }
  dust.opacity = opacity;
  dust.reference_density = reference;
  dust.hides_stars = false;
  return dust;
}

// Refines on cells of at most 16 pixels, lowering a cell only where it is both darker than its
// surroundings and short of stars.
Dust with_darkness(Dust coarse, const LightImage& light,
                   std::span<const std::pair<double, double>> stars) {
  const double cell = std::min(coarse.cell, 16.0);
  const std::uint64_t width = light.width, height = light.height;
  const auto [columns, rows] = grid_size(cell, width, height);
  std::vector<float> bright(columns * rows, 0.0F);
  std::vector<float> areas(columns * rows, 0.0F);
  quorb_base::pool::parallel_for(0, rows, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      for (std::uint64_t i = 0; i < columns; ++i) {
        const CellBox b = cell_box(cell, columns, rows, width, height, i, j);
        float sum = 0.0F;
        for (std::uint64_t y = b.y0; y < b.y1; ++y) {
          for (std::uint64_t x = b.x0; x < b.x1; ++x) {
            const Rgb& p = light.pixels[y * width + x];
            sum += (p[0] + p[1] + p[2]) / 3.0F;
          }
        }
        const auto a = static_cast<float>(area(b));
        bright[j * columns + i] = sum / a;
        areas[j * columns + i] = a;
      }
    }
  });
  // The local level comes from a 6-cell blur; bmin is the darkest unsmoothed cell, with NaN
  // skipped.
  std::vector<float> b6 = bright;
  smooth(b6, columns, rows, 6.0);
  float bmin = std::numeric_limits<float>::infinity();
  for (const float b : bright) {
    if (!std::isnan(b)) bmin = std::min(bmin, b);
  }
  std::vector<float> counts = binned(stars, cell, columns, rows, width, height);
  smooth(counts, columns, rows, 2.0);
  // Expected counts get the same 2-cell blur as the observed counts, so their ratio compares like
  // with like, including at the shorter last cells.
  std::vector<float> expected(columns * rows);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    expected[k] = areas[k] * coarse.reference_density;
  }
  smooth(expected, columns, rows, 2.0);
  std::vector<float> values(columns * rows);
  for (std::uint64_t j = 0; j < rows; ++j) {
    for (std::uint64_t i = 0; i < columns; ++i) {
      const std::size_t k = j * columns + i;
      const float s =
          coarse.at((static_cast<double>(i) + 0.5) * cell, (static_cast<double>(j) + 0.5) * cell);
      const float spread = b6[k] - bmin;
      // t is 0 at the darkest cell and 1 at or above the local level. If the darkest cell lies
      // within 5 % below the local level, the patch counts as even, t = 1, and darkness adds
      // nothing.
      const float t =
          spread > 0.05F * b6[k] ? std::clamp((bright[k] - bmin) / spread, 0.0F, 1.0F) : 1.0F;
      // The deficit is full once counts fall to half of expected. The smallest normal float as
      // divisor avoids dividing by zero.
      const float d = std::clamp(
          2.0F * (1.0F - std::min(1.0F, counts[k] / std::max(expected[k], 1.1754944e-38F))), 0.0F,
          1.0F);
      const float p = std::pow(1.0F - (1.0F - t) * d, coarse.opacity);
      // The result never rises above the coarse value except through the 0.01 floor, and a NaN p
      // keeps the coarse value. In a dark starless hole t = 0 and d = 1, so p = 0 and the cell
      // falls to 0.01.
      values[k] = std::max(0.01F, std::isnan(p) ? s : std::min(s, p));
    }
  }
  Dust out;
  out.width = coarse.width;
  out.height = coarse.height;
  out.cell = cell;
  out.columns = columns;
  out.rows = rows;
  out.values = std::move(values);
  out.opacity = coarse.opacity;
  out.reference_density = coarse.reference_density;
  out.hides_stars = coarse.hides_stars;
  return out;
}

// Samples each nearer plane on a 4 × 4 grid at 1/8, 3/8, 5/8 and 7/8 across the cell, with
// absorption taken as one minus the mean transmission. The largest absorption over the planes, not
// their sum, is kept, and v + (1 - v) f moves the cell that far toward 1. A 0.5 cell under two
// half-transmitting planes becomes 0.75; no planes leaves it unchanged.
Dust cleared(Dust dust, std::span<const scene::Transmission* const> planes) {
  constexpr double kAt[4] = {0.125, 0.375, 0.625, 0.875};
  quorb_base::pool::parallel_for(0, dust.rows, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      for (std::uint64_t i = 0; i < dust.columns; ++i) {
        const CellBox b =
            cell_box(dust.cell, dust.columns, dust.rows, dust.width, dust.height, i, j);
        float f = 0.0F;
        for (const scene::Transmission* t : planes) {
          float sum = 0.0F;
          for (const double ky : kAt) {
            for (const double kx : kAt) {
              const double x = static_cast<double>(b.x0) + static_cast<double>(b.x1 - b.x0) * kx;
              const double y = static_cast<double>(b.y0) + static_cast<double>(b.y1 - b.y0) * ky;
              const Rgb v = t->at(x, y);
              sum += (v[0] + v[1] + v[2]) / 3.0F;
            }
          }
          const float a = 1.0F - sum / 16.0F;
          if (a > f) f = a;
        }
        float& v = dust.values[j * dust.columns + i];
        v = v + (1.0F - v) * f;
      }
    }
  });
  return dust;
}

}  // namespace quorb_parallax::dust
