// The star detector: tile statistics, thresholding, segmentation, measurement and ordering.
#include "quorb/detect.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quorb/detect_lit.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stats/float_select.hpp"

namespace quorb::detect {
namespace {

using stages::Plane;
using stages::TileStats;

constexpr float kNoiseFloor = 1e-6f;
// The float floor in 8-bit units (255 × 1e-6).
constexpr float kNoiseFloorU8 = 2.55e-4f;
constexpr std::size_t kRowGrain = 8;
// The excess planes need no clearing: the row loops write every sample.
constexpr quorb_base::Fill kEveryRowWritten = quorb_base::Fill::kUninitialised;

void check_plane(std::size_t length, std::uint32_t width, std::uint32_t height,
                 std::uint32_t tile_size) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (width == 0 || height == 0) throw std::invalid_argument("detector needs a non-empty plane");
  if (pixels > std::numeric_limits<std::uint32_t>::max())
    throw std::invalid_argument("detector needs width × height below 2^32");
  if (tile_size == 0) throw std::invalid_argument("detector needs a tile size of at least 1");
  if (length != pixels) throw std::invalid_argument("detector plane length is not width × height");
}

template <typename Background>
TileStats<Background> tile_grid(std::uint32_t width, std::uint32_t height,
                                std::uint32_t tile_size) {
  TileStats<Background> stats;
  stats.tile_size = tile_size;
  stats.tiles_x = static_cast<std::uint32_t>((std::uint64_t{width} + tile_size - 1) / tile_size);
  stats.tiles_y = static_cast<std::uint32_t>((std::uint64_t{height} + tile_size - 1) / tile_size);
  const std::size_t tiles = std::size_t{stats.tiles_x} * stats.tiles_y;
  stats.background.resize(tiles);
  stats.noise.resize(tiles);
  return stats;
}

// Pixel bounds [x0, x1) × [y0, y1) of tile `index`.
struct TileBounds {
  std::uint32_t x0, x1, y0, y1;
};

template <typename Background>
TileBounds bounds_of(const TileStats<Background>& s, std::size_t index, std::uint32_t width,
                     std::uint32_t height) {
  const auto tx = static_cast<std::uint64_t>(index % s.tiles_x);
  const auto ty = static_cast<std::uint64_t>(index / s.tiles_x);
  const std::uint64_t t = s.tile_size;
  return {static_cast<std::uint32_t>(tx * t),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(width, (tx + 1) * t)),
          static_cast<std::uint32_t>(ty * t),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(height, (ty + 1) * t))};
}

// The largest tile actually present, so that a tile size beyond the image allocates no more than
// the image itself.
std::size_t scratch_capacity(std::uint32_t width, std::uint32_t height, std::uint32_t tile_size) {
  return std::size_t{std::min(width, tile_size)} * std::min(height, tile_size);
}

// The copy of one tile and the selection scratch its statistics run in.
struct TileScratch {
  std::vector<float> values;
  quorb_stats::FloatSelector select;
};
// Background (the median) and noise (the robust sigma about it, floored) of tile i's values.
void measure_tile(std::span<const float> values, quorb_stats::FloatSelector& select,
                  TileStats<float>& stats, std::size_t i) {
  const float background = select.median(values).value_or(0.0f);
  const float noise = select.robust_sigma(values, background).value_or(kNoiseFloor);
  stats.background[i] = background;
  stats.noise[i] = std::fmax(noise, kNoiseFloor);
}

// Tiles up to this many pixels (256 × 256) keep their scratch per pool thread.
constexpr std::size_t kKeptScratch = std::size_t{1} << 16;
// Bands of tile rows up to this many pixels (16 MiB of floats) too.
constexpr std::size_t kKeptBand = std::size_t{1} << 22;

float weight_of(float e) noexcept {
  return e;
}
float weight_of(std::uint8_t e) noexcept {
  return static_cast<float>(e) / 255.0f;
}

struct Moments {
  double s = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
  float peak = 0.0f;
  std::uint32_t area = 0;

  void add(std::uint32_t px, std::uint32_t py, float w) noexcept {
    const double x = px, y = py, wd = w;
    s += wd;
    sx += wd * x;
    sy += wd * y;
    sxx += (x * x) * wd;
    syy += (y * y) * wd;
    sxy += (y * x) * wd;
    peak = std::fmax(peak, w);
    area += 1;
  }
};

// The ordered acceptance tests of one component; the star when it passes them all.
std::optional<DetectedStar> accept(const Moments& m, std::uint32_t width, std::uint32_t height,
                                   const DetectOptions& o) {
  if (m.area < o.min_area || m.area > o.max_area) return std::nullopt;
  if (!(m.s > 0.0)) return std::nullopt;
  const double cx = m.sx / m.s;
  const double cy = m.sy / m.s;
  const double border = o.ignore_border;
  if (cx >= static_cast<double>(width) - border || cx < border || cy < border ||
      cy >= static_cast<double>(height) - border)
    return std::nullopt;
  const double mxx = m.sxx / m.s - cx * cx;
  const double myy = m.syy / m.s - cy * cy;
  const double mxy = m.sxy / m.s - cy * cx;
  const double t = mxx + myy;
  const double r = std::sqrt((mxy * 4.0) * mxy + (mxx - myy) * (mxx - myy));
  const double l1 = std::fmax((t + r) * 0.5, 0.0);
  const double l2 = std::fmax((t - r) * 0.5, 1e-12);
  const double elongation = std::sqrt(l1 / l2);
  if (elongation > static_cast<double>(o.max_elongation) || std::isnan(elongation))
    return std::nullopt;
  return DetectedStar{cx, cy, m.s, m.peak, m.area};
}

// Rows ahead of the seed scan whose lit samples are fetched into the cache.
constexpr std::uint32_t kPrefetchRows = 12;

// The lit mask row of either excess plane.
void lit_row(const float* excess, std::uint32_t width, std::uint64_t* words) noexcept {
  static const LitRowFn kernel = lit_row_kernel();
  kernel(excess, width, words);
}
void lit_row(const std::uint8_t* excess, std::uint32_t width, std::uint64_t* words) noexcept {
  lit_row_u8(excess, width, words);
}

// The word of a row-aligned mask that holds the bit of pixel (x, y), and that bit.
inline std::uint64_t& word_of(std::uint64_t* mask, std::size_t stride, std::uint32_t x,
                              std::uint32_t y) noexcept {
  return mask[std::size_t{y} * stride + x / 64];
}
inline bool is_set(const std::uint64_t* mask, std::size_t stride, std::uint32_t x,
                   std::uint32_t y) noexcept {
  return ((mask[std::size_t{y} * stride + x / 64] >> (x % 64)) & 1u) != 0;
}

// Fetches into the cache the excess of the lit pixels of one row: a line per 16 samples that
// holds a lit one.
template <typename E>
void prefetch_row(const E* samples, const std::uint64_t* words, std::size_t stride) noexcept {
  for (std::size_t i = 0; i < stride; ++i) {
    for (std::uint64_t w = words[i]; w != 0;
         w &= ~(std::uint64_t{0xFFFF} << (std::countr_zero(w) & ~15))) {
      __builtin_prefetch(samples + i * 64 + (static_cast<unsigned>(std::countr_zero(w)) & ~15u));
    }
  }
}

// The fill of one component from its seed (already taken), depth first from a stack, the 3 × 3
// neighbours pushed row by row and the moments summed as pixels leave the stack. Only pixels of
// rows [y0, y1) are taken from `pending`; a pixel outside them that `lit` shows lit means the
// component reaches beyond those rows, and false is returned (the moments are then of a part).
template <typename Weight>
bool fill(const Weight& weight, std::uint32_t width, std::uint32_t height, std::size_t stride,
          std::uint64_t* pending, const std::uint64_t* lit, std::uint32_t y0, std::uint32_t y1,
          std::uint32_t sx, std::uint32_t sy, std::vector<std::array<std::uint32_t, 2>>& stack,
          Moments& m) {
  bool inside = true;
  stack.push_back({sx, sy});
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    const float w = weight(x, y);
    const std::uint32_t ny1 = std::min(y + 1, height - 1);
    const std::uint32_t nx0 = x == 0 ? 0 : x - 1;
    const std::uint32_t nx1 = std::min(x + 1, width - 1);
    for (std::uint32_t ny = y == 0 ? 0 : y - 1; ny <= ny1; ++ny) {
      if (ny < y0 || ny >= y1) {
        for (std::uint32_t nx = nx0; nx <= nx1; ++nx) inside &= !is_set(lit, stride, nx, ny);
        continue;
      }
      for (std::uint32_t nx = nx0; nx <= nx1; ++nx) {
        std::uint64_t& word = word_of(pending, stride, nx, ny);
        const std::uint64_t bit = std::uint64_t{1} << (nx % 64);
        if ((word & bit) == 0) continue;
        word &= ~bit;
        stack.push_back({nx, ny});
      }
    }
    m.add(x, y, w);
  }
  return inside;
}

// A component by the pixel index of its seed.
struct Component {
  std::size_t seed;
  Moments moments;
};

// Rows per strip of the parallel seed scan.
constexpr std::uint32_t kStripRows = 128;

// Components in raster order of their first pixel (the seed), each filled as `fill` does. The
// lit pixels are a row-aligned bit mask; strips of rows are scanned in parallel, seeds found a
// word at a time, a pixel's bit cleared when a fill takes it. A component within its strip is
// filled there exactly as a scan of the whole image would fill it (no other component touches
// it); one reaching beyond its strip is filled again afterwards from its first seed in raster
// order, over a second copy of the mask, one component after another.
// The components of the lit mask (`pending`, consumed, and `lit`, an equal copy that the
// strips only read), measured with weight(x, y) of each pixel; prefetch(y) may fetch what the
// fills of row y will read.
template <typename Weight, typename Prefetch>
std::vector<DetectedStar> extract_masked(std::uint64_t* pending, std::uint64_t* lit,
                                         std::size_t stride, std::uint32_t width,
                                         std::uint32_t height, const Weight& weight,
                                         const Prefetch& prefetch, const DetectOptions& o) {
  struct Strip {
    std::vector<Component> inside;
    std::vector<std::size_t> beyond;  // seeds of components that reach other strips
  };
  const std::size_t strips = (std::size_t{height} + kStripRows - 1) / kStripRows;
  std::vector<Strip> found(strips);
  quorb_base::pool::parallel_for(0, strips, 1, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::array<std::uint32_t, 2>> stack;
    for (std::size_t s = lo; s < hi; ++s) {
      const auto y0 = static_cast<std::uint32_t>(s * kStripRows);
      const auto y1 = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(height, std::uint64_t{y0} + kStripRows));
      for (std::uint32_t y = y0; y < std::min<std::uint64_t>(y1, std::uint64_t{y0} + kPrefetchRows);
           ++y)
        prefetch(y);
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        // The excess some rows ahead, which the fills from this row and the next ones read.
        if (std::uint64_t{sy} + kPrefetchRows < y1) prefetch(sy + kPrefetchRows);
        std::uint64_t* const row = pending + std::size_t{sy} * stride;
        for (std::size_t i = 0; i < stride; ++i) {
          // The fill may take later pixels of this word, so the word is read afresh each time.
          while (row[i] != 0) {
            const auto sx = static_cast<std::uint32_t>(
                i * 64 + static_cast<unsigned>(std::countr_zero(row[i])));
            row[i] &= row[i] - 1;
            Moments m;
            const std::size_t seed = std::size_t{sy} * width + sx;
            if (fill(weight, width, height, stride, pending, lit, y0, y1, sx, sy, stack, m)) {
              found[s].inside.push_back({seed, m});
            } else {
              found[s].beyond.push_back(seed);
            }
          }
        }
      }
    }
  });
  std::vector<Component> components;
  for (const Strip& s : found)
    components.insert(components.end(), s.inside.begin(), s.inside.end());
  // Components across strips, whole, over the untouched copy of the mask: the first of their
  // seeds in raster order is the component's own; the later ones are taken by its fill.
  std::vector<std::array<std::uint32_t, 2>> stack;
  for (const Strip& s : found) {
    for (const std::size_t seed : s.beyond) {
      const auto sx = static_cast<std::uint32_t>(seed % width);
      const auto sy = static_cast<std::uint32_t>(seed / width);
      std::uint64_t& word = word_of(lit, stride, sx, sy);
      const std::uint64_t bit = std::uint64_t{1} << (sx % 64);
      if ((word & bit) == 0) continue;
      word &= ~bit;
      Moments m;
      fill(weight, width, height, stride, lit, lit, 0, height, sx, sy, stack, m);
      components.push_back({seed, m});
    }
  }
  std::sort(components.begin(), components.end(),
            [](const Component& a, const Component& b) { return a.seed < b.seed; });
  std::vector<DetectedStar> stars;
  for (const Component& c : components) {
    if (auto star = accept(c.moments, width, height, o)) stars.push_back(*star);
  }
  std::stable_sort(stars.begin(), stars.end(), [](const DetectedStar& a, const DetectedStar& b) {
    return quorb_base::total_less(b.flux, a.flux);
  });
  if (stars.size() > o.max_stars) stars.resize(static_cast<std::size_t>(o.max_stars));
  return stars;
}

// Components in raster order of their first pixel (the seed), each filled as `fill` does. The
// lit pixels are a row-aligned bit mask; strips of rows are scanned in parallel, seeds found a
// word at a time, a pixel's bit cleared when a fill takes it. A component within its strip is
// filled there exactly as a scan of the whole image would fill it (no other component touches
// it); one reaching beyond its strip is filled again afterwards from its first seed in raster
// order, over a second copy of the mask, one component after another.
template <typename E>
std::vector<DetectedStar> extract(std::span<const E> excess, std::uint32_t width,
                                  std::uint32_t height, const DetectOptions& o) {
  const std::size_t stride = (std::size_t{width} + 63) / 64;
  const std::size_t words = stride * height;
  quorb_base::LargeBuffer<std::uint64_t> masks(2 * words, kEveryRowWritten);
  std::uint64_t* const pending = masks.data();
  std::uint64_t* const lit = pending + words;
  quorb_base::pool::parallel_for(0, height, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      lit_row(excess.data() + y * width, width, pending + y * stride);
      std::copy_n(pending + y * stride, stride, lit + y * stride);
    }
  });
  const E* const samples = excess.data();
  return extract_masked(
      pending, lit, stride, width, height,
      [samples, width](std::uint32_t x, std::uint32_t y) {
        return weight_of(samples[std::size_t{y} * width + x]);
      },
      [samples, lit, stride, width](std::uint32_t y) {
        prefetch_row(samples + std::size_t{y} * width, lit + std::size_t{y} * stride, stride);
      },
      o);
}

}  // namespace

namespace stages {

TileStats<float> estimate_background(std::span<const float> plane, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t tile_size) {
  auto stats = tile_grid<float>(width, height, tile_size);
  const std::size_t capacity = scratch_capacity(width, height, tile_size);
  quorb_base::pool::parallel_for(0, stats.background.size(), 1,
                                 [&](std::size_t lo, std::size_t hi) {
                                   // Each pool thread keeps the scratch of ordinary tiles from task
                                   // to task and image to image; a task with larger tiles has its
                                   // own.
                                   thread_local TileScratch kept;
                                   TileScratch own;
                                   TileScratch& mine = capacity <= kKeptScratch ? kept : own;
                                   std::vector<float>& scratch = mine.values;
                                   quorb_stats::FloatSelector& select = mine.select;
                                   scratch.reserve(capacity);
                                   for (std::size_t i = lo; i < hi; ++i) {
                                     const TileBounds b = bounds_of(stats, i, width, height);
                                     scratch.clear();
                                     for (std::uint32_t y = b.y0; y < b.y1; ++y) {
                                       const float* row = plane.data() + std::size_t{y} * width;
                                       scratch.insert(scratch.end(), row + b.x0, row + b.x1);
                                     }
                                     measure_tile(scratch, select, stats, i);
                                   }
                                 });
  return stats;
}

TileStats<std::uint8_t> estimate_background_u8(std::span<const std::uint8_t> plane,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t tile_size) {
  auto stats = tile_grid<std::uint8_t>(width, height, tile_size);
  quorb_base::pool::parallel_for(
      0, stats.background.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          const TileBounds b = bounds_of(stats, i, width, height);
          std::array<std::uint64_t, 256> count{};
          for (std::uint32_t y = b.y0; y < b.y1; ++y) {
            const std::uint8_t* row = plane.data() + std::size_t{y} * width;
            for (std::uint32_t x = b.x0; x < b.x1; ++x) ++count[row[x]];
          }
          const std::uint64_t n = std::uint64_t{b.x1 - b.x0} * (b.y1 - b.y0);
          const std::uint64_t target = n / 2 + 1;
          unsigned level = 0;
          for (std::uint64_t cumulative = 0; level < 256; ++level) {
            cumulative += count[level];
            if (cumulative >= target) break;
          }
          float noise = kNoiseFloorU8;
          if (count[level] < target) {
            for (unsigned d = 1; d <= 255; ++d) {
              const unsigned lo_level = level >= d ? level - d : 0;
              const unsigned hi_level = std::min(255u, level + d);
              std::uint64_t within = 0;
              for (unsigned l = lo_level; l <= hi_level; ++l) within += count[l];
              if (within >= target) {
                noise = std::fmax(static_cast<float>(d) * 1.4826f, kNoiseFloorU8);
                break;
              }
            }
          }
          stats.background[i] = static_cast<std::uint8_t>(level);
          stats.noise[i] = noise;
        }
      });
  return stats;
}

Plane<float> threshold_excess(std::span<const float> plane, std::uint32_t width,
                              std::uint32_t height, const TileStats<float>& stats, float sigma,
                              ThresholdRowFn kernel) {
  Plane<float> out{quorb_base::allocate_large_array<float>(plane.size(), kEveryRowWritten),
                   plane.size()};
  quorb_base::pool::parallel_for(0, height, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      const std::size_t tile_row = (y / stats.tile_size) * stats.tiles_x;
      kernel(plane.data() + y * width, out.data.get() + y * width, width, stats.tile_size,
             stats.background.data() + tile_row, stats.noise.data() + tile_row, sigma);
    }
  });
  return out;
}

Plane<std::uint8_t> threshold_excess_u8(std::span<const std::uint8_t> plane, std::uint32_t width,
                                        std::uint32_t height, const TileStats<std::uint8_t>& stats,
                                        float sigma) {
  Plane<std::uint8_t> out{
      quorb_base::allocate_large_array<std::uint8_t>(plane.size(), kEveryRowWritten), plane.size()};
  quorb_base::pool::parallel_for(0, height, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      const std::size_t tile_row = (y / stats.tile_size) * stats.tiles_x;
      const std::uint8_t* row = plane.data() + y * width;
      std::uint8_t* dst = out.data.get() + y * width;
      std::uint64_t x = 0;
      for (std::size_t i = tile_row; x < width; ++i) {
        const std::uint64_t end = std::min<std::uint64_t>(width, x + stats.tile_size);
        const std::uint8_t b = stats.background[i];
        const float t = sigma * stats.noise[i];
        for (; x < end; ++x) {
          const std::uint8_t d = row[x] > b ? static_cast<std::uint8_t>(row[x] - b) : 0;
          dst[x] = static_cast<float>(d) > t ? d : 0;
        }
      }
    }
  });
  return out;
}

std::vector<DetectedStar> extract_stars(std::span<const float> excess, std::uint32_t width,
                                        std::uint32_t height, const DetectOptions& options) {
  return extract(excess, width, height, options);
}

std::vector<DetectedStar> extract_stars(std::span<const std::uint8_t> excess, std::uint32_t width,
                                        std::uint32_t height, const DetectOptions& options) {
  return extract(excess, width, height, options);
}

}  // namespace stages

std::vector<DetectedStar> detect_stars_luma(std::span<const float> plane, std::uint32_t width,
                                            std::uint32_t height, const DetectOptions& options) {
  check_plane(plane.size(), width, height, options.tile_size);
  const auto stats = stages::estimate_background(plane, width, height, options.tile_size);
  const auto excess = stages::threshold_excess(plane, width, height, stats, options.sigma);
  return stages::extract_stars(excess.span(), width, height, options);
}

std::vector<DetectedStar> detect_stars_luma_rows(const RowSource& rows, std::uint32_t width,
                                                 std::uint32_t height,
                                                 const DetectOptions& options) {
  check_plane(std::size_t{width} * height, width, height, options.tile_size);
  auto stats = tile_grid<float>(width, height, options.tile_size);
  const std::uint32_t t = stats.tile_size;
  const std::size_t stride = (std::size_t{width} + 63) / 64;
  const std::size_t words = stride * height;
  // The lit mask twice for the fills, and once more, untouched, to find a lit pixel's place
  // among the kept excess values.
  quorb_base::LargeBuffer<std::uint64_t> masks(3 * words, kEveryRowWritten);
  std::uint64_t* const pending = masks.data();
  std::uint64_t* const lit = pending + words;
  std::uint64_t* const places = lit + words;
  const std::size_t capacity = scratch_capacity(width, height, t);
  const ThresholdRowFn kernel = threshold_row_kernel();
  // The excess of each band's lit pixels, in raster order.
  std::vector<std::vector<float>> kept(stats.tiles_y);
  quorb_base::pool::parallel_for(0, stats.tiles_y, 1, [&](std::size_t lo, std::size_t hi) {
    // Ordinary tiles and bands keep their scratch per pool thread, as estimate_background does.
    thread_local TileScratch kept_scratch;
    thread_local std::vector<float> kept_band;
    TileScratch own;
    std::vector<float> own_band;
    TileScratch& mine = capacity <= kKeptScratch ? kept_scratch : own;
    std::vector<float>& band = std::size_t{width} * t <= kKeptBand ? kept_band : own_band;
    mine.values.reserve(capacity);
    for (std::size_t b = lo; b < hi; ++b) {
      const auto y0 = static_cast<std::uint32_t>(b * t);
      const auto y1 =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(height, std::uint64_t{y0} + t));
      if (band.size() < std::size_t{width} * (y1 - y0)) band.resize(std::size_t{width} * (y1 - y0));
      for (std::uint32_t y = y0; y < y1; ++y) rows(y, band.data() + std::size_t{y - y0} * width);
      // The band's tiles, as estimate_background measures them.
      for (std::size_t tx = 0; tx < stats.tiles_x; ++tx) {
        const std::size_t i = b * stats.tiles_x + tx;
        const TileBounds bounds = bounds_of(stats, i, width, height);
        mine.values.clear();
        for (std::uint32_t y = bounds.y0; y < bounds.y1; ++y) {
          const float* row = band.data() + std::size_t{y - y0} * width;
          mine.values.insert(mine.values.end(), row + bounds.x0, row + bounds.x1);
        }
        measure_tile(mine.values, mine.select, stats, i);
      }
      // Thresholded in place, as threshold_excess writes its rows; then the mask rows and the
      // lit samples.
      const std::size_t tile_row = b * stats.tiles_x;
      for (std::uint32_t y = y0; y < y1; ++y) {
        float* row = band.data() + std::size_t{y - y0} * width;
        kernel(row, row, width, t, stats.background.data() + tile_row,
               stats.noise.data() + tile_row, options.sigma);
        std::uint64_t* const mask = pending + std::size_t{y} * stride;
        lit_row(row, width, mask);
        std::copy_n(mask, stride, lit + std::size_t{y} * stride);
        std::copy_n(mask, stride, places + std::size_t{y} * stride);
        for (std::size_t w = 0; w < stride; ++w)
          for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1)
            kept[b].push_back(row[w * 64 + static_cast<unsigned>(std::countr_zero(bits))]);
      }
    }
  });
  // Lit pixels before each mask word, and the kept excess in raster order.
  std::vector<std::uint32_t> before(words);
  std::uint32_t count = 0;
  for (std::size_t w = 0; w < words; ++w) {
    before[w] = count;
    count += static_cast<std::uint32_t>(std::popcount(places[w]));
  }
  std::vector<float> excess;
  excess.reserve(count);
  for (const std::vector<float>& k : kept) excess.insert(excess.end(), k.begin(), k.end());
  kept = {};
  return extract_masked(
      pending, lit, stride, width, height,
      [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t w = std::size_t{y} * stride + x / 64;
        const std::uint64_t below = (std::uint64_t{1} << (x % 64)) - 1;
        return excess[before[w] + static_cast<std::uint32_t>(std::popcount(places[w] & below))];
      },
      [](std::uint32_t) {}, options);
}

std::vector<DetectedStar> detect_stars_luma(std::span<const std::uint8_t> plane,
                                            std::uint32_t width, std::uint32_t height,
                                            const DetectOptions& options) {
  check_plane(plane.size(), width, height, options.tile_size);
  const auto stats = stages::estimate_background_u8(plane, width, height, options.tile_size);
  const auto excess = stages::threshold_excess_u8(plane, width, height, stats, options.sigma);
  return stages::extract_stars(excess.span(), width, height, options);
}

std::vector<DetectedStar> detect_stars_u8(const quorb_raster::RasterImage& image,
                                          std::uint32_t width, std::uint32_t height,
                                          const DetectOptions& options) {
  if (auto gray = image.luma8_samples()) return detect_stars_luma(*gray, width, height, options);
  const std::vector<std::uint8_t> luma = image.to_luma8();
  return detect_stars_luma(std::span<const std::uint8_t>(luma), width, height, options);
}

std::vector<DetectedStar> detect_stars(const quorb_raster::RasterImage& image,
                                       const DetectOptions& options) {
  const std::uint32_t width = image.width(), height = image.height();
  if (width == 0 || height == 0) return {};
  const bool eight_bit =
      options.input == DetectInput::kLuma8 ||
      (options.input == DetectInput::kAuto && quorb_raster::is_8bit(image.pixel_type()));
  if (eight_bit) return detect_stars_u8(image, width, height, options);
  const std::vector<float> luma = image.to_luma32f();
  return detect_stars_luma(std::span<const float>(luma), width, height, options);
}

}  // namespace quorb::detect
