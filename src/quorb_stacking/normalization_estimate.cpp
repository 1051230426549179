// Fitting normalization maps: the robust region fit and the global and local estimates.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::normalization {
namespace {

Error failure(std::string message) {
  return Error::with_message(Error::Kind::kNormalization, std::move(message));
}

// Rounds the quotient up for tile counts: 100 pixels in 16-pixel tiles give 6 + 1 = 7; b must be
// non-zero, which the tile-size check ensures first.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
  return a / b + (a % b != 0);
}

// 1.4826 × the median of |v − centre|, overwriting the values.
float dispersion(std::vector<float>& v, float centre) {
  for (float& x : v) x = std::fabs(x - centre);
  // The 1.4826 factor scales the median absolute deviation to a standard deviation for normally
  // distributed data.
  return 1.4826F * *quorb_stats::median_in_place(v);
}

std::expected<void, Error> check_shapes(const LinearImage& reference, const LinearImage& source) {
  // Reference and source are read at the same sample offsets, so width, height and channel count
  // must all agree.
  if (reference.width() != source.width() || reference.height() != source.height() ||
      reference.channels() != source.channels()) {
    return std::unexpected(failure("reference and source dimensions must match"));
  }
  return {};
}

std::expected<void, Error> check_tile_size(std::uint64_t tile_size) {
  if (tile_size < 16) {
    return std::unexpected(failure("local normalization tile size must be at least 16 pixels"));
  }
  return {};
}

// Star-gain channel pairs: the given gain with the offset from the whole-image medians.
std::expected<std::vector<std::pair<float, float>>, Error> pairs_from_gains(
    const LinearImage& reference, const LinearImage& source, std::span<const float> gains) {
  std::vector<std::pair<float, float>> pairs;
  for (std::uint64_t c = 0; c < source.channels(); ++c) {
    const auto medians =
        tile_medians(reference.samples(), source, c, 0, 0, source.width(), source.height());
    if (!medians) {
      return std::unexpected(failure("too few overlapping finite pixels for normalization"));
    }
    // Sets the offset to first − second × gain, so the source median maps onto the reference
    // median; with src = 0.5·ref + 10 and gain 2 that is m − 2(0.5m + 10) = −20.
    pairs.emplace_back(gains[c], medians->first - medians->second * gains[c]);
  }
  return pairs;
}

std::expected<NormalizationMap, Error> local(const LinearImage& reference,
                                             const LinearImage& source, std::uint64_t tile_size) {
  const std::uint64_t w = source.width();
  const std::uint64_t h = source.height();
  const std::uint64_t channels = source.channels();
  // Fits each tile and channel on its own: entry k holds channel k % channels of tile k /
  // channels, tiles row-major, so each task writes only its own slot. Edge tiles are cut short,
  // e.g. x0 = 96 in a 100-pixel row leaves a 4-pixel tile.
  NormalizationMap m;
  m.width = w;
  m.height = h;
  m.channels = channels;
  m.tile_size = tile_size;
  m.tiles_x = ceil_div(w, tile_size);
  m.tiles_y = ceil_div(h, tile_size);
  const std::uint64_t entries = m.tiles_x * m.tiles_y * channels;
  m.gains.assign(entries, 0.0F);
  m.offsets.assign(entries, 0.0F);
  // On the first failing tile, stop ends further work, and only the task that first sets
  // message_taken stores its message; the whole map is then discarded with that message.
  std::atomic<bool> stop{false};
  std::string message;
  std::atomic_flag message_taken = ATOMIC_FLAG_INIT;
  quorb_base::pool::parallel_for(0, entries, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::uint64_t c = k % channels;
      const std::uint64_t n = k / channels;
      const std::uint64_t x0 = (n % m.tiles_x) * tile_size;
      const std::uint64_t y0 = (n / m.tiles_x) * tile_size;
      const auto fit = affine_for_region(reference.samples(), source, c, x0, y0,
                                         std::min(tile_size, w - x0), std::min(tile_size, h - y0));
      if (!fit) {
        if (!message_taken.test_and_set()) message = fit.error();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      m.gains[k] = fit->first;
      m.offsets[k] = fit->second;
    }
  });
  if (stop.load()) return std::unexpected(failure(message));
  return m;
}

}  // namespace

std::expected<std::pair<float, float>, std::string> affine_for_region(
    std::span<const float> reference, const LinearImage& source, std::uint64_t channel,
    std::uint64_t x0, std::uint64_t y0, std::uint64_t region_width, std::uint64_t region_height) {
  const std::uint64_t n = region_width * region_height;
  // The stride caps the sample count near 20,000: a 200 × 200 region of 40,000 pixels gets stride
  // 2 and uses every even position p.
  const std::uint64_t stride = std::max<std::uint64_t>(1, n / 20000);
  const std::uint64_t channels = source.channels();
  const std::uint64_t width = source.width();
  const std::span<const float> src = source.samples();
  std::vector<float> r;
  std::vector<float> s;
  r.reserve(n / stride + 1);
  s.reserve(n / stride + 1);
  for (std::uint64_t p = 0; p < n; p += stride) {
    // Position p runs row-major inside the region; i is the interleaved sample index in the full
    // image.
    const std::uint64_t x = x0 + p % region_width;
    const std::uint64_t y = y0 + p / region_width;
    const std::uint64_t i = (y * width + x) * channels + channel;
    if (std::isfinite(reference[i]) && std::isfinite(src[i])) {
      r.push_back(reference[i]);
      s.push_back(src[i]);
    }
  }
  if (r.size() < 32) return std::unexpected("too few overlapping finite pixels for normalization");
  // Takes the medians before the dispersions, because dispersion overwrites each vector with
  // absolute deviations.
  const float m_r = *quorb_stats::median_in_place(r);
  const float m_s = *quorb_stats::median_in_place(s);
  const float sigma_r = dispersion(r, m_r);
  const float sigma_s = dispersion(s, m_s);
  // A zero reference dispersion passes and gives gain 0 with offset m_r, as for a flat reference.
  // A source dispersion at or under 1e-8 is rejected before the division.
  if (!std::isfinite(sigma_r) || !std::isfinite(sigma_s) || sigma_s <= 1e-8F) {
    return std::unexpected("normalization region has no usable dispersion");
  }
  const float gain = sigma_r / sigma_s;
  // The ratio can still overflow when sigma_r is large against a small sigma_s.
  if (!std::isfinite(gain)) return std::unexpected("normalization produced a non-finite gain");
  // The offset maps the source median onto the reference median: gain 1.6 with m_s 600 and m_r
  // 1000 gives 40.
  return std::pair{gain, m_r - gain * m_s};
}

std::expected<NormalizationMap, Error> NormalizationMap::estimate(const LinearImage& reference,
                                                                  const LinearImage& source,
                                                                  const NormalizationMode& mode) {
  return estimate_with_gains(reference, source, mode, std::nullopt);
}

std::expected<NormalizationMap, Error> NormalizationMap::estimate_with_gains(
    const LinearImage& reference, const LinearImage& source, const NormalizationMode& mode,
    std::optional<std::span<const float>> gains) {
  using Kind = NormalizationMode::Kind;
  // Uses the supplied gains only in local-background mode and only when there is one per channel;
  // otherwise they are ignored and the fit runs as without them.
  if (mode.kind == Kind::kLocalBackground && gains && gains->size() == source.channels()) {
    QUORB_TRY(check_shapes(reference, source));
    QUORB_TRY(check_tile_size(mode.tile_size));
    QUORB_ASSIGN_OR_RETURN(const auto pairs, pairs_from_gains(reference, source, *gains));
    return local_background_with_gains(reference, source, mode.tile_size, pairs);
  }
  // Checks the shapes before the switch, so even none mode fails on mismatched images.
  QUORB_TRY(check_shapes(reference, source));
  switch (mode.kind) {
    case Kind::kNone:
      return identity(source);
    case Kind::kGlobal: {
      // Starts from the identity map of the source and overwrites its per-channel entries with one
      // whole-image fit each; a failure in any channel fails the estimate.
      NormalizationMap m = identity(source);
      for (std::uint64_t c = 0; c < source.channels(); ++c) {
        const auto fit = affine_for_region(reference.samples(), source, c, 0, 0, source.width(),
                                           source.height());
        if (!fit) return std::unexpected(failure(fit.error()));
        m.gains[c] = fit->first;
        m.offsets[c] = fit->second;
      }
      return m;
    }
    case Kind::kLocal:
      QUORB_TRY(check_tile_size(mode.tile_size));
      return local(reference, source, mode.tile_size);
    case Kind::kLocalBackground:
      QUORB_TRY(check_tile_size(mode.tile_size));
      return local_background(reference, source, mode.tile_size);
  }
  // Reached only for a kind value outside the four enumerators.
  return identity(source);
}

}  // namespace quorb_stacking::normalization
