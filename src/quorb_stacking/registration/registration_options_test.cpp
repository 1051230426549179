/*
 * Checks RegistrationOptions::validate, the JSON writer and reader of the options, and the
 * interpolation names. The helpers write and read_outcome turn options into text and text into
 * either "ok" or the error message, so every expectation compares plain strings. The validation
 * cases show the rules: minimum_matches at least 3 and no more than maximum_stars, triangle_stars
 * at least 3, scale_tolerance in [0, 1), maximum_drift_fraction in [0, 1], and positive finite
 * values elsewhere.
 */
#include "quorb_stacking/registration/registration_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_stacking::registration {
namespace {

using quorb_base::test_support::outcome;
// outcome yields this text for every refused case: the prefix comes from the error's message, and
// the rest is the one message validate uses for whichever check fails first.
constexpr const char* kInvalid = "registration failed: invalid registration options";

TEST(RegistrationOptions, ValidationCases) {
  // The double NaN is captured by value in the "descriptor NaN" case ([=]); the float field takes
  // std::nanf instead.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::function<void(RegistrationOptions&)> change;
    bool ok;
  } cases[] = {
      {"defaults", [](auto&) {}, true},
      {"3 of 3", [](auto& o) { o.minimum_matches = 3, o.maximum_stars = 3; }, true},
      {"7 of 6", [](auto& o) { o.minimum_matches = 7, o.maximum_stars = 6; }, false},
      {"matches 2", [](auto& o) { o.minimum_matches = 2, o.maximum_stars = 1000; }, false},
      {"stars 2", [](auto& o) { o.minimum_matches = 3, o.maximum_stars = 2; }, false},
      {"triangles 2", [](auto& o) { o.triangle_stars = 2; }, false},
      {"triangles 3", [](auto& o) { o.triangle_stars = 3; }, true},
      {"scale 0", [](auto& o) { o.scale_tolerance = 0; }, true},
      {"scale 1", [](auto& o) { o.scale_tolerance = 1.0; }, false},
      {"scale -0.1", [](auto& o) { o.scale_tolerance = -0.1; }, false},
      {"fraction 1", [](auto& o) { o.maximum_drift_fraction = 1.0; }, true},
      {"fraction 0", [](auto& o) { o.maximum_drift_fraction = 0.0; }, true},
      {"fraction 1.0000001", [](auto& o) { o.maximum_drift_fraction = 1.0000001; }, false},
      {"sigma 0", [](auto& o) { o.detection_sigma = 0; }, false},
      {"sigma NaN", [](auto& o) { o.detection_sigma = std::nanf(""); }, false},
      {"sigma inf", [](auto& o) { o.detection_sigma = INFINITY; }, false},
      {"sigma subnormal", [](auto& o) { o.detection_sigma = 1e-45F; }, true},
      {"descriptor -1", [](auto& o) { o.descriptor_tolerance = -1; }, false},
      {"descriptor NaN", [=](auto& o) { o.descriptor_tolerance = nan; }, false},
      {"match 0", [](auto& o) { o.match_tolerance_pixels = 0; }, false},
      {"drift inf", [](auto& o) { o.maximum_drift_pixels = INFINITY; }, false},
      {"drift 0", [](auto& o) { o.maximum_drift_pixels = 0.0; }, false},
      {"candidates 0", [](auto& o) { o.maximum_candidates = 0; }, false},
  };
  // Each case starts from fresh defaults, so a change made by one row never carries into the next.
  for (const auto& c : cases) {
    RegistrationOptions o;
    c.change(o);
    // The streamed case name tells which row of the table failed.
    EXPECT_EQ(outcome(o.validate()), c.ok ? "ok" : kInvalid) << c.name;
  }
}

// Consumes the writer with std::move(w).take() to get the finished JSON text.
std::string write(const RegistrationOptions& o) {
  quorb_json::Writer w;
  write_json(w, o);
  return std::move(w).take();
}

// A parse error and a read error both come back as their message, so callers can compare exact
// texts. out is assigned only on success, which leaves the caller's object untouched when reading
// fails.
std::string read_outcome(const std::string& text, RegistrationOptions* out = nullptr) {
  auto v = quorb_json::parse(text);
  if (!v) return v.error().message();
  auto r = read_registration_options(*v);
  if (!r) return r.error().message();
  if (out) *out = *r;
  return "ok";
}

// The defaults give the ten numeric keys in field order and no "model" key, since the model is the
// similarity; whole doubles keep a ".0" (4.0, 256.0).
TEST(RegistrationOptions, WritesDefaultsWithoutModel) {
  EXPECT_EQ(write({}),
            R"({"detection_sigma":4.0,"maximum_stars":200,"triangle_stars":24,)"
            R"("descriptor_tolerance":0.015,"scale_tolerance":0.08,"match_tolerance_pixels":2.5,)"
            R"("maximum_drift_pixels":256.0,"maximum_drift_fraction":0.15,"minimum_matches":6,)"
            R"("maximum_candidates":384})");
  RegistrationOptions q;
  q.model = RegistrationModel::kQuadratic;
  // The expected text 0.1 means the float is written in its shortest round-trip form, not as its
  // widened double.
  q.detection_sigma = 0.1F;
  q.maximum_drift_pixels = 1e-7;
  const std::string text = write(q);
  EXPECT_NE(text.find(R"("detection_sigma":0.1,)"), std::string::npos) << text;
  // Very small values are written in exponent form.
  EXPECT_NE(text.find(R"("maximum_drift_pixels":1e-7,)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(,"model":"quadratic"})")) << text;
  // back starts with maximum_stars 1, so a key the reader skipped would show up as a mismatch
  // instead of an accidental default.
  for (const auto& o : {RegistrationOptions{}, q}) {
    RegistrationOptions back;
    back.maximum_stars = 1;
    EXPECT_EQ(read_outcome(write(o), &back), "ok");
    EXPECT_EQ(back, o);
  }
}

TEST(RegistrationOptions, ReadsObjectAndArrayForms) {
  RegistrationOptions o;
  // Every key is optional, so an empty object yields all defaults.
  EXPECT_EQ(read_outcome("{}", &o), "ok");
  EXPECT_EQ(o, RegistrationOptions{});
  // scale_tolerance 1 is read without complaint although validate refuses it: reading does not
  // validate. The integer 1 is also accepted for a double field.
  EXPECT_EQ(read_outcome(R"({"model":"quadratic","maximum_stars":7,"scale_tolerance":1})", &o),
            "ok");
  EXPECT_EQ(o.model, RegistrationModel::kQuadratic);
  EXPECT_EQ(o.maximum_stars, 7U);
  EXPECT_EQ(o.scale_tolerance, 1.0);
  // The one-key object form of a choice, with a null value.
  EXPECT_EQ(read_outcome(R"({"model":{"affine":null}})", &o), "ok");
  EXPECT_EQ(o.model, RegistrationModel::kAffine);
  // The array form fills fields in declaration order; trailing elements that are left out keep
  // their defaults.
  EXPECT_EQ(read_outcome("[5.0]", &o), "ok");
  RegistrationOptions expected;
  expected.detection_sigma = 5.0F;
  EXPECT_EQ(o, expected);
  // All eleven elements, the last one being the model; the integer 4 is accepted for the float
  // field.
  EXPECT_EQ(read_outcome(R"([4,1,2,0.1,0.2,0.3,0.4,0.5,3,9,"affine"])", &o), "ok");
  EXPECT_EQ(o.maximum_candidates, 9U);
  EXPECT_EQ(o.model, RegistrationModel::kAffine);
}

TEST(RegistrationOptions, ReadingErrors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"model":"Affine"})",
       "unknown variant `Affine`, expected one of `similarity`, `affine`, `quadratic` at line 1 "
       "column 17"},
      {R"({"maximum_stars":200,"maximum_stars":300})",
       "duplicate field `maximum_stars` at line 1 column 36"},
      {R"({"unknown":1})",
       "unknown field `unknown`, expected one of `detection_sigma`, `maximum_stars`, "
       "`triangle_stars`, `descriptor_tolerance`, `scale_tolerance`, `match_tolerance_pixels`, "
       "`maximum_drift_pixels`, `maximum_drift_fraction`, `minimum_matches`, "
       "`maximum_candidates`, `model` at line 1 column 10"},
      {R"({"maximum_stars":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"maximum_stars":2.0})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 21"},
      {R"({"detection_sigma":null})", "invalid type: null, expected f32 at line 1 column 23"},
      {"[1,2,3,4,5,6,7,8,9,10,\"affine\",12]",
       "invalid length 12, expected struct RegistrationOptions with at most 11 elements at line "
       "1 column 34"},
      {"\"similarity\"",
       "invalid type: string \"similarity\", expected struct RegistrationOptions at line 1 column "
       "12"},
      {"null", "invalid type: null, expected struct RegistrationOptions at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.message) << c.text;
}

// Each interpolation, once written, parsed and read back, comes out as the same value.
TEST(RegistrationOptions, InterpolationNames) {
  for (const auto i : {Interpolation::kBilinear, Interpolation::kLanczos3}) {
    quorb_json::Writer w;
    write_json(w, i);
    auto v = quorb_json::parse(w.text());
    ASSERT_TRUE(v);
    EXPECT_EQ(*read_interpolation(*v), i);
  }
  // This compares the error's text field, which carries no position suffix.
  auto v = quorb_json::parse("\"lanczos\"");
  EXPECT_EQ(read_interpolation(*v).error().text,
            "unknown variant `lanczos`, expected `bilinear` or `lanczos3`");
}

}  // namespace
}  // namespace quorb_stacking::registration
