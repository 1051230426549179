// Depth of a running stack from second differences of its mean.
#include "quorb_stacking/stack/depth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb_base/total_order.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"
#include "quorb_stats/select.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::stack {
namespace {

// Each channel needs at least this many centres and this many values in each second-difference
// list. A 34 × 34 plane has exactly 32 × 32 = 1024 interior centres; a 33 × 33 plane has only 31 ×
// 31 = 961.
constexpr std::size_t kMinimumValues = 1024;
constexpr std::size_t kMaximumRows = 512;

// These lists are cleared, not rebuilt, for each channel, so their storage is reused across
// channels.
struct ChannelLists {
  std::vector<float> centre, horizontal, vertical;
};

// 1.4826 × MAD / √6 of second differences: the per-pixel noise of the plane.
std::optional<double> difference_sigma(std::vector<float>& values) {
  // median_in_place reorders `values`. measure_depth calls this only after checking there are at
  // least kMinimumValues entries, so a median exists.
  const float d = *quorb_stats::median_in_place(values);
  // The list is overwritten with absolute deviations from its median, so the caller's second
  // differences are consumed here.
  for (float& v : values) v = std::fabs(v - d);
  const float mad = *quorb_stats::median_in_place(values);
  // If neighbours carry independent noise of sigma σ, then l − 2m + r has variance (1 + 4 + 1)σ² =
  // 6σ². Dividing by √6 therefore turns the spread of the differences back into per-pixel sigma.
  const double sigma = 1.4826 * static_cast<double>(mad) / 2.449489742783178;
  // A NaN or infinite MAD makes sigma non-finite, and the caller then rejects the whole
  // measurement.
  if (!std::isfinite(sigma) || sigma < 0) return std::nullopt;
  return sigma;
}

// The mean of the brightest percent (at least one value) less the background, not below 0.
double top_percent_signal(std::vector<float>& centre, double background) {
  const std::size_t n = centre.size();
  // For n = 1024, t = floor(1013.76) = 1013, so the 11 values at positions 1013 … 1023 are
  // averaged. The min keeps at least one value in the tail.
  const auto t =
      std::min(n - 1, static_cast<std::size_t>(std::floor(0.99 * static_cast<double>(n))));
  // The code relies on positions t … n − 1 then holding the n − t largest centres.
  quorb_stats::select_nth(centre, t);
  // Summed in ascending order so the result does not depend on the selection's arrangement.
  std::sort(centre.begin() + static_cast<std::ptrdiff_t>(t), centre.end(), quorb_base::TotalLess{});
  double sum = 0;
  for (std::size_t i = t; i < n; ++i) sum += static_cast<double>(centre[i]);
  // The divisor n − t is at least 1 because t ≤ n − 1.
  const double average = sum / static_cast<double>(n - t);
  return std::max(average - background, 0.0);
}

}  // namespace

std::optional<DepthSample> measure_depth(std::size_t w, std::size_t h, std::size_t c,
                                         std::span<const float> mean,
                                         std::span<const std::uint32_t> coverage,
                                         std::uint32_t frames) {
  // Each centre needs a left, right, upper and lower neighbour, so width and height must both be
  // at least 3. With zero channels there is nothing to average.
  if (c == 0 || w < 3 || h < 3) return std::nullopt;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The size product is checked before it is formed. For example, 2^33 × 2^33 overflows a 64-bit
  // size, so it is refused here rather than wrapping.
  if (w > kMax / h || w * h > kMax / c) return std::nullopt;
  const std::size_t total = w * h * c;
  if (mean.size() != total || coverage.size() != total) return std::nullopt;
  // This is the ceiling of (h − 2) / 512. For h = 34 it gives 1, so every interior row is used.
  // For h = 1026 it gives 1535 / 512 = 2, so rows 1, 3, 5 … are used.
  const std::size_t step = std::max<std::size_t>(1, (h - 2 + kMaximumRows - 1) / kMaximumRows);
  DepthSample out;
  out.frames = frames;
  ChannelLists lists;
  for (std::size_t k = 0; k < c; ++k) {
    lists.centre.clear();
    lists.horizontal.clear();
    lists.vertical.clear();
    // The planes are interleaved, so channel k of pixel (x, y) sits at (y·w + x)·c + k.
    const auto at = [&](std::size_t y, std::size_t x) { return (y * w + x) * c + k; };
    // A neighbour pair contributes l − 2m + r only when both neighbours have exactly the centre's
    // coverage n and are finite. One unequal neighbour drops only that direction's value for the
    // centre.
    const auto pair = [&](std::size_t a, std::size_t b, std::uint32_t n, float m,
                          std::vector<float>& list) {
      if (coverage[a] != n || coverage[b] != n) return;
      const float l = mean[a], r = mean[b];
      if (std::isfinite(l) && std::isfinite(r)) list.push_back(l - 2.0F * m + r);
    };
    // The condition y + 2 ≤ h keeps y + 1 inside the frame. Rows run 1 … h − 2 in steps of `step`,
    // and columns run 1 … w − 2 without skipping.
    for (std::size_t y = 1; y + 2 <= h; y += step) {
      for (std::size_t x = 1; x + 2 <= w; ++x) {
        const std::size_t i = at(y, x);
        const std::uint32_t n = coverage[i];
        const float m = mean[i];
        // A centre with no coverage or a non-finite mean is skipped entirely. It adds nothing to
        // the centre list and no differences.
        if (n == 0 || !std::isfinite(m)) continue;
        lists.centre.push_back(m);
        pair(at(y, x - 1), at(y, x + 1), n, m, lists.horizontal);
        pair(at(y - 1, x), at(y + 1, x), n, m, lists.vertical);
      }
    }
    // One short list in any channel makes the whole reading fail, not just that channel's part.
    if (lists.centre.size() < kMinimumValues || lists.horizontal.size() < kMinimumValues ||
        lists.vertical.size() < kMinimumValues)
      return std::nullopt;
    const std::optional<double> sh = difference_sigma(lists.horizontal);
    const std::optional<double> sv = difference_sigma(lists.vertical);
    if (!sh || !sv) return std::nullopt;
    // The noisier of the two directions is taken as the channel's noise.
    const double noise = std::max(*sh, *sv);
    // The negated test also rejects NaN. A flat plane gives zero MAD and therefore zero noise,
    // which is rejected here.
    if (!(noise > 0)) return std::nullopt;
    // The median reorders the centres. top_percent_signal does its own selection, so it does not
    // depend on the order left behind.
    const double background = *quorb_stats::median_in_place(lists.centre);
    out.channel_noise.push_back(noise);
    // These are sums over channels until they are divided by the channel count below.
    out.noise += noise;
    out.background += background;
    out.signal += top_percent_signal(lists.centre, background);
  }
  const auto channels = static_cast<double>(c);
  out.noise /= channels;
  out.background /= channels;
  out.signal /= channels;
  return out;
}

// The stack's shape comes from the reference image, and its planes are passed as spans.
std::optional<DepthSample> measure_depth(const LiveStacker& stacker) {
  const quorb_raster::LinearImage& ref = stacker.reference();
  const Accumulator& acc = stacker.accumulator();
  return measure_depth(ref.width(), ref.height(), ref.channels(), acc.mean.span(),
                       acc.coverage.span(), stacker.accepted_frames());
}

std::vector<std::uint64_t> checkpoint_depths(std::uint64_t total) {
  std::vector<std::uint64_t> out;
  // Zero frames give an empty ladder, and one frame gives just {1}.
  if (total == 0) return out;
  out.push_back(1);
  if (total == 1) return out;
  // Doubling stops at 2^63 so the next doubling cannot overflow. Each value pushed by the loop is
  // below total, so the final total is never a duplicate. Examples: total = 5 gives 1, 2, 4 and
  // then 5; UINT64_MAX gives 1 … 2^63 and then itself, 65 entries.
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  while (out.back() < kTop && out.back() * 2 < total) out.push_back(out.back() * 2);
  out.push_back(total);
  return out;
}

}  // namespace quorb_stacking::stack
