// Robust statistics of one sample window and the sample records.
#include "quorb_background/samples.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/total_order.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_background {

// Each enumerator maps to its snake-case text.
std::string_view status_text(SampleStatus status) noexcept {
  switch (status) {
    case SampleStatus::kAccepted:
      return "accepted";
    case SampleStatus::kRejectedNoise:
      return "rejected_noise";
    case SampleStatus::kRejectedResidual:
      return "rejected_residual";
  }
  // This is reached only for a value outside the three enumerators.
  return "accepted";
}

std::optional<RawSample> window_statistics(quorb_base::ImageView<const float> image,
                                           std::optional<std::span<const std::uint8_t>> mask,
                                           std::size_t x, std::size_t y, std::size_t radius) {
  const std::size_t width = image.width();
  const std::size_t height = image.height();
  const std::size_t channels = image.channels();
  const std::span<const float> pixels = image.samples();
  // A masked centre gives no sample, whatever the rest of the window holds.
  if (mask && (*mask)[y * width + x] != 0) return std::nullopt;
  // Both ends are clipped to the image, and the lower end is guarded so the unsigned subtraction
  // cannot wrap.
  const std::size_t x0 = x >= radius ? x - radius : 0;
  const std::size_t x1 = std::min(x + radius, width - 1);
  const std::size_t y0 = y >= radius ? y - radius : 0;
  const std::size_t y1 = std::min(y + radius, height - 1);
  // n counts the clipped window, including masked and non-finite pixels. For example, radius 5 at
  // (0, 0) gives 6 × 6 = 36.
  const std::size_t n = (x1 - x0 + 1) * (y1 - y0 + 1);

  std::vector<std::vector<float>> lists(channels);
  for (auto& l : lists) l.reserve(n);
  for (std::size_t row = y0; row <= y1; ++row) {
    for (std::size_t col = x0; col <= x1; ++col) {
      const std::size_t p = row * width + col;
      if (mask && (*mask)[p] != 0) continue;
      const float* s = pixels.data() + p * channels;
      bool finite = true;
      // A pixel with any non-finite channel is dropped from every channel. This keeps all lists
      // the same length, so lists[0] speaks for all of them.
      for (std::size_t c = 0; c < channels; ++c) finite = finite && std::isfinite(s[c]);
      if (!finite) continue;
      for (std::size_t c = 0; c < channels; ++c) lists[c].push_back(s[c]);
    }
  }
  // Radius 5 at a corner needs max(9, 39/4 = 9) = 9 pixels. Radius 10 in the open needs (441 +
  // 3)/4 = 111. Radius 1 in the open needs all 9.
  const std::size_t need = std::max<std::size_t>(9, (n + 3) / 4);
  if (lists[0].size() < need) return std::nullopt;

  RawSample sample;
  sample.values.resize(channels);
  double sigma_sum = -0.0;
  for (std::size_t c = 0; c < channels; ++c) {
    // median_in_place reorders the list. It is then overwritten with absolute deviations, so the
    // second median is the MAD.
    const std::optional<float> m = quorb_stats::median_in_place(lists[c]);
    if (!m) return std::nullopt;
    for (float& v : lists[c]) v = std::fabs(v - *m);
    const std::optional<float> mad = quorb_stats::median_in_place(lists[c]);
    if (!mad) return std::nullopt;
    // 1.4826·MAD is the usual normal-consistent sigma estimate. It is computed in float before it
    // is widened.
    const float sigma = 1.4826f * *mad;
    sample.values[c] = static_cast<double>(*m);
    sigma_sum += static_cast<double>(sigma);
  }
  // The dispersion is the mean over channels of the per-channel sigmas, summed from −0.0.
  sample.dispersion = sigma_sum / static_cast<double>(channels);
  sample.x = x;
  sample.y = y;
  return sample;
}

void sort_by_dispersion(std::vector<RawSample>& samples) {
  // Stable sorting keeps equal dispersions in input order. total_less also places NaN or signed
  // zeros by the IEEE total order.
  std::stable_sort(samples.begin(), samples.end(), [](const RawSample& a, const RawSample& b) {
    return quorb_base::total_less(a.dispersion, b.dispersion);
  });
}

std::vector<BackgroundSample> to_background_samples(std::vector<RawSample> samples) {
  std::vector<BackgroundSample> out;
  out.reserve(samples.size());
  for (RawSample& s : samples) {
    BackgroundSample b;
    b.values.reserve(s.values.size());
    // Each double is narrowed to float by one cast, in its original order.
    for (double v : s.values) b.values.push_back(static_cast<float>(v));
    b.x = s.x;
    b.y = s.y;
    b.dispersion = static_cast<float>(s.dispersion);
    b.weight = static_cast<float>(s.weight);
    b.status = s.status;
    out.push_back(std::move(b));
  }
  // The by-value input is emptied once its contents have been converted.
  samples.clear();
  return out;
}

}  // namespace quorb_background
