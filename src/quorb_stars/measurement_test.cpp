// Star measurement and validation, and the detection entries on synthetic frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quorb_stars/hocus_focus_star_detection.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

// Every scene and the measuring wrapper below use this 48 x 48 frame size.
constexpr std::size_t kW = 48, kH = 48;

// A frame of constant background with a round blob; the candidate covers the 7 x 7 box at
// (x0, y0) with all its pixels.
struct Scene {
  std::vector<std::uint16_t> image;
  StarCandidate candidate;
};

// Each box pixel gets background + (peak - background) * exp(-r^2 / 2 sigma^2), rounded, about (x0
// + 3, y0 + 3). The centre pixel therefore holds exactly `peak`. The centroid is the mean of x0
// ... x0 + 6, again x0 + 3; for the default box that is 23, half a pixel left of and above the box
// centre 23.5.
Scene scene(double background, double peak, std::size_t x0 = 20, std::size_t y0 = 20,
            double sigma = 2.0) {
  Scene s;
  s.image.assign(kW * kH, static_cast<std::uint16_t>(background));
  const double cx = static_cast<double>(x0) + 3.0, cy = static_cast<double>(y0) + 3.0;
  double sx = 0, sy = 0;
  for (std::size_t y = y0; y < y0 + 7; ++y) {
    for (std::size_t x = x0; x < x0 + 7; ++x) {
      const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      // Values are rounded with lround before narrowing, so a blob that reaches 65535 would need
      // peak below 65535.5.
      s.image[y * kW + x] = static_cast<std::uint16_t>(
          std::lround(background + (peak - background) * std::exp(-r2 / (2 * sigma * sigma))));
      s.candidate.coordinates.emplace_back(x, y);
      sx += static_cast<double>(x);
      sy += static_cast<double>(y);
    }
  }
  s.candidate.centroid_x = sx / 49.0;
  s.candidate.centroid_y = sy / 49.0;
  s.candidate.box_x = x0;
  s.candidate.box_y = y0;
  s.candidate.box_width = 7;
  s.candidate.box_height = 7;
  return s;
}

// Without a PSF fit the FWHM is derived from the HFR, which lets tests check it exactly.
DetectionParams no_psf() {
  DetectionParams p;
  p.psf_type = PSFType::kNone;
  return p;
}

// The last argument is the noise sigma; the SNR checks below divide the peak above background by
// it.
std::optional<HocusFocusStar> measure(const Scene& s, const DetectionParams& p, double sigma) {
  return measure_star_properties(s.candidate, s.image, kW, kH, p, sigma);
}

TEST(Measure, MeasuresBackgroundPeakFluxAndHfr) {
  const Scene s = scene(1000, 5000);
  const auto star = measure(s, no_psf(), 20.0);
  ASSERT_TRUE(star);
  EXPECT_EQ(star->background, 1000.0);
  EXPECT_EQ(star->brightness, 5000.0);
  // (5000 - 1000) / 20 = 200.
  EXPECT_DOUBLE_EQ(star->snr, 200.0);
  // Recomputes flux as the background-subtracted sum over the 7 x 7 box, and HFR as the
  // flux-weighted mean distance from pixel (23, 23).
  double flux = 0, dsum = 0;
  for (std::size_t y = 20; y < 27; ++y)
    for (std::size_t x = 20; x < 27; ++x) {
      const double d = s.image[y * kW + x] - 1000.0;
      flux += d;
      dsum += std::hypot(x - 23.0, y - 23.0) * d;
    }
  EXPECT_DOUBLE_EQ(star->flux, flux);
  EXPECT_DOUBLE_EQ(star->hfr, dsum / flux);
  // With no PSF the FWHM is 2 x 1.177 x HFR.
  EXPECT_DOUBLE_EQ(star->fwhm, 2 * 1.177 * star->hfr);
  EXPECT_EQ(star->pixel_count, 49u);
  EXPECT_FALSE(star->psf);
  EXPECT_FALSE(star->saturated);
}

// A box touching the first or last row or column is rejected: x0 = kW - 7 = 41 ends at column 47.
// A one-pixel margin (x0 = 1, or kW - 8 = 40 ending at 46) is accepted.
TEST(Measure, RejectsBoxesAtTheImageEdge) {
  EXPECT_FALSE(measure(scene(1000, 5000, 0, 20), no_psf(), 20.0));
  EXPECT_FALSE(measure(scene(1000, 5000, 20, 0), no_psf(), 20.0));
  EXPECT_FALSE(measure(scene(1000, 5000, kW - 7, 20), no_psf(), 20.0));
  EXPECT_FALSE(measure(scene(1000, 5000, 20, kH - 7), no_psf(), 20.0));
  EXPECT_TRUE(measure(scene(1000, 5000, 1, 1), no_psf(), 20.0));
  EXPECT_TRUE(measure(scene(1000, 5000, kW - 8, kH - 8), no_psf(), 20.0));
}

TEST(Measure, BackgroundBoxIsShiftedNotShortenedAtTheLeftAndTopEdges) {
  // Box at column (or row) 1 with margin 3: the background box starts at 0 and keeps its full
  // 13 samples of width (height), so its last columns (rows), at 1100, are the majority.
  for (const bool left : {true, false}) {
    Scene s = left ? scene(1000, 5000, 1, 20) : scene(1000, 5000, 20, 1);
    // Repainting starts at column (row) 8, just past the blob box 1 ... 7, so only the background
    // box's tail changes.
    for (std::size_t y = 0; y < kH; ++y)
      for (std::size_t x = 0; x < kW; ++x)
        if ((left ? x : y) >= 8) s.image[y * kW + x] = 1100;
    const auto star = measure(s, no_psf(), 20.0);
    ASSERT_TRUE(star) << left;
    EXPECT_EQ(star->background, 1100.0) << left;
  }
}

TEST(Measure, SignalToNoiseMustExceedTheSensitivity) {
  // An SNR of exactly 200 / 20 = 10 is rejected; 201 / 20 = 10.05 passes, so the test is strict.
  EXPECT_FALSE(measure(scene(1000, 1200), no_psf(), 20.0));
  const auto pass = measure(scene(1000, 1201), no_psf(), 20.0);
  ASSERT_TRUE(pass);
  EXPECT_DOUBLE_EQ(pass->snr, 201.0 / 20.0);
  // A tiny sigma is used as given, so the SNR becomes 200000.
  const auto floored = measure(scene(1000, 1200), no_psf(), 0.001);
  ASSERT_TRUE(floored);
  EXPECT_DOUBLE_EQ(floored->snr, 200.0 / 0.001);
}

TEST(Measure, FlatSparseOffCentreAndSmallBlobsAreRejected) {
  // Every box pixel equals the peak 1000, so the median equals the peak and the default
  // median-to-peak ratio rejects it; a ratio of 2.0 lets it through.
  Scene flat = scene(100, 1000);
  for (const auto& [x, y] : flat.candidate.coordinates) flat.image[y * kW + x] = 1000;
  EXPECT_FALSE(measure(flat, no_psf(), 1.0));
  DetectionParams lenient = no_psf();
  lenient.median_peak_ratio = 2.0;
  EXPECT_TRUE(measure(flat, lenient, 1.0));

  // With the default ratio 0.75: a median at 0.72 of the peak is kept, at 0.78 rejected.
  for (const double median : {720.0, 780.0}) {
    // Background 0, centre 1000 and the other 48 pixels at `median`, so the box median is that
    // value: 720 / 1000 = 0.72 < 0.75 passes, 0.78 does not.
    Scene plateau = scene(0, 1000);
    for (const auto& [x, y] : plateau.candidate.coordinates)
      plateau.image[y * kW + x] = static_cast<std::uint16_t>(x == 23 && y == 23 ? 1000 : median);
    EXPECT_EQ(measure(plateau, no_psf(), 1.0).has_value(), median == 720.0) << median;
  }
  DetectionParams at_median = no_psf();
  at_median.median_peak_ratio = 0.9;  // median 1000 - background 100 = 0.9 * peak 1000
  EXPECT_FALSE(measure(flat, at_median, 1.0));
  // A ratio equal to the blob's own rejects it; one ulp above keeps it.
  at_median.median_peak_ratio = std::nextafter(0.9, 1.0);
  EXPECT_TRUE(measure(flat, at_median, 1.0));

  Scene sparse = scene(1000, 5000);
  // This keeps the first 24 coordinates, so the fill is 24 / 49, about 0.49.
  sparse.candidate.coordinates.resize(24);  // 24 / 49 < 0.5
  EXPECT_FALSE(measure(sparse, no_psf(), 20.0));
  DetectionParams at_fill = no_psf();
  at_fill.min_fill_ratio = 24.0 / 49.0;  // a fill equal to the minimum is enough
  EXPECT_TRUE(measure(sparse, at_fill, 20.0));

  Scene off = scene(1000, 5000);
  off.candidate.centroid_x -= 0.56;  // 1.06 from the box centre 23.5, above 0.3 * 3.5
  EXPECT_FALSE(measure(off, no_psf(), 20.0));
  // Now 22.46, which is 1.04 from 23.5, within 1.05.
  off.candidate.centroid_x += 0.02;
  EXPECT_TRUE(measure(off, no_psf(), 20.0));

  const Scene s = scene(1000, 5000);
  // An HFR equal to min_hfr rejects the star and one ulp above passes, so the HFR must exceed the
  // minimum strictly.
  const double hfr = measure(s, no_psf(), 20.0)->hfr;
  DetectionParams at = no_psf();
  at.min_hfr = hfr;
  EXPECT_FALSE(measure(s, at, 20.0));
  at.min_hfr = std::nextafter(hfr, 0.0);
  EXPECT_TRUE(measure(s, at, 20.0));
}

TEST(Measure, SaturatedStarsAreDroppedOrKeptAndMarked) {
  // 2000 + 63000 = 65000 is past the saturation level, so the default parameters drop the star.
  const Scene s = scene(2000, 63000);
  EXPECT_FALSE(measure(s, no_psf(), 20.0));
  DetectionParams keep = no_psf();
  keep.keep_saturated = true;
  const auto star = measure(s, keep, 20.0);
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->saturated);
  // The level is 0.99 x 65535 = 64879.65: background and peak summing to 64879 stay below it,
  // to 64880 reach it.
  const auto below = measure(scene(2000, 62879), keep, 20.0);
  ASSERT_TRUE(below);
  EXPECT_FALSE(below->saturated);
  // Below the level the star is kept even when saturated stars are not.
  EXPECT_TRUE(measure(scene(2000, 62879), no_psf(), 20.0));
  // 2000 + 62880 = 64880 ≥ 64879.65.
  const auto at = measure(scene(2000, 62880), keep, 20.0);
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->saturated);
}

// For a Gaussian of sigma 1.5 the FWHM is 2 sqrt(2 ln 2) x 1.5, about 3.53; the fitted value must
// come within 0.15 and becomes the star's FWHM.
TEST(Measure, PsfFitReplacesTheFwhm) {
  const Scene s = scene(1000, 20000, 20, 20, 1.5);
  DetectionParams p;
  p.psf_type = PSFType::kGaussian;
  const auto star = measure(s, p, 20.0);
  ASSERT_TRUE(star && star->psf);
  EXPECT_EQ(star->fwhm, star->psf->fwhm);
  EXPECT_NEAR(star->psf->fwhm, 2.0 * 1.1774100225154747 * 1.5, 0.15);
}

// Gaussian stars on a noisy background, as a 16-bit frame.
std::vector<std::uint16_t> star_field(std::size_t w, std::size_t h,
                                      const std::vector<std::pair<double, double>>& centres,
                                      double sigma, double amplitude, double noise_sigma,
                                      std::uint32_t seed) {
  // A fixed seed makes the frame, and every count asserted on it, the same on each run.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, noise_sigma);
  std::vector<std::uint16_t> img(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // The background is 1000 plus Gaussian noise; each centre adds its own Gaussian, and the sum
      // is clamped to 0 ... 65535 before rounding.
      double v = 1000.0 + noise(rng);
      for (const auto& [cx, cy] : centres) {
        const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        v += amplitude * std::exp(-r2 / (2 * sigma * sigma));
      }
      img[y * w + x] = static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 65535.0)));
    }
  }
  return img;
}

TEST(Detect, FindsSyntheticStarsAtTheirPositions) {
  const std::vector<std::pair<double, double>> truth = {
      {40.3, 40.7}, {120.5, 50.2}, {60.8, 130.1}, {150.2, 150.6}};
  // Peak 400 over noise 4 (SNR 100), sigma 2.5: the core stays well below the hot-pixel limit
  // of 65.5 counts above its 3 x 3 median, so the filter leaves the stars' shape alone.
  const auto img = star_field(200, 200, truth, 2.5, 400.0, 4.0, 7);
  // The same frame is run with and without a PSF fit.
  for (const PSFType type : {PSFType::kGaussian, PSFType::kNone}) {
    DetectionParams p;
    p.psf_type = type;
    // The noise reduction would widen the stars (by sigma 2): measure the frame as is.
    p.noise_reduction_radius = 0;
    const DetectionResult r = detect_measured(img, 200, 200, p);
    // Exactly four stars: none missed and no noise blob kept.
    ASSERT_EQ(r.stars.size(), truth.size());
    for (const auto& [tx, ty] : truth) {
      // A star matches a true centre when it lies within 1 pixel.
      const auto it = std::find_if(r.stars.begin(), r.stars.end(), [&](const HocusFocusStar& s) {
        return std::hypot(s.x - tx, s.y - ty) < 1.0;
      });
      ASSERT_NE(it, r.stars.end()) << tx << "," << ty;
      EXPECT_GT(it->snr, 50.0);
      // The reported position is the plain mean of the blob's pixels.
      EXPECT_NEAR(it->x, tx, 0.25);
      EXPECT_NEAR(it->y, ty, 0.25);
      if (type == PSFType::kNone) {
        EXPECT_FALSE(it->psf);
        EXPECT_DOUBLE_EQ(it->fwhm, 2 * 1.177 * it->hfr);
        continue;
      }
      ASSERT_TRUE(it->psf);
      // The fit's offset, added to the blob's mean position, lands within 0.05 of the true centre.
      EXPECT_NEAR(it->x + it->psf->x0, tx, 0.05);
      EXPECT_NEAR(it->y + it->psf->y0, ty, 0.05);
      // 5.89 is about 2 x 1.1774 x 2.5, the true FWHM; the tolerance is 3 % of it.
      EXPECT_NEAR(it->fwhm, 2.0 * 1.1774100225154747 * 2.5, 0.03 * 5.89);
    }
    double mean = 0;
    for (const auto& s : r.stars) mean += s.hfr;
    // average_hfr is the plain mean of the stars' HFRs.
    EXPECT_DOUBLE_EQ(r.average_hfr, mean / static_cast<double>(r.stars.size()));
  }
}

TEST(Detect, BinningMapsResultsBackToFullResolution) {
  const std::vector<std::pair<double, double>> truth = {{50.5, 60.5}, {130.5, 120.5}};
  const auto img = star_field(192, 192, truth, 3.0, 12000.0, 10.0, 11);
  DetectionParams p;
  p.psf_type = PSFType::kNone;
  p.binning = 2;
  const DetectionResult binned = detect_measured(img, 192, 192, p);
  ASSERT_EQ(binned.stars.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(binned.stars[i].x, truth[i].first, 0.3);
    EXPECT_NEAR(binned.stars[i].y, truth[i].second, 0.3);
    // Each binned pixel stands for 2 x 2 full-resolution pixels, so counts come in multiples of 4.
    EXPECT_EQ(binned.stars[i].pixel_count % 4, 0u);
  }
  // A binned side below 16 pixels: detection runs unbinned and equals binning 1.
  const auto small = star_field(30, 40, {{15.0, 20.0}}, 1.5, 8000.0, 10.0, 3);
  DetectionParams one = p;
  one.binning = 1;
  const auto a = detect_measured(small, 30, 40, p);
  const auto b = detect_measured(small, 30, 40, one);
  ASSERT_EQ(a.stars.size(), b.stars.size());
  for (std::size_t i = 0; i < a.stars.size(); ++i) EXPECT_EQ(a.stars[i].x, b.stars[i].x);
  // A binned side of exactly 16 pixels is still binned.
  const auto edge = star_field(32, 80, {{16.0, 40.0}}, 3.0, 12000.0, 10.0, 5);
  DetectionParams bare = p;
  bare.noise_reduction_radius = 0;
  std::vector<std::uint16_t> filtered(edge.size());
  // The prepared frame is rebuilt by hand: hot-pixel filter at hot_pixel_threshold x 65535, then 2
  // x 2 averaging, and no noise reduction since the radius is 0.
  apply_hotpixel_filter(edge, filtered, 32, 80, bare.hot_pixel_threshold * 65535.0);
  const auto direct = detect_on_prepared(bin_average(filtered, 32, 80, 2), 16, 40, bare);
  const auto mapped = detect_measured(edge, 32, 80, bare);
  ASSERT_EQ(direct.stars.size(), 1u);
  ASSERT_EQ(mapped.stars.size(), 1u);
  // Binned column b covers full-resolution columns 2b and 2b + 1, whose centre is 2b + 0.5: b = 8
  // maps to 16.5.
  EXPECT_EQ(mapped.stars[0].x, direct.stars[0].x * 2.0 + 0.5);
  EXPECT_EQ(mapped.stars[0].y, direct.stars[0].y * 2.0 + 0.5);
  EXPECT_EQ(mapped.stars[0].pixel_count, direct.stars[0].pixel_count * 4);
}

TEST(Detect, EmptyAndStarlessFrames) {
  // An empty frame returns no stars and a noise sigma of 1.0.
  const DetectionResult empty = detect_measured({}, 0, 0, DetectionParams{});
  EXPECT_TRUE(empty.stars.empty());
  EXPECT_EQ(empty.noise_sigma, 1.0);
  const std::vector<std::uint16_t> flat(64 * 64, 1000);
  // A constant frame yields no stars, and both averages are 0.
  const DetectionResult r = detect_measured(flat, 64, 64, DetectionParams{});
  EXPECT_TRUE(r.stars.empty());
  EXPECT_EQ(r.average_hfr, 0.0);
  EXPECT_EQ(r.average_fwhm, 0.0);
}

}  // namespace
}  // namespace quorb_stars::hocus_focus_star_detection
