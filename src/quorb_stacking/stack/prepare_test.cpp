/*
 * Exercises frame preparation on synthetic renderings of one fixed star field over a smooth
 * nebula, each placed by a known similarity, brightness and noise level. The PrepareFrame fixture
 * renders an identity reference with noise 2, builds a registrar on it and measures its noise.
 * Each test then calls prepare_frame through prepare(), with no Bayer layout, or calls
 * prepare_registered directly. The tests check the recovered transform, gain and weight, and the
 * rejection kind or text for each acceptance limit. Separate tests cover the calibration order and
 * errors of prepare_reference, and the folding done by rotation_deviation_degrees.
 */
#include "quorb_stacking/stack/prepare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>

#include "quorb_stacking/noise.hpp"

namespace quorb_stacking::stack {
namespace {

using quorb_raster::LinearImage;
using registration::SimilarityTransform;

// Every rendered image, reference and frames alike, is 400 × 300.
constexpr std::size_t kW = 400;
constexpr std::size_t kH = 300;

struct Star {
  double x, y, flux;
};

std::vector<Star> star_list() {
  // The fixed seed gives every render the same 120 stars in reference coordinates. Each is at
  // least 10 px from every edge, with flux from 300 to 6300; cubing the uniform draw skews most of
  // them faint.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> ux(10, kW - 10), uy(10, kH - 10), uf(0, 1);
  std::vector<Star> s;
  for (int i = 0; i < 120; ++i)
    s.push_back({ux(rng), uy(rng), 300.0 + 6000.0 * std::pow(uf(rng), 3)});
  return s;
}

// The frame whose similarity to the reference is `t` (frame → reference): a smooth nebula that
// dominates the sky's spread (so dispersion gains measure brightness) and stars, multiplied by
// `transparency`, with noise of `sigma` on top.
LinearImage render(const SimilarityTransform& t, double transparency, double sigma, unsigned seed,
                   std::size_t channels = 1) {
  std::vector<double> px(kW * kH);
  for (std::size_t y = 0; y < kH; ++y)
    for (std::size_t x = 0; x < kW; ++x) {
      // The nebula is sampled at the reference position of each frame pixel, so it moves with `t`.
      // It runs from 100 to 100 + 150·2·2 = 700.
      const auto [rx, ry] = t.apply(static_cast<double>(x), static_cast<double>(y));
      px[y * kW + x] = 100.0 + 150.0 * (1.0 + std::sin(rx / 41.0)) * (1.0 + std::cos(ry / 29.0));
    }
  // Stars are placed by mapping their reference positions back into the frame through the inverse
  // of `t`.
  const auto inv = t.inverse_map();
  for (const Star& s : star_list()) {
    const auto [fx, fy] = inv(s.x, s.y);
    // Dividing the flux by 2π·1.6² makes the Gaussian of sigma 1.6 integrate to `flux`. It is
    // stamped over a 17 × 17 box, clipped at the image edges.
    const double amp = s.flux / (2 * std::numbers::pi * 1.6 * 1.6);
    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    for (int y = y0 - 8; y <= y0 + 8; ++y)
      for (int x = x0 - 8; x <= x0 + 8; ++x) {
        if (x < 0 || y < 0 || x >= static_cast<int>(kW) || y >= static_cast<int>(kH)) continue;
        const double d2 = (x - fx) * (x - fx) + (y - fy) * (y - fy);
        px[static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)] +=
            amp * std::exp(-d2 / (2 * 1.6 * 1.6));
      }
  }
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, sigma);
  std::vector<float> out(kW * kH * channels);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(px[i / channels] * transparency + n(rng));
  return *LinearImage::create(kW, kH, channels, std::move(out));
}

// A similarity about the image centre.
SimilarityTransform about_centre(double scale, double degrees, double dx, double dy) {
  const double r = degrees * std::numbers::pi / 180.0;
  const double cx = kW / 2.0, cy = kH / 2.0;
  const double c = scale * std::cos(r), s = scale * std::sin(r);
  // The translation is chosen so that the centre maps to the centre plus (dx, dy): c·cx − s·cy +
  // tx = cx + dx.
  return {scale, r, cx - (c * cx - s * cy) + dx, cy - (s * cx + c * cy) + dy};
}

class PrepareFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reference uses the default similarity (the cases treat it as identity), transparency 1,
    // noise 2 and seed 1.
    reference_ = render({}, 1.0, 2.0, 1);
    registrar_.emplace(*registration::Registrar::create(reference_, options_.registration));
    noise_ = *noise::measure_reference_noise(reference_);
  }
  std::expected<PreparedFrame, Error> prepare(LinearImage frame) {
    return prepare_frame(reference_, *registrar_, options_, noise_, std::move(frame), std::nullopt);
  }
  StackOptions options_;
  LinearImage reference_ = *LinearImage::create(1, 1, 1, {0.0F});
  std::optional<registration::Registrar> registrar_;
  std::vector<float> noise_;
};

TEST_F(PrepareFrame, SyntheticSequenceDispositionsAndWeights) {
  // Weights are clamped to 0.05 … 20.
  options_.weighting = FrameWeighting::inverse_noise_variance(0.05F, 20.0F);
  struct Case {
    const char* name;
    SimilarityTransform t;
    double transparency;
    double sigma;
    const char* rejection;  // a prefix; null when accepted
    float gain;
    float weight;
  };
  const Case cases[] = {
      {"shifted", about_centre(1.0, 0.0, 7.3, -4.1), 1.0, 2.0, nullptr, 1.0F, 1.0F},
      {"rotated", about_centre(1.0, 3.0, 1.0, 2.0), 1.0, 2.0, nullptr, 1.0F, 1.0F},
      {"scaled", about_centre(1.02, 0.0, 0.0, 0.0), 1.0, 2.0, nullptr, 1.0F, 1.0F},
      // Twice as bright with the same noise: gain 1/2, noise halved, weight (2/1)² = 4.
      {"brighter", about_centre(1.0, 0.0, -3.0, 5.0), 2.0, 2.0, nullptr, 0.5F, 4.0F},
      // Twice the noise: weight (1/2)².
      {"noisier", about_centre(1.0, 0.0, 2.0, 2.0), 1.0, 4.0, nullptr, 1.0F, 0.25F},
      {"cloud", about_centre(1.0, 0.0, 2.0, 1.0), 0.15, 0.3, "normalization gain range ", 0, 0},
      {"too rotated", about_centre(1.0, 30.0, 0.0, 0.0), 1.0, 2.0, "rotation deviation ", 0, 0},
  };
  // The pre-increment gives the cases seeds 11, 12, …, so their noise differs.
  unsigned seed = 10;
  for (const Case& c : cases) {
    const auto prepared = prepare(render(c.t, c.transparency, c.sigma, ++seed));
    // Rejections are values, not errors, so the expected must hold a value even for the rejected
    // cases.
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().message();
    if (c.rejection) {
      ASSERT_TRUE(prepared->rejected()) << c.name;
      // rfind(prefix, 0) == 0 tests that the message starts with the expected prefix.
      EXPECT_EQ(prepared->rejection().message().rfind(c.rejection, 0), 0U)
          << c.name << ": " << prepared->rejection().message();
      continue;
    }
    ASSERT_FALSE(prepared->rejected()) << c.name << ": " << prepared->rejection().message();
    const ReadyFrame& r = prepared->ready();
    EXPECT_NEAR(r.transform.scale, c.t.scale, 2e-3) << c.name;
    EXPECT_NEAR(r.transform.rotation, c.t.rotation, 2e-3) << c.name;
    EXPECT_NEAR(r.transform.translation_x, c.t.translation_x, 0.5) << c.name;
    // The mean gain must be within 5 %, and the weight within 15 %, of the expected figure.
    EXPECT_NEAR(r.mean_gain, c.gain, 0.05F * c.gain) << c.name;
    ASSERT_EQ(r.weights.size(), 1U) << c.name;
    EXPECT_NEAR(r.weights[0], c.weight, 0.15F * c.weight) << c.name;
    EXPECT_EQ(r.frame_noise.size(), 1U);
    EXPECT_GT(r.overlap_fraction, 0.9F) << c.name;
    EXPECT_FALSE(r.photosites);
    EXPECT_EQ(r.image.width(), kW);
    // Exact equality holds only when the map's mean over all its gains equals its first gain.
    EXPECT_EQ(r.mapping.normalization().gains[0], r.mean_gain);
    EXPECT_EQ(r.mapping.transform(), r.transform);
  }
  // A ratio of noises that is not finite takes the maximum weight.
  noise_ = {std::numeric_limits<float>::infinity()};
  const auto unbounded = prepare(render(about_centre(1.0, 0.0, 2.0, 2.0), 1.0, 2.0, 30));
  ASSERT_TRUE(unbounded && !unbounded->rejected());
  EXPECT_EQ(unbounded->ready().weights, std::vector<float>{20.0F});
}

TEST_F(PrepareFrame, RejectionsBeforeAndAfterRegistration) {
  // A three-channel frame against the one-channel reference is refused before any star detection.
  const auto three = prepare(render({}, 1.0, 2.0, 3, 3));
  ASSERT_TRUE(three && three->rejected());
  EXPECT_EQ(three->rejection().message(),
            "incompatible image: frame has 3 channel(s) but stack has 1");
  // A flat frame has no stars and fails registration. The second check makes sure the
  // "registration failed: " prefix is not added twice.
  const auto blank = prepare(*LinearImage::create(kW, kH, 1, std::vector<float>(kW * kH, 5.0F)));
  ASSERT_TRUE(blank && blank->rejected());
  EXPECT_EQ(blank->rejection().message().rfind("registration failed: ", 0), 0U);
  EXPECT_EQ(blank->rejection().message().find("registration failed: registration failed"),
            std::string::npos);
  // Shifted by 41 % of the width: 59 % overlap.
  const auto far = prepare(render(about_centre(1.0, 0.0, 164.0, 0.0), 1.0, 2.0, 4));
  ASSERT_TRUE(far);
  ASSERT_TRUE(far->rejected());
  EXPECT_EQ(far->rejection().message(), "overlap fraction 0.590 is below 0.600");
  // An overlap equal to the minimum passes; the next float above it is refused.
  options_.acceptance.minimum_overlap_fraction = 0.5F;
  const auto measured = prepare(render(about_centre(1.0, 0.0, 164.0, 0.0), 1.0, 2.0, 4));
  ASSERT_TRUE(measured);
  ASSERT_FALSE(measured->rejected()) << measured->rejection().message();
  const float fraction = measured->ready().overlap_fraction;
  options_.acceptance.minimum_overlap_fraction = fraction;
  const auto at_limit = prepare(render(about_centre(1.0, 0.0, 164.0, 0.0), 1.0, 2.0, 4));
  ASSERT_TRUE(at_limit);
  EXPECT_FALSE(at_limit->rejected()) << at_limit->rejection().message();
  options_.acceptance.minimum_overlap_fraction = std::nextafter(fraction, 1.0F);
  const auto above = prepare(render(about_centre(1.0, 0.0, 164.0, 0.0), 1.0, 2.0, 4));
  ASSERT_TRUE(above && above->rejected());
  EXPECT_EQ(above->rejection().kind(), FrameRejectionReason::Kind::kOverlap);
  // The default minimum is restored so the later checks run under it.
  options_.acceptance.minimum_overlap_fraction = 0.6F;
  // Equal weighting measures nothing.
  const auto plain = prepare(render(about_centre(1.0, 0.0, 1.0, 1.0), 1.0, 2.0, 5));
  ASSERT_TRUE(plain && !plain->rejected());
  // Under the default equal weighting, both the weights and the frame noise stay empty.
  EXPECT_TRUE(plain->ready().weights.empty());
  EXPECT_TRUE(plain->ready().frame_noise.empty());
  // A tighter gain limit rejects the brighter frame with its own figures.
  options_.acceptance.minimum_normalization_gain = 0.6F;
  const auto bright = prepare(render(about_centre(1.0, 0.0, 1.0, 1.0), 2.0, 2.0, 6));
  ASSERT_TRUE(bright && bright->rejected());
  EXPECT_NE(bright->rejection().message().find(" is outside 0.600..=4.000"), std::string::npos)
      << bright->rejection().message();
}

// A frame that registers and passes the overlap and gain checks but whose noise cannot be
// measured (every third column blank leaves no horizontal second difference) is refused when
// frames are weighted, and accepted when they are not.
TEST_F(PrepareFrame, UnmeasurableNoiseIsRefusedOnlyWhenWeighting) {
  // With every third column NaN, at most about two thirds of the samples can be finite, so the
  // overlap minimum drops to 0.3 and the frame reaches the weighting step.
  options_.acceptance.minimum_overlap_fraction = 0.3F;
  const auto holed = [] {
    LinearImage frame = render({}, 1.0, 2.0, 40);
    for (std::size_t y = 0; y < kH; ++y)
      for (std::size_t x = 0; x < kW; x += 3)
        frame.samples()[y * kW + x] = std::numeric_limits<float>::quiet_NaN();
    // prepare_registered is called with a default-constructed registration result, so star
    // detection and registration are bypassed.
    return RegisteredFrame{std::move(frame), std::nullopt, {}};
  };
  const auto plain = prepare_registered(reference_, *registrar_, options_, noise_, holed());
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_FALSE(plain->rejected()) << plain->rejection().message();
  options_.weighting = FrameWeighting::inverse_noise_variance(0.05F, 20.0F);
  const auto weighted = prepare_registered(reference_, *registrar_, options_, noise_, holed());
  ASSERT_TRUE(weighted) << weighted.error().message();
  ASSERT_TRUE(weighted->rejected());
  EXPECT_EQ(weighted->rejection().message(),
            "incompatible image: frame noise could not be measured for weighting");
}

TEST_F(PrepareFrame, EachAcceptanceLimitPassesAtTheFramesOwnFigure) {
  // The tests compare strictly: a limit equal to the frame's figure passes, the next value on
  // the strict side rejects with that test's reason.
  const auto frame = [] { return render(about_centre(1.01, 2.0, 3.0, -2.0), 1.5, 2.0, 8); };
  const auto first = prepare(frame());
  ASSERT_TRUE(first && !first->rejected());
  const ReadyFrame& r = first->ready();
  // The figures of a first, accepted preparation become the limits tested below.
  const double rms = r.registration_rms;
  const double scale = std::fabs(r.transform.scale - 1.0);
  const double rotation = rotation_deviation_degrees(r.transform.rotation);
  const float gain = r.mapping.normalization().gains[0];
  using Kind = FrameRejectionReason::Kind;
  FrameAcceptanceCriteria& a = options_.acceptance;
  // Each case sets one limit either exactly to the frame's figure, which passes, or to the next
  // representable value on the strict side, which must reject with that case's kind.
  const struct {
    const char* name;
    std::function<void(bool beyond)> limit;
    Kind kind;
  } cases[] = {
      {"rms",
       [&](bool b) { a.maximum_registration_rms_pixels = b ? std::nextafter(rms, 0.0) : rms; },
       Kind::kRegistrationRms},
      {"scale", [&](bool b) { a.maximum_scale_deviation = b ? std::nextafter(scale, 0.0) : scale; },
       Kind::kScaleDeviation},
      {"rotation",
       [&](bool b) { a.maximum_rotation_degrees = b ? std::nextafter(rotation, 0.0) : rotation; },
       Kind::kRotationDeviation},
      {"lowest gain",
       [&](bool b) { a.minimum_normalization_gain = b ? std::nextafter(gain, 10.0F) : gain; },
       Kind::kGainRange},
      {"highest gain",
       [&](bool b) { a.maximum_normalization_gain = b ? std::nextafter(gain, 0.0F) : gain; },
       Kind::kGainRange},
  };
  for (const auto& c : cases) {
    for (const bool beyond : {false, true}) {
      // Resetting to the defaults before each case means only one limit differs from them.
      a = FrameAcceptanceCriteria{};
      c.limit(beyond);
      const auto p = prepare(frame());
      ASSERT_TRUE(p) << c.name;
      ASSERT_EQ(p->rejected(), beyond) << c.name;
      if (beyond) {
        EXPECT_EQ(p->rejection().kind(), c.kind) << c.name;
      }
    }
  }
}

TEST_F(PrepareFrame, LocalBackgroundUsesStarGains) {
  // With 64 px tiles the 400 px width needs ceil(400 / 64) = 7 tiles across.
  options_.normalization = {NormalizationMode::Kind::kLocalBackground, 64};
  const auto prepared = prepare(render(about_centre(1.0, 0.0, 2.0, -1.0), 0.5, 1.0, 7));
  ASSERT_TRUE(prepared && !prepared->rejected());
  const auto& map = prepared->ready().mapping.normalization();
  EXPECT_EQ(map.tiles_x, 7U);
  // Half transparency needs a gain of about 2, and the test expects every tile to share that one
  // star-based gain.
  EXPECT_NEAR(map.gains[0], 2.0F, 0.05F);
  for (const float g : map.gains) EXPECT_EQ(g, map.gains[0]);
}

fits::FitsFrame raw_frame(std::size_t channels, std::optional<quorb_fits::BayerPattern> bayer) {
  std::vector<float> px(16 * 12 * channels);
  // The raw samples cycle through 100 … 112 (100 + i mod 13).
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = 100.0F + static_cast<float>(i % 13);
  return fits::FitsFrame{*LinearImage::create(16, 12, channels, std::move(px)),
                         {},
                         "light.fits",
                         bayer,
                         0,
                         0,
                         30.0,
                         std::nullopt};
}

TEST(PrepareReference, CalibratesAndConverts) {
  StackOptions options;
  calibration::CalibrationMasters masters;
  // The bias master is a flat 100, with a signature of 16 × 12, one channel and RGGB to match the
  // raw frame.
  masters.bias = *LinearImage::create(16, 12, 1, std::vector<float>(16 * 12, 100.0F));
  masters.bias_signature.emplace();
  masters.bias_signature->width = 16;
  masters.bias_signature->height = 12;
  masters.bias_signature->channels = 1;
  masters.bias_signature->bayer_pattern = "RGGB";
  const auto bayer =
      prepare_reference(raw_frame(1, quorb_fits::BayerPattern::kRggb), masters, options);
  ASSERT_TRUE(bayer) << bayer.error().message();
  EXPECT_EQ(bayer->first.image.channels(), 3U);
  ASSERT_TRUE(bayer->second);
  EXPECT_EQ(bayer->second->pattern, quorb_fits::BayerPattern::kRggb);
  // The bias came off before demosaicing: samples 0 … 12, the red photosite (0, 0) kept.
  EXPECT_EQ(bayer->first.image.samples()[0], 0.0F);

  // With no masters and no pattern, the frame stays one channel and no layout comes back.
  const auto plain = prepare_reference(raw_frame(1, std::nullopt), {}, options);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first.image.channels(), 1U);
  EXPECT_FALSE(plain->second);

  // A master of another shape is an error, never a rejection.
  const auto refused = prepare_reference(raw_frame(3, std::nullopt), masters, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::kCalibration);
  // Impulse suppression runs when the options ask for it; its refusal comes back as the error.
  options.cosmetic = cosmetic::ImpulseFilterOptions{3.0F, 3.0F};
  const auto filtered =
      prepare_reference(raw_frame(3, quorb_fits::BayerPattern::kRggb), {}, options);
  ASSERT_FALSE(filtered);
  EXPECT_EQ(filtered.error().message(),
            "calibration error: a CFA impulse filter needs a one-channel image");
}

TEST(RotationDeviation, NearestNormalOrFlipped) {
  // `d` converts degrees to radians. ±179° both fold to 1°, 90° is the farthest case at 90°, and
  // −10° gives 10°.
  const double d = std::numbers::pi / 180.0;
  EXPECT_NEAR(rotation_deviation_degrees(179.0 * d), 1.0, 1e-9);
  EXPECT_NEAR(rotation_deviation_degrees(-179.0 * d), 1.0, 1e-9);
  EXPECT_NEAR(rotation_deviation_degrees(90.0 * d), 90.0, 1e-9);
  EXPECT_NEAR(rotation_deviation_degrees(-10.0 * d), 10.0, 1e-9);
}

}  // namespace
}  // namespace quorb_stacking::stack
