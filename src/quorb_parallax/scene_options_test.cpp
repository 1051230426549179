// The seven ordered checks of the scene options, the raster checks, and distances by name.
#include "quorb_parallax/scene_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_parallax::pipeline {
namespace {

// kInf serves for distances and the focus; kNaN is a float, used for the opacity, the magnitude
// and a dust-map value.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The helper takes the name and distance first, but the aggregate is built in member order:
// values, width, height, name, distance.
plane::PlaneMask mask(std::string name, double distance, std::vector<float> values, std::uint64_t w,
                      std::uint64_t h) {
  return {std::move(values), w, h, std::move(name), distance};
}

// Each case starts from default options and applies one edit. It then expects success, or else the
// exact message with the Options kind. Because check() stops at the first failure, some cases set
// two faults to pin which one is reported.
TEST(SceneOptions, ChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(SceneOptions&)> edit;
    // A null message means the edited options must pass.
    const char* message;  // nullptr: passes
  };
  const std::vector<Case> cases = {
      {"defaults", [](SceneOptions&) {}, nullptr},
      {"negative zero opacity", [](SceneOptions& o) { o.dust_opacity = -0.0F; }, nullptr},
      {"negative opacity", [](SceneOptions& o) { o.dust_opacity = -0.5F; },
       "the dust opacity must be at least 0"},
      {"NaN opacity, before everything else",
       [](SceneOptions& o) {
         // A NaN opacity together with a zero distance: the opacity check runs first, so its
         // message wins.
         o.dust_opacity = kNaN;
         o.distance_pc = 0.0;
       },
       "the dust opacity must be at least 0"},
      {"infinite opacity",
       [](SceneOptions& o) { o.dust_opacity = std::numeric_limits<float>::infinity(); },
       "the dust opacity must be at least 0"},
      {"broken dust map with the dust off",
       [](SceneOptions& o) {
         o.dust = false;
         // A 0 × 0 map would fail as empty, but the dust being off is reported before the map is
         // looked at.
         o.dust_map = dust::DustMap{{}, 0, 0};
       },
       "a dust map needs the dust on"},
      {"empty dust map",
       [](SceneOptions& o) {
         // A zero width with a non-zero height still counts as empty, ahead of the count test.
         o.dust_map = dust::DustMap{{}, 0, 3};
       },
       "the dust map is empty"},
      {"dust map count",
       [](SceneOptions& o) {
         // Three values for four pixels; the expected message includes the multiplication sign.
         o.dust_map = dust::DustMap{{0, 0, 0}, 2, 2};
       },
       "the dust map has 3 values for 2\u00d72 pixels"},
      {"dust map range",
       [](SceneOptions& o) {
         // The second value is NaN and fails the negated range test.
         o.dust_map = dust::DustMap{{0, kNaN}, 2, 1};
       },
       "the dust map's opacity must lie between 0 and 1"},
      {"zero distance", [](SceneOptions& o) { o.distance_pc = 0.0; },
       "the distances must be positive numbers of parsecs"},
      {"smallest subnormal distance",
       [](SceneOptions& o) { o.distance_pc = std::numeric_limits<double>::denorm_min(); }, nullptr},
      {"infinite unmatched distance", [](SceneOptions& o) { o.unmatched_distance_pc = kInf; },
       "the distances must be positive numbers of parsecs"},
      {"NaN magnitude", [](SceneOptions& o) { o.gaia_max_mag = kNaN; },
       "the faintest Gaia magnitude must be a number"},
      {"magnitude 99", [](SceneOptions& o) { o.gaia_max_mag = 99.0F; }, nullptr},
      {"focus not a point",
       [](SceneOptions& o) {
         // The x coordinate is finite but y is infinite, which is enough to reject the focus.
         o.distance_focus = std::pair{1.0, kInf};
       },
       "the distance focus must be a point"},
      {"plane distance",
       [](SceneOptions& o) { o.plane_masks.push_back(mask("veil", -1, {1}, 1, 1)); },
       "the depth plane veil's distance must be a positive number of parsecs"},
      {"plane mask count",
       [](SceneOptions& o) {
         o.plane_masks.push_back(mask("ok", 5, {1}, 1, 1));
         // The first mask is valid, so the error comes from the second: 11 values for 4 × 3 = 12
         // pixels, prefixed with its name.
         o.plane_masks.push_back(mask("loop", 5, std::vector<float>(11, 0.5F), 4, 3));
       },
       "loop: the plane mask has 11 values for 4\u00d73 pixels"},
      {"plane mask just over 1",
       [](SceneOptions& o) {
         // The float just above 1 is rejected, showing that the upper bound is exact.
         o.plane_masks.push_back(mask("m", 5, {1, 1.0000001F}, 2, 1));
       },
       "m: the plane mask's values must lie between 0 and 1"},
      {"plane mask empty", [](SceneOptions& o) { o.plane_masks.push_back(mask("e", 5, {}, 0, 0)); },
       "e: the plane mask is empty"},
      {"plane mask exactly 1",
       [](SceneOptions& o) {
         // Values of exactly 1 and 0 pass, since both bounds are inclusive.
         o.plane_masks.push_back(mask("m", 5, {1, 0}, 2, 1));
       },
       nullptr},
      {"blank name", [](SceneOptions& o) { o.named_distances.emplace_back(" \t ", 10.0); },
       "a distance given for an object needs the object's name and a positive number of "
       "parsecs"},
      {"name with spaces around",
       [](SceneOptions& o) { o.named_distances.emplace_back(" M 31 ", 1e6); }, nullptr},
      {"named distance NaN",
       [](SceneOptions& o) { o.named_distances.emplace_back("M 31", std::nan("")); },
       "a distance given for an object needs the object's name and a positive number of "
       "parsecs"},
  };
  for (const Case& c : cases) {
    SceneOptions options;
    c.edit(options);
    if (c.message == nullptr) {
      // Every call to check() re-runs all the checks on the same options, so the repeated calls
      // below see the same result.
      EXPECT_OK(options.check()) << c.what;
    } else {
      EXPECT_ERROR(options.check(), c.message) << c.what;
      // Every failure, whatever its cause, must carry the Options kind.
      EXPECT_EQ(options.check().error().kind(), Error::Kind::kOptions) << c.what;
    }
  }
}

TEST(GivenDistance, IdentifierThenAliases) {
  quorb::objects::SkyObject object;
  object.metadata.id = "ngc:224";
  object.metadata.aliases = {"M 31", "Andromeda"};
  EXPECT_FALSE(given_distance({}, object));
  // Both the identifier and an alias are in the table, and the identifier wins.
  EXPECT_EQ(given_distance({{"ngc:224", 7.8e5}, {"M 31", 1.0}}, object), 7.8e5);
  // The object's alias order decides, not the table's: "M 31" is stored before "Andromeda", so it
  // wins.
  EXPECT_EQ(given_distance({{"Andromeda", 2.0}, {"M 31", 1.0}}, object), 1.0);
  // A case difference is enough to miss, because lookup compares the exact text.
  EXPECT_FALSE(given_distance({{"m 31", 1.0}}, object));  // exact text only
}

}  // namespace
}  // namespace quorb_parallax::pipeline
