// The structure maps and whole detections on a fixed synthetic frame, pinned bit for bit by
// digests stored from a reference run: any change of a map sample or of a result field (the PSF
// parameters included) changes them. The noise estimate against its sums written plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quorb_imgproc/wavelets.hpp"
#include "quorb_stars/hocus_focus_star_detection.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

// Every test builds its frame at this size, so the stored digests hold only for 700 x 460.
constexpr std::size_t kW = 700, kH = 460;

// Hashes raw object bytes, so a digest depends on each field's width and byte order (std::size_t
// counts included) as well as on its value.
struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    // Each byte is xored into the state, which is then multiplied with unsigned wraparound modulo
    // 2^64.
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  template <typename T>
  void add(const T& v) {
    // A double is hashed by its bit pattern, so 0.0 and -0.0 give different digests.
    bytes(&v, sizeof v);
  }
};

// Integer arithmetic only: a sloped background with noise, stars with a quartic profile, hot
// pixels and one saturated star.
std::vector<std::uint16_t> frame() {
  // One xorshift stream feeds the noise, star positions, amplitudes, radii and hot pixels in this
  // fixed order, so drawing one value more or fewer anywhere shifts everything after it. A zero
  // state would stay zero.
  std::uint64_t s = 88172645463325252ull;
  const auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  // Samples are 64-bit here so that overlapping stars can sum past 65535 before the clamp.
  std::vector<std::int64_t> v(kW * kH);
  for (std::size_t y = 0; y < kH; ++y)
    for (std::size_t x = 0; x < kW; ++x) {
      std::int64_t noise = 0;
      // Four draws in 0..15 give noise in 0..60 with mean 30.
      for (int k = 0; k < 4; ++k) noise += static_cast<std::int64_t>(next() % 16);
      // For example, x = 699 and y = 459 give 800 + 116 + 41 = 957 before noise.
      v[y * kW + x] = 800 + static_cast<std::int64_t>(x / 6 + y / 11) + noise;
    }
  // Star 7 gets amplitude 70000, more than 65535 at its centre, so it clips as the saturated star.
  for (int i = 0; i < 160; ++i) {
    // Centres lie at least 12 pixels from each edge, and the profile reaches at most 6 pixels, so
    // every written index stays inside the frame.
    const auto cx = static_cast<std::int64_t>(12 + next() % (kW - 24));
    const auto cy = static_cast<std::int64_t>(12 + next() % (kH - 24));
    const auto amp = static_cast<std::int64_t>(i == 7 ? 70000 : 400 + next() % 30000);
    // Lit pixels need dx^2 + dy^2 < r2 <= 48, so |dx| and |dy| are at most 6, inside the 19 x 19
    // loop.
    const auto r2 = static_cast<std::int64_t>(9 + next() % 40);
    for (std::int64_t dy = -9; dy <= 9; ++dy)
      for (std::int64_t dx = -9; dx <= 9; ++dx) {
        // The quartic profile is amp * d^2 / r2^2 in integer arithmetic; for example r2 = 16 at
        // (2, 0) gives d = 12 and adds amp * 144 / 256. The centre adds amp.
        const std::int64_t d = r2 - (dx * dx + dy * dy);
        if (d > 0)
          v[static_cast<std::size_t>(cy + dy) * kW + static_cast<std::size_t>(cx + dx)] +=
              amp * d * d / (r2 * r2);
      }
  }
  // Hot pixels are never the first or last sample; an index drawn twice gets 12000.
  for (int i = 0; i < 25; ++i) v[1 + next() % (kW * kH - 2)] += 6000;
  std::vector<std::uint16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(v[i], 0, 65535));
  return out;
}

// Hashes every result field in a fixed order, so any change in count, value or order of stars
// changes the digest.
std::uint64_t digest(const DetectionResult& r) {
  Fnv f;
  f.add(r.average_hfr);
  f.add(r.average_fwhm);
  f.add(r.noise_sigma);
  f.add(r.background_mean);
  f.add(r.stars.size());
  for (const HocusFocusStar& s : r.stars) {
    for (const double d : {s.x, s.y, s.hfr, s.fwhm, s.brightness, s.background, s.snr, s.flux})
      f.add(d);
    f.add(s.pixel_count);
    f.add(s.saturated);
    // The presence flag is hashed, so a star with no fit differs from one whose fit was omitted.
    f.add(s.psf.has_value());
    if (s.psf) {
      const PSFFitResult& p = *s.psf;
      for (const double d : {p.amplitude, p.background, p.x0, p.y0, p.width_x, p.width_y, p.angle,
                             p.r_squared, p.rms, p.fwhm, p.eccentricity})
        f.add(d);
      f.add(p.psf_type);
    }
  }
  return f.h;
}

// The estimate as plainly written: every sum one addition after the other in index order.
std::pair<double, double> reference_estimate(const std::vector<double>& values, double kappa) {
  if (values.empty()) return {1.0, 1.0};
  // Double machine epsilon: clipping passes keep only values above it, so zeros and negatives
  // leave after the first pass.
  constexpr double kEps = 2.220446049250313e-16;
  // Two passes per call: the mean, then the population variance (divided by count). It returns
  // false, with sigma and mean untouched, when nothing is kept.
  const auto stats = [&](auto keep, double& sigma, double& mean) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const double v : values)
      if (keep(v)) {
        sum += v;
        ++count;
      }
    if (count == 0) return false;
    const double m = sum / static_cast<double>(count);
    double sq = 0.0;
    for (const double v : values)
      if (keep(v)) sq += (v - m) * (v - m);
    sigma = std::sqrt(sq / static_cast<double>(count));
    mean = m;
    return true;
  };
  double sigma = 0.0, mean = 0.0;
  // The first estimate keeps every value, zeros and negatives included.
  stats([](double) { return true; }, sigma, mean);
  for (int pass = 0; pass < 4; ++pass) {
    // Both bounds are strict. For example, mean 1000, sigma 20 and kappa 4 keep kEps < v < 1080 -
    // kEps.
    const double upper = (mean + kappa * sigma) - kEps;
    double s = 0.0, m = 0.0;
    // If a pass keeps nothing, the previous sigma and mean stand.
    if (!stats([&](double v) { return kEps < v && v < upper; }, s, m)) break;
    // The new sigma and mean are adopted before stopping, even when they have converged.
    const bool converged = std::fabs(s - sigma) <= 1e-5;
    sigma = s;
    mean = m;
    if (converged) break;
  }
  return {sigma, mean};
}

// Long lists whose sums cross many binades, hold exact ties of the running sum's last place,
// negative values, zeros and a few huge values: the estimate gives the bits of the plain sums.
TEST(DetectorBits, NoiseEstimateSumsInIndexOrder) {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  // The top 53 bits are scaled by 2^-53, which gives an exact double in [0, 1).
  const auto uniform = [&] { return static_cast<double>(next() >> 11) * 0x1p-53; };
  const std::size_t n = 300000;
  std::vector<std::vector<double>> lists(6, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Three uniforms minus 1.5 give values in 940..1060 around 1000.
    lists[0][i] = 1000.0 + 40.0 * (uniform() + uniform() + uniform() - 1.5);
    // Multiples of 1/8: once the sum passes 2^50 every one is a tie or lands on the grid.
    lists[1][i] = (i == 0 ? 0x1p50 : 0.0) + static_cast<double>(next() % 64) * 0.125;
    // About 30% of the values are exact zeros, and the rest lie below 1e-3.
    lists[2][i] = uniform() < 0.3 ? 0.0 : uniform() * 1e-3;
    // Indices 5, 9978, ... up to 299195 give 31 outliers of 1e12 for the clipping to remove.
    lists[3][i] = (i % 9973 == 5) ? 1e12 : 500.0 + uniform();
    // Values lie in [-0.25, 0.75), about a quarter of them negative.
    lists[4][i] = uniform() - 0.25;
    // The first half is tiny and the second half huge, so the sums span almost the whole exponent
    // range.
    lists[5][i] = (i < n / 2 ? 1e-300 : 1e300) * uniform();
  }
  for (std::size_t k = 0; k < lists.size(); ++k) {
    for (const double kappa : {4.0, 1.0}) {
      const auto [sigma, mean] = kappa_sigma_noise_estimate(lists[k], kappa);
      const auto [ref_sigma, ref_mean] = reference_estimate(lists[k], kappa);
      // Comparing bit patterns fails even on a last-place difference or a zero's sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(sigma), std::bit_cast<std::uint64_t>(ref_sigma))
          << k << " " << kappa;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(mean), std::bit_cast<std::uint64_t>(ref_mean))
          << k << " " << kappa;
    }
  }
}

// This fails first when the generator or its arithmetic changes, which separates frame changes
// from detector changes.
TEST(DetectorBits, FrameIsTheStoredOne) {
  const auto img = frame();
  Fnv f;
  f.bytes(img.data(), img.size() * sizeof(std::uint16_t));
  EXPECT_EQ(f.h, 10356531826689348879u);
}

TEST(DetectorBits, StructureMaps) {
  const auto img = frame();
  struct Case {
    StructureRemoval removal;
    std::size_t layers;
    std::uint64_t digest;
  } cases[] = {{StructureRemoval::kFiltered, 4, 16241976795217542001u},
               {StructureRemoval::kFiltered, 5, 10766497022606524018u},
               {StructureRemoval::kFiltered, 0, 7875781523344535939u},
               {StructureRemoval::kAtrous, 4, 3613765256336622423u},
               {StructureRemoval::kAtrous, 3, 16829828945107380801u}};
  for (const Case& c : cases) {
    DetectionParams p;
    p.structure_removal = c.removal;
    p.structure_layers = c.layers;
    const std::vector<double> map = create_structure_map(img, kW, kH, p);
    // A size mismatch stops the test here, not as a puzzling digest mismatch.
    ASSERT_EQ(map.size(), img.size());
    Fnv f;
    f.bytes(map.data(), map.size() * sizeof(double));
    EXPECT_EQ(f.h, c.digest) << static_cast<int>(c.removal) << " " << c.layers;
  }
}

TEST(DetectorBits, FilteredRemovalOfFloats) {
  const auto img = frame();
  // Every 16-bit value converts exactly to float.
  const std::vector<float> f32(img.begin(), img.end());
  for (const auto& [layers, expected] :
       {std::pair<std::size_t, std::uint64_t>{4, 8006300428528377345u},
        std::pair<std::size_t, std::uint64_t>{6, 13424166642400487276u}}) {
    const quorb_imgproc::wavelets::StructureRemover remover{layers};
    const std::vector<float> out = remover.remove_structures_filtered_f32(f32, kW, kH);
    Fnv f;
    f.bytes(out.data(), out.size() * sizeof(float));
    EXPECT_EQ(f.h, expected) << layers;
  }
}

TEST(DetectorBits, WholeDetections) {
  const auto img = frame();
  struct Case {
    PSFType psf;
    StructureRemoval removal;
    std::size_t layers, noise_radius, binning;
    std::uint64_t digest;
  } cases[] = {{PSFType::kMoffat4, StructureRemoval::kFiltered, 4, 4, 1, 16586888665738559249u},
               {PSFType::kNone, StructureRemoval::kFiltered, 5, 0, 1, 10283792931330930421u},
               {PSFType::kGaussian, StructureRemoval::kAtrous, 4, 4, 1, 11845114149183004537u},
               {PSFType::kNone, StructureRemoval::kFiltered, 3, 4, 2, 6778001246432116167u}};
  for (const Case& c : cases) {
    DetectionParams p;
    p.psf_type = c.psf;
    p.structure_removal = c.removal;
    p.structure_layers = c.layers;
    p.noise_reduction_radius = c.noise_radius;
    p.binning = c.binning;
    const DetectionResult r = detect_measured(img, kW, kH, p);
    // More than ten stars, so a digest of a near-empty result cannot pass by accident.
    EXPECT_GT(r.stars.size(), 10u);
    EXPECT_EQ(digest(r), c.digest) << static_cast<int>(c.psf) << " " << c.layers;
  }
}

}  // namespace
}  // namespace quorb_stars::hocus_focus_star_detection
