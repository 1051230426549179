// Look-ups of the prepared scene: transmissions, dust, plane masks and sprite copies.
#include "quorb_parallax/scene_types.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/numeric_cast.hpp"

namespace quorb_parallax::scene {

// Shifts the point into box coordinates, then blends the four surrounding cells by their
// fractional distances.
Rgb Transmission::at(double x, double y) const noexcept {
  const double lx = x - static_cast<double>(x0);
  const double ly = y - static_cast<double>(y0);
  const auto w = static_cast<double>(width);
  const auto h = static_cast<double>(height);
  // Points within one pixel left of or above the box still blend with a clear neighbour. For
  // example, with x0 = 10 and width 4, x = 9.5 gives lx = -0.5, ix = -1 (clear) and fx = 0.5, a
  // half blend with column 0. A NaN coordinate fails this test and returns clear.
  if (!(lx > -1.0 && lx < w && ly > -1.0 && ly < h)) return {1.0F, 1.0F, 1.0F};
  const double fx0 = std::floor(lx);
  const double fy0 = std::floor(ly);
  const auto ix = quorb_base::saturating_cast<std::int64_t>(fx0);
  const auto iy = quorb_base::saturating_cast<std::int64_t>(fy0);
  const auto fx = static_cast<float>(lx - fx0);
  const auto fy = static_cast<float>(ly - fy0);
  // Cells outside the grid count as fully clear, which fades the box edges toward (1, 1, 1).
  const auto value = [&](std::int64_t cx, std::int64_t cy) -> Rgb {
    if (cx < 0 || cy < 0 || cx >= static_cast<std::int64_t>(width) ||
        cy >= static_cast<std::int64_t>(height)) {
      return {1.0F, 1.0F, 1.0F};
    }
    return values[static_cast<std::size_t>(cy) * width + static_cast<std::size_t>(cx)];
  };
  const Rgb a = value(ix, iy), b = value(ix + 1, iy), c = value(ix, iy + 1),
            d = value(ix + 1, iy + 1);
  Rgb out;
  for (int k = 0; k < 3; ++k) {
    // The four weights sum to 1, so a uniform grid returns its own value.
    out[k] = a[k] * (1.0F - fx) * (1.0F - fy) + b[k] * fx * (1.0F - fy) + c[k] * (1.0F - fx) * fy +
             d[k] * fx * fy;
  }
  return out;
}

// Cell i's centre lies at (i + 0.5) × cell image pixels, so subtracting 0.5 puts centres on whole
// grid coordinates. With cell = 8, x = 12 gives gx = 1.0, exactly column 1; x = 0 gives -0.5,
// which is clamped to 0.
float Dust::at(double x, double y) const noexcept {
  // An empty grid means no dust, so full transmission.
  if (columns == 0 || rows == 0) return 1.0F;
  const double gx = std::clamp(x / cell - 0.5, 0.0, static_cast<double>(columns - 1));
  const double gy = std::clamp(y / cell - 0.5, 0.0, static_cast<double>(rows - 1));
  // std::clamp passes NaN through, so NaN is treated here as cell 0 with a zero fraction.
  const double fx0 = std::floor(std::isnan(gx) ? 0.0 : gx);
  const double fy0 = std::floor(std::isnan(gy) ? 0.0 : gy);
  const auto ix = static_cast<std::uint64_t>(fx0);
  const auto iy = static_cast<std::uint64_t>(fy0);
  // On the last column or row, the neighbour is the cell itself, so the edge value extends
  // outward.
  const std::uint64_t ix1 = std::min(ix + 1, columns - 1);
  const std::uint64_t iy1 = std::min(iy + 1, rows - 1);
  const auto fx = static_cast<float>(std::isnan(gx) ? 0.0 : gx - fx0);
  const auto fy = static_cast<float>(std::isnan(gy) ? 0.0 : gy - fy0);
  const auto v = [&](std::uint64_t cx, std::uint64_t cy) { return values[cy * columns + cx]; };
  return v(ix, iy) * (1.0F - fx) * (1.0F - fy) + v(ix1, iy) * fx * (1.0F - fy) +
         v(ix, iy1) * (1.0F - fx) * fy + v(ix1, iy1) * fx * fy;
}

bool PlaneMask::covers(std::uint64_t x, std::uint64_t y) const noexcept {
  // The lower bounds are tested first, so the unsigned subtractions that follow cannot wrap.
  if (x < left || y < top || x - left >= width || y - top >= height) return false;
  return values[(y - top) * width + (x - left)] >= 0.5F;
}

// Only the public fields are copied. The once flag cannot be copied, so the copy starts with no
// reduced levels and builds its own on its first level() call.
Sprite::Sprite(const Sprite& other)
    : light(other.light),
      left(other.left),
      top(other.top),
      x(other.x),
      y(other.y),
      distance(other.distance),
      keep_distance(other.keep_distance) {}

// Assignment also leaves this sprite's once flag and reduced levels as they were; only the public
// fields change.
Sprite& Sprite::operator=(const Sprite& other) {
  if (this != &other) {
    light = other.light;
    left = other.left;
    top = other.top;
    x = other.x;
    y = other.y;
    distance = other.distance;
    keep_distance = other.keep_distance;
  }
  return *this;
}

// Halves repeatedly from the full cut-out until both sides are below 2; the full-size image itself
// is not in the list. Concurrent first callers wait for a single build, and later calls return the
// same vector.
const std::vector<LightImage>& Sprite::level() const {
  std::call_once(once_, [&] {
    LightImage current = light;
    while (current.width >= 2 || current.height >= 2) {
      LightImage next = current.halved();
      levels_.push_back(next);
      current = std::move(next);
    }
  });
  return levels_;
}

const std::vector<Plane>& Scene::plane_list() const noexcept {
  static const std::vector<Plane> kNone;
  // A null list yields a static empty vector, so the returned reference stays valid in either
  // case.
  return planes ? *planes : kNone;
}

const std::vector<Sprite>& Scene::sprite_list() const noexcept {
  static const std::vector<Sprite> kNone;
  return sprites ? *sprites : kNone;
}

std::optional<double> Scene::plane_depth_at(double x, double y) const noexcept {
  // Negated so that NaN coordinates return none.
  if (!(x >= -0.5 && y >= -0.5)) return std::nullopt;
  const auto px = quorb_base::saturating_cast<std::uint64_t>(std::round(x));
  const auto py = quorb_base::saturating_cast<std::uint64_t>(std::round(y));
  // Planes are tried in list order, so where masks overlap, the earlier plane's depth is returned.
  for (const Plane& p : plane_list()) {
    if (p.mask.covers(px, py)) return p.depth;
  }
  return std::nullopt;
}

}  // namespace quorb_parallax::scene
