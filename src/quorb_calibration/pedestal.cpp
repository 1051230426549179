// Flat pedestal fit: per-tile (flat level, low sky) pairs and a line fit with rejection.
#include "quorb_calibration/pedestal.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quorb_stats/select.hpp"

namespace quorb_calibration::pedestal {
namespace {

// Fewer tiles than this, at the start or after any rejection pass, give no estimate.
constexpr std::size_t kMinPairs = 32;
constexpr float kMinSpread = 0.02f;
// The light tile's level is the value at this fraction of its finite samples.
constexpr double kPercentile = 0.2;
constexpr double kRejectRms = 2.5;
constexpr int kMaxPasses = 3;
// The double machine epsilon; a determinant below it counts as singular.
constexpr double kSingular = 2.220446049250313e-16;

struct Pair {
  float flat;
  float sky;
};

std::vector<Pair> tile_pairs(quorb_base::ImageView<const float> light,
                             quorb_base::ImageView<const float> flat) {
  const std::size_t w = light.width();
  const std::size_t h = light.height();
  // Square tiles of side min(w, h)/32 clamped to [8, 128]: 4144 × 2822 gives 88, so 47 × 32 = 1504
  // tiles; pixels past the last whole tile are ignored.
  const std::size_t t = std::clamp<std::size_t>(std::min(w, h) / 32, 8, 128);
  const std::size_t across = w / t;
  const std::size_t down = h / t;
  std::vector<Pair> pairs;
  std::vector<float> l;
  std::vector<float> f;
  l.reserve(t * t);
  f.reserve(t * t);
  for (std::size_t ty = 0; ty < down; ++ty) {
    for (std::size_t tx = 0; tx < across; ++tx) {
      l.clear();
      f.clear();
      for (std::size_t y = ty * t; y < (ty + 1) * t; ++y) {
        for (std::size_t x = tx * t; x < (tx + 1) * t; ++x) {
          const float lv = light.at(x, y);
          const float fv = flat.at(x, y);
          if (std::isfinite(lv)) l.push_back(lv);
          if (std::isfinite(fv)) f.push_back(fv);
        }
      }
      // A tile with no finite sample in either frame yields no pair.
      if (l.empty() || f.empty()) continue;
      const std::size_t n = l.size();
      // k = floor(n × 0.2), capped at n − 1: a full 88 × 88 tile gives 1548, a single sample 0;
      // the flat takes position size/2, the upper middle for an even count.
      std::size_t k = static_cast<std::size_t>(static_cast<double>(n) * kPercentile);
      k = std::min(k, n - 1);
      quorb_stats::select_nth(l, k);
      const std::size_t m = f.size() / 2;
      quorb_stats::select_nth(f, m);
      pairs.push_back({f[m], l[k]});
    }
  }
  return pairs;
}

}  // namespace

std::expected<std::optional<float>, Error> fit_flat_pedestal(
    quorb_base::ImageView<const float> light, quorb_base::ImageView<const float> flat) {
  if (light.channels() != 1 || flat.channels() != 1)
    return std::unexpected(
        Error::invalid_image("the pedestal fit needs mono frames; debayer a colour frame first"));
  if (light.width() != flat.width() || light.height() != flat.height())
    return std::unexpected(Error::invalid_image(
        "light is " + std::to_string(light.width()) + "x" + std::to_string(light.height()) +
        " but the flat is " + std::to_string(flat.width()) + "x" + std::to_string(flat.height())));

  std::vector<Pair> pairs = tile_pairs(light, flat);
  if (pairs.size() < kMinPairs) return std::optional<float>{};
  float lo = pairs.front().flat;
  float hi = pairs.front().flat;
  for (const Pair& p : pairs) {
    lo = std::min(lo, p.flat);
    hi = std::max(hi, p.flat);
  }
  if (kMinSpread > hi - lo) return std::optional<float>{};

  double slope = 0.0;
  double intercept = 0.0;
  // Least squares of sky on flat level, redone on the surviving pairs for up to three passes; the
  // line is not refitted after the last rejection.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const auto n = static_cast<double>(pairs.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Pair& p : pairs) {
      const double x = p.flat;
      const double y = p.sky;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    if (std::fabs(d) < kSingular) return std::optional<float>{};
    slope = (n * sxy - sx * sy) / d;
    intercept = (sy - slope * sx) / n;
    double ss = 0;
    for (const Pair& p : pairs) {
      const double r =
          static_cast<double>(p.sky) - (static_cast<double>(p.flat) * slope + intercept);
      ss += r * r;
    }
    const double ms = ss / n;
    // A perfect fit leaves nothing to reject and would give a zero threshold.
    if (ms == 0.0) break;
    const double threshold = std::sqrt(ms) * kRejectRms;
    std::erase_if(pairs, [&](const Pair& p) {
      const double r =
          static_cast<double>(p.sky) - (static_cast<double>(p.flat) * slope + intercept);
      // The negated comparison also drops a pair whose residual is NaN.
      return !(std::fabs(r) <= threshold);
    });
    if (pairs.size() < kMinPairs) return std::optional<float>{};
  }
  // The intercept is the sky level where the flat level reaches zero.
  if (slope < 0 || !std::isfinite(intercept)) return std::optional<float>{};
  return std::optional<float>(static_cast<float>(intercept));
}

}  // namespace quorb_calibration::pedestal
