// The drizzle band kernel's one body, included by each processor-level file only (never by any
// other file): everything here has internal linkage, so each level keeps its own copy compiled
// with its own instruction set. Floor, ceiling, rounding, the fused normalization and the unfused
// deposits mean the same at every level, so every level gives the same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

#include "quorb_stacking/internal/drizzle.hpp"

namespace quorb_stacking::internal {
namespace {

// Cap on the footprint, in output pixels per axis, that one drop may cover. deposit_pixel cuts its
// column and row ranges to at most this many, so the area table stays a fixed 16 × 16 array on the
// stack.
constexpr std::size_t kMaxFoot = 16;
// Clipping a quadrilateral against the four sides of one output cell adds at most one vertex per
// side, so eight vertices bound every polygon that clip builds here.
constexpr int kMaxVertices = 8;

// Reads the 2-bit code of entry k from words that pack 32 codes each, lowest bits first: entry 33
// is bits 2 and 3 of word 1. The result is always 0 to 3.
inline unsigned fate_at(const std::uint64_t* words, std::size_t k) noexcept {
  return static_cast<unsigned>((words[k / 32] >> (2 * (k % 32))) & 3U);
}

// Maps reference point (x, y) into frame coordinates. With a warp set, the warp does it; otherwise
// the similarity is undone by subtracting (tx, ty), rotating by −theta and dividing by s.
inline void inverse_point(const InverseMap& m, double x, double y, double& fx,
                          double& fy) noexcept {
  if (m.warp != nullptr) {
    const auto p = drizzle_warp_eval(*m.warp, x, y);
    fx = p.first;
    fy = p.second;
    return;
  }
  const double c = std::cos(m.theta);
  const double s = std::sin(m.theta);
  fx = ((x - m.tx) * c + (y - m.ty) * s) / m.s;
  fy = ((y - m.ty) * c - (x - m.tx) * s) / m.s;
}

// [lo, hi) of frame indices within two pixels of [min, max], clamped to [0, n); false if empty.
inline bool frame_range(double min, double max, std::size_t n, std::size_t& lo,
                        std::size_t& hi) noexcept {
  // Pads the range by two pixels on each side: min 3.4, max 7.2 and n 100 give [1, 10). The
  // negated comparisons send NaN ends to the clamps. When no point was finite (min +∞, max −∞), l
  // ends above h and the range is empty.
  double l = std::floor(min - 2.0);
  double h = std::ceil(max + 2.0);
  const double nd = static_cast<double>(n);
  if (!(l >= 0.0)) l = 0.0;
  if (!(h <= nd)) h = nd;
  if (!(l < h)) return false;
  lo = static_cast<std::size_t>(l);
  hi = static_cast<std::size_t>(h);
  return lo < hi;
}

// Fixed-capacity vertex list; push throws std::logic_error rather than go past kMaxVertices.
struct Polygon {
  double x[kMaxVertices + 1];
  double y[kMaxVertices + 1];
  int n = 0;
  void push(double px, double py) {
    if (n == kMaxVertices)
      throw std::logic_error("a clipped quadrilateral has at most eight vertices");
    x[n] = px;
    y[n] = py;
    ++n;
  }
};

// Sutherland–Hodgman against one line: keeps coordinate (x when on_x) >= bound (lower) or <= it.
inline void clip(const Polygon& in, bool on_x, bool lower, double bound, Polygon& out) {
  // Each edge runs from the previous vertex p to vertex i, and the first vertex pairs with the
  // last. A crossing emits the intersection point, then vertex i is kept if it lies inside; points
  // exactly on the bound count as inside. An empty input gives an empty output.
  out.n = 0;
  for (int i = 0; i < in.n; ++i) {
    const int p = i == 0 ? in.n - 1 : i - 1;
    const double cv = on_x ? in.x[i] : in.y[i];
    const double cp = on_x ? in.x[p] : in.y[p];
    const bool in_v = lower ? cv >= bound : cv <= bound;
    const bool in_p = lower ? cp >= bound : cp <= bound;
    if (in_v != in_p) {
      const double t = (bound - cp) / (cv - cp);
      out.push(in.x[p] + (in.x[i] - in.x[p]) * t, in.y[p] + (in.y[i] - in.y[p]) * t);
    }
    if (in_v) out.push(in.x[i], in.y[i]);
  }
}

inline double area(const Polygon& p) noexcept {
  // Shoelace formula. Clipping can leave fewer than three vertices when there is no overlap, and
  // these count as zero area. The absolute value makes the result independent of vertex order.
  if (p.n < 3) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < p.n; ++i) {
    const int k = i + 1 == p.n ? 0 : i + 1;
    sum += p.x[i] * p.y[k] - p.x[k] * p.y[i];
  }
  return std::fabs(sum) * 0.5;
}

// One channel's normalized sample and its weight, waiting to be spread over the drop's footprint.
struct Deposit {
  std::size_t channel;
  float value;
  float weight;
};

inline float normalized(const BandContext& ctx, std::size_t rx, std::size_t ry, std::size_t c,
                        float v) noexcept {
  float gain;
  float offset;
  // Without per-tile weights there is one gain and offset per channel. Otherwise they are laid out
  // tile by tile, (row · tiles_x + column) · channels + c, and blended bilinearly from the four
  // tiles that the rx column and ry row weights name. With wx 0.25 and wy 0, gain is 0.75 · g[i00]
  // + 0.25 · g[i10].
  if (ctx.x_weights.empty()) {
    gain = ctx.gains[c];
    offset = ctx.offsets[c];
  } else {
    const normalization::AxisWeights& ax = ctx.x_weights[rx];
    const normalization::AxisWeights& ay = ctx.y_weights[ry];
    const float wx = ax.weight;
    const float wy = ay.weight;
    const std::size_t ch = ctx.channels;
    const std::size_t i00 = (ay.lower * ctx.tiles_x + ax.lower) * ch + c;
    const std::size_t i10 = (ay.lower * ctx.tiles_x + ax.upper) * ch + c;
    const std::size_t i01 = (ay.upper * ctx.tiles_x + ax.lower) * ch + c;
    const std::size_t i11 = (ay.upper * ctx.tiles_x + ax.upper) * ch + c;
    const float* g = ctx.gains;
    const float* o = ctx.offsets;
    gain = (1.0F - wy) * ((1.0F - wx) * g[i00] + wx * g[i10]) +
           wy * ((1.0F - wx) * g[i01] + wx * g[i11]);
    offset = (1.0F - wy) * ((1.0F - wx) * o[i00] + wx * o[i10]) +
             wy * ((1.0F - wx) * o[i01] + wx * o[i11]);
  }
  // v · gain + offset as one fused operation with a single rounding.
  return std::fma(v, gain, offset);
}

// The deposits of frame pixel (x, y) whose drop centre lies on reference pixel (rx, ry).
inline int deposits_of(const BandContext& ctx, std::size_t x, std::size_t y, std::size_t rx,
                       std::size_t ry, Deposit* out) noexcept {
  const std::size_t ch = ctx.channels;
  const std::size_t w = ctx.width;
  // Colour frames give one deposit per channel whose sample is finite and whose fate code at the
  // reference pixel is not 1, so the count runs from 0 to channels.
  if (!ctx.bayer) {
    int n = 0;
    const float* px = ctx.image + (y * ctx.frame_width + x) * ctx.frame_channels;
    const std::size_t base = (ry * w + rx) * ch;
    for (std::size_t c = 0; c < ch; ++c) {
      const float v = px[c];
      if (!std::isfinite(v)) continue;
      if (fate_at(ctx.fates, base + c) == 1U) continue;
      out[n++] = {c, normalized(ctx, rx, ry, c, v), ctx.weights[c]};
    }
    return n;
  }
  // A mosaic frame has one sample per pixel, and its colour comes from the 2 × 2 table at the
  // pixel's parity. That colour's fate code at the reference pixel decides: 1 drops the sample, 2
  // or 3 keep it.
  const float v = ctx.image[y * ctx.frame_width + x];
  if (!std::isfinite(v)) return 0;
  const std::size_t colour = ctx.table[y % 2][x % 2];
  unsigned fate = fate_at(ctx.fates, (ry * w + rx) * ch + colour);
  if (fate == 1U) return 0;
  // For code 0 the eight neighbours are tried in order, side neighbours first and then diagonals,
  // skipping any outside the reference image. The first neighbour with a nonzero code decides: 1
  // drops the sample, 2 or 3 keep it. If all are 0 the sample is kept.
  if (fate == 0U) {
    static constexpr int kDx[8] = {1, -1, 0, 0, 1, -1, 1, -1};
    static constexpr int kDy[8] = {0, 0, 1, -1, 1, -1, -1, 1};
    for (int k = 0; k < 8; ++k) {
      const auto nx = static_cast<std::int64_t>(rx) + kDx[k];
      const auto ny = static_cast<std::int64_t>(ry) + kDy[k];
      if (nx < 0 || ny < 0 || nx >= static_cast<std::int64_t>(w) ||
          ny >= static_cast<std::int64_t>(ctx.height)) {
        continue;
      }
      const unsigned f =
          fate_at(ctx.fates,
                  (static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx)) * ch + colour);
      if (f != 0U) {
        if (f == 1U) return 0;
        break;
      }
    }
  }
  out[0] = {colour, normalized(ctx, rx, ry, colour, v), ctx.weights[colour]};
  return 1;
}

// An output rectangle: columns [col0, col_end) and rows [row0, row_end).
struct Tile {
  std::size_t col0, col_end, row0, row_end;
};

inline void deposit_pixel(const BandContext& ctx, const Tile& t, std::size_t x, std::size_t y,
                          float* values, float* weights) {
  const ForwardMap& f = *ctx.forward;
  double px;
  double py;
  const DropShape* shape;
  // Finds the drop centre in reference coordinates. Without a grid it is px = a·x − b·y + tx, py =
  // b·x + a·y + ty. With a grid it is a bilinear blend of the four nodes around the pixel, which
  // are stored as interleaved (x, y) pairs, nodes_x to a row, with the remainders over 16 as
  // fractions; the cell uses the shape of its top-left node.
  if (!f.grid) {
    const auto xd = static_cast<double>(x);
    const auto yd = static_cast<double>(y);
    px = f.a * xd - f.b * yd + f.tx;
    py = f.b * xd + f.a * yd + f.ty;
    shape = &f.shape;
  } else {
    const std::size_t i = x / kDrizzleNodeStep;
    const std::size_t j = y / kDrizzleNodeStep;
    const double fx = static_cast<double>(x % kDrizzleNodeStep) / 16.0;
    const double fy = static_cast<double>(y % kDrizzleNodeStep) / 16.0;
    const double* n00 = f.nodes.data() + 2 * (j * f.nodes_x + i);
    const double* n10 = n00 + 2;
    const double* n01 = n00 + 2 * f.nodes_x;
    const double* n11 = n01 + 2;
    const double top_x = n00[0] + (n10[0] - n00[0]) * fx;
    const double top_y = n00[1] + (n10[1] - n00[1]) * fx;
    const double bot_x = n01[0] + (n11[0] - n01[0]) * fx;
    const double bot_y = n01[1] + (n11[1] - n01[1]) * fx;
    px = top_x + (bot_x - top_x) * fy;
    py = top_y + (bot_y - top_y) * fy;
    shape = &f.node_shapes[j * f.nodes_x + i];
  }
  // Output coordinates put reference pixel k's centre at (k + 0.5) · scale, so output pixel c
  // covers [c, c + 1). With scale 2, px 3 gives cx 7.
  const double cx = (px + 0.5) * ctx.scale;
  const double cy = (py + 0.5) * ctx.scale;
  const double left = cx - shape->hx;
  const double right = cx + shape->hx;
  const double top = cy - shape->hy;
  const double bottom = cy + shape->hy;
  const auto col0 = static_cast<double>(t.col0);
  const auto col_end = static_cast<double>(t.col_end);
  const auto row0 = static_cast<double>(t.row0);
  const auto row_end = static_cast<double>(t.row_end);
  // The drop's bounding box misses this tile. band_body's padded range can send such pixels here.
  if (top >= row_end || bottom <= row0 || right <= col0 || left >= col_end) return;
  // The nearest reference pixel indexes the fates and the normalization, so a centre that rounds
  // outside the reference image deposits nothing.
  const double rxd = std::round(px);
  const double ryd = std::round(py);
  if (!(rxd >= 0.0 && ryd >= 0.0 && rxd < static_cast<double>(ctx.width) &&
        ryd < static_cast<double>(ctx.height))) {
    return;
  }
  const auto rx = static_cast<std::size_t>(rxd);
  const auto ry = static_cast<std::size_t>(ryd);
  Deposit deps[3];
  const int nd = deposits_of(ctx, x, y, rx, ry, deps);
  if (nd == 0) return;

  // Covered columns and rows, clamped to the tile and to kMaxFoot cells. Left 10.3 and right 12.6
  // in a tile starting at column 0 give x_lo 10 and x_hi 13.
  const auto x_lo = static_cast<std::size_t>(std::max(std::floor(std::max(left, col0)), col0));
  const double x_hi_d = std::min(std::min(std::ceil(std::min(right, col_end)), col_end),
                                 static_cast<double>(x_lo + kMaxFoot));
  const auto y_lo = static_cast<std::size_t>(std::max(std::floor(std::max(top, row0)), row0));
  const double y_hi_d = std::min(std::min(std::ceil(std::min(bottom, row_end)), row_end),
                                 static_cast<double>(y_lo + kMaxFoot));
  const auto x_hi = static_cast<std::size_t>(x_hi_d);
  const auto y_hi = static_cast<std::size_t>(y_hi_d);
  if (x_hi <= x_lo || y_hi <= y_lo) return;
  const std::size_t nx = x_hi - x_lo;
  const std::size_t ny = y_hi - y_lo;

  double table[kMaxFoot][kMaxFoot];
  // An axis-aligned rectangle overlaps each cell by the product of its overlap lengths on the two
  // axes. Continuing the example with cx 11.45 and hx 1.15, columns 10, 11 and 12 get 0.7, 1 and
  // 0.6.
  if (shape->kind == DropKind::kRectangle) {
    double col[kMaxFoot];
    double row[kMaxFoot];
    for (std::size_t i = 0; i < nx; ++i) {
      const auto xo = static_cast<double>(x_lo + i);
      col[i] = std::max(0.0, std::min(cx + shape->hx, xo + 1.0) - std::max(cx - shape->hx, xo));
    }
    for (std::size_t j = 0; j < ny; ++j) {
      const auto yo = static_cast<double>(y_lo + j);
      row[j] = std::max(0.0, std::min(cy + shape->hy, yo + 1.0) - std::max(cy - shape->hy, yo));
    }
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 0; i < nx; ++i) table[j][i] = col[i] * row[j];
    }
  } else {
    // Otherwise the drop is the parallelogram with corners centre ± u ± v. Each column strip is
    // clipped once and then cut into cells row by row, and each cell's polygon area is its
    // overlap.
    Polygon quad;
    quad.n = 4;
    quad.x[0] = cx - shape->ux - shape->vx;
    quad.y[0] = cy - shape->uy - shape->vy;
    quad.x[1] = cx + shape->ux - shape->vx;
    quad.y[1] = cy + shape->uy - shape->vy;
    quad.x[2] = cx + shape->ux + shape->vx;
    quad.y[2] = cy + shape->uy + shape->vy;
    quad.x[3] = cx - shape->ux + shape->vx;
    quad.y[3] = cy - shape->uy + shape->vy;
    Polygon a;
    Polygon strip;
    Polygon b;
    Polygon cell;
    for (std::size_t i = 0; i < nx; ++i) {
      const auto xo = static_cast<double>(x_lo + i);
      clip(quad, true, true, xo, a);
      clip(a, true, false, xo + 1.0, strip);
      for (std::size_t j = 0; j < ny; ++j) {
        const auto yo = static_cast<double>(y_lo + j);
        clip(strip, false, true, yo, b);
        clip(b, false, false, yo + 1.0, cell);
        table[j][i] = area(cell);
      }
    }
  }

  // The buffers hold rows from t.row0 on, ow pixels of ch channels each, while columns stay
  // absolute. Cells with zero or NaN area are skipped. Product and sum are separate statements,
  // matching the unfused deposits.
  const std::size_t ch = ctx.channels;
  const std::size_t ow = ctx.output_width;
  for (int d = 0; d < nd; ++d) {
    const Deposit& dep = deps[d];
    for (std::size_t j = 0; j < ny; ++j) {
      const std::size_t row_base = ((y_lo + j - t.row0) * ow) * ch;
      for (std::size_t i = 0; i < nx; ++i) {
        const double a = table[j][i];
        if (!(a > 0.0)) continue;
        const float dw = static_cast<float>(a) * dep.weight;
        const std::size_t k = row_base + (x_lo + i) * ch + dep.channel;
        const float contribution = dep.value * dw;
        values[k] = values[k] + contribution;
        weights[k] = weights[k] + dw;
      }
    }
  }
}

inline void band_body(std::span<const BandContext> contexts, std::size_t first_row, float* values,
                      float* weights) {
  // Returns at once with no contexts or with a band starting below the output. The first context's
  // output size is used for every context.
  if (contexts.empty()) return;
  const BandContext& first = contexts.front();
  const std::size_t ow = first.output_width;
  const std::size_t oh = first.output_height;
  if (first_row >= oh) return;
  Tile t{};
  t.row0 = first_row;
  t.row_end = std::min(first_row + kDrizzleBand, oh);
  // Tiles of kDrizzleBand columns run left to right, and within a tile the contexts run in span
  // order. This fixes the order in which contributions are added to each output sample.
  for (t.col0 = 0; t.col0 < ow; t.col0 += kDrizzleBand) {
    t.col_end = std::min(t.col0 + kDrizzleBand, ow);
    for (const BandContext& ctx : contexts) {
      const double s = ctx.scale;
      // Turns the tile's edges into reference coordinates (c / scale − 0.5, undoing
      // deposit_pixel's mapping) and sends a 3 × 3 grid of corners, edge midpoints and centre
      // through the inverse map. The frame bounding box of the non-NaN results, padded by
      // frame_range, gives the frame pixels tried.
      const double x0 = static_cast<double>(t.col0) / s - 0.5;
      const double x1 = static_cast<double>(t.col_end) / s - 0.5;
      const double y0 = static_cast<double>(t.row0) / s - 0.5;
      const double y1 = static_cast<double>(t.row_end) / s - 0.5;
      const double xs[3] = {x0, x0 + 0.5 * (x1 - x0), x1};
      const double ys[3] = {y0, y0 + 0.5 * (y1 - y0), y1};
      double min_x = std::numeric_limits<double>::infinity();
      double max_x = -min_x;
      double min_y = min_x;
      double max_y = -min_x;
      for (double yy : ys) {
        for (double xx : xs) {
          double fx;
          double fy;
          inverse_point(*ctx.inverse, xx, yy, fx, fy);
          if (std::isnan(fx) || std::isnan(fy)) continue;
          min_x = std::min(min_x, fx);
          max_x = std::max(max_x, fx);
          min_y = std::min(min_y, fy);
          max_y = std::max(max_y, fy);
        }
      }
      std::size_t cx0;
      std::size_t cx1;
      std::size_t ry0;
      std::size_t ry1;
      // A frame whose padded box falls outside its pixels contributes nothing to this tile.
      if (!frame_range(min_x, max_x, ctx.frame_width, cx0, cx1)) continue;
      if (!frame_range(min_y, max_y, ctx.frame_height, ry0, ry1)) continue;
      for (std::size_t y = ry0; y < ry1; ++y) {
        for (std::size_t x = cx0; x < cx1; ++x) deposit_pixel(ctx, t, x, y, values, weights);
      }
    }
  }
}

}  // namespace
}  // namespace quorb_stacking::internal
