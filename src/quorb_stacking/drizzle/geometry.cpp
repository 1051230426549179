// The drizzle's per-frame geometry: forward maps with warp nodes inverted by Newton steps, drop
// shapes, and the Bayer channel table.
#include <algorithm>
#include <cmath>

#include "quorb_base/pool.hpp"
#include "quorb_stacking/internal/drizzle.hpp"

namespace quorb_stacking::internal {
namespace {

// std::fmin and std::fmax return the other argument when one is NaN, so a single NaN slope does
// not by itself decide the comparisons in cell_shape.
double fmin_nan(double a, double b) {
  return std::fmin(a, b);
}
double fmax_nan(double a, double b) {
  return std::fmax(a, b);
}

// Newton's method for the frame position whose warp lands on reference (x, y). It starts from the
// similarity's forward image and stops when both residuals fall under 1e-6 pixel, after eight
// updates, or when the Jacobian cannot be inverted.
void invert_node(const registration::PolynomialWarp& w, double a, double b, double tx, double ty,
                 double x, double y, double& ox, double& oy) {
  ox = a * x - b * y + tx;
  oy = b * x + a * y + ty;
  for (int update = 0;; ++update) {
    const auto p = drizzle_warp_eval(w, ox, oy);
    const double rx = p.first - x;
    const double ry = p.second - y;
    if (std::fabs(rx) < 1e-6 && std::fabs(ry) < 1e-6) return;
    if (update == 8) return;
    // The Jacobian comes from forward differences over one frame pixel in each direction.
    const auto px = drizzle_warp_eval(w, ox + 1.0, oy);
    const auto py = drizzle_warp_eval(w, ox, oy + 1.0);
    const double j00 = px.first - p.first;
    const double j10 = px.second - p.second;
    const double j01 = py.first - p.first;
    const double j11 = py.second - p.second;
    const double det = j00 * j11 - j01 * j10;
    // The negated comparison also returns on a NaN determinant, which a plain `< 1e-12` test would
    // let through.
    if (!(std::fabs(det) >= 1e-12)) return;
    // Applies the inverse of the 2 × 2 Jacobian to the residual.
    ox -= (j11 * rx - j01 * ry) / det;
    oy -= (-j10 * rx + j00 * ry) / det;
  }
}

DropShape cell_shape(const double* p00, const double* p10, const double* p01, const double* p11,
                     double j) {
  // Sums two opposite edges of the cell and divides by 32, giving the mean derivative per pixel
  // when nodes are 16 pixels apart, as in the tests.
  const double dxdx = ((p10[0] - p00[0]) + (p11[0] - p01[0])) / 32.0;
  const double dydx = ((p10[1] - p00[1]) + (p11[1] - p01[1])) / 32.0;
  const double dxdy = ((p01[0] - p00[0]) + (p11[0] - p10[0])) / 32.0;
  const double dydy = ((p01[1] - p00[1]) + (p11[1] - p10[1])) / 32.0;
  DropShape s;
  s.ux = j * dxdx;
  s.uy = j * dydx;
  s.vx = j * dxdy;
  s.vy = j * dydy;
  double dx = 0.0;
  double dy = 0.0;
  bool rect = false;
  // A rectangle when both cross terms are at most 1% of the smaller diagonal term; the second
  // branch covers a frame near a quarter turn, where the roles swap.
  if (0.01 * fmin_nan(std::fabs(dxdx), std::fabs(dydy)) >=
      fmax_nan(std::fabs(dxdy), std::fabs(dydx))) {
    dx = std::fabs(dxdx);
    dy = std::fabs(dydy);
    rect = true;
  } else if (0.01 * fmin_nan(std::fabs(dxdy), std::fabs(dydx)) >=
             fmax_nan(std::fabs(dxdx), std::fabs(dydy))) {
    dx = std::fabs(dxdy);
    dy = std::fabs(dydx);
    rect = true;
  }
  if (rect) {
    const double det = dxdx * dydy - dxdy * dydx;
    // q makes the rectangle's area 4·hx·hy equal the true drop area 4·j²·|det|. Example: a pure
    // scale of 1.25 with j = 0.5 gives dx = dy = 1.25, det = 1.5625, q = 1 and hx = hy = 0.625.
    const double q = std::sqrt(std::fabs(det) * 4.0 * j * j / (4.0 * j * dx * j * dy));
    s.kind = DropKind::kRectangle;
    s.hx = j * dx * q;
    s.hy = j * dy * q;
  } else {
    s.kind = DropKind::kQuadrilateral;
    // Half-extents of the box that bounds the parallelogram spanned by ±u and ±v.
    s.hx = std::fabs(s.ux) + std::fabs(s.vx);
    s.hy = std::fabs(s.uy) + std::fabs(s.vy);
  }
  return s;
}

}  // namespace

std::pair<double, double> drizzle_warp_eval(const registration::PolynomialWarp& w, double x,
                                            double y) noexcept {
  // Coordinates are centred and divided by the warp's scale, then summed over up to six terms;
  // order 1 uses three, and shorter coefficient vectors cap the count.
  const double px = (x - w.centre_x) / w.scale;
  const double py = (y - w.centre_y) / w.scale;
  const double t[6] = {1.0, px, py, px * px, px * py, py * py};
  std::size_t n = std::min<std::size_t>({w.x_coefficients.size(), w.y_coefficients.size(), 6});
  if (w.order == 1) n = std::min<std::size_t>(n, 3);
  double fx = 0.0;
  double fy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    fx += w.x_coefficients[i] * t[i];
    fy += w.y_coefficients[i] * t[i];
  }
  return {fx, fy};
}

void drizzle_maps(const registration::SimilarityTransform& t,
                  const registration::PolynomialWarp* warp, std::size_t width, std::size_t height,
                  double j, ForwardMap& forward, InverseMap& inverse) {
  const double a = t.scale * std::cos(t.rotation);
  const double b = t.scale * std::sin(t.rotation);
  forward = ForwardMap{};
  forward.a = a;
  forward.b = b;
  forward.tx = t.translation_x;
  forward.ty = t.translation_y;
  inverse = InverseMap{};
  if (warp == nullptr) {
    DropShape& s = forward.shape;
    s.ux = j * a;
    s.uy = j * b;
    s.vx = -j * b;
    s.vy = j * a;
    // Within 1% of an axis, a tangent of 0.01 (about 0.57 degrees), the drop becomes a square
    // whose half-side works out to j·√(a² + b²), which keeps its area.
    if (std::fabs(b) <= 0.01 * std::fabs(a) || std::fabs(a) <= 0.01 * std::fabs(b)) {
      const double d = std::max(std::fabs(a), std::fabs(b));
      const double h =
          d * j * std::sqrt(std::fabs(a * a + b * b) * 4.0 * j * j / (4.0 * (d * j) * (d * j)));
      s.kind = DropKind::kRectangle;
      s.hx = h;
      s.hy = h;
    } else {
      s.kind = DropKind::kQuadrilateral;
      const double e = std::fabs(a) * j + std::fabs(b) * j;
      s.hx = e;
      s.hy = e;
    }
    inverse.s = t.scale;
    inverse.theta = t.rotation;
    inverse.tx = t.translation_x;
    inverse.ty = t.translation_y;
    return;
  }
  forward.grid = true;
  // ceil(size / step) + 1 nodes per axis, so the last node lies on or past the far edge: width 100
  // at step 16 gives 8.
  const std::size_t nx = (width + kDrizzleNodeStep - 1) / kDrizzleNodeStep + 1;
  const std::size_t ny = (height + kDrizzleNodeStep - 1) / kDrizzleNodeStep + 1;
  forward.nodes_x = nx;
  forward.nodes_y = ny;
  forward.nodes.assign(2 * nx * ny, 0.0);
  forward.node_shapes.assign(nx * ny, DropShape{});
  double* nodes = forward.nodes.data();
  quorb_base::pool::parallel_for(0, ny, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t jj = lo; jj < hi; ++jj) {
      for (std::size_t i = 0; i < nx; ++i) {
        double* n = nodes + 2 * (jj * nx + i);
        invert_node(*warp, a, b, t.translation_x, t.translation_y,
                    static_cast<double>(kDrizzleNodeStep * i),
                    static_cast<double>(kDrizzleNodeStep * jj), n[0], n[1]);
      }
    }
  });
  DropShape* shapes = forward.node_shapes.data();
  // A second pass, so every node that a cell reads from the next row or column has already been
  // inverted.
  quorb_base::pool::parallel_for(0, ny, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t jj = lo; jj < hi; ++jj) {
      for (std::size_t i = 0; i < nx; ++i) {
        DropShape& s = shapes[jj * nx + i];
        if (i + 1 < nx && jj + 1 < ny) {
          const double* p00 = nodes + 2 * (jj * nx + i);
          s = cell_shape(p00, p00 + 2, p00 + 2 * nx, p00 + 2 * nx + 2, j);
        } else {
          // The last row and column start no cell and get an unrotated square of half-side j.
          s.kind = DropKind::kRectangle;
          s.ux = j;
          s.vy = j;
          s.hx = j;
          s.hy = j;
        }
      }
    }
  });
  // Only the pointer is kept, so the warp must outlive the inverse map.
  inverse.warp = warp;
}

std::array<std::array<std::uint8_t, 2>, 2> drizzle_channel_table(
    const image::BayerLayout& layout) noexcept {
  using quorb_fits::BayerPattern;
  std::array<std::array<std::uint8_t, 2>, 2> base{};
  switch (layout.pattern) {
    case BayerPattern::kRggb:
      // Entries are indexed [row][column] within the 2 × 2 tile: 0 red, 1 green, 2 blue.
      base = {{{0, 1}, {1, 2}}};
      break;
    case BayerPattern::kBggr:
      base = {{{2, 1}, {1, 0}}};
      break;
    case BayerPattern::kGrbg:
      base = {{{1, 0}, {2, 1}}};
      break;
    case BayerPattern::kGbrg:
      base = {{{1, 2}, {0, 1}}};
      break;
  }
  std::array<std::array<std::uint8_t, 2>, 2> c{};
  for (std::size_t py = 0; py < 2; ++py) {
    for (std::size_t px = 0; px < 2; ++px) {
      // Offsets shift the tile. RGGB with x_offset 1 gives c[0][0] = base[0][1] = 1, so the result
      // is {{1, 0}, {2, 1}}.
      c[py][px] = base[(py + layout.y_offset) % 2][(px + layout.x_offset) % 2];
    }
  }
  return c;
}

}  // namespace quorb_stacking::internal
