/*
 * Exercises the matching rules with signatures that set only the fields under test, then checks
 * the exact explanation texts, the coherent-subset choice and the proximity sort. Unless a test
 * overrides one, tolerances are the MatchTolerances defaults, which the traced numbers below rely
 * on. Non-finite readings are fed in to confirm they count as unknown, and negative or NaN
 * tolerances to confirm they fail.
 */
#include "quorb_calibration/matching.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorb_calibration::matching {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A signature that records only a camera name, so identity must rest on the name.
FrameSignature cam(std::string name) {
  FrameSignature s;
  s.camera = std::move(name);
  return s;
}

// With every field absent the sensor rules fail, since identity needs a name or both dimensions,
// while every other rule has nothing to check and passes.
TEST(Matching, EmptySignatures) {
  const FrameSignature a, b;
  const MatchTolerances t;
  EXPECT_FALSE(sensor_consistent(a, b));
  EXPECT_FALSE(sensor_matches(a, b));
  EXPECT_TRUE(optics_consistent(a, b, 2.0, 1.0));
  EXPECT_TRUE(optics_match(a, b, t));
  EXPECT_TRUE(exposure_matches(a.exposure_seconds, b.exposure_seconds, 0.05, 0.001));
  EXPECT_TRUE(temperature_matches(a, b, t));
  EXPECT_TRUE(rotation_matches(std::nullopt, std::nullopt));
}

TEST(Matching, SensorIdentityAndFields) {
  EXPECT_TRUE(sensor_matches(cam(" Main Cam"), cam("main CAM")));
  FrameSignature a = cam("A"), b = cam("B");
  a.width = b.width = 6248;
  a.height = b.height = 4176;
  // Different names still pass identity on equal dimensions, but the camera-name check in both
  // rules then fails.
  EXPECT_TRUE(sensor_identity_matches(a, b));
  EXPECT_FALSE(sensor_consistent(a, b));
  EXPECT_FALSE(sensor_matches(a, b));

  FrameSignature r, c;
  r.width = c.width = 4144;
  r.height = c.height = 2822;
  EXPECT_TRUE(sensor_matches(r, c));
  // Gain known only on the reference: the asymmetric rule fails, the symmetric rule passes, and
  // with roles swapped there is no gain to demand.
  r.gain = 100;
  EXPECT_FALSE(sensor_matches(r, c));
  EXPECT_TRUE(sensor_consistent(r, c));
  EXPECT_TRUE(sensor_matches(c, r));
  c.gain = 100;
  EXPECT_TRUE(sensor_matches(r, c));
  r.bayer_pattern = "RGGB";
  EXPECT_FALSE(sensor_matches(r, c));
  EXPECT_TRUE(sensor_consistent(r, c));
  c.bayer_pattern = " rggb";
  EXPECT_TRUE(sensor_matches(r, c));
  FrameSignature other = c;
  other.bayer_pattern = "BGGR";
  EXPECT_FALSE(sensor_consistent(r, other));
  // Every integer field known on both sides with different values fails both rules.
  for (const auto field :
       {&FrameSignature::width, &FrameSignature::height, &FrameSignature::channels,
        &FrameSignature::binning_x, &FrameSignature::binning_y, &FrameSignature::gain,
        &FrameSignature::offset, &FrameSignature::readout_mode}) {
    // r and c agree on every field here, so the one field set to 1 and 2 is the only cause of
    // failure.
    FrameSignature x = r, y = c;
    x.*field = 1;
    y.*field = 2;
    EXPECT_FALSE(sensor_consistent(x, y));
    EXPECT_FALSE(sensor_matches(x, y));
  }
  // Different camera names without both dimensions establish no identity.
  EXPECT_FALSE(sensor_identity_matches(cam("A"), cam("B")));
  // Only ASCII letters fold.
  EXPECT_FALSE(text_equal("H\xce\xb1", "HA"));
  EXPECT_TRUE(text_equal("Ha ", "ha"));
}

TEST(Matching, RotationTable) {
  struct Case {
    std::optional<double> a, b;
    double tol;
    bool expected;
  } cases[] = {
      {359.5, 1.0, 2.0, true}, {101.93, 104.24, 2.0, false},   {7.0, 7.0, 0.0, true},
      {7.0, 7.0, -1.0, false}, {std::nullopt, 5.0, 2.0, true}, {kNan, 5.0, 2.0, true},
      {kInf, 5.0, 2.0, true},  {370.0, 10.0, 0.0, true},       {10.0, 190.0, 179.9, false},
      {0.0, 3.0, 2.0, false},  {0.0, 3.0, 3.0, true},          {1.0, 1.0, kNan, false},
  };
  // 359.5 against 1.0 is 1.5 apart and passes at 2; 101.93 against 104.24 is 2.31 apart and fails;
  // 370 against 10 wraps to 0; 10 against 190 is 180, over 179.9; a negative or NaN tolerance
  // fails even a zero gap.
  for (const Case& c : cases)
    EXPECT_EQ(rotation_matches(c.a, c.b, c.tol), c.expected) << *c.a << " " << c.tol;
  EXPECT_DOUBLE_EQ(rotation_gap(359, 1), 2);
  EXPECT_DOUBLE_EQ(rotation_gap(10, 190), 180);
  // A NaN rotation is unknown to both optical rules, so 100 degrees on the other side is accepted.
  FrameSignature a, b;
  a.rotation_deg = kNan;
  b.rotation_deg = 100;
  EXPECT_TRUE(optics_match(a, b, {}));
  EXPECT_TRUE(optics_consistent(a, b, 2, 1));
}

TEST(Matching, FocalLength) {
  FrameSignature r, c;
  r.focal_length_mm = 800;
  c.focal_length_mm = 801;
  MatchTolerances t;
  // 800 against 801 sits exactly on the default 1 mm and passes because the check is inclusive;
  // 0.99 mm fails.
  EXPECT_TRUE(optics_match(r, c, t));
  t.focal_length_mm = 0.99;
  EXPECT_FALSE(optics_match(r, c, t));
  EXPECT_FALSE(optics_consistent(r, c, 2.0, 0.99));
  // Only the reference knows its focal length: the asymmetric rule fails, the symmetric one skips
  // the check.
  c.focal_length_mm.reset();
  EXPECT_FALSE(optics_match(r, c, {}));
  EXPECT_TRUE(optics_consistent(r, c, 2.0, 1.0));
  r.focal_length_mm = kNan;
  c.focal_length_mm = 500;
  EXPECT_TRUE(optics_match(r, c, {}));
  // A reference filter with none on the candidate fails even though the NaN focal length is
  // ignored; "ha " then matches after trimming.
  r.filter = "Ha";
  EXPECT_FALSE(optics_match(r, c, {}));
  c.filter = "ha ";
  EXPECT_TRUE(optics_match(r, c, {}));
}

TEST(Matching, ExposureAndTemperature) {
  struct Case {
    std::optional<double> r, c;
    bool expected;
  } cases[] = {
      {300, 300.2, true},
      {1.0, 1.06, false},
      {0, 0.05, true},
      {std::nullopt, 5, true},
      {std::nullopt, kInf, true},
      {60, std::nullopt, false},
      {60, kInf, false},
      {kNan, 1, true},
      {1000, 1001.001, true},  // 0.001 of the longer exposure, the candidate's
  };
  // 300 against 300.2 allows 0.3002 s; 0 against 0.05 sits exactly on the absolute bound; an
  // absent or NaN reference accepts even an infinite candidate, while a known one rejects an
  // absent or infinite candidate.
  for (const Case& c : cases) EXPECT_EQ(exposure_matches(c.r, c.c, 0.05, 0.001), c.expected);
  // A NaN relative part leaves the absolute part alone.
  EXPECT_TRUE(exposure_matches(1.0, 1.04, 0.05, kNan));
  FrameSignature r, c;
  MatchTolerances t;
  EXPECT_TRUE(temperature_matches(r, c, t));
  // A reference temperature with none on the candidate fails; −7 passes at exactly 3 apart and
  // −6.9 fails at 3.1.
  r.camera_temp_c = -10.0;
  EXPECT_FALSE(temperature_matches(r, c, t));
  c.camera_temp_c = -7.0;
  EXPECT_TRUE(temperature_matches(r, c, t));
  c.camera_temp_c = -6.9;
  EXPECT_FALSE(temperature_matches(r, c, t));
}

TEST(Describe, SensorTexts) {
  FrameSignature l, m;
  l.gain = 100;
  m.gain = 200;
  EXPECT_EQ(describe_sensor_mismatch(l, m), "gain light=100 master=200");
  m.gain.reset();
  EXPECT_EQ(describe_sensor_mismatch(l, m), "gain light=100, master did not record one");
  // Only fields the light records are reported; when none is, as with the roles swapped or a frame
  // against itself, the fallback text is expected.
  EXPECT_EQ(describe_sensor_mismatch(m, l), "the sensor signatures disagree");
  EXPECT_EQ(describe_sensor_mismatch(l, l), "the sensor signatures disagree");

  FrameSignature a = cam("Main Cam"), b = cam("Other");
  EXPECT_EQ(describe_sensor_mismatch(a, b), "camera light=\"Main Cam\" master=\"Other\"");
  EXPECT_EQ(describe_sensor_mismatch(cam(" Main Cam"), cam("main cam")),
            "the sensor signatures disagree");

  FrameSignature w1, w2;
  w1.width = 4144;
  w1.binning_x = 1;
  w2.width = 6248;
  w2.binning_x = 2;
  EXPECT_EQ(describe_sensor_mismatch(w1, w2),
            "width light=4144 master=6248; binning x light=1 master=2");
  // Every sensor field at once: the labels in table order.
  FrameSignature all1 = cam("A"), all2 = cam("B");
  for (const auto field :
       {&FrameSignature::width, &FrameSignature::height, &FrameSignature::channels,
        &FrameSignature::binning_x, &FrameSignature::binning_y, &FrameSignature::gain,
        &FrameSignature::offset, &FrameSignature::readout_mode}) {
    all1.*field = 1;
    all2.*field = 2;
  }
  all1.bayer_pattern = "RGGB";
  all2.bayer_pattern = "BGGR";
  EXPECT_EQ(describe_sensor_mismatch(all1, all2),
            "camera light=\"A\" master=\"B\"; width light=1 master=2; height light=1 master=2; "
            "channels light=1 master=2; binning x light=1 master=2; binning y light=1 master=2; "
            "gain light=1 master=2; offset light=1 master=2; readout mode light=1 master=2; "
            "Bayer pattern light=\"RGGB\" master=\"BGGR\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\td\r\n\x01" + std::string(1, '\0') + "\xc3\xa9\xc2\x85"),
            "\"a\\\"b\\\\c\\td\\r\\n\\u{1}\\0\xc3\xa9\\u{85}\"");
}

TEST(Describe, OpticsTexts) {
  const MatchTolerances t;
  FrameSignature l, m;
  l.rotation_deg = 101.93;
  m.rotation_deg = 104.24;
  // 2.31 apart is over the default 2; the gap and tolerance are expected with two decimals, the
  // angles without trailing zeros.
  EXPECT_EQ(describe_optics_mismatch(l, m, t),
            "rotation light=101.93deg master=104.24deg (2.31 deg apart, tolerance 2.00)");
  l.rotation_deg = 359.0;
  m.rotation_deg = 1.0;
  MatchTolerances one;
  one.rotation_deg = 1.0;
  EXPECT_EQ(describe_optics_mismatch(l, m, one),
            "rotation light=359deg master=1deg (2.00 deg apart, tolerance 1.00)");
  l.rotation_deg = 0.0;
  m.rotation_deg = 185.0;  // 185 apart one way, shown as the 175 of the shorter way
  EXPECT_EQ(describe_optics_mismatch(l, m, t),
            "rotation light=0deg master=185deg (175.00 deg apart, tolerance 2.00)");
  l.rotation_deg = 10;
  m.rotation_deg = 11;
  // 10 against 11 is within tolerance, so nothing is reported and the fallback text appears.
  EXPECT_EQ(describe_optics_mismatch(l, m, t), "the optical signatures disagree");
  m.rotation_deg.reset();
  l.focal_length_mm = 800;
  m.focal_length_mm = 805;
  EXPECT_EQ(describe_optics_mismatch(l, m, t), "focal length light=800mm master=805mm");
  m.focal_length_mm.reset();
  EXPECT_EQ(describe_optics_mismatch(l, m, t),
            "focal length light=800mm, master did not record one");
  m.focal_length_mm = kInf;
  EXPECT_EQ(describe_optics_mismatch(l, m, t), "focal length light=800mm master=infmm");
  // Swapped, the light's focal length is infinite and so counts as unrecorded, leaving nothing to
  // report.
  EXPECT_EQ(describe_optics_mismatch(m, l, t), "the optical signatures disagree");
  FrameSignature f1, f2;
  f1.filter = "Ha";
  f1.telescope = f2.telescope = "T";
  EXPECT_EQ(describe_optics_mismatch(f1, f2, t), "filter light=\"Ha\", master did not record one");
  EXPECT_EQ(describe_value("exposure", 300.0, 301.5, "s"), "exposure light=300s master=301.5s");
}

std::vector<FrameSignature> temps(std::initializer_list<std::optional<double>> values) {
  std::vector<FrameSignature> out;
  for (auto v : values) {
    FrameSignature s;
    s.camera_temp_c = v;
    out.push_back(s);
  }
  return out;
}

using Idx = std::vector<std::size_t>;

TEST(Subsets, Darks) {
  const MatchTolerances t;
  // Anchor 0 at −10 gathers −10.4 and −9.8 within the default 1 °C and reaches the minimum of 2;
  // −5 stays out.
  EXPECT_EQ(coherent_subset_indices(temps({-10.0, -10.4, -9.8, -5.0}), false, 2, t),
            (Idx{0, 1, 2}));
  // Anchor 0 at −5 is alone and falls short, so anchor 1's group of −10 and −10.3 wins.
  EXPECT_EQ(coherent_subset_indices(temps({-5.0, -10.0, -10.3}), false, 2, t), (Idx{1, 2}));
  // No group reaches 2, so the first anchor's group is expected.
  EXPECT_EQ(coherent_subset_indices(temps({-5.0, -10.0, -15.0}), false, 2, t), (Idx{0}));
  // The anchor without a temperature is expected to gather both others, although they are 10 °C
  // apart from each other.
  EXPECT_EQ(coherent_subset_indices(temps({std::nullopt, -10.0, -20.0}), false, 3, t),
            (Idx{0, 1, 2}));
  EXPECT_EQ(coherent_subset_indices(temps({-5.0, -10.0}), false, 0, t), (Idx{0}));
  EXPECT_EQ(coherent_subset_indices({}, false, 2, t), Idx{});
  MatchTolerances negative;
  negative.master_temperature_c = -1;
  // With a negative tolerance no frame joins even its own anchor, so the result is empty.
  EXPECT_EQ(coherent_subset_indices(temps({-5.0, -5.0}), false, 0, negative), Idx{});
}

TEST(Subsets, Flats) {
  std::vector<FrameSignature> flats(3);
  const double rot[] = {10.0, 11.5, 359.5};
  for (int i = 0; i < 3; ++i) {
    flats[i].rotation_deg = rot[i];
    flats[i].captured_at_unix = 1000 + i * 600;
  }
  const MatchTolerances t;
  // 10 and 11.5 are 1.5 apart, while 359.5 is 10.5 and 12 away, so no group reaches 3 and anchor
  // 0's {0, 1} is expected.
  EXPECT_EQ(coherent_subset_indices(flats, true, 3, t), (Idx{0, 1}));
  EXPECT_EQ(coherent_subset_indices(flats, false, 3, t), (Idx{0, 1, 2}));
  std::vector<FrameSignature> session(3);
  session[0].captured_at_unix = 0;
  session[1].captured_at_unix = 86400;
  session[2].captured_at_unix = 86401;
  // 86400 s apart is still inside the default session, so anchor 0 takes frames 0 and 1 but not
  // 86401.
  EXPECT_EQ(coherent_subset_indices(session, true, 2, t), (Idx{0, 1}));
  // Anchor 0 stops short of three; anchor 1 reaches both ends of the session.
  EXPECT_EQ(coherent_subset_indices(session, true, 3, t), (Idx{0, 1, 2}));
  session[1].captured_at_unix = 86401;
  session[2].captured_at_unix.reset();
  EXPECT_EQ(coherent_subset_indices(session, true, 2, t), (Idx{0, 2}));
  EXPECT_EQ(coherent_subset_indices(session, true, 3, t), (Idx{0, 1, 2}));
  // A negative temperature tolerance empties the group of anchor 0 (temperature at 0 degrees
  // rotation); the frame without a temperature at 90 degrees gathers itself. An empty group
  // never wins, even at minimum 0, and with no winner the first anchor's group is the result.
  std::vector<FrameSignature> apart(2);
  apart[0].camera_temp_c = -10.0;
  apart[0].rotation_deg = 0.0;
  apart[1].rotation_deg = 90.0;
  MatchTolerances cold;
  cold.master_temperature_c = -1;
  EXPECT_EQ(coherent_subset_indices(apart, true, 0, cold), (Idx{1}));
  EXPECT_EQ(coherent_subset_indices(apart, true, 5, cold), Idx{});
}

TEST(Subsets, Proximity) {
  std::vector<FrameSignature> frames(5);
  const std::optional<std::int64_t> times[] = {1300, std::nullopt, 900, 1100, std::nullopt};
  for (int i = 0; i < 5; ++i) {
    frames[i].captured_at_unix = times[i];
    frames[i].gain = i;
  }
  auto order = [](const std::vector<FrameSignature>& f) {
    std::vector<std::int64_t> g;
    for (const auto& s : f) g.push_back(*s.gain);
    return g;
  };
  auto copy = frames;
  sort_by_proximity(copy, std::nullopt);
  EXPECT_EQ(order(copy), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  sort_by_proximity(copy, 1000);
  // Distances from 1000 are 300, none, 100, 100 and none: the tie keeps input order, and both
  // unknown times go last in input order.
  EXPECT_EQ(order(copy), (std::vector<std::int64_t>{2, 3, 0, 1, 4}));
  std::vector<FrameSignature> extreme(3);
  extreme[0].captured_at_unix = std::numeric_limits<std::int64_t>::min();
  extreme[0].gain = 0;
  extreme[1].gain = 1;
  extreme[2].captured_at_unix = 0;
  extreme[2].gain = 2;
  // The distance from the int64 minimum to the maximum lies beyond the int64 range, yet that frame
  // is expected after the frame at 0.
  sort_by_proximity(extreme, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(order(extreme), (std::vector<std::int64_t>{2, 0, 1}));
}

}  // namespace
}  // namespace quorb_calibration::matching
