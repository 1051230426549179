// Connected-component labelling by an explicit stack (no recursion).
#include "quorb_imgproc/components.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::components {
namespace {

// Fills the bounding box, centroid and elongation from the pixel list. The list always holds the
// seed, so n is at least 1. The elongation is sqrt of the ratio of the covariance eigenvalues,
// each padded by 0.25: for a row of 3 pixels the variances are 2/3 and 0, giving sqrt((2/3 + 0.25)
// / 0.25) = sqrt(11/3).
void measure(BinaryComponent& c, std::size_t width) {
  // The extremes start beyond any real coordinate, so the first pixel sets them.
  c.min_x = c.min_y = SIZE_MAX;
  c.max_x = c.max_y = 0;
  float sx = 0.0f, sy = 0.0f;
  for (const std::size_t q : c.pixels) {
    const std::size_t x = q % width, y = q / width;
    c.min_x = std::min(c.min_x, x);
    c.max_x = std::max(c.max_x, x);
    c.min_y = std::min(c.min_y, y);
    c.max_y = std::max(c.max_y, y);
    sx += static_cast<float>(x);
    sy += static_cast<float>(y);
  }
  const auto n = static_cast<float>(c.pixels.size());
  const float cx = sx / n, cy = sy / n;
  c.centroid = {cx, cy};
  // Population covariance: a is the x variance, cc the y variance and b the cross term.
  float a = 0.0f, b = 0.0f, cc = 0.0f;
  for (const std::size_t q : c.pixels) {
    const float dx = static_cast<float>(q % width) - cx;
    const float dy = static_cast<float>(q / width) - cy;
    a += dx * dx;
    b += dx * dy;
    cc += dy * dy;
  }
  a /= n;
  b /= n;
  cc /= n;
  const float half = (a + cc) * 0.5f;
  const float diff = (a - cc) * 0.5f;
  const float d = std::sqrt(diff * diff + b * b);
  // l1 and l2 are the eigenvalues of [[a, b], [b, cc]].
  const float l1 = half + d;
  float l2 = half - d;
  // Rounding can push l2 slightly below zero, and the negated test also catches NaN.
  if (!(l2 >= 0.0f)) l2 = 0.0f;
  // The 0.25 padding keeps a single pixel at 1 and keeps the ratio finite when l2 is 0.
  c.elongation = std::sqrt((l1 + 0.25f) / (l2 + 0.25f));
}

}  // namespace

std::vector<BinaryComponent> connected_components(std::span<const std::uint8_t> mask,
                                                  std::size_t width, std::size_t height) {
  internal::require_samples(mask.size(), width, height);
  std::vector<BinaryComponent> out;
  if (width == 0 || height == 0) return out;
  // A pixel is marked when it is pushed, not when it is popped, so it enters the stack at most
  // once.
  std::vector<std::uint8_t> visited(mask.size(), 0);
  std::vector<std::size_t> stack;
  // Seeding in raster order makes each seed the smallest index of its component, because a smaller
  // set pixel would already have claimed it. This also puts the results in ascending seed order.
  for (std::size_t seed = 0; seed < mask.size(); ++seed) {
    if (mask[seed] == 0 || visited[seed]) continue;
    BinaryComponent c;
    visited[seed] = 1;
    stack.push_back(seed);
    while (!stack.empty()) {
      const std::size_t q = stack.back();
      stack.pop_back();
      c.pixels.push_back(q);
      const std::size_t y = q / width, x = q % width;
      // The 3x3 window is clamped to the image; the centre pixel is already visited, so it is
      // skipped.
      const std::size_t y0 = y == 0 ? 0 : y - 1, y1 = std::min(y + 1, height - 1);
      const std::size_t x0 = x == 0 ? 0 : x - 1, x1 = std::min(x + 1, width - 1);
      for (std::size_t yy = y0; yy <= y1; ++yy) {
        for (std::size_t xx = x0; xx <= x1; ++xx) {
          const std::size_t r = yy * width + xx;
          if (mask[r] != 0 && !visited[r]) {
            visited[r] = 1;
            stack.push_back(r);
          }
        }
      }
    }
    measure(c, width);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quorb_imgproc::components
