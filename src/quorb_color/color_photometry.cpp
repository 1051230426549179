// The measuring half of colour calibration: catalogue placement, channel ceilings, isolation,
// centroids, the FWHM, aperture photometry and the sky levels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <unordered_map>

#include "quorb_base/angles.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_color/color_calibration.hpp"
#include "quorb_color/internal/calibration_pixels.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_color::color_calibration {
namespace {

using internal::brightness;
using internal::parallel_collect;
using internal::Radius;

// Starting value for running maxima, so that any finite sample replaces it; a channel with no
// finite sample keeps this value in channel_ceilings and measure.
constexpr float kLowest = -std::numeric_limits<float>::max();

// Integer coordinates of one grid cell in isolated_stars; the defaulted equality lets it key the
// unordered_map.
struct CellKey {
  std::int64_t x;
  std::int64_t y;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};

// Mixes both cell coordinates into one hash for the unordered_map; equal keys always give equal
// hashes.
struct CellHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    const auto a = static_cast<std::uint64_t>(k.x);
    const auto b = static_cast<std::uint64_t>(k.y);
    return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL));
  }
};

// Returns v unchanged when v + d would overflow, so a cell at the int64 limit names itself as its
// own neighbour; isolated_stars skips such repeats.
std::int64_t neighbour(std::int64_t v, int d) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(v, static_cast<std::int64_t>(d), &r)) return v;
  return r;
}

// A box of pixels [x0, x1] × [y0, y1] from float bounds, when it lies in the image.
struct Box {
  std::size_t x0, y0, x1, y1;
};

std::optional<Box> box_in_image(const LinearImage& image, double x0, double y0, double x1,
                                double y1) {
  const double w = static_cast<double>(image.width());
  const double h = static_cast<double>(image.height());
  // x1 + 1 <= w keeps x1 at or below the last pixel index, and the lower checks keep negatives
  // away from the size_t cast. A NaN bound fails every comparison and gives no box.
  if (!(x0 >= 0.0 && y0 >= 0.0 && x1 + 1.0 <= w && y1 + 1.0 <= h)) return std::nullopt;
  return Box{static_cast<std::size_t>(x0), static_cast<std::size_t>(y0),
             static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
}

// One centroid step around (x, y); none where the step fails.
std::optional<std::pair<double, double>> centroid_step(const LinearImage& image, double x, double y,
                                                       double r) {
  // The box reaches 4 pixels past the radius so some pixels fall outside it to give the
  // background. Example: x = 10.3, r = 3 spans columns floor(3.3) = 3 to ceil(17.3) = 18.
  const auto box = box_in_image(image, std::floor(x - (r + 4.0)), std::floor(y - (r + 4.0)),
                                std::ceil(x + r + 4.0), std::ceil(y + r + 4.0));
  if (!box) return std::nullopt;
  const std::span<const float> s = image.samples();
  const std::size_t width = image.width();
  const Radius within(r);
  std::vector<float> outside;
  for (std::size_t py = box->y0; py <= box->y1; ++py)
    for (std::size_t px = box->x0; px <= box->x1; ++px) {
      const double dx = static_cast<double>(px) - x;
      const double dy = static_cast<double>(py) - y;
      // First pass: only pixels outside the disc are gathered, and their median is the background.
      if (within.holds(dx * dx + dy * dy, dx, dy)) continue;
      const float b = brightness(s.data() + (py * width + px) * 3);
      // Any non-finite pixel in the box fails the whole step, not just that pixel.
      if (!std::isfinite(b)) return std::nullopt;
      outside.push_back(b);
    }
  const std::optional<float> background = quorb_stats::median_in_place(outside);
  if (!background) return std::nullopt;
  double sw = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  for (std::size_t py = box->y0; py <= box->y1; ++py)
    for (std::size_t px = box->x0; px <= box->x1; ++px) {
      const double dx = static_cast<double>(px) - x;
      const double dy = static_cast<double>(py) - y;
      if (!within.holds(dx * dx + dy * dy, dx, dy)) continue;
      const float b = brightness(s.data() + (py * width + px) * 3);
      if (!std::isfinite(b)) return std::nullopt;
      // Weights are brightness above background clipped at zero, so pixels below the sky cannot
      // pull the centroid.
      const double wgt = std::max(b - *background, 0.0f);
      sw += wgt;
      sx += wgt * static_cast<double>(px);
      sy += wgt * static_cast<double>(py);
    }
  // A disc with nothing above the background, or a NaN sum, has no centroid.
  if (!(sw > 0.0)) return std::nullopt;
  return std::pair{sx / sw, sy / sw};
}

// The pixels the sky levels are measured on: every step-th pixel (at most about 2,000,000 of them)
// whose three samples are finite, and their brightness.
struct SkySample {
  std::vector<std::size_t> pixels;
  std::vector<float> levels;
};

SkySample sample_sky(const LinearImage& image) {
  const std::size_t n = image.width() * image.height();
  // Sampling stride from integer division. Example: 6,000,000 pixels give step 3 and 2,000,000
  // samples; under 4,000,000 pixels give step 1 and every pixel.
  const std::size_t step = std::max<std::size_t>(n / 2000000, 1);
  const std::span<const float> s = image.samples();
  SkySample out;
  for (std::size_t i = 0; i < n; i += step) {
    const float* p = s.data() + i * 3;
    // A pixel is sampled only when all three channels are finite, so pixels and levels stay
    // index-aligned.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    out.pixels.push_back(i);
    out.levels.push_back(brightness(p));
  }
  return out;
}

// The median of a non-empty list of levels and 1.4826 × their median absolute deviation (0 when
// that has no value).
std::pair<float, float> level_and_spread(std::span<const float> levels) {
  std::vector<float> work(levels.begin(), levels.end());
  // The median is dereferenced unchecked; callers make sure levels is non-empty.
  const float m = *quorb_stats::median_in_place(work);
  return {m, quorb_stats::robust_sigma_in_place(work, m).value_or(0.0f)};
}

// A pixel counts towards a star's second moment only when it stands more than this many noise
// sigmas above the background: the positive half of the noise, weighted by d² over a window
// that grows with the estimate, would otherwise widen the estimate from pass to pass.
constexpr float kFwhmNoiseSigmas = 3.0f;

// The second-moment FWHM of one star in a window of radius w; none when the star is skipped.
// `sky_noise` is the spread of the image's sky brightness.
std::optional<double> star_fwhm(const LinearImage& image, const ColorReferenceStar& star, double w,
                                float saturation, float sky_noise) {
  // The star is re-centred first, with a radius of 0.8w but never under 4 (w = 7 gives 5.6); a
  // failed centroid skips the star.
  const auto c = refine_centroid(image, star.x, star.y, std::max(0.8 * w, 4.0));
  if (!c) return std::nullopt;
  const auto [cx, cy] = *c;
  // The background ring covers w < d <= 1.4w; for w = 7 that is distances above 7 up to 9.8.
  const double half = 1.4 * w;
  const auto box = box_in_image(image, std::floor(cx - half), std::floor(cy - half),
                                std::ceil(cx + half), std::ceil(cy + half));
  if (!box) return std::nullopt;
  const std::span<const float> s = image.samples();
  const std::size_t width = image.width();
  std::vector<float> ring;
  for (std::size_t py = box->y0; py <= box->y1; ++py)
    for (std::size_t px = box->x0; px <= box->x1; ++px) {
      const double d = std::hypot(static_cast<double>(px) - cx, static_cast<double>(py) - cy);
      if (!(w < d && d <= half)) continue;
      const float b = brightness(s.data() + (py * width + px) * 3);
      if (!std::isfinite(b)) return std::nullopt;
      ring.push_back(b);
    }
  const std::optional<float> background = quorb_stats::median_in_place(ring);
  if (!background) return std::nullopt;
  // The ring's spread is the noise once the window reaches past the star's wings, the sky's on a
  // flat sky; the smaller is the noise in either case. A noise-free flat sky gives 0, so every
  // pixel above the background counts.
  const float ring_noise = quorb_stats::robust_sigma_in_place(ring, *background).value_or(0.0f);
  // Only excess above 3 × the smaller noise counts. Example: ring noise 0.02 and sky noise 0.01
  // give a floor of 0.03.
  const float floor_level = kFwhmNoiseSigmas * std::min(ring_noise, sky_noise);
  // Any pixel inside the window at or above 85% of the saturation level, or non-finite, drops the
  // star entirely.
  const float limit = 0.85f * saturation;
  double a_sum = 0.0;
  double m_sum = 0.0;
  for (std::size_t py = box->y0; py <= box->y1; ++py)
    for (std::size_t px = box->x0; px <= box->x1; ++px) {
      const double d = std::hypot(static_cast<double>(px) - cx, static_cast<double>(py) - cy);
      if (!(d <= w)) continue;
      const float b = brightness(s.data() + (py * width + px) * 3);
      if (!std::isfinite(b) || b >= limit) return std::nullopt;
      const float excess = b - *background;
      const double a = excess > floor_level ? excess : 0.0f;
      a_sum += a;
      m_sum += a * (d * d);
    }
  // m_sum / a_sum is the weighted mean of d², which is 2σ² for a circular Gaussian. So σ =
  // sqrt(mean / 2), and 2.3548 turns σ into FWHM. Example: mean d² = 8 gives σ = 2 and FWHM ≈
  // 4.71.
  const double fwhm = std::sqrt(m_sum / a_sum * 0.5) * 2.3548;
  // An a_sum of zero makes fwhm non-finite; that case and widths of 0.5 pixel or less are
  // rejected.
  if (!(a_sum > 0.0) || !std::isfinite(fwhm) || !(fwhm > 0.5)) return std::nullopt;
  return fwhm;
}

}  // namespace

// k turns milliarcseconds per year times years into radians (3,600,000 mas per degree). The star's
// unit vector is moved by a along local east and d along north, then renormalised. pmra is
// therefore used as an on-sky rate, and the shift is linear in time.
std::pair<double, double> move_by_proper_motion(double ra, double dec, double pmra, double pmdec,
                                                double years) noexcept {
  const double k = years / 3600000.0 * std::numbers::pi / 180.0;
  const double a = pmra * k;
  const double d = pmdec * k;
  const double ra_r = ra * quorb_base::kDegToRad;
  const double dec_r = dec * quorb_base::kDegToRad;
  const double sr = std::sin(ra_r);
  const double cr = std::cos(ra_r);
  const double sd = std::sin(dec_r);
  const double cd = std::cos(dec_r);
  const double z = sd + cd * d;
  const double x = cd * cr - a * sr - d * sd * cr;
  const double y = a * cr + cd * sr - d * sd * sr;
  const double n = std::sqrt(x * x + y * y + z * z);
  // atan2 of the normalised components gives right ascension, which wrap_degrees then brings back
  // into its range; asin of z gives declination.
  const double ra_out = quorb_base::wrap_degrees(std::atan2(y / n, x / n) * quorb_base::kRadToDeg);
  return {ra_out, std::asin(z / n) * quorb_base::kRadToDeg};
}

std::vector<ColorReferenceStar> place_catalog(std::span<const ColorCatalogEntry> entries,
                                              const quorb::wcs::Wcs& wcs, std::size_t width,
                                              std::size_t height, std::optional<double> epoch) {
  // Motion is counted in years from 2016.0; without an epoch nothing moves. Example: epoch 2024.5
  // gives dt = 8.5.
  const double dt = epoch ? *epoch - 2016.0 : 0.0;
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  std::vector<ColorReferenceStar> stars;
  for (const ColorCatalogEntry& e : entries) {
    const auto [ra, dec] =
        move_by_proper_motion(e.ra, e.dec, e.pmra.value_or(0.0), e.pmdec.value_or(0.0), dt);
    const auto pixel = wcs.world_to_pixel(ra, dec);
    if (!pixel) continue;
    const auto [x, y] = *pixel;
    // Keeps only positions in [0, width) × [0, height); a NaN position fails these tests and is
    // dropped.
    if (!(x >= 0.0 && x < w && y >= 0.0 && y < h)) continue;
    ColorReferenceStar star;
    // Colour is usable only with a finite bp_rp and a ruwe that is absent or below 1.4. bp_rp
    // falls back to 0 when absent, so users must check color_usable.
    star.color_usable = e.bp_rp && std::isfinite(*e.bp_rp) && (!e.ruwe || *e.ruwe < 1.4f);
    star.bp_rp = e.bp_rp.value_or(0.0f);
    star.x = x;
    star.y = y;
    star.g = e.g;
    stars.push_back(star);
  }
  return stars;
}

// Samples are interleaved three per pixel. Each chunk is a multiple of 3 long, so i % 3 is always
// the channel. Each task writes only its own partial slot, and the slots are merged serially
// afterwards.
std::array<float, 3> channel_ceilings(std::span<const float> samples) {
  constexpr std::size_t kChunk = 3 * 65536;
  // Ceiling division. Example: 3 × 65536 + 3 samples make 2 chunks, the second holding one pixel.
  const std::size_t chunks = (samples.size() + kChunk - 1) / kChunk;
  std::vector<std::array<float, 3>> partial(chunks, {kLowest, kLowest, kLowest});
  quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t end = std::min(samples.size(), (k + 1) * kChunk);
      std::array<float, 3>& m = partial[k];
      for (std::size_t i = k * kChunk; i < end; ++i) {
        const float v = samples[i];
        if (std::isfinite(v) && v > m[i % 3]) m[i % 3] = v;
      }
    }
  });
  std::array<float, 3> out{kLowest, kLowest, kLowest};
  for (const auto& m : partial)
    for (std::size_t c = 0; c < 3; ++c) out[c] = std::max(out[c], m[c]);
  return out;
}

// A star is kept only when no other star with g below its own g + 3 lies closer than distance.
// Example: for g = 12, a neighbour of g = 14.9 at half the distance drops it, while g = 15.2 does
// not. Since cells are at least distance wide, every such neighbour lies in the surrounding 3 × 3
// cells.
std::vector<ColorReferenceStar> isolated_stars(std::span<const ColorReferenceStar> stars,
                                               double distance) {
  const double cell = std::max(distance, 1.0);
  auto key_of = [&](const ColorReferenceStar& s) {
    // saturating_cast keeps huge or far-off coordinates from overflowing the cell index.
    return CellKey{quorb_base::saturating_cast<std::int64_t>(std::floor(s.x / cell)),
                   quorb_base::saturating_cast<std::int64_t>(std::floor(s.y / cell))};
  };
  std::unordered_map<CellKey, std::vector<std::size_t>, CellHash> grid;
  // The grid is built serially, and the parallel loop below only reads it. Each task writes its
  // own keep byte, so unsigned char is used rather than vector<bool>, whose elements share bytes.
  for (std::size_t i = 0; i < stars.size(); ++i) grid[key_of(stars[i])].push_back(i);
  std::vector<unsigned char> keep(stars.size(), 0);
  quorb_base::pool::parallel_for(0, stars.size(), 256, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const ColorReferenceStar& s = stars[i];
      const CellKey k = key_of(s);
      const float fainter = s.g + 3.0f;
      bool alone = true;
      for (int dy = -1; dy <= 1 && alone; ++dy)
        for (int dx = -1; dx <= 1 && alone; ++dx) {
          const CellKey n{neighbour(k.x, dx), neighbour(k.y, dy)};
          // A saturated key repeats its own cell; that cell is looked at once.
          if ((dx != 0 && n.x == k.x) || (dy != 0 && n.y == k.y)) continue;
          const auto it = grid.find(n);
          if (it == grid.end()) continue;
          for (std::size_t j : it->second) {
            // Only the star itself is skipped; another star at the same position counts as a
            // neighbour whenever distance is positive.
            if (j == i) continue;
            const ColorReferenceStar& o = stars[j];
            if (o.g < fainter && std::hypot(o.x - s.x, o.y - s.y) < distance) {
              alone = false;
              break;
            }
          }
        }
      keep[i] = alone ? 1 : 0;
    }
  });
  // The survivors keep their input order, which measure_fwhm relies on to keep stars sorted by g.
  std::vector<ColorReferenceStar> out;
  for (std::size_t i = 0; i < stars.size(); ++i)
    if (keep[i]) out.push_back(stars[i]);
  return out;
}

// Two centroid steps, the second starting from the first result. The result is rejected when it
// lands more than radius from the starting guess.
std::optional<std::pair<double, double>> refine_centroid(const LinearImage& image, double x,
                                                         double y, double radius) {
  const auto first = centroid_step(image, x, y, radius);
  if (!first) return std::nullopt;
  const auto second = centroid_step(image, first->first, first->second, radius);
  if (!second) return std::nullopt;
  if (!(std::hypot(second->first - x, second->second - y) <= radius)) return std::nullopt;
  return second;
}

std::optional<double> measure_fwhm(const LinearImage& image,
                                   std::span<const ColorReferenceStar> stars,
                                   const std::array<float, 3>& ceilings) {
  // stable_sort with total_less orders stars by g, smallest first, and gives NaN magnitudes a
  // fixed place.
  std::vector<ColorReferenceStar> sorted(stars.begin(), stars.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ColorReferenceStar& a, const ColorReferenceStar& b) {
                     return quorb_base::total_less(a.g, b.g);
                   });
  const float saturation =
      std::min({ceilings[0], ceilings[1], ceilings[2], std::numeric_limits<float>::max()});
  const SkySample sky = sample_sky(image);
  // Without any finite sky pixel the sky noise is 0, so star_fwhm falls back on each ring's
  // spread.
  const float sky_noise = sky.levels.empty() ? 0.0f : level_and_spread(sky.levels).second;
  // The window starts at 7 and becomes max(3 × estimate, 7) each pass, stopping early once it
  // moves by less than 1. Example: an estimate of 3.1 gives 9.3, a change of 2.3; a next estimate
  // of 3.2 gives 9.6, a change of 0.3, and returns.
  double w = 7.0;
  std::optional<double> estimate;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<ColorReferenceStar> taken = isolated_stars(sorted, 1.5 * w);
    // At most the first 1000 isolated stars, the smallest g values, are measured per pass.
    if (taken.size() > 1000) taken.resize(1000);
    std::vector<double> values = parallel_collect<double>(taken.size(), [&](std::size_t i) {
      return star_fwhm(image, taken[i], w, saturation, sky_noise);
    });
    if (values.size() > 200) values.resize(200);
    // With fewer than 10 values the previous pass's estimate is returned, which is none on the
    // first pass.
    if (values.size() < 10) return estimate;
    estimate = quorb_stats::upper_median_f64_in_place(values);
    const double next = std::max(3.0 * *estimate, 7.0);
    if (std::fabs(next - w) < 1.0) return estimate;
    w = next;
  }
  return estimate;
}

// Aperture photometry per channel. Aperture pixels must be finite and below 85% of their channel
// ceiling, or the star is rejected. Annulus pixels lie between inner and outer, with non-finite
// ones skipped. A pixel in the aperture test is never also counted in the annulus.
std::optional<std::array<double, 3>> measure(const LinearImage& image,
                                             const ApertureGeometry& geometry,
                                             const std::array<float, 3>& ceilings, double x,
                                             double y) {
  const double outer = geometry.outer;
  const auto box = box_in_image(image, std::floor(x - outer), std::floor(y - outer),
                                std::ceil(x + outer), std::ceil(y + outer));
  if (!box) return std::nullopt;
  const std::array<float, 3> limits{0.85f * ceilings[0], 0.85f * ceilings[1], 0.85f * ceilings[2]};
  const std::span<const float> s = image.samples();
  const std::size_t width = image.width();
  const Radius in_aperture(geometry.aperture);
  const Radius inside_inner(geometry.inner);
  const Radius in_outer(outer);
  // Box size is an upper bound on both lists, so no reallocation happens in the loop.
  const std::size_t box_pixels = (box->x1 - box->x0 + 1) * (box->y1 - box->y0 + 1);
  std::array<std::vector<float>, 3> aperture;
  std::array<std::vector<float>, 3> annulus;
  for (std::size_t c = 0; c < 3; ++c) {
    aperture[c].reserve(box_pixels);
    annulus[c].reserve(box_pixels);
  }
  for (std::size_t py = box->y0; py <= box->y1; ++py)
    for (std::size_t px = box->x0; px <= box->x1; ++px) {
      const double dx = static_cast<double>(px) - x;
      const double dy = static_cast<double>(py) - y;
      const double sq = dx * dx + dy * dy;
      const float* p = s.data() + (py * width + px) * 3;
      if (in_aperture.holds(sq, dx, dy)) {
        for (std::size_t c = 0; c < 3; ++c)
          if (!std::isfinite(p[c]) || !(p[c] < limits[c])) return std::nullopt;
        for (std::size_t c = 0; c < 3; ++c) aperture[c].push_back(p[c]);
      } else if (!inside_inner.holds_strictly(sq, dx, dy) && in_outer.holds(sq, dx, dy)) {
        for (std::size_t c = 0; c < 3; ++c)
          if (std::isfinite(p[c])) annulus[c].push_back(p[c]);
      }
    }
  // Too many aperture pixels within 3% of the peak mark a flat-topped, clipped star. The limit is
  // max(0.57σ², 4); σ = 4 gives 9.12.
  const double flat_limit = std::max(0.57 * geometry.sigma * geometry.sigma, 4.0);
  std::array<double, 3> flux{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Every channel needs at least 20 annulus pixels for a background.
    if (annulus[c].size() < 20) return std::nullopt;
    const std::optional<float> b = quorb_stats::median_in_place(annulus[c]);
    if (!b) return std::nullopt;
    const std::optional<float> noise = quorb_stats::robust_sigma_in_place(annulus[c], *b);
    if (!noise) return std::nullopt;
    float peak = kLowest;
    for (float v : aperture[c]) peak = std::max(peak, v);
    const float t = 0.97f * (peak - *b);
    std::size_t top = 0;
    double f = -0.0;
    for (float v : aperture[c]) {
      const float diff = v - *b;
      if (diff >= t) ++top;
      f += static_cast<double>(diff);
    }
    if (static_cast<double>(top) > flat_limit) return std::nullopt;
    const double n = static_cast<double>(aperture[c].size());
    // Flux must exceed 20 × noise × sqrt(aperture pixels). Example: 100 pixels with noise 2 need
    // flux above 400.
    if (!(f > std::sqrt(n) * static_cast<double>(*noise) * 20.0)) return std::nullopt;
    flux[c] = f;
  }
  return flux;
}

// Per-channel sky level: the median over sampled pixels whose brightness is at most the median
// plus one spread, which keeps stars out. Example: median 0.10 and spread 0.02 admit levels up to
// 0.12.
std::array<float, 3> sky_medians(const LinearImage& image) {
  const SkySample sky = sample_sky(image);
  if (sky.pixels.empty()) return {0.0f, 0.0f, 0.0f};
  const auto [m, spread] = level_and_spread(sky.levels);
  const float ceiling = m + spread;
  const std::span<const float> s = image.samples();
  std::array<std::vector<float>, 3> channels;
  for (std::size_t k = 0; k < sky.pixels.size(); ++k) {
    // Written as a negation, so a NaN level is also excluded.
    if (!(sky.levels[k] <= ceiling)) continue;
    const float* p = s.data() + sky.pixels[k] * 3;
    for (std::size_t c = 0; c < 3; ++c) channels[c].push_back(p[c]);
  }
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c)
    out[c] = quorb_stats::median_in_place(channels[c]).value_or(0.0f);
  return out;
}

}  // namespace quorb_color::color_calibration
