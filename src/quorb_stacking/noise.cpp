// Frame noise from second differences of neighbouring samples.
#include "quorb_stacking/noise.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "quorb_base/pool.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::noise {
namespace {

// Either direction of a channel with fewer usable differences than this gives no estimate for the
// whole frame.
constexpr std::size_t kMinimumDifferences = 1024;
// Rows are read with a stride, so at most this many centre rows are used.
constexpr std::uint64_t kMaximumRows = 512;

// σ of one list of second differences, or none when it is not finite.
std::optional<double> sigma(std::vector<float>& d) {
  // The dereference relies on d not being empty; the caller guarantees at least 1024 entries.
  // median_in_place reorders d, which is why d is taken by mutable reference and then overwritten
  // with absolute deviations.
  const float m = *quorb_stats::median_in_place(d);
  for (float& v : d) v = std::fabs(v - m);
  const double mad = static_cast<double>(*quorb_stats::median_in_place(d));
  // 1.4826 × MAD estimates a Gaussian σ of the differences. A second difference of independent
  // samples has variance 6σ², so dividing by √6 gives the per-sample σ.
  const double s = (mad * 1.4826) / 2.449489742783178;
  if (!std::isfinite(s)) return std::nullopt;
  return s;
}

std::optional<float> channel_noise(const quorb_raster::LinearImage& image, std::uint64_t c) {
  const std::uint64_t w = image.width();
  const std::uint64_t h = image.height();
  const std::uint64_t channels = image.channels();
  const std::span<const float> s = image.samples();
  // k = ⌈(h − 2) / 512⌉, at least 1. For example, h = 1026 has 1024 centre rows, so k = 2.
  // frame_noise ensures h ≥ 3, so h − 2 cannot wrap.
  const std::uint64_t k =
      std::max<std::uint64_t>(1, (h - 2) / kMaximumRows + ((h - 2) % kMaximumRows != 0));
  std::vector<float> horizontal;
  std::vector<float> vertical;
  const auto at = [&](std::uint64_t x, std::uint64_t y) { return s[(y * w + x) * channels + c]; };
  // Centre rows 1 … h − 2 step by k, while every interior column is used, so each difference lies
  // wholly inside the image.
  for (std::uint64_t y = 1; y <= h - 2; y += k) {
    for (std::uint64_t x = 1; x <= w - 2; ++x) {
      const float v = at(x, y);
      // A non-finite centre drops both of its differences; a non-finite neighbour drops only the
      // difference in its own direction.
      if (!std::isfinite(v)) continue;
      const float left = at(x - 1, y);
      const float right = at(x + 1, y);
      if (std::isfinite(left) && std::isfinite(right))
        horizontal.push_back((left - (v + v)) + right);
      const float up = at(x, y - 1);
      const float down = at(x, y + 1);
      if (std::isfinite(up) && std::isfinite(down)) vertical.push_back((up - (v + v)) + down);
    }
  }
  if (horizontal.size() < kMinimumDifferences || vertical.size() < kMinimumDifferences) {
    return std::nullopt;
  }
  const auto sh = sigma(horizontal);
  if (!sh) return std::nullopt;
  const auto sv = sigma(vertical);
  if (!sv) return std::nullopt;
  // The larger of the horizontal and vertical σ is reported.
  return static_cast<float>(std::max(*sh, *sv));
}

}  // namespace

// Shapes below 3 × 3, zero channels, or w × h × channels that overflows or differs from the sample
// count give none. Each channel is measured separately on the pool and writes only out[c].
std::optional<std::vector<float>> frame_noise(const quorb_raster::LinearImage& image) {
  const std::uint64_t w = image.width();
  const std::uint64_t h = image.height();
  const std::uint64_t channels = image.channels();
  std::uint64_t pixels = 0;
  std::uint64_t samples = 0;
  if (channels == 0 || w < 3 || h < 3 || __builtin_mul_overflow(w, h, &pixels) ||
      __builtin_mul_overflow(pixels, channels, &samples) || samples != image.samples().size()) {
    return std::nullopt;
  }
  std::vector<float> out(channels);
  std::atomic<bool> failed{false};
  // With a grain of 1, a task may hold a single channel. A failing channel sets the shared flag,
  // and other workers stop before their next channel.
  quorb_base::pool::parallel_for(0, channels, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = lo; c < hi; ++c) {
      if (failed.load(std::memory_order_relaxed)) return;
      const auto v = channel_noise(image, c);
      if (!v) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      out[c] = *v;
    }
  });
  // This read comes after parallel_for has returned, so a failure in any task is seen here.
  if (failed.load()) return std::nullopt;
  return out;
}

std::expected<std::vector<float>, Error> measure_reference_noise(
    const quorb_raster::LinearImage& image) {
  auto noise = frame_noise(image);
  // Zero is refused as well as non-finite values; a smooth gradient, for example, has a σ of
  // exactly 0.
  if (!noise || !std::all_of(noise->begin(), noise->end(),
                             [](float v) { return v > 0.0F && std::isfinite(v); })) {
    return std::unexpected(
        Error::with_message(Error::Kind::kStacking,
                            "frame weighting needs a reference frame whose noise can be measured"));
  }
  return std::move(*noise);
}

}  // namespace quorb_stacking::noise
