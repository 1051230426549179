// The resampler's bilinear rule one channel at a time: the definition every level follows.
#include <cmath>

#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::internal {

void resample_row_portable(const ResampleSource& src, const double* xy, std::size_t count,
                           const registration::LanczosTable* /*lanczos*/, float* out) {
  const std::size_t c = src.channels;
  for (std::size_t i = 0; i < count; ++i) {
    SamplePoint p;
    if (!locate(xy[2 * i], xy[2 * i + 1], src.width, src.height, p)) continue;
    const float gx = 1.0F - p.fx;
    const float gy = 1.0F - p.fy;
    const float* r0 = src.samples + p.y0 * src.width * c;
    const float* r1 = src.samples + p.y1 * src.width * c;
    for (std::size_t k = 0; k < c; ++k) {
      const float s00 = r0[p.x0 * c + k];
      const float s10 = r0[p.x1 * c + k];
      const float s01 = r1[p.x0 * c + k];
      const float s11 = r1[p.x1 * c + k];
      // Any non-finite neighbour leaves NaN, even one of weight 0.
      if (!(std::isfinite(s00) && std::isfinite(s10) && std::isfinite(s01) && std::isfinite(s11)))
        continue;
      const float top = s00 * gx + s10 * p.fx;
      const float bottom = s01 * gx + s11 * p.fx;
      out[i * c + k] = top * gy + bottom * p.fy;
    }
  }
}

}  // namespace quorb_stacking::internal
