// The fitted background: its self-check, rendering and both corrections with their checks.
#include "quorb_background/fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_background {
namespace {

using quorb_base::test_support::outcome;

// A 3-channel 5 x 4 fit with a plane per channel: c + 1 + u + 0.5·v.
BackgroundFit plane_fit(std::size_t w = 5, std::size_t h = 4, std::size_t ch = 3) {
  // Channel c gets the degree-1 coefficients {c + 3, 1, 0.5} and the reference c + 3. The
  // reference equals the constant term, so at u = v = 0 the background equals the reference.
  BackgroundFit f;
  f.width = w;
  f.height = h;
  f.channels = ch;
  PolynomialSurface p;
  p.degree = 1;
  for (std::size_t c = 0; c < ch; ++c) {
    // The order is constant, then u, then v. This matches the row kernels, where degree t lists
    // x^t first and v^t last.
    p.coefficients.push_back({static_cast<double>(c) + 3.0, 1.0, 0.5});
    f.reference.push_back(static_cast<double>(c) + 3.0);
  }
  f.model = p;
  return f;
}

BackgroundFit rbf_fit() {
  // There is one channel and four centres, so each weight set has 4 + 3 = 7 entries. The first
  // four are kernel weights, and the last three are the affine tail: constant 5.0, u slope 0.5 and
  // v slope 0.25.
  BackgroundFit f = plane_fit(6, 3, 1);
  RadialBasisSurface r;
  r.centers = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  r.weights = {{0.1, -0.2, 0.3, -0.1, 5.0, 0.5, 0.25}};
  f.model = r;
  return f;
}

// Each case changes one field of a fresh, valid three-channel plane fit and expects validate() to
// report exactly that message; the first case, which changes nothing, shows that the unchanged fit
// passes.
TEST(BackgroundFit, ValidateMessages) {
  const std::string p = "invalid fitted background: ";
  const double nan = std::nan("");
  struct Case {
    std::function<void(BackgroundFit&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](BackgroundFit&) {}, "ok"},
      {[](BackgroundFit& f) { f.channels = 0; },
       p + "dimensions and channel count must be non-zero"},
      {[](BackgroundFit& f) { f.width = std::numeric_limits<std::size_t>::max(); },
       p + "image dimensions overflow"},
      {[](BackgroundFit& f) { f.reference.pop_back(); },
       p + "reference has 2 channels; expected 3"},
      {[=](BackgroundFit& f) { f.reference[1] = nan; }, p + "reference levels must all be finite"},
      {[](BackgroundFit& f) { std::get<PolynomialSurface>(f.model).degree = 5; },
       p + "polynomial degree must be between 0 and 4"},
      {[](BackgroundFit& f) { std::get<PolynomialSurface>(f.model).coefficients.pop_back(); },
       p + "polynomial has 2 channel coefficient sets; expected 3"},
      {[](BackgroundFit& f) { std::get<PolynomialSurface>(f.model).coefficients[1].push_back(0); },
       p + "polynomial channel 1 has 4 coefficients; expected 3"},
      {[](BackgroundFit& f) { std::get<PolynomialSurface>(f.model).coefficients[2][0] = INFINITY; },
       p + "polynomial coefficients must all be finite"},
  };
  // A new fit is built for every case, so one case's change never leaks into the next.
  for (const Case& c : cases) {
    BackgroundFit f = plane_fit();
    c.change(f);
    EXPECT_EQ(outcome(f.validate()), c.expected);
  }
  const std::vector<Case> rbf_cases = {
      {[](BackgroundFit&) {}, "ok"},
      {[=](BackgroundFit& f) { std::get<RadialBasisSurface>(f.model).smoothing = -1.0; },
       p + "radial-basis smoothing must be finite and non-negative"},
      {[=](BackgroundFit& f) { std::get<RadialBasisSurface>(f.model).centers[0].v = nan; },
       p + "radial-basis model needs at least four finite centers"},
      {[](BackgroundFit& f) {
         // The centre and its weight are removed together (three centres and six weights), so only
         // the centre count fails, not the weight length.
         auto& r = std::get<RadialBasisSurface>(f.model);
         r.centers.pop_back();
         r.weights[0].pop_back();
       },
       p + "radial-basis model needs at least four finite centers"},
      {[](BackgroundFit& f) { std::get<RadialBasisSurface>(f.model).weights.push_back({}); },
       p + "radial-basis model has 2 channel coefficient sets; expected 1"},
      {[](BackgroundFit& f) { std::get<RadialBasisSurface>(f.model).weights[0].pop_back(); },
       p + "radial-basis channel 0 has 6 coefficients; expected 7"},
      {[=](BackgroundFit& f) { std::get<RadialBasisSurface>(f.model).weights[0][6] = nan; },
       p + "radial-basis coefficients must all be finite"},
  };
  for (const Case& c : rbf_cases) {
    BackgroundFit f = rbf_fit();
    c.change(f);
    EXPECT_EQ(outcome(f.validate()), c.expected);
  }
}

// The third fit is a single pixel with three channels, which covers the smallest image.
TEST(BackgroundFit, RenderIsInterleavedAndMatchesThePointEvaluation) {
  for (const BackgroundFit& f : {plane_fit(), rbf_fit(), plane_fit(1, 1, 3)}) {
    auto img = f.render();
    ASSERT_OK(img);
    ASSERT_EQ(img->size(), f.width * f.height * f.channels);
    // Each rendered sample sits at (y·width + x)·channels + c. It must equal, as a float, the
    // point evaluation at the normalized coordinates of its column and row.
    for (std::size_t y = 0; y < f.height; ++y)
      for (std::size_t x = 0; x < f.width; ++x)
        for (std::size_t c = 0; c < f.channels; ++c)
          EXPECT_EQ((*img)[(y * f.width + x) * f.channels + c],
                    static_cast<float>(evaluate_model_normalized(f.model, c, normalized(x, f.width),
                                                                 normalized(y, f.height))));
  }
  // An invalid fit cannot render; render reports the same message that validate gives.
  BackgroundFit bad = plane_fit();
  bad.channels = 0;
  EXPECT_ERROR(bad.render(),
               "invalid fitted background: dimensions and channel count must be non-zero");
}

// The image is the rendered background itself, so subtraction at full strength should leave each
// channel at its reference level.
TEST(BackgroundFit, SubtractAndDivide) {
  const BackgroundFit f = plane_fit();
  auto bg = f.render();
  ASSERT_OK(bg);
  std::vector<float> image(bg->begin(), bg->end());
  // Index 4 is pixel 1, channel 1, and index 7 is pixel 2, channel 1. Their non-finite values must
  // pass through unchanged.
  image[4] = NAN;
  image[7] = -INFINITY;
  auto sub = f.correct_with_strength(image, false, 1.0);
  ASSERT_OK(sub);
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (i == 4) {
      EXPECT_TRUE(std::isnan((*sub)[i]));
    } else if (i == 7) {
      EXPECT_EQ((*sub)[i], -INFINITY);
    } else {
      // With three interleaved channels, i % 3 is the channel of sample i.
      EXPECT_NEAR((*sub)[i], f.reference[i % 3], 1e-6) << i;
    }
  }
  auto div = f.correct_with_strength(image, true, 0.5);
  ASSERT_OK(div);
  // Index 3 is pixel (1, 0), channel 0. F is the background there and G is the channel's
  // reference. At strength 0.5 the factor is the fused 1 + 0.5·(G/F − 1), which is then multiplied
  // by the pixel.
  const double F = evaluate_model_normalized(f.model, 0, normalized(1, 5), normalized(0, 4));
  const double G = f.reference[0];
  EXPECT_EQ((*div)[3],
            static_cast<float>(std::fma(0.5, G / F - 1.0, 1.0) * static_cast<double>(image[3])));
  EXPECT_TRUE(std::isnan((*div)[4]));

  // The division factor is one fused multiply-add: rounded apart, 1 + s·(G/F - 1) would give
  // 0x1.0be414p+0 here.
  BackgroundFit one = plane_fit(1, 1, 1);
  // With zero slopes the background is this constant everywhere, so F is this value and G is 1.
  std::get<PolynomialSurface>(one.model).coefficients[0] = {0x1.58787d317c976p+0, 0.0, 0.0};
  one.reference = {1.0};
  const std::vector<float> px{0x1.52c93cp+0f};
  auto fused = one.correct_with_strength(px, true, 0x1.a12bb0cf87d9cp-1);
  ASSERT_OK(fused);
  EXPECT_EQ((*fused)[0], 0x1.0be416p+0f);
}

// The 60 samples are 5 × 4 pixels × 3 channels.
TEST(BackgroundFit, CorrectionChecksInOrder) {
  BackgroundFit f = plane_fit();
  const std::vector<float> image(60, 2.0f);
  const std::vector<float> short_image(59, 2.0f);
  // The buffer size is checked before the strength, so the out-of-range strength 7 is never
  // reported here.
  EXPECT_ERROR(f.correct_with_strength(short_image, false, 7.0),
               "invalid image: pixel buffer has 59 samples; expected 60");
  EXPECT_ERROR(f.correct_with_strength(image, false, 1.5),
               "invalid correction strength: expected a finite value in [0, 1], got 1.5");
  EXPECT_ERROR(f.correct_with_strength(image, true, std::nan("")),
               "invalid correction strength: expected a finite value in [0, 1], got NaN");
  EXPECT_ERROR(f.correct_with_strength(image, true, -0.1),
               "invalid correction strength: expected a finite value in [0, 1], got -0.1");

  // Strength 0 (or -0) is an exact copy, even with a zero reference in division mode.
  f.reference[1] = 0.0;
  // Both signed zeros are taken as strength 0 and return the input unchanged, before any reference
  // check.
  for (double s : {0.0, -0.0}) {
    auto copy = f.correct_with_strength(image, true, s);
    ASSERT_OK(copy);
    EXPECT_EQ(std::vector<float>(copy->begin(), copy->end()), image);
  }
  EXPECT_ERROR(f.correct_with_strength(image, true, 1.0),
               "multiplicative background reference is zero or non-finite for channel 1");
  // A reference of exactly 1e-12 is still rejected, while the next case's slightly larger value
  // passes, so a reference of 1e-12 or below counts as zero.
  f.reference[1] = 1e-12;
  EXPECT_ERROR(f.correct_with_strength(image, true, 1.0),
               "multiplicative background reference is zero or non-finite for channel 1");
  f.reference[1] = 1.0000001e-12;
  // The reference passes; the background (about 4) is then far above 1e-9·G + 1e-12.
  EXPECT_OK(f.correct_with_strength(image, true, 1.0));
  // Subtraction does not use the reference as a divisor, so it passes as well.
  EXPECT_OK(f.correct_with_strength(image, false, 1.0));
}

// The 200 × 300 image is large enough that row order matters when the reported pixel is chosen.
TEST(BackgroundFit, DivisionUnsafeReportsTheFirstPixelInRowOrder) {
  // Channel 0: 0.6 + u — negative left of u = -0.6, opposite in sign to the reference 1.
  BackgroundFit f = plane_fit(200, 300, 2);
  auto& p = std::get<PolynomialSurface>(f.model);
  // At column 0, u = −1, so channel 0 is 0.6 − 1 = −0.4. That sign is opposite to the reference 1,
  // so (0, 0) is the first unsafe pixel.
  p.coefficients[0] = {0.6, 1.0, 0.0};
  p.coefficients[1] = {5.0, 0.0, 0.0};
  f.reference = {1.0, 5.0};
  const std::vector<float> image(200 * 300 * 2, 1.0f);
  EXPECT_ERROR(f.correct_with_strength(image, true, 1.0),
               "multiplicative background is unsafe at (0, 0), channel 0");
  // Channel 1 is v against a negative reference: rows above the middle (v < 0) are safe, and the
  // first unsafe pixel is column 0 of the first row below it, whatever the scheduling.
  p.coefficients[0] = {2.0, 0.0, 0.0};
  p.coefficients[1] = {0.0, 0.0, 1.0};
  f.reference = {2.0, -1.0};
  auto r = f.correct_with_strength(image, true, 1.0);
  // Row 149 gives v = 298/299 − 1 = −1/299, which has the reference's sign and is safe. Row 150
  // gives +1/299, which is not.
  const std::size_t first_row = 150;  // v = 2·150/299 − 1 > 0
  EXPECT_ERROR(r, "multiplicative background is unsafe at (0, " + std::to_string(first_row) +
                      "), channel 1");

  // A background of exactly 1e-9·|G| + 1e-12 is unsafe; the next larger value is not.
  const double edge = std::fma(1.0, 1e-9, 1e-12);
  p.coefficients[0] = {edge, 0.0, 0.0};
  p.coefficients[1] = {5.0, 0.0, 0.0};
  f.reference = {1.0, 5.0};
  EXPECT_ERROR(f.correct_with_strength(image, true, 1.0),
               "multiplicative background is unsafe at (0, 0), channel 0");
  // The next double above the threshold passes, so a background passes only when it is strictly
  // greater than the threshold.
  p.coefficients[0][0] = std::nextafter(edge, 1.0);
  EXPECT_OK(f.correct_with_strength(image, true, 1.0));
}

}  // namespace
}  // namespace quorb_background
