/*
 * Exercises CalibrationMasters::validate_light_frame and apply by comparing the exact text of each
 * result, as quorb_base::test_support::outcome renders it ("ok" on success). Masters are set field
 * by field rather than through create, so each case controls exactly which images, signatures and
 * layouts are present. The cases fix the order of the checks (master flag before role, bias before
 * dark before flat, exposure before shape) and the temperature and exposure tolerances. They also
 * show that a refused image keeps its samples, and they fix the per-sample arithmetic of bias,
 * scaled dark and flat.
 */
#include "quorb_stacking/calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_stacking::calibration {
namespace {

using fits::FitsFrame;
using fits::FrameMetadata;
using quorb_fits::HeaderCard;
using quorb_fits::HeaderValue;

// Builds a w×h×c image with every sample equal to v; the result is dereferenced unchecked, so
// every shape used here must be one create accepts.
quorb_raster::LinearImage img(std::size_t w, std::size_t h, std::size_t c, float v) {
  return *quorb_raster::LinearImage::create(w, h, c, std::vector<float>(w * h * c, v));
}

// A 4×4×1 light of constant 10 carrying the given cards and exposure, so its shape matches the
// masters that master_meta describes.
FitsFrame light(std::vector<HeaderCard> cards, std::optional<double> exposure = std::nullopt) {
  return FitsFrame{img(4, 4, 1, 10), std::move(cards), "l.fits", std::nullopt, 0, 0,
                   exposure,         std::nullopt};
}

// A signature with only the 4×4×1 shape set; every other field stays absent, so each case adds
// just the fact it compares.
FrameMetadata master_meta() {
  FrameMetadata m;
  m.signature.width = 4;
  m.signature.height = 4;
  m.signature.channels = 1;
  return m;
}

std::string refusal(const CalibrationMasters& m, const FitsFrame& f) {
  auto r = m.validate_light_frame(f);
  return quorb_base::test_support::outcome(r);
}

// With no master present no check applies, so even a frame declaring itself a bias-subtracted
// master dark is accepted.
TEST(ValidateLight, RolesAndStates) {
  CalibrationMasters none;
  EXPECT_EQ(refusal(none, light({{"IMAGETYP", HeaderValue::string("Master Dark")},
                                 {"BIASSUB", HeaderValue::logical(true)}})),
            "ok");
  // A bias alone is enough to turn on the role, state and sensor checks below.
  CalibrationMasters bias;
  bias.bias = img(4, 4, 1, 1);
  bias.bias_signature = master_meta().signature;
  EXPECT_EQ(refusal(bias, light({{"IMAGETYP", HeaderValue::string("Dark")}})),
            "calibration error: a dark frame cannot be used as a light while masters are active");
  EXPECT_EQ(refusal(bias, light({{"IMAGETYP", HeaderValue::string("Master Light")}})),
            "calibration error: a calibration master cannot be used as a light while masters are "
            "active");
  EXPECT_EQ(refusal(bias, light({{"IMAGETYP", HeaderValue::string("Master Dark")}})),
            "calibration error: a calibration master cannot be used as a light while masters are "
            "active");  // the master flag is checked before the role
  // A light with no cards has nothing to contradict the bias signature, so it passes.
  EXPECT_EQ(refusal(bias, light({})), "ok");
  // Both declared states are named in one refusal, bias subtraction first, then flat
  // normalization.
  EXPECT_EQ(refusal(bias, light({{"BIASSUB", HeaderValue::logical(true)},
                                 {"FLATNORM", HeaderValue::string("yes")}})),
            "calibration error: light frame already declares bias subtraction, flat normalization; "
            "applying masters again would double-calibrate it");
  // A flat image without flat_signature is refused, since the light cannot be compared to it.
  CalibrationMasters no_meta;
  no_meta.flat_response = img(4, 4, 1, 1);
  EXPECT_EQ(refusal(no_meta, light({})),
            "calibration error: master flat has no compatibility metadata; reload calibration "
            "masters before pushing more lights");
  no_meta.dark_signal = img(4, 4, 1, 1);  // the masters are checked bias, dark, then flat
  EXPECT_EQ(refusal(no_meta, light({})),
            "calibration error: master dark has no compatibility metadata; reload calibration "
            "masters before pushing more lights");
  // The bias signature now records gain 200, so a light reporting 100 is a sensor mismatch, and
  // both values appear in the message.
  bias.bias_signature->gain = 200;
  EXPECT_EQ(refusal(bias, light({{"GAIN", HeaderValue::integer(100)}})),
            "calibration error: master bias does not match the light frame's sensor or readout "
            "mode: gain light=100 master=200");
}

// The dark records -10 C and 300 s; the light gives its temperature through CCD-TEMP and its
// exposure directly.
TEST(ValidateLight, DarkTemperatureAndExposure) {
  CalibrationMasters m;
  m.dark_signal = img(4, 4, 1, 1);
  m.dark_signature = master_meta().signature;
  m.dark_signature->camera_temp_c = -10.0;
  m.dark_signature->exposure_seconds = 300.0;
  const auto temp = [](double t) { return HeaderCard{"CCD-TEMP", HeaderValue::floating(t)}; };
  // 3 C colder passes and 3.5 C colder fails below, which puts the allowed difference between
  // those two.
  EXPECT_EQ(refusal(m, light({temp(-13.0)}, 300.0)), "ok");
  EXPECT_EQ(refusal(m, light({temp(-13.5)}, 300.0)),
            "calibration error: master dark temperature does not match the light frame: "
            "temperature light=-13.5C master=-10C");
  // 0.1 s off a 300 s dark is inside 0.001 × 300 = 0.3 s; the 1 s difference below is not.
  EXPECT_EQ(refusal(m, light({}, 300.1)), "ok");
  EXPECT_EQ(refusal(m, light({}, 301.0)),
            "calibration error: unscaled master dark exposure does not match the light frame: "
            "exposure light=301s master=300s");
  // Without scaling, a light with no exposure cannot be matched to the dark's 300 s and is
  // refused.
  EXPECT_EQ(refusal(m, light({})),
            "calibration error: unscaled master dark requires known positive light and master "
            "exposures");
  // A scalable dark skips the exposure match, so the same exposure-less light is accepted; apply
  // is where a scaled dark demands the exposure.
  m.dark_scaling_safe = true;
  EXPECT_EQ(refusal(m, light({})), "ok");
  m.dark_scaling_safe = false;
  // 0.07 s apart from a 2 s dark: beyond both 0.05 s and 0.001 of the exposure.
  m.dark_signature->exposure_seconds = 2.0;
  EXPECT_EQ(refusal(m, light({}, 2.07)),
            "calibration error: unscaled master dark exposure does not match the light frame: "
            "exposure light=2.07s master=2s");
  // A dark that records no exposure cannot be matched unscaled.
  m.dark_signature->exposure_seconds.reset();
  EXPECT_EQ(refusal(m, light({}, 300.0)),
            "calibration error: unscaled master dark requires known positive light and master "
            "exposures");
}

// The filter is matched regardless of case (ha against Ha), and a 1.5 degree rotation difference
// is accepted.
TEST(ValidateLight, FlatOptics) {
  CalibrationMasters m;
  m.flat_response = img(4, 4, 1, 1);
  m.flat_signature = master_meta().signature;
  m.flat_signature->filter = "Ha";
  m.flat_signature->rotation_deg = 10.0;
  EXPECT_EQ(refusal(m, light({{"FILTER", HeaderValue::string("ha")},
                              {"ROTATANG", HeaderValue::floating(11.5)}})),
            "ok");
  EXPECT_EQ(refusal(m, light({{"FILTER", HeaderValue::string("OIII")}})),
            "calibration error: master flat does not match the light frame's optical "
            "configuration: filter light=\"OIII\" master=\"Ha\"");
}

// Runs apply and returns its outcome text; the image keeps whatever apply did to it, so callers
// can inspect it.
std::string apply_error(const CalibrationMasters& m, quorb_raster::LinearImage& i,
                        std::optional<double> e,
                        std::optional<image::BayerLayout> l = std::nullopt) {
  auto r = m.apply(i, e, l);
  return quorb_base::test_support::outcome(r);
}

// The bias is 100×80×1 and the flat 100×80×3, so any exposure that passes its own check reaches a
// shape refusal.
TEST(Apply, RefusesBeforeTouching) {
  CalibrationMasters m;
  m.bias = img(100, 80, 1, 1);
  m.flat_response = img(100, 80, 3, 1);
  auto i = img(100, 80, 1, 5);
  // Zero, negative zero, negative, infinite and NaN exposures are all refused before any shape is
  // compared.
  for (double bad : {0.0, -0.0, -1.0, double(INFINITY), double(NAN)})
    EXPECT_EQ(apply_error(m, i, bad),
              "calibration error: light exposure must be a positive finite number");
  // A tiny but positive finite exposure passes, and the flat's extra channels are then reported.
  EXPECT_EQ(apply_error(m, i, 1e-30),
            "calibration error: light frame is 100x80x1 but calibration master is 100x80x3");
  // The refusal left the first sample at 5 even though a bias was present.
  EXPECT_EQ(i.samples()[0], 5.0f);
  // Both the bias and the flat differ: the first in the order bias, dark, flat is named.
  m.bias = img(50, 80, 1, 1);
  EXPECT_EQ(apply_error(m, i, 1.0),
            "calibration error: light frame is 100x80x1 but calibration master is 50x80x1");

  // A scalable dark alongside a bias: the scaling checks must also run before the bias is
  // subtracted.
  CalibrationMasters scal;
  scal.bias = img(2, 2, 1, 1);
  scal.dark_signal = img(2, 2, 1, 1);
  scal.dark_scaling_safe = true;
  scal.dark_exposure_seconds = 60;
  auto j = img(2, 2, 1, 5);
  EXPECT_EQ(apply_error(scal, j, std::nullopt),
            "calibration error: light exposure is required when scaling a master dark");
  EXPECT_EQ(j.samples()[0], 5.0f);  // the bias was not subtracted either
  // A zero dark exposure cannot divide the light's, so scaling is refused.
  scal.dark_exposure_seconds = 0;
  EXPECT_EQ(apply_error(scal, j, 120.0),
            "calibration error: master dark exposure must be a positive finite number to scale it");
  EXPECT_EQ(j.samples()[0], 5.0f);
}

// A dark with an RGGB layout at offsets 0, 0 accepts only a light with that same layout; a
// different offset or no layout at all is refused.
TEST(Apply, Layouts) {
  using quorb_fits::BayerPattern;
  CalibrationMasters m;
  m.dark_signal = img(2, 2, 1, 0);
  m.dark_bayer = image::BayerLayout{BayerPattern::kRggb, 0, 0};
  auto i = img(2, 2, 1, 5);
  EXPECT_EQ(apply_error(m, i, std::nullopt, image::BayerLayout{BayerPattern::kRggb, 2, 0}),
            "calibration error: master dark Bayer layout does not match the light frame");
  EXPECT_EQ(apply_error(m, i, std::nullopt),
            "calibration error: master dark Bayer layout does not match the light frame");
  EXPECT_EQ(apply_error(m, i, std::nullopt, image::BayerLayout{BayerPattern::kRggb, 0, 0}), "ok");
  // Dark and flat layouts both differ from the light's: the dark is named.
  m.flat_response = img(2, 2, 1, 1);
  m.flat_bayer = image::BayerLayout{BayerPattern::kGbrg, 0, 0};
  // The light differs from both masters; the dark's check runs first.
  EXPECT_EQ(apply_error(m, i, std::nullopt, image::BayerLayout{BayerPattern::kBggr, 0, 0}),
            "calibration error: master dark Bayer layout does not match the light frame");
  // Clearing and rebuilding leaves only the flat with a layout, so the flat's own check is
  // reached.
  m.flat_response.reset();
  m.flat_bayer.reset();
  m.dark_bayer.reset();
  m.flat_response = img(2, 2, 1, 1);
  m.flat_bayer = image::BayerLayout{BayerPattern::kGbrg, 0, 0};
  EXPECT_EQ(apply_error(m, i, std::nullopt, image::BayerLayout{BayerPattern::kRggb, 3, 1}),
            "calibration error: master flat Bayer layout does not match the light frame");
  // A flat without a layout accepts a light with any layout.
  m.flat_bayer.reset();
  EXPECT_EQ(apply_error(m, i, std::nullopt, image::BayerLayout{BayerPattern::kRggb, 3, 1}), "ok");
}

TEST(Apply, Arithmetic) {
  CalibrationMasters m;
  m.bias = *quorb_raster::LinearImage::create(5, 1, 1, {1, 1, 1, NAN, 1});
  m.dark_signal = *quorb_raster::LinearImage::create(5, 1, 1, {2, 2, 2, 2, 2});
  m.flat_response =
      *quorb_raster::LinearImage::create(5, 1, 1, {0.5f, 0.000001f, 0.0f, 1.0f, INFINITY});
  m.dark_scaling_safe = true;
  m.dark_exposure_seconds = 60;
  auto i = *quorb_raster::LinearImage::create(5, 1, 1, {100, 100, 100, 100, 100});
  ASSERT_TRUE(m.apply(i, 120.0, std::nullopt));
  EXPECT_EQ(i.samples()[0], (100.0f - 1.0f - 4.0f) / 0.5f);
  // A flat sample of 0.000001, 0 or infinity makes the result NaN rather than a huge or zero
  // quotient, and a NaN bias sample carries through.
  EXPECT_TRUE(std::isnan(i.samples()[1]));
  EXPECT_TRUE(std::isnan(i.samples()[2]));
  EXPECT_TRUE(std::isnan(i.samples()[3]));
  EXPECT_TRUE(std::isnan(i.samples()[4]));  // an infinite flat sample
  // Unscaled and without a flat, the dark is subtracted as it is: 100 − 1 − 2 = 97, whatever the
  // light's 7 s exposure.
  m.dark_scaling_safe = false;
  m.flat_response.reset();
  auto j = *quorb_raster::LinearImage::create(5, 1, 1, {100, 100, 100, 100, 100});
  ASSERT_TRUE(m.apply(j, 7.0, std::nullopt));
  EXPECT_EQ(j.samples()[0], 97.0f);
  // The scale is divided in 64 bits and then rounded: 0.1 / 0.3 gives 0.33333334, where the
  // quotient of the two rounded floats would be 0.3333333.
  CalibrationMasters scaled;
  // A 1×1 dark of 1 scaled by 0.1 / 0.3 turns a zero light into minus that scale.
  scaled.dark_signal = *quorb_raster::LinearImage::create(1, 1, 1, {1});
  scaled.dark_scaling_safe = true;
  scaled.dark_exposure_seconds = 0.3;
  auto z = *quorb_raster::LinearImage::create(1, 1, 1, {0});
  ASSERT_TRUE(scaled.apply(z, 0.1, std::nullopt));
  EXPECT_EQ(z.samples()[0], -static_cast<float>(0.1 / 0.3));
}

}  // namespace
}  // namespace quorb_stacking::calibration
