// The peak star finder and the folding of core fragments.
#include "quorb_stars/peak_star_detection.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <unordered_map>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stats/select.hpp"

namespace quorb_stars::peak_star_detection {
namespace {

// Grain passed to parallel_for by the row loops of binomial and peak_scan.
constexpr std::size_t kRowGrain = 16;

// A local maximum of the smoothed plane at pixel (x, y) with its smoothed value v. Candidates are
// measured in descending v, so v decides which of two nearby maxima becomes a star.
struct Candidate {
  std::size_t x, y;
  float v;
};

// Integer grid cell of a position, used as the CellMap key so that the stars near a point are
// found without scanning every accepted star.
struct CellKey {
  std::int64_t x, y;
  bool operator==(const CellKey&) const = default;
};
struct CellHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    // The x hash is scaled by a large odd constant before the xor, so swapped coordinates such as
    // (1, 2) and (2, 1) usually get different hashes.
    return std::hash<std::int64_t>()(k.x) * 0x9E3779B97F4A7C15ull ^ std::hash<std::int64_t>()(k.y);
  }
};
using CellMap = std::unordered_map<CellKey, std::vector<std::size_t>, CellHash>;

// floor rather than truncation puts v = -0.5 with size 64 in cell -1 and v = 63.9 in cell 0, so
// every cell is exactly `size` wide, including those next to zero.
std::int64_t cell_of(double v, double size) {
  return quorb_base::saturating_cast<std::int64_t>(std::floor(v / size));
}

// Stars listed in the cells within k of (cx, cy) for which `hit(index)` holds.
template <typename Hit>
bool any_near(const CellMap& cells, std::int64_t cx, std::int64_t cy, std::int64_t k, Hit hit) {
  // Visits (2k + 1)^2 cells centred on (cx, cy), for example 9 cells when k = 1, and returns at
  // the first listed index that `hit` accepts.
  for (std::int64_t dy = -k; dy <= k; ++dy) {
    for (std::int64_t dx = -k; dx <= k; ++dx) {
      const auto it = cells.find({cx + dx, cy + dy});
      if (it == cells.end()) continue;
      for (std::size_t j : it->second) {
        if (hit(j)) return true;
      }
    }
  }
  // Reached when no listed star passes `hit`, which includes an empty map.
  return false;
}

// A non-owning view of a width x height float plane, plus a scratch buffer that ring_median
// reuses. Because ring_median writes that buffer, one Plane cannot serve two callers at once.
class Plane {
 public:
  Plane(const float* data, std::size_t width, std::size_t height)
      : data_(data), width_(width), height_(height) {}

  // The upper-middle median of `n` samples on a circle of radius r around (x, y).
  std::optional<float> ring_median(double x, double y, std::size_t r, std::size_t n) {
    // clear() keeps the buffer's capacity, so repeated rings do not reallocate.
    buf_.clear();
    const double radius = static_cast<double>(r);
    for (std::size_t i = 0; i < n; ++i) {
      // n angles evenly spaced from the +x axis. With r = 1 and n = 8 the rounded offsets are
      // (1,0), (1,1), (0,1), (-1,1) and so on, so at small radii several angles can land on one
      // pixel and that pixel counts once per angle.
      const double a = (static_cast<double>(i) / static_cast<double>(n)) * (2.0 * std::numbers::pi);
      const double col = std::round(x + radius * std::cos(a));
      const double row = std::round(y + radius * std::sin(a));
      // Samples that round to a point off the plane are dropped, so near an edge the median covers
      // fewer than n values.
      if (col < 0.0 || row < 0.0 || col >= static_cast<double>(width_) ||
          row >= static_cast<double>(height_))
        continue;
      buf_.push_back(data_[static_cast<std::size_t>(row) * width_ + static_cast<std::size_t>(col)]);
    }
    // Empty only when every sample of the circle falls off the plane.
    if (buf_.empty()) return std::nullopt;
    // k = size / 2 takes the upper middle for an even count; 8 samples give index 4, the fifth
    // smallest.
    const std::size_t k = buf_.size() / 2;
    quorb_stats::select_nth(buf_, k);
    return buf_[k];
  }

  [[nodiscard]] const float* data() const { return data_; }

 private:
  // Not owned; the plane must outlive this Plane.
  const float* data_;
  std::size_t width_, height_;
  std::vector<float> buf_;
};

// Separable [1 2 1] / 4 smoothing: a horizontal pass into h, then a vertical pass into s. Edge
// pixels reuse themselves as the missing neighbour, so a row starting 4, 0 gives (2*4 + 4 + 0) / 4
// = 3 at x = 0. l must hold width * height values.
std::vector<float> binomial(std::span<const float> l, std::size_t width, std::size_t height) {
  std::vector<float> h(l.size()), s(l.size());
  quorb_base::pool::parallel_for(0, height, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      const float* in = l.data() + y * width;
      float* out = h.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) {
        const float left = in[x == 0 ? 0 : x - 1];
        const float right = in[x + 1 < width ? x + 1 : width - 1];
        out[x] = ((2.0f * in[x] + left) + right) * 0.25f;
      }
    }
  });
  // Each row of this pass reads rows y - 1 and y + 1 of h, which other chunks of the first pass
  // write, so the two passes cannot be fused.
  quorb_base::pool::parallel_for(0, height, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      const float* up = h.data() + (y == 0 ? 0 : y - 1) * width;
      const float* mid = h.data() + y * width;
      const float* down = h.data() + (y + 1 < height ? y + 1 : height - 1) * width;
      float* out = s.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) out[x] = ((2.0f * mid[x] + up[x]) + down[x]) * 0.25f;
    }
  });
  return s;
}

// (median, offset) of at most about 200000 evenly strided smoothed values.
std::pair<float, float> background_threshold(const std::vector<float>& s) {
  // With n = 1,000,000 the stride is 5, giving 200000 samples. Below 400000 pixels the stride is 1
  // and every value is sampled. s must not be empty, or samples[k] is out of range.
  const std::size_t n = s.size();
  const std::size_t stride = std::max<std::size_t>(1, n / 200000);
  std::vector<float> samples;
  for (std::size_t i = 0; i < n; i += stride) samples.push_back(s[i]);
  const std::size_t k = samples.size() / 2;
  quorb_stats::select_nth(samples, k);
  const float median = samples[k];
  // The deviations overwrite the samples in place; their order after the first select_nth does not
  // matter because each is computed from its own element.
  for (float& v : samples) v = std::fabs(v - median);
  quorb_stats::select_nth(samples, k);
  const float mad = samples[k];
  // Five times the normal-scaled MAD, with a floor of 0.02. A MAD of 0.01 gives about 0.0741; a
  // MAD of 0 still gives 0.02.
  const float product = mad * 1.4826f * 5.0f;
  const float offset = product > 0.02f ? product : 0.02f;
  return {median, offset};
}

std::vector<Candidate> peak_scan(const std::vector<float>& s, std::size_t width, std::size_t height,
                                 float threshold) {
  // One vector per row, so parallel chunks never push into the same vector.
  std::vector<std::vector<Candidate>> rows(height);
  // Rows and columns 0, 1, height - 2, width - 2 and the ones beyond are never scanned. height
  // must be at least 4 for this range to be valid.
  quorb_base::pool::parallel_for(2, height - 2, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      const float* up = s.data() + (y - 1) * width;
      const float* mid = s.data() + y * width;
      const float* down = s.data() + (y + 1) * width;
      for (std::size_t x = 2; x + 2 < width; ++x) {
        const float v = mid[x];
        // The candidate must be strictly above the neighbours above and to its left, but only at
        // least equal to those to its right and below. Of two equal adjacent pixels in a row, only
        // the left one passes.
        if (v >= threshold && v > up[x - 1] && v > up[x] && v > up[x + 1] && v > mid[x - 1] &&
            v >= mid[x + 1] && v >= down[x - 1] && v >= down[x] && v >= down[x + 1])
          rows[y].push_back({x, y, v});
      }
    }
  });
  std::vector<Candidate> out;
  // Joining the rows in order leaves the candidates in raster order, which the later stable sort
  // keeps for equal values.
  for (auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Centroid, background-subtracted flux over the centroid window, and the half-maximum extent in
// pixels.
struct Measured {
  double x, y, flux;
  std::size_t extent;
};

// Returns r - 1 for the first ring radius whose luminance median falls below `half`. A ring that
// lies wholly off the plane counts as 0 and so stops the walk when half is above 0. If the median
// at r = 1 is above half and the median at r = 2 is below it, the result is 1. If no ring up to
// 200 falls below, the result is 199.
std::size_t measure_extent(Plane& l, std::size_t px, std::size_t py, float half) {
  for (std::size_t r = 1; r <= 200; ++r) {
    const float med = l.ring_median(static_cast<double>(px), static_cast<double>(py), r,
                                    std::max<std::size_t>(8 * r, 8))
                          .value_or(0.0f);
    if (med < half) return r - 1;
  }
  return 199;
}

// Up to four passes. Each pass takes the centroid of the luminance above `background`, clipped at
// 0, in a square window clamped to the plane. It then moves to the rounded centroid and measures
// the extent again there. The loop stops early on convergence or when the window has no weight.
Measured measure(Plane& l, std::size_t width, std::size_t height, std::size_t px, std::size_t py,
                 float background, float half) {
  std::size_t extent = measure_extent(l, px, py, half);
  Measured m{static_cast<double>(px), static_cast<double>(py), 0.0, extent};
  for (int pass = 1; pass <= 4; ++pass) {
    // Extents 0, 1 and 2 all give e = 3, a 7 x 7 window.
    const std::size_t e = std::max<std::size_t>(extent, 2) + 1;
    const std::size_t x0 = px > e ? px - e : 0, x1 = std::min(px + e, width - 1);
    const std::size_t y0 = py > e ? py - e : 0, y1 = std::min(py + e, height - 1);
    double sw = 0.0, sx = 0.0, sy = 0.0;
    for (std::size_t y = y0; y <= y1; ++y) {
      for (std::size_t x = x0; x <= x1; ++x) {
        const float w = std::max(l.data()[y * width + x] - background, 0.0f);
        const double wd = static_cast<double>(w);
        sw += wd;
        sx += wd * static_cast<double>(x);
        sy += wd * static_cast<double>(y);
      }
    }
    // Written as !(sw > 0) so a NaN sum also stops the loop. Stopping on the first pass leaves the
    // peak pixel with flux 0.
    if (!(sw > 0.0)) break;
    m.x = sx / sw;
    m.y = sy / sw;
    m.flux = sw;
    const auto nx = quorb_base::saturating_cast<std::size_t>(std::round(m.x));
    const auto ny = quorb_base::saturating_cast<std::size_t>(std::round(m.y));
    // Converged: the rounded centroid is already the window centre.
    if (nx == px && ny == py) break;
    px = std::min(nx, width - 1);
    py = std::min(ny, height - 1);
    extent = measure_extent(l, px, py, half);
  }
  // After four passes without converging, extent belongs to the last pixel moved to, while the
  // centroid comes from the previous window.
  m.extent = extent;
  return m;
}

// round(pi * (extent + 0.5)^2), at least 1. Extent 0 gives 0.785, stored as 1; extent 1 gives 7;
// extent 2 gives 20.
std::uint32_t disc_area(std::size_t extent) {
  const double e = static_cast<double>(extent) + 0.5;
  const double a = std::round(std::numbers::pi * e * e);
  const auto area = quorb_base::saturating_cast<std::uint32_t>(a);
  return area < 2 ? 1 : area;
}

}  // namespace

// Each pixel is summed as (R + G) + B on its own, so the result does not depend on how pixels are
// split among threads.
std::vector<float> luminance(quorb_base::ImageView<const float> light) {
  const std::size_t n = light.pixel_count();
  const std::span<const float> rgb = light.samples();
  std::vector<float> l(n);
  quorb_base::pool::parallel_for(0, n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) l[i] = (rgb[3 * i] + rgb[3 * i + 1]) + rgb[3 * i + 2];
  });
  return l;
}

std::vector<PeakStar> find_stars(quorb_base::ImageView<const float> light) {
  const std::vector<float> l = luminance(light);
  return find_peak_stars(l, light.width(), light.height());
}

std::vector<PeakStar> find_peak_stars(std::span<const float> luminance, std::size_t width,
                                      std::size_t height) {
  std::vector<PeakStar> stars;
  // Anything under 5 pixels across leaves peak_scan no row or column between its two-pixel
  // borders.
  if (width < 5 || height < 5) return stars;
  std::vector<float> clean;
  std::span<const float> l = luminance;
  // A copy is made only when some value is NaN or infinite; otherwise the caller's span is used
  // directly. l then points into clean, which must live as long as l does.
  if (std::any_of(l.begin(), l.end(), [](float v) { return !std::isfinite(v); })) {
    clean.assign(l.begin(), l.end());
    for (float& v : clean) {
      if (!std::isfinite(v)) v = 0.0f;
    }
    l = clean;
  }
  const std::vector<float> s = binomial(l, width, height);
  const auto [median, offset] = background_threshold(s);
  std::vector<Candidate> candidates = peak_scan(s, width, height, median + offset);
  // Descending by smoothed peak value; the sort is stable, so ties keep raster order.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return quorb_base::total_less(b.v, a.v); });

  // The smoothed plane gives the core and background rings; the unsmoothed, cleaned luminance
  // gives the extent and centroid.
  Plane smooth(s.data(), width, height);
  Plane lum(l.data(), width, height);
  CellMap cells;
  std::vector<double> radii;
  // largest starts at 2 and k at 1. Because k = ceil(largest / 64) never shrinks, a lookup always
  // reaches any accepted star whose radius could cover the candidate. A radius of 70, for example,
  // gives k = 2.
  double largest = 2.0;
  std::int64_t k = 1;
  for (const Candidate& c : candidates) {
    const double cx = static_cast<double>(c.x), cy = static_cast<double>(c.y);
    // The core is the first radius from 3 upward where the smoothed ring median drops below 0.999
    // of the peak or the ring leaves the plane. It is 100 if neither happens by 99.
    std::size_t core = 100;
    for (std::size_t r = 3; r <= 99; ++r) {
      const auto med = smooth.ring_median(cx, cy, r, 8 * r);
      if (!med || *med < 0.999f * c.v) {
        core = r;
        break;
      }
    }
    // The background ring sits beyond the core: a core of 3 puts it at radius 8.
    const std::size_t bg_radius = 2 * core + 2;
    const float b = smooth.ring_median(cx, cy, bg_radius, 8 * bg_radius).value_or(0.0f);
    const float excess = c.v - b;
    // Rejected when the excess is below both the global offset and 5% of the local background.
    // With b = 2 and offset 0.02, the excess must reach 0.1; an equal excess passes.
    if (std::max(offset, 0.05f * b) > excess) continue;
    // The candidate's peak pixel is tested against accepted stars stored at their centroids. Since
    // candidates arrive brightest first, a fainter maximum on a bright star's wing is dropped
    // here.
    const bool duplicate = any_near(
        cells, cell_of(cx, 64.0), cell_of(cy, 64.0), k,
        [&](std::size_t j) { return radii[j] >= std::hypot(stars[j].x - cx, stars[j].y - cy); });
    if (duplicate) continue;
    // The half maximum above the local background, b + excess / 2.
    const Measured m = measure(lum, width, height, c.x, c.y, b, excess * 0.5f + b);
    const std::uint32_t area = disc_area(m.extent);
    // Radius of the disc with this area plus a 2-pixel margin; an area of 20 gives about 4.52.
    const double radius = std::sqrt(static_cast<double>(area) / std::numbers::pi) + 2.0;
    largest = std::max(largest, radius);
    k = quorb_base::saturating_cast<std::int64_t>(std::ceil(largest / 64.0));
    // stars, radii and the indices in cells stay parallel; the index is the position the star is
    // about to take.
    cells[{cell_of(m.x, 64.0), cell_of(m.y, 64.0)}].push_back(stars.size());
    stars.push_back({m.x, m.y, m.flux, area});
    radii.push_back(radius);
  }
  // The final order follows measured flux, which can differ from the order of peak values used
  // above.
  std::stable_sort(stars.begin(), stars.end(), [](const PeakStar& a, const PeakStar& b) {
    return quorb_base::total_less(b.flux, a.flux);
  });
  return stars;
}

// Walks the stars in the order given, comparing each only with stars already kept. A folded star
// never enters cells, so it cannot fold later stars. The fold radius is 1.5 times the disc radius
// of the area plus 1; an area of 100 gives 9.46 and an area of 4 gives about 2.69.
std::vector<PeakStar> fold_core_fragments(std::vector<PeakStar> stars) {
  std::vector<PeakStar> kept;
  std::vector<double> radii;
  CellMap cells;
  double largest = 0.0;
  // With k = 0 and no cells, the first star is always kept. k is raised after each kept star, so a
  // radius of 9.46 gives k = 1.
  std::int64_t k = 0;
  for (const PeakStar& s : stars) {
    const bool folded = any_near(
        cells, cell_of(s.x, 32.0), cell_of(s.y, 32.0), k,
        [&](std::size_t j) { return std::hypot(kept[j].x - s.x, kept[j].y - s.y) <= radii[j]; });
    if (folded) continue;
    const double radius = std::sqrt(static_cast<double>(s.area) / std::numbers::pi) * 1.5 + 1.0;
    cells[{cell_of(s.x, 32.0), cell_of(s.y, 32.0)}].push_back(kept.size());
    kept.push_back(s);
    radii.push_back(radius);
    largest = std::max(largest, radius);
    k = quorb_base::saturating_cast<std::int64_t>(std::ceil(largest / 32.0));
  }
  return kept;
}

}  // namespace quorb_stars::peak_star_detection
