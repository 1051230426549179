// Request checks: order, messages and the edges of every range.
#include "quorb_background/config.hpp"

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

// Runs the whole request check on a 4 × 4 single-channel image of ones with no mask, so only the
// configuration can fail. The dereference relies on creation succeeding for exactly 16 samples.
// The result is the outcome text, "ok" or the error message.
std::string check(const BackgroundConfig& config) {
  const std::vector<float> pixels(16, 1.0f);
  return outcome(validate_request(*quorb_base::ImageView<const float>::create(pixels, 4, 4, 1),
                                  std::nullopt, config));
}

// Each case starts from a default BackgroundConfig, applies one change and compares the outcome
// text. Boundary pairs such as 3/2, 512/513, 64/65 and 16/17 pin which ends of each range are
// inclusive.
TEST(BackgroundConfig, RangesOfEveryField) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(BackgroundConfig&)> change;
    std::string expected;
  };
  // The prefix that every configuration error message carries.
  const std::string cfg = "invalid background configuration: ";
  const std::vector<Case> cases = {
      {"defaults", [](BackgroundConfig&) {}, "ok"},
      {"spa 3", [](BackgroundConfig& c) { c.samples_per_axis = 3; }, "ok"},
      {"spa 512", [](BackgroundConfig& c) { c.samples_per_axis = 512; }, "ok"},
      {"spa 2", [](BackgroundConfig& c) { c.samples_per_axis = 2; },
       cfg + "samples_per_axis must be at least 3"},
      {"spa 513", [](BackgroundConfig& c) { c.samples_per_axis = 513; },
       cfg + "samples_per_axis must not exceed 512"},
      {"radius 0", [](BackgroundConfig& c) { c.sample_radius = 0; },
       cfg + "sample_radius must be greater than zero"},
      {"search 64", [](BackgroundConfig& c) { c.search_steps = 64; }, "ok"},
      {"search 65", [](BackgroundConfig& c) { c.search_steps = 65; },
       cfg + "search_steps must not exceed 64"},
      {"iterations 16", [](BackgroundConfig& c) { c.fit_rejection_iterations = 16; }, "ok"},
      {"iterations 17", [](BackgroundConfig& c) { c.fit_rejection_iterations = 17; },
       cfg + "fit_rejection_iterations must not exceed 16"},
      {"noise sigma 0", [](BackgroundConfig& c) { c.sample_rejection_sigma = 0.0; },
       cfg + "sample_rejection_sigma must be finite and greater than zero"},
      {"noise sigma subnormal", [](BackgroundConfig& c) { c.sample_rejection_sigma = 5e-324; },
       "ok"},
      {"fit sigma inf", [=](BackgroundConfig& c) { c.fit_rejection_sigma = inf; },
       cfg + "fit_rejection_sigma must be finite and greater than zero"},
      {"border 0", [](BackgroundConfig& c) { c.border_fraction = 0.0; }, "ok"},
      {"border 0.4499", [](BackgroundConfig& c) { c.border_fraction = 0.4499; }, "ok"},
      {"border 0.45", [](BackgroundConfig& c) { c.border_fraction = 0.45; },
       cfg + "border_fraction must be finite and in [0, 0.45)"},
      {"border -0.01", [](BackgroundConfig& c) { c.border_fraction = -0.01; },
       cfg + "border_fraction must be finite and in [0, 0.45)"},
      {"ridge -0",
       [](BackgroundConfig& c) {
         // Negative zero passes, because -0.0 >= 0.0 is true; -1e-300 in the next case does not.
         c.model = PolynomialModel{2, -0.0};
       },
       "ok"},
      {"ridge -1e-300",
       [](BackgroundConfig& c) {
         c.model = PolynomialModel{2, -1e-300};
       },
       cfg + "polynomial ridge must be finite and non-negative"},
      {"degree 5",
       [=](BackgroundConfig& c) {
         // The NaN ridge is never reached: degree is checked first, so its message is the one
         // reported.
         c.model = PolynomialModel{5, nan};
       },
       cfg + "polynomial degree must be between 0 and 4"},
      {"rbf 16",
       [](BackgroundConfig& c) {
         // Zero smoothing and the lower control-point bound together are accepted.
         c.model = RadialBasisModel{0.0, 16};
       },
       "ok"},
      {"rbf 512",
       [](BackgroundConfig& c) {
         c.model = RadialBasisModel{0.0, 512};
       },
       "ok"},
      {"rbf 15",
       [](BackgroundConfig& c) {
         c.model = RadialBasisModel{0.0, 15};
       },
       cfg + "radial-basis max_control_points must be between 16 and 512"},
      {"rbf 513 nan",
       [=](BackgroundConfig& c) {
         // Both fields are bad, and smoothing is checked before the control points, so its message
         // wins.
         c.model = RadialBasisModel{nan, 513};
       },
       cfg + "radial-basis smoothing must be finite and non-negative"},
      {"auto rbf unchecked",
       [](BackgroundConfig& c) { c.model = AutomaticModel{2, false, 0.0, -1.0, 5, 0.75}; }, "ok"},
      {"auto rbf checked",
       [](BackgroundConfig& c) { c.model = AutomaticModel{2, true, 0.0, 0.0, 513, 0.1}; },
       cfg + "radial-basis max_control_points must be between 16 and 512"},
      {"auto improvement 0",
       [](BackgroundConfig& c) { c.model = AutomaticModel{2, false, 0.0, 0.0, 0, 0.0}; }, "ok"},
      {"auto improvement below",
       [](BackgroundConfig& c) { c.model = AutomaticModel{2, false, 0.0, 0.0, 0, -0.01}; },
       cfg + "automatic minimum_improvement must be finite and in [0, 0.75]"},
      {"auto improvement above",
       [](BackgroundConfig& c) { c.model = AutomaticModel{2, false, 0.0, 0.0, 0, 0.7500001}; },
       cfg + "automatic minimum_improvement must be finite and in [0, 0.75]"},
      {"auto improvement nan",
       [=](BackgroundConfig& c) { c.model = AutomaticModel{2, false, 0.0, 0.0, 0, nan}; },
       cfg + "automatic minimum_improvement must be finite and in [0, 0.75]"},
      {"first failure wins",
       [](BackgroundConfig& c) {
         // Two bad fields are set in the reverse of the check order. The report follows the check
         // order, not the assignment order.
         c.search_steps = 100;
         c.samples_per_axis = 1;
       },
       cfg + "samples_per_axis must be at least 3"},
  };
  // A fresh default config for each case keeps one case's change from leaking into the next. The
  // streamed name says which case broke.
  for (const Case& c : cases) {
    BackgroundConfig config;
    c.change(config);
    EXPECT_EQ(check(config), c.expected) << c.name;
  }
}

// First pins the view's own refusals, then shows that a bad mask is reported even when the
// configuration is also bad.
TEST(BackgroundConfig, ImageChecksComeFirstInOrder) {
  // Samples that are no image are refused with the view's reason, in its order.
  const auto refusal = [](std::span<const float> samples, std::size_t w, std::size_t h,
                          std::size_t c) {
    auto v = quorb_base::ImageView<const float>::create(samples, w, h, c);
    // Wraps the creation error as a request would, so the message carries the image prefix.
    return v ? std::string("ok") : Error::invalid_image(v.error()).message();
  };
  const std::vector<float> none;
  EXPECT_EQ(refusal(none, 0, 5, 1), "invalid image: dimensions and channel count must be non-zero");
  // Half the largest size_t times a height of 3 cannot be represented, so creation reports an
  // overflow rather than a count mismatch.
  const std::size_t big = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(refusal(none, big, 3, 1), "invalid image: image dimensions overflow");
  const std::vector<float> px(11);
  // A 4 × 3 × 1 view needs 12 samples, and only 11 are given.
  EXPECT_EQ(refusal(px, 4, 3, 1), "invalid image: pixel buffer has 11 samples; expected 12");
  // Of an image, the mask is checked before the configuration.
  BackgroundConfig bad;
  // Zero windows per axis would fail the configuration check, so the mask error below shows that
  // the mask runs first.
  bad.samples_per_axis = 0;
  const std::vector<float> ok(12);
  const std::vector<std::uint8_t> mask(3);
  const auto image = *quorb_base::ImageView<const float>::create(ok, 4, 3, 1);
  EXPECT_ERROR(validate_image(image, mask),
               "invalid image: exclusion mask has 3 entries; expected 12");
  // Gives the same message as validate_image alone: validate_request returns on the mask before
  // reading samples_per_axis.
  EXPECT_ERROR(validate_request(image, mask, bad),
               "invalid image: exclusion mask has 3 entries; expected 12");
}

}  // namespace
}  // namespace quorb_background
