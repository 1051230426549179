// The resampler's interpolation rules one channel at a time: the definition every level follows.
#include <cmath>
#include <limits>

#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::internal {
namespace {

// Positive taps 0, 2, 3, 5 and negative taps 1, 4; the negative part is dropped (and the
// positive taps renormalised) when it exceeds 0.3 of the positive one, which suppresses ringing.
float lobes(const float s[6], const float w[6], float positive_sum) {
  // The brackets set the order of the float additions; every kernel level is compared with this
  // one bit for bit, so regrouping would change rounding and break that match.
  const float pos = ((s[0] * w[0] + s[2] * w[2]) + s[3] * w[3]) + s[5] * w[5];
  const float neg = s[1] * w[1] + s[4] * w[4];
  // Example: pos 10 and neg −2 give 8; with neg −4 the negatives are dropped and 10 is divided by
  // the sum of the four positive weights, giving their weighted mean.
  return std::abs(neg) <= 0.3F * std::abs(pos) ? pos + neg : pos / positive_sum;
}

// Separable 6 × 6 window from (x0 − 2, y0 − 2): each of six rows is filtered across, then the six
// row results down. The caller must have checked that the window is inside the image; non-finite
// samples pass through to the result.
float lanczos_sample(const quorb_base::ImageView<const float>& src, const SamplePoint& p,
                     std::size_t channel, const registration::LanczosTable& table) {
  // Each fractional offset selects one precomputed row of six weights.
  const auto& wx = table[lanczos_phase(p.fx)];
  const auto& wy = table[lanczos_phase(p.fy)];
  const float sx = ((wx[0] + wx[2]) + wx[3]) + wx[5];
  const float sy = ((wy[0] + wy[2]) + wy[3]) + wy[5];
  const std::size_t c = src.channels();
  float rows[6];
  for (std::size_t k = 0; k < 6; ++k) {
    // Pixels are interleaved by channel, so taps step c floats apart; the unsigned offsets need x0
    // ≥ 2 and y0 ≥ 2.
    const float* row =
        src.samples().data() + ((p.y0 - 2 + k) * src.width() + (p.x0 - 2)) * c + channel;
    const float s[6] = {row[0], row[c], row[2 * c], row[3 * c], row[4 * c], row[5 * c]};
    rows[k] = lobes(s, wx.data(), sx);
  }
  return lobes(rows, wy.data(), sy);
}

}  // namespace

// Each point gives c samples: all NaN when locate rejects it, else Lanczos when a table is given,
// the window fits and the result is finite, otherwise bilinear over the four neighbours locate
// picked.
void resample_row_portable(const quorb_base::ImageView<const float>& src, const double* xy,
                           std::size_t count, const registration::LanczosTable* lanczos,
                           float* out) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t c = src.channels();
  for (std::size_t i = 0; i < count; ++i) {
    SamplePoint p;
    if (!locate(xy[2 * i], xy[2 * i + 1], src.width(), src.height(), p)) {
      for (std::size_t k = 0; k < c; ++k) out[i * c + k] = kNan;
      continue;
    }
    // Decided once per point, so near the border a given table still yields bilinear.
    const bool window = lanczos && lanczos_window_inside(p, src.width(), src.height());
    const float gx = 1.0F - p.fx;
    const float gy = 1.0F - p.fy;
    const float* r0 = src.samples().data() + p.y0 * src.width() * c;
    const float* r1 = src.samples().data() + p.y1 * src.width() * c;
    for (std::size_t k = 0; k < c; ++k) {
      if (window) {
        const float v = lanczos_sample(src, p, k, *lanczos);
        // A NaN or infinity in the window, or overflow from huge samples, sends this channel to
        // bilinear.
        if (std::isfinite(v)) {
          out[i * c + k] = v;
          continue;
        }
      }
      const float s00 = r0[p.x0 * c + k];
      const float s10 = r0[p.x1 * c + k];
      const float s01 = r1[p.x0 * c + k];
      const float s11 = r1[p.x1 * c + k];
      // Any non-finite neighbour leaves NaN, even one of weight 0.
      if (!(std::isfinite(s00) && std::isfinite(s10) && std::isfinite(s01) && std::isfinite(s11))) {
        out[i * c + k] = kNan;
        continue;
      }
      // Example: s00 0, s10 4, s01 8, s11 12 with fx 0.25 and fy 0.5 give top 1, bottom 9 and a
      // result of 5.
      const float top = s00 * gx + s10 * p.fx;
      const float bottom = s01 * gx + s11 * p.fx;
      out[i * c + k] = top * gy + bottom * p.fy;
    }
  }
}

}  // namespace quorb_stacking::internal
