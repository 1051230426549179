// Otsu thresholding.
#include "quorb_imgproc/threshold.hpp"

#include <algorithm>
#include <array>

#include "quorb_imgproc/internal/kernels.hpp"
#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::threshold {

// Builds a histogram, turns it into probabilities, then scans every split v and keeps the one that
// maximises the between-class variance q1 * q2 * (mu1 - mu2)^2, where the dark class is 0..v.
std::uint8_t otsu_threshold_u8(std::span<const std::uint8_t> samples) noexcept {
  // Four 32-bit tables (so that runs of one value do not wait on one counter), summed into 64-bit
  // counters every block, so that images of more than 2^32 samples are counted right too.
  std::array<std::uint64_t, 256> hist{};
  const std::size_t n = samples.size();
  // Each block of 2^30 samples spreads over four tables, so no 32-bit counter can overflow before
  // it is folded into hist.
  constexpr std::size_t kBlock = std::size_t{1} << 30;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::uint8_t* s = samples.data() + start;
    const std::size_t m = std::min(kBlock, n - start);
    std::array<std::array<std::uint32_t, 256>, 4> part{};
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      ++part[0][s[i]];
      ++part[1][s[i + 1]];
      ++part[2][s[i + 2]];
      ++part[3][s[i + 3]];
    }
    // At most three leftover samples go into the first table.
    for (; i < m; ++i) ++part[0][s[i]];
    for (std::size_t v = 0; v < 256; ++v) {
      hist[v] += std::uint64_t{part[0][v]} + part[1][v] + part[2][v] + part[3][v];
    }
  }

  // Multiplying by scale turns counts into probabilities.
  const double scale = 1.0 / static_cast<double>(n);
  double mu = 0.0;
  for (std::size_t v = 0; v < 256; ++v) {
    mu = mu + (static_cast<double>(hist[v]) * static_cast<double>(v)) * scale;
  }
  constexpr double kEps = 1.1920928955078125e-7;
  double q1 = 0.0, mu1 = 0.0, max_sigma = 0.0;
  std::uint8_t best = 0;
  for (std::size_t v = 0; v < 256; ++v) {
    const double p = static_cast<double>(hist[v]) * scale;
    // Undo the previous division to get the running sum of p * v, then add this bin and divide by
    // the new q1.
    mu1 = mu1 * q1;
    q1 = q1 + p;
    const double q2 = 1.0 - q1;
    // Splits that leave either class nearly empty are skipped; a uniform image skips every split
    // and returns 0.
    if (std::min(q1, q2) < kEps || std::max(q1, q2) > 1.0 - kEps) continue;
    mu1 = (mu1 + p * static_cast<double>(v)) / q1;
    const double mu2 = (mu - q1 * mu1) / q2;
    const double d = mu1 - mu2;
    const double sigma = ((q2 * q1) * d) * d;
    // Strict > keeps the first of equal maxima: {100 x 50, 200 x 50} peaks at 2500 at v = 100 and
    // stays level through 199, so 100 is returned.
    if (sigma > max_sigma) best = static_cast<std::uint8_t>(v);
    max_sigma = std::max(max_sigma, sigma);
  }
  return best;
}

std::vector<std::uint8_t> otsu_binary_u8(std::span<const std::uint8_t> image, std::size_t width,
                                         std::size_t height) {
  internal::require_samples(image.size(), width, height);
  std::vector<std::uint8_t> out(image.size());
  if (out.empty()) return out;
  // binary_gt_u8 receives the threshold and writes 255 above it, 0 elsewhere; a uniform 90 image
  // has threshold 0, so every output is 255.
  internal::kernels().binary_gt_u8(image.data(), out.data(), out.size(), otsu_threshold_u8(image));
  return out;
}

}  // namespace quorb_imgproc::threshold
