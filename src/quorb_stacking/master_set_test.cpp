/*
 * Tests of calibration master handling: whether a FITS frame's kind card and metadata role let it
 * serve as a given master, how a master dark is read from a frame, the order of refusals and the
 * derived fields of CalibrationMasters::create, per-channel flat normalization by medians, and the
 * pairwise signature checks of a master set. The helpers build uniform images and frames, so each
 * test sets only the cards, exposure, layout or samples it examines. Errors are compared as full
 * message text through outcome and EXPECT_ERROR, so a change of wording fails these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_stacking/calibration.hpp"

namespace quorb_stacking::calibration {
namespace {

using fits::FitsFrame;
using quorb_base::test_support::outcome;
using quorb_fits::BayerPattern;
using quorb_fits::HeaderCard;
using V = quorb_fits::HeaderValue;

// Every one of the w × h × c samples is v. The result of create is dereferenced without a check,
// so only shapes that create accepts may be passed.
quorb_raster::LinearImage img(std::size_t w, std::size_t h, std::size_t c, float v) {
  return *quorb_raster::LinearImage::create(w, h, c, std::vector<float>(w * h * c, v));
}

// A 2 × 2 single-channel frame of 3s named "m.fits", with the given cards and optional exposure.
// Its other fields stay empty or zero; tests that need a Bayer pattern set it afterwards.
FitsFrame frame(std::vector<HeaderCard> cards, std::optional<double> exposure = std::nullopt) {
  return FitsFrame{img(2, 2, 1, 3), std::move(cards), "m.fits", std::nullopt, 0, 0,
                   exposure,        std::nullopt};
}

// The rows show the kind card deciding first and the IMAGETYP role only after it. The card is
// matched to the requested kind ignoring case ("dark" against "DARK" passes). Messages repeat the
// kind as requested and the card text as written, but give the metadata role in lower case. A
// frame with neither card is accepted for any kind, LIGHT included.
TEST(MasterKind, CardThenRole) {
  // Each row gives the frame's cards, the kind passed to validate_master_kind and the expected
  // outcome text ("ok" or the full message).
  const struct {
    std::vector<HeaderCard> cards;
    const char* kind;
    const char* outcome;
  } cases[] = {
      {{{"ZOVURAZI", V::string("dark")}}, "DARK", "ok"},
      {{{"ZOVURAZI", V::string("DARKFLAT")}},
       "DARK",
       "calibration error: expected a DARK master but FITS declares DARKFLAT"},
      {{{"ZOVURAZI", V::string("Flat")}},
       "dark",
       "calibration error: expected a dark master but FITS declares Flat"},
      {{{"IMAGETYP", V::string("Dark Flat")}}, "DARK", "ok"},
      {{}, "FLAT", "ok"},
      {{{"IMAGETYP", V::string("Light")}},
       "DARK",
       "calibration error: expected a DARK master but frame metadata declares light"},
      // A numeric card is ignored and the role alone decides.
      {{{"ZOVURAZI", V::integer(3)}, {"IMAGETYP", V::string("Bias")}}, "BIAS", "ok"},
      {{{"ZOVURAZI", V::integer(3)}, {"IMAGETYP", V::string("Bias")}},
       "FLAT",
       "calibration error: expected a FLAT master but frame metadata declares bias"},
      // Only the first ZOVURAZI card counts; the exact keyword decides which card that is,
      // while the metadata reads keywords ignoring case, so the role comes from the other one.
      {{{"zovurazi", V::string("BIAS")}, {"ZOVURAZI", V::string("FLAT")}},
       "FLAT",
       "calibration error: expected a FLAT master but frame metadata declares bias"},
      {{{"ZOVURAZI", V::string("BIAS")}, {"ZOVURAZI", V::string("FLAT")}},
       "FLAT",
       "calibration error: expected a FLAT master but FITS declares BIAS"},
      {{}, "LIGHT", "ok"},
      {{{"IMAGETYP", V::string("Flat")}},
       "LIGHT",
       "calibration error: expected a LIGHT master but frame metadata declares flat"},
  };
  // The expected text is streamed too, so a failure shows which row broke.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(frame(c.cards).validate_master_kind(c.kind)), c.outcome) << c.outcome;
}

// The exposure comes from the frame unless a second argument is given. bias_subtracted is set only
// by a logical true card, and the Bayer layout is built from the frame's pattern and offsets.
TEST(MasterDark, FromFrame) {
  // With nullopt as the second argument, the frame's own 30 s exposure is kept.
  auto d = MasterDark::from_fits_frame(frame({{"BIASSUB", V::logical(true)}}, 30.0), std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->exposure_seconds, 30.0);
  EXPECT_TRUE(d->bias_subtracted);
  FitsFrame bayer = frame({{"BIASSUB", V::string("T")}}, 30.0);
  bayer.bayer = BayerPattern::kGrbg;
  bayer.bayer_x_offset = 1;
  // The explicit 12.5 s replaces the frame's 30 s.
  d = MasterDark::from_fits_frame(std::move(bayer), 12.5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->exposure_seconds, 12.5);
  EXPECT_FALSE(d->bias_subtracted);  // a text 'T' is not logical
  // The x offset of 1 is taken from the frame and the y offset stays 0, giving {kGrbg, 1, 0}.
  EXPECT_EQ(d->bayer, (image::BayerLayout{BayerPattern::kGrbg, 1, 0}));
  // from_fits_frame checks the kind first, so a frame whose metadata says light fails with the
  // kind message.
  EXPECT_ERROR(MasterDark::from_fits_frame(frame({{"IMAGETYP", V::string("light")}}), 1.0),
               "calibration error: expected a DARK master but frame metadata declares light");
}

// A 2 × 2 single-channel dark filled with v, with the given exposure, bias flag and optional
// layout.
MasterDark dark(float v, std::optional<double> exposure, bool bias_subtracted = false,
                std::optional<image::BayerLayout> layout = std::nullopt) {
  return MasterDark{exposure, img(2, 2, 1, v), layout, bias_subtracted};
}

// Each case breaks more than one rule on purpose, so the message shows which check runs first:
// exposure, then bias for a bias-subtracted dark, then shapes, then Bayer layouts, then flat
// normalization.
TEST(CreateSet, OrderedRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero, negative and NaN exposures all fail on exposure, although the dark is also
  // bias-subtracted with no bias given. The exposure check therefore comes before the bias rule.
  for (double bad : {0.0, -1.0, nan})
    EXPECT_ERROR(CalibrationMasters::create(std::nullopt, dark(1, bad, true), std::nullopt),
                 "calibration error: master-dark exposure must be a positive finite number");
  // The 3 × 2 flat also mismatches the 2 × 2 dark, yet the missing-bias message wins.
  EXPECT_ERROR(CalibrationMasters::create(std::nullopt, dark(1, 10, true),
                                          MasterFlat{img(3, 2, 1, 1), std::nullopt, false}),
               "calibration error: a bias-subtracted master dark requires a master bias to remove "
               "the light frame's bias pedestal");
  EXPECT_ERROR(CalibrationMasters::create(img(2, 2, 1, 1), dark(1, 10),
                                          MasterFlat{img(2, 2, 3, 1), std::nullopt, false}),
               "calibration error: bias, dark, and flat masters must have matching dimensions and "
               "channels");
  // Layouts are compared after the shapes and before the flat is normalized.
  const image::BayerLayout rggb{BayerPattern::kRggb, 0, 0};
  // The all-zero flat would fail normalization, and the layouts differ only in x offset (0 against
  // 1). The layout message shows that layouts are compared before the flat is normalized.
  EXPECT_ERROR(
      CalibrationMasters::create(
          std::nullopt, dark(1, 10, false, rggb),
          MasterFlat{img(2, 2, 1, 0), image::BayerLayout{BayerPattern::kRggb, 1, 0}, false}),
      "calibration error: master dark and flat have different Bayer layouts");
  // A flat without a layout is not compared against the dark's layout, so the zero flat now
  // reaches normalization and fails there.
  EXPECT_ERROR(CalibrationMasters::create(std::nullopt, dark(1, 10, false, rggb),
                                          MasterFlat{img(2, 2, 1, 0), std::nullopt, false}),
               "calibration error: flat master channel 0 has no positive finite response");
  // A dark alone, not bias-subtracted and with no bias, is accepted.
  EXPECT_TRUE(CalibrationMasters::create(std::nullopt, dark(1, 10), std::nullopt));
}

// Bias 2 and dark 5 give a dark signal of 5 − 2 = 3. A uniform flat normalizes to 1 whether or not
// the bias is taken off first, because every sample equals the median. The dark's layout becomes
// the "BGGR" pattern string in its signature.
TEST(CreateSet, BiasRemovalScalingAndSignatures) {
  const image::BayerLayout layout{BayerPattern::kBggr, 0, 1};
  auto set = CalibrationMasters::create(img(2, 2, 1, 2), dark(5, 60, false, layout),
                                        MasterFlat{img(2, 2, 1, 6), layout, false});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->dark_signal->samples()[0], 3.0f);
  EXPECT_TRUE(set->dark_scaling_safe);
  EXPECT_EQ(set->dark_exposure_seconds, 60.0);
  EXPECT_EQ(set->flat_response->samples()[3], 1.0f);
  EXPECT_EQ(set->bias->samples()[0], 2.0f);
  EXPECT_EQ(set->dark_bayer, layout);
  EXPECT_EQ(set->flat_bayer, layout);
  // Only the width of this signature is compared, at the end of the block.
  FrameSignature expected;
  expected.width = 2;
  expected.height = 2;
  expected.channels = 1;
  EXPECT_EQ(set->bias_signature->exposure_seconds, std::nullopt);
  EXPECT_EQ(set->bias_signature->bayer_pattern, std::nullopt);
  EXPECT_EQ(set->dark_signature->exposure_seconds, 60.0);
  EXPECT_EQ(set->dark_signature->bayer_pattern, "BGGR");
  EXPECT_EQ(set->flat_signature->exposure_seconds, std::nullopt);
  EXPECT_EQ(set->flat_signature->width, expected.width);

  // A bias-subtracted dark keeps its samples; a dark without bias or without exposure is not
  // scaling-safe; an already calibrated flat keeps its pedestal.
  set = CalibrationMasters::create(img(2, 2, 1, 2), dark(5, 60, true),
                                   MasterFlat{img(2, 2, 1, 6), std::nullopt, true});
  // This dark is bias-subtracted, so the bias of 2 is not taken off again.
  ASSERT_TRUE(set);
  // The signal is 5, not 3, because the bias-subtracted dark keeps its samples.
  EXPECT_EQ(set->dark_signal->samples()[0], 5.0f);
  // A bias and an exposure are both present, so scaling stays safe.
  EXPECT_TRUE(set->dark_scaling_safe);
  EXPECT_EQ(set->flat_response->samples()[0], 1.0f);
  // Without a bias, scaling is unsafe, and dark_exposure_seconds is empty even though the dark
  // carries 60 s.
  set = CalibrationMasters::create(std::nullopt, dark(5, 60), std::nullopt);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->dark_scaling_safe);
  EXPECT_EQ(set->dark_exposure_seconds, std::nullopt);
  // With a bias but no exposure, scaling is also unsafe.
  set = CalibrationMasters::create(img(2, 2, 1, 2), dark(5, std::nullopt), std::nullopt);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->dark_scaling_safe);
  EXPECT_EQ(set->dark_exposure_seconds, std::nullopt);
  // Dark and flat offsets differ, but the flat has no layout: accepted.
  set = CalibrationMasters::create(std::nullopt, dark(5, 60, false, layout),
                                   MasterFlat{img(2, 2, 1, 6), std::nullopt, false});
  // The dark's layout is {kBggr, 0, 1}, but a flat with no layout is not compared against it.
  EXPECT_TRUE(set);
  // An empty set is valid and holds none of the three images.
  set = CalibrationMasters::create(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->bias || set->dark_signal || set->flat_response);
}

// Samples are interleaved, so channel c is at indices c, c + 3, c + 6 and c + 9. Each channel's
// median uses only its positive finite samples. Every sample of the channel is then divided by
// that median, including negative, NaN and infinite ones, which are not clamped.
TEST(NormalizeFlat, PerChannelMediansAndNoClamping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Channel 0: 2, 4, -1, NaN → median of {2, 4} = 3; channel 1: 8, inf, 1e-45, 4 → median of
  // {8, 1e-45, 4} = 4 (a subnormal counts); channel 2: all 1.
  auto flat =
      *quorb_raster::LinearImage::create(2, 2, 3, {2, 8, 1, 4, inf, 1, -1, 1e-45f, 1, nan, 4, 1});
  // The channel medians are 3 for channel 0, 4 for channel 1 and 1 for channel 2, as worked in the
  // comment above.
  ASSERT_TRUE(normalize_flat_response(flat));
  const auto s = flat.samples();
  EXPECT_EQ(s[0], 2.0f / 3.0f);
  EXPECT_EQ(s[3], 4.0f / 3.0f);
  // The −1 was left out of the median but is still divided: −1 / 3.
  EXPECT_EQ(s[6], -1.0f / 3.0f);
  EXPECT_TRUE(std::isnan(s[9]));
  EXPECT_EQ(s[1], 2.0f);
  // Infinity was also left out of channel 1's median, and divided by 4 it stays infinite.
  EXPECT_EQ(s[4], inf);
  EXPECT_EQ(s[10], 1.0f);
  EXPECT_EQ(s[2], 1.0f);

  // The pixels are {1, 0, 2} and {1, −3, 2}, so channel 1 has only 0 and −3 and no positive value
  // to take a median from.
  auto zero_channel = *quorb_raster::LinearImage::create(1, 2, 3, {1, 0, 2, 1, -3, 2});
  EXPECT_ERROR(normalize_flat_response(zero_channel),
               "calibration error: flat master channel 1 has no positive finite response");
  // Channels are handled in order and in place, so a failure leaves the earlier channels divided
  // and the later ones untouched.
  EXPECT_EQ(zero_channel.samples()[0], 1.0f);  // channel 0 was already divided (by 1)
  EXPECT_EQ(zero_channel.samples()[2], 2.0f);  // channel 2 untouched
  // Zero is not positive and is left out of the median, which is 3 from {2, 4}; 0 / 3 keeps the
  // sample at 0.
  auto zero_sample = *quorb_raster::LinearImage::create(3, 1, 1, {0, 2, 4});
  ASSERT_TRUE(normalize_flat_response(zero_sample));
  EXPECT_EQ(zero_sample.samples()[0], 0.0f);
}

// The pairs are checked bias–dark, then bias–flat, then dark–flat, and the first mismatch is
// reported. A pair is skipped when either side lacks its signature or its image.
TEST(SetSignatures, FirstFailingPair) {
  // A default-constructed set filled field by field, so create and its checks are bypassed.
  CalibrationMasters set;
  set.bias = img(2, 2, 1, 0);
  set.dark_signal = img(2, 2, 1, 0);
  set.flat_response = img(2, 2, 1, 1);
  FrameSignature a, b;
  a.camera = "A";
  b.camera = "B";
  set.bias_signature = a;
  set.dark_signature = a;
  set.flat_signature = b;
  // Bias and dark both carry signature a and pass, so bias against flat (a against b) is the first
  // failure.
  EXPECT_ERROR(set.validate_master_set_signatures(),
               "calibration error: master bias and master flat have incompatible sensor or "
               "readout metadata");
  set.bias_signature.reset();
  // With no bias signature, both bias pairs are skipped and dark against flat fails.
  EXPECT_ERROR(set.validate_master_set_signatures(),
               "calibration error: master dark and master flat have incompatible sensor or "
               "readout metadata");
  set.dark_signature = b;
  set.bias_signature = a;
  // Dark and flat now match, but the bias–dark pair is checked first.
  EXPECT_ERROR(set.validate_master_set_signatures(),
               "calibration error: master bias and master dark have incompatible sensor or "
               "readout metadata");
  set.flat_response.reset();  // a signature without its image takes no part
  set.dark_signal.reset();
  // Only the bias image is left, so no pair can be compared.
  EXPECT_TRUE(set.validate_master_set_signatures());
}

}  // namespace
}  // namespace quorb_stacking::calibration
