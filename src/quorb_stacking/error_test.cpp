/*
 * Checks the display text of every Error kind and every FrameRejectionReason kind, and that each
 * table's row order matches its Kind numbering. It also checks how numbers are rounded and how
 * special values print. Finally it checks that the reason factories taking an Error drop only the
 * prefix of their own kind.
 */
#include "quorb_stacking/error.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorb_stacking {
namespace {

using K = Error::Kind;

// A built error paired with the exact text message() must return.
struct ErrorCase {
  Error error;
  std::string text;
};

// Row i must hold the kind whose numeric value is i. A new kind therefore needs a row at its
// declared position and a raised count below.
TEST(Error, EveryKindDisplaysItsText) {
  const std::filesystem::path p = "/data/stack.ctx";
  const std::vector<ErrorCase> cases = {
      {Error::invalid_image("M"), "invalid image: M"},
      {Error::with_message(K::kCalibration, "M"), "calibration error: M"},
      {Error::with_message(K::kFlatStarMasking, "M"), "flat star masking failed: M"},
      {Error::flat_coverage(7, 3, 1, 9, 12),
       "flat master has insufficient coverage: 7 samples have fewer than 3 unmasked retained "
       "inputs (observed range 1..9, 12 masked input samples); capture more sky flats with "
       "greater star motion or use a different flat set; masked samples were not used to fill "
       "gaps"},
      {Error::with_message(K::kRegistration, "M"), "registration failed: M"},
      {Error::with_message(K::kSkyOrientation, "M"), "sky orientation failed: M"},
      {Error::with_message(K::kNormalization, "M"), "normalization failed: M"},
      {Error::with_message(K::kStacking, "M"), "stacking error: M"},
      {Error::cancelled(), "cancelled by the caller"},
      {Error::with_path(K::kReadContext, p, "M"),
       "failed to read stack context /data/stack.ctx: M"},
      {Error::with_path(K::kWriteContext, p, "M"),
       "failed to write stack context /data/stack.ctx: M"},
      {Error::with_message(K::kColorComposition, "M"), "color composition error: M"},
      {Error::with_path(K::kReadFits, p, "F"), "failed to read FITS frame /data/stack.ctx: F"},
      {Error::with_path(K::kReadXisf, p, "X"), "failed to read XISF frame /data/stack.ctx: X"},
      {Error::with_path(K::kWriteFits, p, "F"), "failed to write FITS frame /data/stack.ctx: F"},
      {Error::with_path(K::kWriteXisf, p, "X"), "failed to write XISF frame /data/stack.ctx: X"},
      {Error::external_tool("starnet", "M"), "external tool starnet: M"},
      {Error::write_image("TIFF", p, "C"), "failed to write TIFF frame /data/stack.ctx: C"},
  };
  // Pins the number of Error kinds at 18, so a kind added without a row fails here instead of
  // going unchecked.
  ASSERT_EQ(cases.size(), 18u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Casting the kind to size_t gives its declaration position, counting from 0.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text) << "kind " << i;
  }
}

// A built reason paired with the exact text message() must return.
struct ReasonCase {
  FrameRejectionReason reason;
  std::string text;
};

TEST(FrameRejectionReason, EveryKindDisplaysItsText) {
  using R = FrameRejectionReason;
  // These specials are floats because the Narrow factories take float.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<ReasonCase> cases = {
      {R::calibration_failed(std::string("T")), "calibration failed: T"},
      {R::incompatible_image(std::string("T")), "incompatible image: T"},
      {R::registration_failed(std::string("T")), "registration failed: T"},
      {R::registration_rms(1.23456, 1.5), "registration RMS 1.235px exceeds 1.500px"},
      {R::scale_deviation(0.001234, 0.001), "scale deviation 0.00123 exceeds 0.00100"},
      {R::rotation_deviation(12.3456, 10.0),
       "rotation deviation 12.346deg from the nearest normal or meridian-flipped orientation "
       "exceeds 10.000deg"},
      {R::overlap(0.25f, 0.6f), "overlap fraction 0.250 is below 0.600"},
      {R::normalization_failed(std::string("T")), "normalization failed: T"},
      {R::gain_range(0.5f, 2.25f, 0.8f, 1.25f),
       "normalization gain range 0.500..=2.250 is outside 0.800..=1.250"},
      {R::integrated_fraction(0.4f, 0.5f), "integrated sample fraction 0.400 is below 0.500"},
  };
  // Pins the ten reason kinds, the same way the Error table is pinned.
  ASSERT_EQ(cases.size(), 10u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].reason.kind()), i);
    EXPECT_EQ(cases[i].reason.message(), cases[i].text) << "kind " << i;
  }
  // Rounding works on the exact binary value, ties to even; specials and the signed zero.
  const std::vector<ReasonCase> numbers = {
      // 0.0625 and 0.1875 are exact ties at three decimals: to even.
      {R::integrated_fraction(0.0625f, 0.1875f), "integrated sample fraction 0.062 is below 0.188"},
      // 0.0005 and 0.0015 as doubles lie just above the tie.
      {R::registration_rms(0.0005, 0.0015), "registration RMS 0.001px exceeds 0.002px"},
      {R::overlap(nan, 0.6f), "overlap fraction NaN is below 0.600"},
      {R::gain_range(-0.0f, inf, -inf, 4.0f),
       "normalization gain range -0.000..=inf is outside -inf..=4.000"},
      {R::scale_deviation(0.000005, 0.000015), "scale deviation 0.00001 exceeds 0.00002"},
  };
  // 0.0625 and 0.1875 are exact ties, so they go to the even last digit: 0.062 and 0.188. NaN
  // prints as "NaN", the infinities as "inf" and "-inf", and -0.0 keeps its sign as "-0.000".
  for (const auto& c : numbers) EXPECT_EQ(c.reason.message(), c.text);
}

// The reason takes Error::detail() only when the error's kind matches the reason. Any other kind
// is embedded through its full message(), prefix and all.
TEST(FrameRejectionReason, FromAnErrorTakesTheBareMessageOfTheMatchingKind) {
  using R = FrameRejectionReason;
  const Error calibration = Error::with_message(K::kCalibration, "dark is too short");
  const Error stacking = Error::with_message(K::kStacking, "x");
  const Error registration = Error::with_message(
      K::kRegistration, "source frame has only 2 usable stars; need at least 6");
  const Error normalization = Error::with_message(K::kNormalization, "no background");
  EXPECT_EQ(R::calibration_failed(calibration).message(), "calibration failed: dark is too short");
  // A stacking error passed to calibration_failed keeps "stacking error: " inside the reason text.
  EXPECT_EQ(R::calibration_failed(stacking).message(), "calibration failed: stacking error: x");
  EXPECT_EQ(R::registration_failed(registration).message(),
            "registration failed: source frame has only 2 usable stars; need at least 6");
  // Only kRegistration counts as a match here, so a calibration error keeps its "calibration
  // error: " prefix.
  EXPECT_EQ(R::registration_failed(calibration).message(),
            "registration failed: calibration error: dark is too short");
  EXPECT_EQ(R::normalization_failed(normalization).message(),
            "normalization failed: no background");
  EXPECT_EQ(R::normalization_failed(stacking).message(), "normalization failed: stacking error: x");
  // incompatible_image has no Error overload, so the caller passes message() and the text nests
  // both prefixes.
  EXPECT_EQ(R::incompatible_image(Error::invalid_image("M").message()).message(),
            "incompatible image: invalid image: M");
}

// Spot checks with other inputs. flat_coverage (5, 3, 1, 7, 9) shows each count landing in its own
// place in the text.
TEST(StackingError, DisplayTexts) {
  EXPECT_EQ(Error::cancelled().message(), "cancelled by the caller");
  // The path argument converts implicitly from the string literal.
  EXPECT_EQ(Error::with_path(Error::Kind::kReadFits, "/a/b.fits", "malformed FITS: x").message(),
            "failed to read FITS frame /a/b.fits: malformed FITS: x");
  // The tool name is printed between "external tool" and the colon.
  EXPECT_EQ(Error::external_tool("starx", "exited").message(), "external tool starx: exited");
  EXPECT_EQ(Error::flat_coverage(5, 3, 1, 7, 9).message(),
            "flat master has insufficient coverage: 5 samples have fewer than 3 unmasked retained "
            "inputs (observed range 1..7, 9 masked input samples); capture more sky flats with "
            "greater star motion or use a different flat set; masked samples were not used to "
            "fill gaps");
}

}  // namespace
}  // namespace quorb_stacking
