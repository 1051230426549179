// Canny: Sobel gradients, non-maximum suppression by integer tangent tests, hysteresis.
#include "quorb_imgproc/canny.hpp"

#include <algorithm>
#include <memory>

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
  const std::uint8_t* in = image.data();

  // Gradients stream through three rows: row y + 1 is computed before row y is suppressed. The
  // magnitude rows carry a zero column on each side, and the rows above the first and below the
  // last are zero.
  std::vector<std::int32_t> mag_rows(4 * fw, 0), grad(6 * w);
  const auto mag_row = [&](std::size_t slot) { return mag_rows.data() + slot * fw + 1; };
  const std::int32_t* zero_row = mag_row(3);
  const auto gradients = [&](std::size_t y) {
    const std::size_t slot = y % 3;
    const std::uint8_t* up = in + (y == 0 ? 0 : y - 1) * w;
    const std::uint8_t* down = in + std::min(y + 1, h - 1) * w;
    k.canny_gradient(up, in + y * w, down, grad.data() + 2 * slot * w,
                     grad.data() + (2 * slot + 1) * w, mag_row(slot), w);
  };

  // State map: 0 weak candidate, 1 not an edge, 2 edge; the frame holds 1.
  // (Every sample is written below, so the map is not cleared first.)
  const std::unique_ptr<std::uint8_t[]> state_map(new std::uint8_t[fw * (h + 2)]);
  std::uint8_t* const state = state_map.get();
  std::fill_n(state, fw, std::uint8_t{1});
  std::fill_n(state + (h + 1) * fw, fw, std::uint8_t{1});
  std::vector<std::size_t> stack;
  stack.reserve(1024);
  std::vector<std::uint32_t> strong(w);
  gradients(0);
  for (std::size_t y = 0; y < h; ++y) {
    if (y + 1 < h) gradients(y + 1);
    const std::size_t slot = y % 3;
    const std::int32_t* up = y == 0 ? zero_row : mag_row((y + 2) % 3);
    const std::int32_t* down = y + 1 < h ? mag_row((y + 1) % 3) : zero_row;
    std::uint8_t* row = state + (y + 1) * fw;
    row[0] = 1;
    row[w + 1] = 1;
    const std::size_t n =
        k.canny_nms(up, mag_row(slot), down, grad.data() + 2 * slot * w,
                    grad.data() + (2 * slot + 1) * w, w, low, high, row + 1, strong.data());
    for (std::size_t i = 0; i < n; ++i) stack.push_back((y + 1) * fw + 1 + strong[i]);
  }

  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(fw);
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
    const std::uint8_t* row = state + (y + 1) * fw + 1;
    std::uint8_t* dst = out.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) dst[x] = row[x] == 2 ? 255 : 0;
  }
  return out;
}

}  // namespace quorb_imgproc::internal
