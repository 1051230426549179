// Local-background normalization: one gain per channel, offsets per tile from tile medians,
// filled and smoothed; photometric star gains; kept background samples and the refit from them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::normalization {
namespace {

// This is the half-width of the square box read around each star (27 by 27 pixels). Distances are
// measured from the unrounded position, which lies within half a pixel of the box centre, so the
// outer annulus radius of 12 stays inside the box.
constexpr int kBoxHalf = 13;
constexpr double kApertureRadius = 5.0;
constexpr double kAnnulusInner = 8.0;
constexpr double kAnnulusOuter = 12.0;
// A star is dropped when any of its aperture pixels in the reference reaches this fraction of the
// channel's largest finite reference value.
constexpr float kSaturationFraction = 0.85F;
// A channel needs at least this many stars with positive flux in both images to get a photometric
// gain. A tile needs at least kMinimumPairs finite pairs to get its own offset.
constexpr std::size_t kMinimumStars = 12;
constexpr std::size_t kMinimumPairs = 64;

Error failure(std::string message) {
  return Error::with_message(Error::Kind::kNormalization, std::move(message));
}

// Rounds up: 1000 pixels in tiles of 256 gives 3 + 1 = 4 tiles.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
  return a / b + (a % b != 0);
}

// Per-tile stride of the kept samples and of tile_medians: max(1, ⌊p / 4000⌋).
std::uint64_t sample_stride(std::uint64_t pixels) noexcept {
  // A 256 by 256 tile has 65536 pixels, which gives a stride of 16 and 4096 samples. Any tile
  // under 8000 pixels is read in full.
  return std::max<std::uint64_t>(1, pixels / 4000);
}

// Both vectors are reordered by the median. The two medians are taken separately, not from paired
// differences. Fewer than kMinimumPairs entries counts as no measurement.
std::optional<std::pair<float, float>> medians_of(std::vector<float>& r, std::vector<float>& s) {
  if (r.size() < kMinimumPairs) return std::nullopt;
  const float m_r = *quorb_stats::median_in_place(r);
  const float m_s = *quorb_stats::median_in_place(s);
  return std::pair{m_r, m_s};
}

// offset = reference median − source median × gain. For example, 100 − 40 × 2 = 20. A result that
// is not finite is treated like a missing tile, so the fill step supplies a value for it.
std::optional<float> tile_offset(const std::optional<std::pair<float, float>>& medians,
                                 float gain) {
  if (!medians) return std::nullopt;
  const float v = medians->first - medians->second * gain;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The map of channel gains repeated per tile and the tile offsets.
NormalizationMap assemble(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                          std::uint64_t tile_size, std::uint64_t tiles_x, std::uint64_t tiles_y,
                          std::span<const float> channel_gains,
                          const std::vector<TileValue>& values) {
  NormalizationMap m;
  m.width = width;
  m.height = height;
  m.channels = channels;
  m.tile_size = tile_size;
  m.tiles_x = tiles_x;
  m.tiles_y = tiles_y;
  m.gains.resize(values.size());
  m.offsets.resize(values.size());
  // Entries are ordered by tile, with channel varying fastest, so k % channels picks the channel.
  // That channel's single gain is repeated into every tile.
  for (std::size_t k = 0; k < values.size(); ++k) {
    m.gains[k] = channel_gains[k % channels];
    m.offsets[k] = values[k].offset;
  }
  return m;
}

}  // namespace

// The region is walked by its row-major pixel number p, every stride-th pixel, and each p is
// mapped into the interleaved sample buffer. The same index is used for the reference span, so the
// reference must share the source's layout. A pixel counts only when both of its values are
// finite.
std::optional<std::pair<float, float>> tile_medians(std::span<const float> reference,
                                                    const LinearImage& source,
                                                    std::uint64_t channel, std::uint64_t x0,
                                                    std::uint64_t y0, std::uint64_t region_width,
                                                    std::uint64_t region_height) {
  const std::uint64_t n = region_width * region_height;
  const std::uint64_t stride = sample_stride(n);
  const std::uint64_t channels = source.channels();
  const std::uint64_t width = source.width();
  const std::span<const float> src = source.samples();
  std::vector<float> r;
  std::vector<float> s;
  r.reserve(n / stride + 1);
  s.reserve(n / stride + 1);
  for (std::uint64_t p = 0; p < n; p += stride) {
    const std::uint64_t i =
        ((y0 + p / region_width) * width + x0 + p % region_width) * channels + channel;
    if (std::isfinite(reference[i]) && std::isfinite(src[i])) {
      r.push_back(reference[i]);
      s.push_back(src[i]);
    }
  }
  return medians_of(r, s);
}

// Every entry is computed in parallel. Each index is written by exactly one worker, so no lock is
// needed. Entries with no value keep a default TileValue until the per-channel fill gives them a
// value.
std::vector<TileValue> local_background_from(
    std::uint64_t tiles_x, std::uint64_t tiles_y, std::uint64_t channels,
    std::span<const float> fallbacks,
    const std::function<std::optional<float>(std::uint64_t entry)>& value) {
  std::vector<TileValue> values(tiles_x * tiles_y * channels);
  quorb_base::pool::parallel_for(0, values.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      if (const auto v = value(k)) values[k] = {true, *v};
    }
  });
  for (std::uint64_t c = 0; c < channels; ++c) {
    fill_and_smooth_offsets(values, tiles_x, tiles_y, channels, c, fallbacks[c]);
  }
  return values;
}

// Absent tiles are filled in passes. Each pass reads a snapshot, so a tile filled during a pass
// cannot feed another fill in that same pass, and the result does not depend on scan order. A pass
// sets each absent tile to the mean of its present neighbours, and passes repeat until no tile is
// absent. Afterwards every tile becomes the 3×3 mean around it, clipped at the edges. For example,
// a row [2, absent, 6] fills to [2, 4, 6] and smooths to [3, 4, 5].
void fill_and_smooth_offsets(std::span<TileValue> values, std::uint64_t tiles_x,
                             std::uint64_t tiles_y, std::uint64_t channels, std::uint64_t channel,
                             float fallback) {
  const auto at = [&](std::uint64_t tx, std::uint64_t ty) -> TileValue& {
    return values[(ty * tiles_x + tx) * channels + channel];
  };
  const std::uint64_t tiles = tiles_x * tiles_y;
  std::vector<TileValue> grid(tiles);
  const auto snapshot = [&] {
    for (std::uint64_t n = 0; n < tiles; ++n) grid[n] = at(n % tiles_x, n / tiles_x);
  };
  // Sum and count of the snapshot's present tiles in the window around (tx, ty).
  const auto window = [&](std::uint64_t tx, std::uint64_t ty, double& sum, std::uint64_t& count,
                          bool skip_centre) {
    sum = 0.0;
    count = 0;
    // The window is clamped at the grid edges. The lower bound is guarded because the coordinates
    // are unsigned.
    const std::uint64_t x_lo = tx == 0 ? 0 : tx - 1;
    const std::uint64_t y_lo = ty == 0 ? 0 : ty - 1;
    const std::uint64_t x_hi = std::min(tx + 1, tiles_x - 1);
    const std::uint64_t y_hi = std::min(ty + 1, tiles_y - 1);
    for (std::uint64_t y = y_lo; y <= y_hi; ++y) {
      for (std::uint64_t x = x_lo; x <= x_hi; ++x) {
        if (skip_centre && x == tx && y == ty) continue;
        const TileValue& t = grid[y * tiles_x + x];
        if (!t.present) continue;
        sum += static_cast<double>(t.offset);
        ++count;
      }
    }
  };
  bool any = false;
  for (std::uint64_t n = 0; n < tiles; ++n) any = any || at(n % tiles_x, n / tiles_x).present;
  // When no tile of the channel has a measurement, every tile takes the fallback offset and no
  // smoothing is done.
  if (!any) {
    for (std::uint64_t n = 0; n < tiles; ++n) at(n % tiles_x, n / tiles_x) = {true, fallback};
    return;
  }
  for (;;) {
    snapshot();
    bool absent = false;
    for (std::uint64_t n = 0; n < tiles; ++n) {
      if (grid[n].present) continue;
      double sum = 0.0;
      std::uint64_t count = 0;
      window(n % tiles_x, n / tiles_x, sum, count, true);
      if (count == 0) {
        absent = true;
        continue;
      }
      at(n % tiles_x, n / tiles_x) = {true, static_cast<float>(sum / static_cast<double>(count))};
    }
    // Each pass fills at least the absent tiles that touch a present one, so on a connected grid
    // the loop ends.
    if (!absent) break;
  }
  snapshot();
  for (std::uint64_t n = 0; n < tiles; ++n) {
    double sum = 0.0;
    std::uint64_t count = 0;
    window(n % tiles_x, n / tiles_x, sum, count, false);
    // Every tile is present by now, and the centre tile is counted, so count is at least 1.
    at(n % tiles_x, n / tiles_x).offset = static_cast<float>(sum / static_cast<double>(count));
  }
}

// For each channel, the first element of its pair is the gain used for every tile and the second
// is the fallback offset. Edge tiles are clipped: with w = 1000 and tiles of 256, the last column
// starts at 768 and is 232 wide.
NormalizationMap local_background_with_gains(
    const LinearImage& reference, const LinearImage& source, std::uint64_t tile_size,
    std::span<const std::pair<float, float>> channel_pairs) {
  const std::uint64_t w = source.width();
  const std::uint64_t h = source.height();
  const std::uint64_t channels = source.channels();
  const std::uint64_t tiles_x = ceil_div(w, tile_size);
  const std::uint64_t tiles_y = ceil_div(h, tile_size);
  std::vector<float> gains(channels);
  std::vector<float> fallbacks(channels);
  for (std::uint64_t c = 0; c < channels; ++c) {
    gains[c] = channel_pairs[c].first;
    fallbacks[c] = channel_pairs[c].second;
  }
  const auto values =
      local_background_from(tiles_x, tiles_y, channels, fallbacks, [&](std::uint64_t k) {
        const std::uint64_t c = k % channels;
        const std::uint64_t n = k / channels;
        const std::uint64_t x0 = (n % tiles_x) * tile_size;
        const std::uint64_t y0 = (n / tiles_x) * tile_size;
        return tile_offset(tile_medians(reference.samples(), source, c, x0, y0,
                                        std::min(tile_size, w - x0), std::min(tile_size, h - y0)),
                           gains[c]);
      });
  return assemble(w, h, channels, tile_size, tiles_x, tiles_y, gains, values);
}

// One whole-frame affine fit per channel supplies that channel's gain and fallback offset. The
// first channel whose fit fails ends the call with that fit's message.
std::expected<NormalizationMap, Error> local_background(const LinearImage& reference,
                                                        const LinearImage& source,
                                                        std::uint64_t tile_size) {
  std::vector<std::pair<float, float>> pairs;
  for (std::uint64_t c = 0; c < source.channels(); ++c) {
    const auto fit =
        affine_for_region(reference.samples(), source, c, 0, 0, source.width(), source.height());
    if (!fit) return std::unexpected(failure(fit.error()));
    pairs.push_back(*fit);
  }
  return local_background_with_gains(reference, source, tile_size, pairs);
}

// A gain is computed for each channel. The channel's finite reference maximum sets the saturation
// level. Then, for each star, the ratio of background-subtracted aperture fluxes, reference over
// source, is taken; the background is the median of the 8 to 12 pixel annulus. The gain is the
// median ratio. The call returns nothing when the image sizes differ, or when any channel has too
// few stars or a gain that is not positive and finite.
std::optional<std::vector<float>> photometric_gains(
    const LinearImage& reference, const LinearImage& source,
    std::span<const std::pair<double, double>> stars) {
  if (reference.width() != source.width() || reference.height() != source.height() ||
      reference.channels() != source.channels()) {
    return std::nullopt;
  }
  const std::uint64_t w = reference.width();
  const std::uint64_t h = reference.height();
  const std::uint64_t channels = reference.channels();
  const std::span<const float> ref = reference.samples();
  const std::span<const float> src = source.samples();
  std::vector<float> gains;
  for (std::uint64_t c = 0; c < channels; ++c) {
    float max_c = std::numeric_limits<float>::lowest();
    std::mutex merge;
    // Each chunk of up to 65536 pixels finds its own maximum and takes the lock only once, to
    // merge it.
    quorb_base::pool::parallel_for(0, w * h, 1 << 16, [&](std::size_t lo, std::size_t hi) {
      float local = std::numeric_limits<float>::lowest();
      for (std::size_t p = lo; p < hi; ++p) {
        const float v = ref[p * channels + c];
        if (std::isfinite(v)) local = std::max(local, v);
      }
      const std::lock_guard lock(merge);
      max_c = std::max(max_c, local);
    });
    // For example, a channel maximum of 1000 puts the cut at 850.
    const float saturation = kSaturationFraction * max_c;
    std::vector<float> ratios;
    std::vector<float> ring_r;
    std::vector<float> ring_s;
    std::vector<std::pair<float, float>> aperture;
    for (const auto& [x, y] : stars) {
      const double rx = std::round(x);
      const double ry = std::round(y);
      // Positions far outside the frame (or NaN) are skipped before any integer conversion.
      if (!(rx >= kBoxHalf && ry >= kBoxHalf && rx + kBoxHalf < static_cast<double>(w) &&
            ry + kBoxHalf < static_cast<double>(h))) {
        continue;
      }
      const auto xi = static_cast<std::int64_t>(rx);
      const auto yi = static_cast<std::int64_t>(ry);
      ring_r.clear();
      ring_s.clear();
      aperture.clear();
      bool usable = true;
      for (std::int64_t py = yi - kBoxHalf; usable && py <= yi + kBoxHalf; ++py) {
        for (std::int64_t px = xi - kBoxHalf; px <= xi + kBoxHalf; ++px) {
          const std::uint64_t i =
              (static_cast<std::uint64_t>(py) * w + static_cast<std::uint64_t>(px)) * channels + c;
          const float vr = ref[i];
          const float vs = src[i];
          // Any non-finite pixel in either image drops the whole star. The outer loop stops
          // through its usable condition.
          if (!std::isfinite(vr) || !std::isfinite(vs)) {
            usable = false;
            break;
          }
          const double dx = static_cast<double>(px) - x;
          const double dy = static_cast<double>(py) - y;
          const double d = std::sqrt(dx * dx + dy * dy);
          if (d <= kApertureRadius) {
            aperture.emplace_back(vr, vs);
          } else if (d >= kAnnulusInner && d <= kAnnulusOuter) {
            ring_r.push_back(vr);
            ring_s.push_back(vs);
          }
        }
      }
      if (!usable || ring_r.empty()) continue;
      if (std::any_of(aperture.begin(), aperture.end(),
                      [&](const auto& a) { return a.first >= saturation; })) {
        continue;
      }
      const float b_r = *quorb_stats::median_in_place(ring_r);
      const float b_s = *quorb_stats::median_in_place(ring_s);
      double flux_r = 0.0;
      double flux_s = 0.0;
      for (const auto& [vr, vs] : aperture) {
        flux_r += static_cast<double>(vr - b_r);
        flux_s += static_cast<double>(vs - b_s);
      }
      // A star counts only when both fluxes are positive. For example, fluxes of 2000 and 1000
      // give a ratio of 2.0, the factor that scales the source to the reference.
      if (flux_r > 0.0 && flux_s > 0.0) ratios.push_back(static_cast<float>(flux_r / flux_s));
    }
    if (ratios.size() < kMinimumStars) return std::nullopt;
    const float gain = *quorb_stats::median_in_place(ratios);
    if (!(std::isfinite(gain) && gain > 0.0F)) return std::nullopt;
    gains.push_back(gain);
  }
  return gains;
}

// offsets_ is a prefix sum: entry k (tile × channels + channel) owns the samples from offsets_[k]
// up to offsets_[k+1]. Each count equals the number of steps taken by of()'s loop, ceil(p /
// stride). A 256 by 256 tile gives 4096 samples per channel.
BackgroundSamples BackgroundSamples::plan(std::uint64_t width, std::uint64_t height,
                                          std::uint64_t channels, std::uint64_t tile_size) {
  BackgroundSamples b;
  b.width_ = width;
  b.height_ = height;
  b.channels_ = channels;
  b.tile_size_ = tile_size;
  b.tiles_x_ = ceil_div(width, tile_size);
  const std::uint64_t tiles_y = ceil_div(height, tile_size);
  b.offsets_.reserve(b.tiles_x_ * tiles_y * channels + 1);
  std::uint64_t total = 0;
  b.offsets_.push_back(0);
  for (std::uint64_t n = 0; n < b.tiles_x_ * tiles_y; ++n) {
    const std::uint64_t x0 = (n % b.tiles_x_) * tile_size;
    const std::uint64_t y0 = (n / b.tiles_x_) * tile_size;
    const std::uint64_t p = std::min(tile_size, width - x0) * std::min(tile_size, height - y0);
    const std::uint64_t count = ceil_div(p, sample_stride(p));
    for (std::uint64_t c = 0; c < channels; ++c) {
      total += count;
      b.offsets_.push_back(total);
    }
  }
  return b;
}

// Samples are taken in the same order as the plan's entries: tile, then channel, then every
// stride-th pixel, row-major within the tile. So the result has exactly total() values, and the
// plan's offsets index into it.
std::expected<std::vector<float>, Error> BackgroundSamples::of(const LinearImage& image) const {
  if (image.width() != width_ || image.height() != height_ || image.channels() != channels_) {
    return std::unexpected(failure("image does not match its background sample layout"));
  }
  std::vector<float> out;
  out.reserve(total());
  const std::span<const float> s = image.samples();
  // The tile count is recovered from the offsets table. The max with 1 avoids dividing by zero for
  // a zero-channel plan.
  const std::uint64_t tiles = (offsets_.size() - 1) / std::max<std::uint64_t>(channels_, 1);
  for (std::uint64_t n = 0; n < tiles; ++n) {
    const std::uint64_t x0 = (n % tiles_x_) * tile_size_;
    const std::uint64_t y0 = (n / tiles_x_) * tile_size_;
    const std::uint64_t tw = std::min(tile_size_, width_ - x0);
    const std::uint64_t p = tw * std::min(tile_size_, height_ - y0);
    const std::uint64_t stride = sample_stride(p);
    for (std::uint64_t c = 0; c < channels_; ++c) {
      for (std::uint64_t q = 0; q < p; q += stride) {
        out.push_back(s[((y0 + q / tw) * width_ + x0 + q % tw) * channels_ + c]);
      }
    }
  }
  return out;
}

// One gain and one fallback offset are built per channel by averaging this map's tiles. Then the
// tile offsets are measured again from the kept samples, using the plan's tile grid, which may
// differ from this map's grid. Both sample spans must come from the same plan.
std::expected<NormalizationMap, Error> NormalizationMap::refit_background_samples(
    const BackgroundSamples& plan, std::span<const float> reference_samples,
    std::span<const float> frame_samples) const {
  if (plan.channels() != channels || reference_samples.size() != plan.total() ||
      frame_samples.size() != plan.total()) {
    return std::unexpected(failure("background samples do not match the normalization"));
  }
  const std::uint64_t tiles = tiles_x * tiles_y;
  std::vector<float> channel_gains(channels);
  std::vector<float> fallbacks(channels);
  for (std::uint64_t c = 0; c < channels; ++c) {
    float g = 0.0F;
    float o = 0.0F;
    for (std::uint64_t t = 0; t < tiles; ++t) {
      g += gains[t * channels + c];
      o += offsets[t * channels + c];
    }
    // In a map built by assemble, every tile of a channel holds the same gain, so this mean gives
    // that gain back, up to float rounding.
    channel_gains[c] = g / static_cast<float>(tiles);
    fallbacks[c] = o / static_cast<float>(tiles);
  }
  const std::uint64_t tiles_x_new = plan.tiles_x();
  const std::uint64_t tiles_y_new = ceil_div(plan.height(), plan.tile_size());
  const std::span<const std::uint64_t> at = plan.offsets();
  const auto values =
      local_background_from(tiles_x_new, tiles_y_new, channels, fallbacks, [&](std::uint64_t k) {
        std::vector<float> r;
        std::vector<float> f;
        // at[k] and at[k + 1] bound this entry's samples, because the plan numbers entries the
        // same way as local_background_from does.
        for (std::uint64_t i = at[k]; i < at[k + 1]; ++i) {
          if (std::isfinite(reference_samples[i]) && std::isfinite(frame_samples[i])) {
            r.push_back(reference_samples[i]);
            f.push_back(frame_samples[i]);
          }
        }
        return tile_offset(medians_of(r, f), channel_gains[k % channels]);
      });
  return assemble(plan.width(), plan.height(), channels, plan.tile_size(), tiles_x_new, tiles_y_new,
                  channel_gains, values);
}

}  // namespace quorb_stacking::normalization
