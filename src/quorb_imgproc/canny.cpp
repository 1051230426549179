// Canny: Sobel gradients, non-maximum suppression by integer tangent tests, hysteresis.
#include "quorb_imgproc/canny.hpp"

#include <algorithm>

#include "quorb_imgproc/internal/canny.hpp"
#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::canny {

std::vector<std::uint8_t> canny_u8(std::span<const std::uint8_t> image, std::size_t width,
                                   std::size_t height, std::int32_t low, std::int32_t high) {
  return internal::canny_with(internal::kernels(), image, width, height, low, high);
}

}  // namespace quorb_imgproc::canny

namespace quorb_imgproc::internal {

std::vector<std::uint8_t> canny_with(const Kernels& k, std::span<const std::uint8_t> image,
                                     std::size_t width, std::size_t height, std::int32_t low,
                                     std::int32_t high) {
  require_samples(image.size(), width, height);
  std::vector<std::uint8_t> out(width * height);
  if (width == 0 || height == 0) return out;
  const std::size_t w = width, h = height, fw = w + 2;
  std::vector<std::int32_t> dx(w * h), dy(w * h);
  std::vector<std::int32_t> mag(fw * (h + 2), 0);
  std::vector<std::int32_t> s(w), d(w);
  const std::uint8_t* in = image.data();

  const auto abs32 = [](std::int32_t v) { return v < 0 ? -v : v; };
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* up = in + (y == 0 ? 0 : y - 1) * w;
    const std::uint8_t* down = in + std::min(y + 1, h - 1) * w;
    k.canny_vertical(up, in + y * w, down, s.data(), d.data(), w);
    std::int32_t* gx = dx.data() + y * w;
    std::int32_t* gy = dy.data() + y * w;
    std::int32_t* m = mag.data() + (y + 1) * fw + 1;
    k.canny_horizontal(s.data(), d.data(), gx, gy, m, w);
    // The two end columns replicate their neighbour index.
    for (const std::size_t x : {std::size_t{0}, w - 1}) {
      const std::size_t l = x == 0 ? 0 : x - 1, r = std::min(x + 1, w - 1);
      gx[x] = s[r] - s[l];
      gy[x] = d[l] + 2 * d[x] + d[r];
      m[x] = abs32(gx[x]) + abs32(gy[x]);
    }
  }

  // State map: 0 weak candidate, 1 not an edge, 2 edge; the frame holds 1.
  std::vector<std::uint8_t> state(fw * (h + 2), 1);
  std::vector<std::size_t> stack;
  stack.reserve(1024);
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(fw);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = (y + 1) * fw + x + 1;
      const std::int32_t m = mag[p];
      std::uint8_t st = 1;
      if (m > low) {
        const std::int32_t gx = dx[y * w + x], gy = dy[y * w + x];
        const std::int32_t ax = abs32(gx);
        const std::int32_t ay = abs32(gy) * 32768;
        bool maximum;
        if (ay < ax * 13573) {
          maximum = m > mag[p - 1] && m >= mag[p + 1];
        } else if (ay > ax * 79109) {
          maximum = m > mag[p - fw] && m >= mag[p + fw];
        } else if ((gx ^ gy) >= 0) {
          maximum = m > mag[p - fw - 1] && m > mag[p + fw + 1];
        } else {
          maximum = m > mag[p - fw + 1] && m > mag[p + fw - 1];
        }
        if (maximum) {
          if (m > high) {
            st = 2;
            stack.push_back(p);
          } else {
            st = 0;
          }
        }
      }
      state[p] = st;
    }
  }

  const std::ptrdiff_t neighbours[8] = {-step - 1, -step,    -step + 1, -1,
                                        1,         step - 1, step,      step + 1};
  while (!stack.empty()) {
    const std::size_t p = stack.back();
    stack.pop_back();
    for (const std::ptrdiff_t o : neighbours) {
      const std::size_t q = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + o);
      if (state[q] == 0) {
        state[q] = 2;
        stack.push_back(q);
      }
    }
  }

  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = state.data() + (y + 1) * fw + 1;
    std::uint8_t* dst = out.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) dst[x] = row[x] == 2 ? 255 : 0;
  }
  return out;
}

}  // namespace quorb_imgproc::internal
