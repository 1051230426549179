// Dark-cloud labelling, regions and star-count dating.
#include "quorb_parallax/cloud/clouds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb_base/total_order.hpp"
#include "quorb_parallax/dust/dust.hpp"

namespace quorb_parallax::cloud {

// Flood-fills from each unlabelled cell at or below 0.7 with an explicit stack, so labels follow
// the row-major order of each cloud's first cell. NaN cells fail the `<=` test and join no cloud.
Clouds Clouds::find(const scene::Dust& dust) {
  Clouds out;
  out.width = dust.width;
  out.height = dust.height;
  out.cell = dust.cell;
  out.columns = dust.columns;
  // Zero columns gives zero rows, so every table stays empty and count stays 0.
  out.rows = dust.columns == 0 ? 0 : dust.values.size() / dust.columns;
  const std::size_t n = out.columns * out.rows;
  out.labels.assign(n, kNone);
  out.clear.assign(n, false);
  out.core.assign(n, false);
  std::vector<float> lowest;
  std::vector<std::size_t> stack;
  for (std::size_t seed = 0; seed < n; ++seed) {
    if (out.labels[seed] != kNone || !(dust.values[seed] <= 0.7F)) continue;
    const std::size_t label = out.count++;
    out.labels[seed] = label;
    lowest.push_back(dust.values[seed]);
    stack.push_back(seed);
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      lowest[label] = std::min(lowest[label], dust.values[at]);
      const auto col = static_cast<std::int64_t>(at % out.columns);
      const auto row = static_cast<std::int64_t>(at / out.columns);
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          const std::int64_t c = col + dx, r = row + dy;
          if ((dx == 0 && dy == 0) || c < 0 || r < 0 ||
              c >= static_cast<std::int64_t>(out.columns) ||
              r >= static_cast<std::int64_t>(out.rows)) {
            continue;
          }
          const auto k = static_cast<std::size_t>(r) * out.columns + static_cast<std::size_t>(c);
          if (out.labels[k] == kNone && dust.values[k] <= 0.7F) {
            out.labels[k] = label;
            stack.push_back(k);
          }
        }
      }
    }
  }
  out.cells.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float v = dust.values[k];
    if (out.labels[k] != kNone) {
      // Core cutoff is halfway from the cloud's darkest value to 0.7, at least 0.3. Darkest 0.5
      // gives 0.6, so a 0.5 cell is core and a 0.7 cell is not.
      out.core[k] = v <= std::max((lowest[out.labels[k]] + 0.7F) * 0.5F, 0.3F);
    }
    out.clear[k] = v >= 0.9F;
    const dust::CellBox b = dust::cell_box(out.cell, out.columns, out.rows, out.width, out.height,
                                           k % out.columns, k / out.columns);
    out.cells[k] = {b.x0, b.y0, b.x1, b.y1};
  }
  return out;
}

// Smooths the cloud's 0/1 indicator with a sigma of 0.7 cells and boxes the cells where it reaches
// 0.01. It then fills that pixel box with bilinear reads of the smoothed grid.
std::optional<plane::Region> Clouds::region(std::size_t label) const {
  const std::size_t n = columns * rows;
  std::vector<float> g(n, 0.0F);
  for (std::size_t k = 0; k < n; ++k) {
    if (labels[k] == label) g[k] = 1.0F;
  }
  dust::smooth(g, columns, rows, 0.7);
  std::size_t r0 = kNone, r1 = 0, c0 = kNone, c1 = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (g[k] >= 0.01F) {
      const std::size_t r = k / columns, c = k % columns;
      r0 = std::min(r0, r);
      r1 = std::max(r1, r);
      c0 = std::min(c0, c);
      c1 = std::max(c1, c);
    }
  }
  // Still the sentinel: no cell reached 0.01, as for a label with no cells.
  if (r0 == kNone) return std::nullopt;
  const auto& first = cells[r0 * columns + c0];
  const auto& last = cells[r1 * columns + c1];
  const std::size_t x0 = first[0], y0 = first[1], x1 = last[2], y1 = last[3];
  plane::Region region;
  region.x0 = x0;
  region.y0 = y0;
  region.width = x1 > x0 ? x1 - x0 : 0;
  region.height = y1 > y0 ? y1 - y0 : 0;
  region.mask.assign(region.width * region.height, 0.0F);
  const auto last_c = static_cast<double>(columns - 1);
  const auto last_r = static_cast<double>(rows - 1);
  for (std::size_t y = y0; y < y1; ++y) {
    // Pixel centre in grid units, with cell centres on whole numbers, clamped so edge pixels copy
    // the edge cell. With 10-pixel cells, pixel 35 lands at 3.05, weighting row 3 by 0.95 and row
    // 4 by 0.05.
    double v = (static_cast<double>(y) + 0.5) / cell - 0.5;
    v = std::min(std::max(v, 0.0), last_r);
    const auto vi = static_cast<std::size_t>(v);
    const std::size_t vn = std::min(vi + 1, rows - 1);
    const auto fv = static_cast<float>(v - std::floor(v));
    for (std::size_t x = x0; x < x1; ++x) {
      double u = (static_cast<double>(x) + 0.5) / cell - 0.5;
      u = std::min(std::max(u, 0.0), last_c);
      const auto ui = static_cast<std::size_t>(u);
      const std::size_t un = std::min(ui + 1, columns - 1);
      const auto fu = static_cast<float>(u - std::floor(u));
      float value = (1.0F - fv) * ((1.0F - fu) * g[vi * columns + ui] + fu * g[vi * columns + un]) +
                    fv * ((1.0F - fu) * g[vn * columns + ui] + fu * g[vn * columns + un]);
      // Zeroes weights under 0.01, the threshold that chose the box.
      value = value < 0.01F ? 0.0F : std::min(value, 1.0F);
      region.mask[(y - y0) * region.width + (x - x0)] = value;
    }
  }
  return plane::Region::trimmed(std::move(region), width, height);
}

namespace {

std::vector<double> cleaned(std::span<const double> values) {
  std::vector<double> out;
  for (const double v : values) {
    if (std::isfinite(v) && v > 0.0) out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Split {
  std::size_t i;
  std::size_t k;
  double score;
  double ratio;
};

}  // namespace

std::optional<StarCountDistance> counted_distance(std::span<const double> in_cloud,
                                                  std::span<const double> clear,
                                                  double area_ratio) {
  const std::vector<double> a = cleaned(in_cloud);
  const std::vector<double> b = cleaned(clear);
  const std::size_t n = a.size(), m = b.size();
  if (n < 10 || m < 10) return std::nullopt;
  std::vector<Split> splits;
  std::size_t k = 0;
  const auto dn = static_cast<double>(n);
  // One split after each distinct cloud distance, at the last of a run of equal ones. k only
  // advances because both lists are sorted.
  for (std::size_t i = 1; i <= n; ++i) {
    if (i < n && a[i] == a[i - 1]) continue;
    const double d = a[i - 1];
    while (k < m && b[k] <= d) ++k;
    // k = 0 would make h zero and k = m would make 1 - h zero; both are divisors below.
    if (k == 0 || k == m) continue;
    const auto di = static_cast<double>(i), dk = static_cast<double>(k);
    // Cloud-to-clear density in front, scaled by area. Under 0.5 the cloud is already thinned
    // before this distance.
    if (area_ratio * di / dk < 0.5) continue;
    const double h = dk / static_cast<double>(m);
    // Each side's share of the cloud's stars over the clear sky's share. Clear stars every 10 pc
    // to 1000 and cloud stars to 400 give, at i = 40, h = 0.4, front 2.5, behind 0 and score 40 ln
    // 2.5 ≈ 36.7.
    const double front = di / (h * dn);
    const double behind = (dn - di) / ((1.0 - h) * dn);
    if (behind >= front) continue;
    double score = di * std::log(front);
    // At i = n behind is 0, so its log term is left out.
    if (i < n) score += (dn - di) * std::log(behind);
    splits.push_back({i, k, score, behind / front});
  }
  std::erase_if(splits, [](const Split& s) { return s.i < 5; });
  if (splits.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t s = 1; s < splits.size(); ++s) {
    // A tie moves the choice to the farther split.
    if (!quorb_base::total_less(splits[s].score, splits[best].score)) best = s;
  }
  const Split& top = splits[best];
  if (top.score < 12.0 || top.ratio > 0.7) return std::nullopt;
  // Splits are in distance order, so lo and hi are the nearest and farthest splits scoring within
  // 4 of the best.
  std::size_t lo = Clouds::kNone, hi = 0;
  for (std::size_t s = 0; s < splits.size(); ++s) {
    if (splits[s].score >= top.score - 4.0) {
      if (lo == Clouds::kNone) lo = s;
      hi = s;
    }
  }
  // Counts the clear stars past the split needed to expect q cloud stars at the front's i / k
  // rate. That star's distance is clamped between this cloud star and the next. In the case above,
  // q = ln 2 takes one step, to 410.
  const auto estimate = [&](const Split& s, double q) {
    const double density = static_cast<double>(s.i) / static_cast<double>(s.k);
    double steps = std::ceil(q / density);
    if (!(steps >= 1.0)) steps = 1.0;
    const std::size_t at =
        std::min(s.k - 1 + static_cast<std::size_t>(std::min(steps, 1e15)), m - 1);
    double e = b[at];
    if (e < a[s.i - 1]) e = a[s.i - 1];
    if (s.i < n && e > a[s.i]) e = a[s.i];
    return e;
  };
  StarCountDistance out;
  out.distance_pc = estimate(top, 0.6931471805599453);
  // In the case above, low is 0.9 × 400 = 360 and high is 1.1 × 430 = 473, three steps past the
  // split.
  out.low_pc = 0.9 * a[splits[lo].i - 1];
  out.high_pc = 1.1 * estimate(splits[hi], 3.0);
  out.in_front = top.i;
  return out;
}

}  // namespace quorb_parallax::cloud
