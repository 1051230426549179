/*
 * Tests the JSON form of StackOptions and what validate reports for it. A default record must
 * write one exact text. An empty object, that text and a record with every optional key set must
 * each read back equal to the record that wrote them. Table-driven cases then list the inputs the
 * reader accepts and the exact error text for each input it refuses. A last table changes one or
 * more fields of a default record and checks which single message validate returns, including
 * which check wins when several fail.
 */
#include "quorb_stacking/stack/stack_options.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorb_stacking::stack {
namespace {

// Quiet NaN for the cases that show non-finite bounds and sigmas being refused, or left unchecked
// when their mode is off.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Exact text of a default record. It has four objects in fixed key order and cosmetic as null. It
// has no registration model and no weighting, cfa_integration, interpolation or demosaic keys; the
// next test shows those keys appear once they are set. The default minimum_sigma is written as
// 0.000001, while 1e-7 is written in exponent form.
const char kDefaultJson[] =
    R"({"registration":{"detection_sigma":4.0,"maximum_stars":200,"triangle_stars":24,)"
    R"("descriptor_tolerance":0.015,"scale_tolerance":0.08,"match_tolerance_pixels":2.5,)"
    R"("maximum_drift_pixels":256.0,"maximum_drift_fraction":0.15,"minimum_matches":6,)"
    R"("maximum_candidates":384},"normalization":{"mode":"global"},)"
    R"("rejection":{"mode":"delta-sigma","options":{"low_sigma":3.0,"high_sigma":3.0,)"
    R"("warmup_samples":5,"minimum_sigma":0.000001}},)"
    R"("acceptance":{"maximum_registration_rms_pixels":2.0,"maximum_scale_deviation":0.04,)"
    R"("maximum_rotation_degrees":10.0,"minimum_overlap_fraction":0.6,)"
    R"("minimum_normalization_gain":0.25,"maximum_normalization_gain":4.0,)"
    R"("minimum_integrated_fraction":0.5},"cosmetic":null})";

// Returns "read" when the text parses, so no expected error text can match by accident. Otherwise
// it returns the error's bare text field rather than message(), so no kind prefix is added.
std::string read_error(std::string_view text) {
  auto r = stack_options_from_json(text);
  if (r) return "read";
  return r.error().text;
}

// The written default, the record read from {} and the record read back from the default text must
// all agree. So every key the reader treats as optional defaults to what the default constructor
// gives.
TEST(StackOptions, DefaultRecordWritesFourObjectsAndANullCosmetic) {
  EXPECT_EQ(to_json(StackOptions{}), kDefaultJson);
  auto empty = stack_options_from_json("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, StackOptions{});
  // An empty object also passes validation, so the defaults satisfy every rule exercised in the
  // validation table below.
  EXPECT_TRUE(empty->validate().has_value());
  EXPECT_EQ(to_json(*empty), kDefaultJson);
  // Reading the full default text must give the same record as reading {}, so spelling defaults
  // out changes nothing.
  auto back = stack_options_from_json(kDefaultJson);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, StackOptions{});
}

// Sets every field the default text leaves out or writes differently, checks pieces of the written
// text, then checks that reading it back gives an equal record.
TEST(StackOptions, EveryOptionalKeyRoundTrips) {
  StackOptions o;
  o.registration.model = registration::RegistrationModel::kQuadratic;
  o.normalization = {NormalizationMode::Kind::kLocalBackground, 64};
  // The delta-sigma options are positional here: low sigma 2.5, high sigma 3.5, seven warmup
  // samples and minimum sigma 1e-7.
  o.rejection = RejectionMode::with({2.5f, 3.5f, 7, 1e-7f});
  o.acceptance.minimum_overlap_fraction = 0.3f;
  o.cosmetic = cosmetic::ImpulseFilterOptions{5.0f, 4.0f};
  // Bounds 0.1 and 9.0 keep the 0 < minimum <= 1 <= maximum rule that validation checks.
  o.weighting = FrameWeighting::inverse_noise_variance(0.1f, 9.0f);
  o.cfa_integration = CfaIntegration::kBayerDrizzle;
  o.interpolation = registration::Interpolation::kLanczos3;
  o.demosaic = image::Demosaic::kMhc;
  const std::string text = to_json(o);
  EXPECT_NE(text.find(R"("model":"quadratic")"), std::string::npos);
  EXPECT_NE(text.find(R"("normalization":{"mode":"local-background","options":{"tile_size":64}})"),
            std::string::npos);
  // 1e-7 must be written in exponent form. The whole text is streamed when this fails.
  EXPECT_NE(text.find(R"("minimum_sigma":1e-7)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("cosmetic":{"low_sigma":5.0,"high_sigma":4.0})"), std::string::npos);
  // The four keys absent from the default text come after the cosmetic object, in this order. The
  // leading comma pins them to follow it directly.
  EXPECT_NE(text.find(R"(,"weighting":{"mode":"inverse-noise-variance","minimum_weight":0.1,)"
                      R"("maximum_weight":9.0},"cfa_integration":"bayer_drizzle",)"
                      R"("interpolation":"lanczos3","demosaic":"mhc"})"),
            std::string::npos)
      << text;
  auto back = stack_options_from_json(text);
  // back.error() is only evaluated when the assertion fails, so it is never read from a value that
  // holds a record.
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, o);

  // A second round trip through other variants: affine model, local normalization at the smallest
  // accepted tile of 16, rejection off, bilinear demosaic and cosmetic back to null.
  o.registration.model = registration::RegistrationModel::kAffine;
  o.normalization = {NormalizationMode::Kind::kLocal, 16};
  o.rejection = RejectionMode::none();
  o.demosaic = image::Demosaic::kBilinear;
  o.cosmetic.reset();
  auto again = stack_options_from_json(to_json(o));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, o);
  // With rejection off, the writer drops the options member altogether.
  EXPECT_NE(to_json(o).find(R"("rejection":{"mode":"none"})"), std::string::npos);
}

// Each case pairs an input the reader must accept with a predicate on the record it yields. Keys
// may come in any order, and omitted members take their defaults.
TEST(StackOptions, ReaderAcceptsTheDocumentedForms) {
  struct Case {
    const char* text;
    std::function<bool(const StackOptions&)> check;
  };
  // Options null with mode none reads as none, and an empty delta-sigma options object gives the
  // default options. An unknown key beside mode is ignored, though the error table shows unknown
  // keys inside delta-sigma options are refused.
  const std::vector<Case> cases = {
      {R"({"cosmetic":null})", [](const StackOptions& o) { return o == StackOptions{}; }},
      {R"({"rejection":{"mode":"none"}})",
       [](const StackOptions& o) { return o.rejection == RejectionMode::none(); }},
      {R"({"rejection":{"options":null,"mode":"none"}})",
       [](const StackOptions& o) { return o.rejection == RejectionMode::none(); }},
      {R"({"rejection":{"mode":"delta-sigma","options":{}}})",
       [](const StackOptions& o) { return o.rejection == RejectionMode{}; }},
      {R"({"rejection":{"extra":1,"options":{"warmup_samples":9},"mode":"delta-sigma"}})",
       [](const StackOptions& o) { return o.rejection.delta_sigma.warmup_samples == 9; }},
      {R"({"weighting":{"mode":"inverse-noise-variance"}})",
       [](const StackOptions& o) {
         // An inverse-noise-variance object with no bounds reads as minimum 0.05 and maximum 20.
         return o.weighting == FrameWeighting::inverse_noise_variance(0.05f, 20.0f);
       }},
      {R"({"weighting":{"maximum_weight":3,"mode":"inverse-noise-variance"}})",
       [](const StackOptions& o) {
         // Only the maximum is given, so the minimum keeps its 0.05 default, and the integer 3
         // reads as 3.0. The next case shows equal mode accepts a stray bound and still reads as
         // unweighted.
         return o.weighting == FrameWeighting::inverse_noise_variance(0.05f, 3.0f);
       }},
      {R"({"weighting":{"mode":"equal","minimum_weight":2}})",
       [](const StackOptions& o) { return !o.weighting.weighted(); }},
      {R"({"cfa_integration":"demosaic"})",
       [](const StackOptions& o) { return o.cfa_integration == CfaIntegration::kDemosaic; }},
      {R"({"normalization":{"options":{"tile_size":32},"mode":"local","x":0}})",
       [](const StackOptions& o) {
         // An unknown key at the normalization level, here x, is ignored.
         return o.normalization == NormalizationMode{NormalizationMode::Kind::kLocal, 32};
       }},
      {R"({"normalization":{"mode":"local-background","options":{"tile_size":40,"step":2}}})",
       [](const StackOptions& o) {
         // An unknown key inside local-background options, here step, is ignored, unlike unknown
         // keys in delta-sigma options.
         return o.normalization == NormalizationMode{NormalizationMode::Kind::kLocalBackground, 40};
       }},
      {R"({"normalization":["local-background",{"tile_size":48}]})",
       [](const StackOptions& o) {
         // Normalization also reads as a two-element array of mode and options.
         return o.normalization == NormalizationMode{NormalizationMode::Kind::kLocalBackground, 48};
       }},
      {R"({"normalization":["local",[24]]})",
       [](const StackOptions& o) {
         // In the array form the options may themselves be positional: [24] gives tile_size 24.
         return o.normalization == NormalizationMode{NormalizationMode::Kind::kLocal, 24};
       }},
      {R"({"normalization":["none",null]})",
       [](const StackOptions& o) {
         // A unit variant in array form takes null as its second element. The error table shows
         // that an empty object or a missing second element there is refused.
         return o.normalization.kind == NormalizationMode::Kind::kNone;
       }},
      {R"({"acceptance":{"minimum_overlap_fraction":0.25}})",
       [](const StackOptions& o) {
         // A partial acceptance object keeps the defaults of the fields it omits, such as the 10
         // degree rotation limit.
         return o.acceptance.minimum_overlap_fraction == 0.25f &&
                o.acceptance.maximum_rotation_degrees == 10.0;
       }},
  };
  for (const auto& c : cases) {
    auto r = stack_options_from_json(c.text);
    // ASSERT stops at the first input that fails to read, streaming the input and the reader's
    // error.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text;
    EXPECT_TRUE(c.check(*r)) << c.text;
  }
}

// Each case pairs an input the reader must refuse with its exact error text, naming the offending
// value, field or variant and what was expected.
TEST(StackOptions, ReaderErrorsNameWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Null is refused for weighting, cfa_integration, acceptance and delta-sigma options, while
  // cosmetic accepts it. Repeated keys are refused at the top level and inside nested objects.
  // warmup_samples must be a non-negative integer, so 2.5 and -1 get different texts. A top-level
  // 7 is refused as a whole.
  const std::vector<Case> cases = {
      {R"({"weighting":null})",
       "invalid type: null, expected internally tagged enum FrameWeighting"},
      {R"({"cfa_integration":null})", "invalid type: null, expected enum CfaIntegration"},
      {R"({"cfa_integration":"interpolation"})",
       "unknown variant `interpolation`, expected `demosaic` or `bayer_drizzle`"},
      {R"({"rejection":{"mode":"delta-sigma"}})", "missing field `options`"},
      {R"({"rejection":{}})", "missing field `mode`"},
      {R"({"rejection":5})",
       "invalid type: integer `5`, expected adjacently tagged enum RejectionMode"},
      {R"({"rejection":{"mode":"delta-sigma","options":null}})",
       "invalid type: null, expected struct DeltaSigmaOptions"},
      {R"({"rejection":{"mode":"sigma"}})",
       "unknown variant `sigma`, expected `none` or `delta-sigma`"},
      {R"({"rejection":{"mode":"none","mode":"none"}})", "duplicate field `mode`"},
      {R"({"rejection":{"mode":"delta-sigma","options":{"spread":1}}})",
       "unknown field `spread`, expected one of `low_sigma`, `high_sigma`, `warmup_samples`, "
       "`minimum_sigma`"},
      {R"({"rejection":{"mode":"delta-sigma","options":{"warmup_samples":2.5}}})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"rejection":{"mode":"delta-sigma","options":{"warmup_samples":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"bogus":1})",
       "unknown field `bogus`, expected one of `registration`, `normalization`, `rejection`, "
       "`acceptance`, `cosmetic`, `weighting`, `cfa_integration`, `interpolation`, `demosaic`"},
      {R"({"demosaic":"vng","demosaic":"vng"})", "duplicate field `demosaic`"},
      {R"({"acceptance":{"maximum_rms":1}})",
       "unknown field `maximum_rms`, expected one of `maximum_registration_rms_pixels`, "
       "`maximum_scale_deviation`, `maximum_rotation_degrees`, `minimum_overlap_fraction`, "
       "`minimum_normalization_gain`, `maximum_normalization_gain`, "
       "`minimum_integrated_fraction`"},
      {R"({"acceptance":null})", "invalid type: null, expected struct FrameAcceptanceCriteria"},
      {R"({"weighting":{"minimum_weight":1}})", "missing field `mode`"},
      {R"({"weighting":{"mode":"inverse-noise-variance","floor":1}})",
       "unknown field `floor`, expected `minimum_weight` or `maximum_weight`"},
      {R"({"weighting":{"mode":"equal","mode":"equal"}})", "duplicate field `mode`"},
      {R"({"weighting":{"mode":"inverse-noise-variance","maximum_weight":9,"maximum_weight":8}})",
       "duplicate field `maximum_weight`"},
      {R"({"normalization":{"mode":"local"}})", "missing field `options`"},
      {R"({"normalization":{}})", "missing field `mode`"},
      {R"({"normalization":{"mode":"local","options":null}})",
       "invalid type: null, expected struct variant NormalizationMode::Local"},
      {R"({"normalization":["local-background",7]})",
       "invalid type: integer `7`, expected struct variant NormalizationMode::LocalBackground"},
      {R"({"normalization":{"mode":"local","options":{}}})", "missing field `tile_size`"},
      {R"({"normalization":["global"]})",
       "invalid length 1, expected adjacently tagged enum NormalizationMode"},
      {R"({"normalization":["global",{}]})", "invalid type: map, expected unit variant"},
      {R"({"normalization":["flat",null]})",
       "unknown variant `flat`, expected one of `none`, `global`, `local`, `local-background`"},
      {R"({"normalization":7})",
       "invalid type: integer `7`, expected adjacently tagged enum NormalizationMode"},
      {R"({"registration":{"model":"projective"}})",
       "unknown variant `projective`, expected one of `similarity`, `affine`, `quadratic`"},
      {R"({"cosmetic":{"low_sigma":1}})", "missing field `high_sigma`"},
      {R"(7)", "invalid type: integer `7`, expected struct StackOptions"},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(StackOptions, InputModeHasItsJsonStrings) {
  // Each mode's json_name, wrapped in quotes as it stands and parsed as a JSON string, must read
  // back to that same mode.
  for (FrameInputMode m : {FrameInputMode::kCalibrateAndPrepare, FrameInputMode::kPreparedOnly}) {
    auto v = quorb_json::parse("\"" + std::string(json_name(m)) + "\"");
    ASSERT_TRUE(v.has_value());
    auto r = read_frame_input_mode(*v);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, m);
  }
  EXPECT_EQ(json_name(FrameInputMode::kPreparedOnly), "prepared_only");
  // The literal is a valid JSON string, so the parse result is dereferenced directly. The reader
  // must then refuse the unknown name and list both accepted names.
  auto bad = read_frame_input_mode(*quorb_json::parse(R"("prepared")"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text,
            "unknown variant `prepared`, expected `calibrate_and_prepare` or `prepared_only`");
}

// Applies one change to a fresh default record and returns "ok" or the full message of the failure
// validate reports. That message keeps its kind prefix, such as "stacking error: ".
std::string validation(const std::function<void(StackOptions&)>& change) {
  StackOptions o;
  change(o);
  auto r = o.validate();
  return r ? "ok" : r.error().message();
}

TEST(StackOptions, ValidationRunsItsStepsInOrder) {
  const std::string weights =
      "stacking error: frame weight bounds must be finite with 0 < minimum <= 1 <= maximum";
  const std::string tile =
      "stacking error: local normalization tile size must be at least 16 pixels";
  const std::string delta = "stacking error: invalid delta-sigma options";
  const std::string cosmetic =
      "stacking error: cosmetic filter sigmas must be positive finite numbers";
  const std::string acceptance = "stacking error: invalid frame acceptance criteria";
  // Registration failures carry their own prefix, unlike the stacking errors above.
  const std::string registration = "registration failed: invalid registration options";
  // Builds a change that switches weighting to inverse-noise-variance with the given bounds.
  auto w = [](float lo, float hi) {
    return [=](StackOptions& o) { o.weighting = FrameWeighting::inverse_noise_variance(lo, hi); };
  };
  struct Case {
    const char* name;
    std::function<void(StackOptions&)> change;
    std::string expected;
  };
  // Weight bounds 1 and 1 pass because both outer inequalities are inclusive. 0 fails the strict
  // lower bound, a maximum of 0.9 fails 1 <= maximum, and a minimum of 1.5 fails minimum <= 1. For
  // acceptance, rms 0 fails, scale deviation 0.999 passes but 1 fails, rotation 180 passes but
  // 180.5 fails, overlap 1 passes, and the integrated fraction passes at both 0 and 1.
  const std::vector<Case> cases = {
      {"registration", [](StackOptions& o) { o.registration.minimum_matches = 2; }, registration},
      {"weights 1 1", w(1, 1), "ok"},
      {"weights 0 5", w(0, 5), weights},
      {"weights 0.5 0.9", w(0.5f, 0.9f), weights},
      {"weights 1.5 3", w(1.5f, 3), weights},
      {"weights nan", w(kNaN, 3), weights},
      {"nan bounds unchecked when equal",
       [](StackOptions& o) { o.weighting.minimum_weight = kNaN; }, "ok"},
      {"tile 15",
       [](StackOptions& o) {
         // 15 is one below the minimum of 16 that the next case accepts.
         o.normalization = {NormalizationMode::Kind::kLocal, 15};
       },
       tile},
      {"tile 16",
       [](StackOptions& o) {
         o.normalization = {NormalizationMode::Kind::kLocal, 16};
       },
       "ok"},
      {"background tile 0",
       [](StackOptions& o) {
         // The tile rule covers local-background too, and a zero tile is refused like any size
         // under 16.
         o.normalization = {NormalizationMode::Kind::kLocalBackground, 0};
       },
       tile},
      {"global has no tile", [](StackOptions& o) { o.normalization = {}; }, "ok"},
      {"warmup 1", [](StackOptions& o) { o.rejection.delta_sigma.warmup_samples = 1; }, delta},
      {"warmup 2", [](StackOptions& o) { o.rejection.delta_sigma.warmup_samples = 2; }, "ok"},
      {"minimum sigma 0", [](StackOptions& o) { o.rejection.delta_sigma.minimum_sigma = 0; },
       delta},
      {"minimum sigma -0", [](StackOptions& o) { o.rejection.delta_sigma.minimum_sigma = -0.0f; },
       delta},
      {"subnormal sigma",
       [](StackOptions& o) {
         // Even the smallest subnormal float passes, so any positive minimum sigma is accepted,
         // while 0 and -0.0 are refused.
         o.rejection.delta_sigma.minimum_sigma = std::numeric_limits<float>::denorm_min();
       },
       "ok"},
      {"low sigma inf",
       [](StackOptions& o) {
         // An infinite low sigma is refused, so the delta-sigma sigmas must be finite.
         o.rejection.delta_sigma.low_sigma = std::numeric_limits<float>::infinity();
       },
       delta},
      {"none is unchecked",
       [](StackOptions& o) {
         // With rejection off, the delta-sigma options are not checked. Warmup 0 passes here,
         // although delta-sigma mode refuses anything under 2.
         o.rejection = RejectionMode::none();
         o.rejection.delta_sigma.warmup_samples = 0;
       },
       "ok"},
      {"cosmetic 0",
       [](StackOptions& o) {
         // Zero counts as not positive for the cosmetic sigmas. The next case shows NaN in the
         // high position fails too.
         o.cosmetic = cosmetic::ImpulseFilterOptions{0, 3};
       },
       cosmetic},
      {"cosmetic nan",
       [](StackOptions& o) {
         o.cosmetic = cosmetic::ImpulseFilterOptions{3, kNaN};
       },
       cosmetic},
      {"rms 0", [](StackOptions& o) { o.acceptance.maximum_registration_rms_pixels = 0; },
       acceptance},
      {"scale 1", [](StackOptions& o) { o.acceptance.maximum_scale_deviation = 1.0; }, acceptance},
      {"scale 0.999", [](StackOptions& o) { o.acceptance.maximum_scale_deviation = 0.999; }, "ok"},
      {"rotation 180", [](StackOptions& o) { o.acceptance.maximum_rotation_degrees = 180; }, "ok"},
      {"rotation 180.5", [](StackOptions& o) { o.acceptance.maximum_rotation_degrees = 180.5; },
       acceptance},
      {"overlap 1", [](StackOptions& o) { o.acceptance.minimum_overlap_fraction = 1; }, "ok"},
      {"overlap nan", [](StackOptions& o) { o.acceptance.minimum_overlap_fraction = kNaN; },
       acceptance},
      {"gains equal",
       [](StackOptions& o) {
         // Equal gain bounds pass. Only a maximum below the minimum is refused, as in the next
         // case, where 0.2 is under the default minimum of 0.25.
         o.acceptance.minimum_normalization_gain = 2;
         o.acceptance.maximum_normalization_gain = 2;
       },
       "ok"},
      {"gains crossed", [](StackOptions& o) { o.acceptance.maximum_normalization_gain = 0.2f; },
       acceptance},
      {"integrated 1.01", [](StackOptions& o) { o.acceptance.minimum_integrated_fraction = 1.01f; },
       acceptance},
      {"integrated 0", [](StackOptions& o) { o.acceptance.minimum_integrated_fraction = 0; }, "ok"},
      {"integrated 1", [](StackOptions& o) { o.acceptance.minimum_integrated_fraction = 1; }, "ok"},
      {"earliest step wins",
       [](StackOptions& o) {
         // Registration, tile and acceptance checks all fail here, and only the registration
         // message comes back.
         o.registration.detection_sigma = kNaN;
         o.normalization = {NormalizationMode::Kind::kLocal, 4};
         o.acceptance.maximum_scale_deviation = 2;
       },
       registration},
      {"tile before delta",
       [](StackOptions& o) {
         // Both the tile and the delta-sigma checks fail, and the tile message is the one
         // reported.
         o.normalization = {NormalizationMode::Kind::kLocal, 4};
         o.rejection.delta_sigma.warmup_samples = 0;
       },
       tile},
  };
  // Every case starts from a new default record, so no change carries into the next case.
  for (const auto& c : cases) EXPECT_EQ(validation(c.change), c.expected) << c.name;
}

}  // namespace
}  // namespace quorb_stacking::stack
