// Flat star masking: 2 × 2 binned luminance, detection, disc painting and NaN application.
#include "quorb_stacking/master/star_masking.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "quorb/detect.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"

namespace quorb_stacking::master::star_masking {
namespace {

// The 2 × 2 block means of all channels; edge blocks average the pixels they have.
std::expected<std::vector<float>, Error> binned_luminance(const quorb_raster::LinearImage& flat,
                                                          std::size_t w, std::size_t h,
                                                          const CancelCallback& cancel) {
  const std::size_t width = flat.width();
  const std::size_t height = flat.height();
  const std::size_t ch = flat.channels();
  const auto s = flat.samples();
  // One value per 2 × 2 block. A block reads the samples of all channels, so the detector sees a
  // single luminance plane.
  std::vector<float> out(w * h);
  for (std::size_t r = 0; r < h; ++r) {
    QUORB_TRY(check_cancel(cancel));
    // The last block row is cut at the image edge. With height 5, h is 3 and row 2 covers only raw
    // row 4.
    const std::size_t y1 = std::min(2 * r + 2, height);
    for (std::size_t c = 0; c < w; ++c) {
      const std::size_t x1 = std::min(2 * c + 2, width);
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t y = 2 * r; y < y1; ++y) {
        for (std::size_t x = 2 * c; x < x1; ++x) {
          for (std::size_t k = 0; k < ch; ++k) sum += s[(y * width + x) * ch + k];
          // The count grows by the channel count per pixel read, so an edge block of two pixels in
          // three channels divides by 6, not 12.
          count += ch;
        }
      }
      out[r * w + c] = static_cast<float>(sum / static_cast<double>(count));
    }
  }
  return out;
}

}  // namespace

std::expected<std::uint64_t, Error> mask_stars(quorb_raster::LinearImage& flat,
                                               const StarMaskOptions& options,
                                               SaturationSeeds seeds,
                                               const CancelCallback& cancel) {
  const std::size_t width = flat.width();
  const std::size_t height = flat.height();
  // Rounding up gives an odd last column or row its own partial block, e.g. width 5 gives w = 3.
  const std::size_t w = (width + 1) / 2;
  const std::size_t h = (height + 1) / 2;
  QUORB_ASSIGN_OR_RETURN(std::vector<float> plane, binned_luminance(flat, w, h, cancel));

  // fmin and fmax skip NaN samples, so NaN in the plane does not spoil the range.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (float v : plane) {
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  // A constant plane, or one with no non-NaN value, fails this test. Detection is then skipped and
  // only the given saturation discs are painted.
  if (hi > lo) {
    const double range = static_cast<double>(hi) - static_cast<double>(lo);
    for (float& v : plane)
      v = static_cast<float>((static_cast<double>(v) - static_cast<double>(lo)) / range);
    QUORB_TRY(check_cancel(cancel));
    // The detector takes 32-bit dimensions, so a plane with more samples than that skips
    // detection.
    if (w * h <= std::numeric_limits<std::uint32_t>::max()) {
      const quorb::detect::DetectOptions detect{
          .max_stars = std::numeric_limits<std::uint64_t>::max(),
          .tile_size = 64,
          .sigma = options.detection_sigma,
          .min_area = 3,
          .max_area = 4294967295u,
          .max_elongation = 2.5f,
          .ignore_border = 0,
          .input = quorb::detect::DetectInput::kLuma32F,
      };
      const auto stars = quorb::detect::detect_stars_luma(plane, static_cast<std::uint32_t>(w),
                                                          static_cast<std::uint32_t>(h), detect);
      QUORB_TRY(check_cancel(cancel));
      const double right = static_cast<double>(width - 1);
      const double bottom = static_cast<double>(height - 1);
      for (const auto& star : stars) {
        // The disc with the star's area has radius sqrt(area / π) in binned pixels. Times 2 gives
        // raw pixels, then the halo multiplier applies, and min_mask_radius is the floor. Area 12
        // gives 1.954 × 2 × 1.5 = 5.86 raw pixels.
        const double radius =
            std::max(std::sqrt(static_cast<double>(star.area) / std::numbers::pi) * 2.0 *
                         static_cast<double>(options.halo_radius_multiplier),
                     static_cast<double>(options.min_mask_radius));
        // Binned column c covers raw columns 2c and 2c + 1, so a binned coordinate maps to 2x +
        // 0.5. It is clamped to the last raw column or row.
        seeds.circles.push_back(
            {std::min(2.0 * star.x + 0.5, right), std::min(2.0 * star.y + 0.5, bottom), radius});
      }
    }
  }
  // The binned plane is freed before the full-size mask is allocated.
  plane = {};

  std::vector<std::uint8_t> mask(width * height, 0);
  for (const auto& [cx, cy, r] : seeds.circles) {
    QUORB_TRY(check_cancel(cancel));
    const auto x0 = quorb_base::saturating_cast<std::size_t>(std::floor(cx - r));
    const auto x1 =
        std::min(quorb_base::saturating_cast<std::size_t>(std::ceil(cx + r)), width - 1);
    const auto y0 = quorb_base::saturating_cast<std::size_t>(std::floor(cy - r));
    const auto y1 =
        std::min(quorb_base::saturating_cast<std::size_t>(std::ceil(cy + r)), height - 1);
    // A disc whose box starts below the last row covers nothing. A box past the last column simply
    // runs no inner loop.
    if (y0 > y1) continue;
    const double r2 = r * r;
    for (std::size_t y = y0; y <= y1; ++y) {
      QUORB_TRY(check_cancel(cancel));
      const double dy = static_cast<double>(y) - cy;
      for (std::size_t x = x0; x <= x1; ++x) {
        const double dx = static_cast<double>(x) - cx;
        // A pixel is masked when its centre lies within r of the disc centre. Overlapping discs
        // just set the same byte again.
        if (dx * dx + dy * dy <= r2) mask[y * width + x] = 1;
      }
    }
  }

  std::uint64_t unmasked = 0;
  for (const auto& [pixel, count] : seeds.seeds) {
    // Only seeds outside every disc are counted, by their saturated-sample count. An index past
    // the image is ignored.
    if (pixel < mask.size() && mask[pixel] == 0) unmasked += count;
  }

  const std::size_t ch = flat.channels();
  const auto s = flat.samples();
  const float nan = std::bit_cast<float>(std::uint32_t{0x7fc00000});
  for (std::size_t p = 0; p < mask.size(); ++p) {
    // Cancellation is checked once every 65536 pixels, so this pass stays cheap.
    if ((p & 0xFFFF) == 0) QUORB_TRY(check_cancel(cancel));
    if (mask[p] == 0) continue;
    // Every channel of a masked pixel is blanked, not only the channel that was saturated.
    for (std::size_t k = 0; k < ch; ++k) s[p * ch + k] = nan;
  }
  return unmasked;
}

}  // namespace quorb_stacking::master::star_masking
