/*
 * Exercises narrowband composition through its public functions. It covers palette parsing, where
 * each line lands under every static palette, the SII rules, the Foraxx setting limits, exact
 * Foraxx pixels on display-referred inputs, the checks made before a Foraxx stretch, and the range
 * of a stretched result. Images are small single-channel grids from mono, raw_options turns
 * normalization off so samples reach the palette as given, and pixel reads one interleaved RGB
 * triple. Errors are compared as full messages, prefix included.
 */
#include "quorb_color/narrowband.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/fill.hpp"

namespace quorb_color {
namespace {

using quorb_base::test_support::outcome;

// Used both as an uncovered sample and as Foraxx settings that must go unread.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kPrefix = "color composition error: ";

LinearImage mono(std::size_t w, std::size_t h, std::vector<float> s) {
  return LinearImage::create(w, h, 1, std::move(s)).value();
}

// With kNone, each line's normalized value equals its sample, so outputs can be compared exactly.
// The flag picks whether Foraxx stretches or passes values through.
CompositionOptions raw_options(bool display_referred = false) {
  CompositionOptions o;
  o.normalization = ChannelNormalization::kNone;
  o.display_referred = display_referred;
  return o;
}

std::vector<float> pixel(const ColorComposition& c, std::size_t i) {
  const auto s = c.image.samples();
  return {s[i * 3], s[i * 3 + 1], s[i * 3 + 2]};
}

TEST(ParsePalette, NamesCaseSeparators) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"sho", "SHO"},
      {"SoH", "SOH"},
      {"hso", "HSO"},
      {"HOS", "HOS"},
      {"osh", "OSH"},
      {"ohs", "OHS"},
      {"hoo", "HOO"},
      {"Foraxx-SHO", "FORAXX-SHO"},
      {"foraxx_hoo", "FORAXX-HOO"},
      {"FORAXXSHO", "FORAXX-SHO"},
      {"foraxxhoo", "FORAXX-HOO"},
  };
  for (const Case& c : cases) {
    auto p = parse_palette(c.text);
    ASSERT_OK(p);
    EXPECT_EQ(palette_name(*p), c.expected);
  }
  // Inputs that fail: surrounding spaces, a hyphen inside a static name, a doubled hyphen, an
  // unknown name and the empty text. Each message repeats the text unchanged.
  for (const char* bad : {" sho", "sho ", "s-ho", "foraxx--sho", "rgb", ""})
    EXPECT_ERROR(parse_palette(bad), kPrefix + "unknown narrowband palette " + bad);
}

// Each pixel lights one line, so its colour under a palette reads off that line's matrix column
// directly.
TEST(CombineNarrowband, StaticPalettesPlaceTheLines) {
  // Pixel 0 emits only H-alpha, pixel 1 only OIII, pixel 2 only SII.
  const LinearImage ha = mono(3, 1, {1, 0, 0}), o3 = mono(3, 1, {0, 1, 0}),
                    s2 = mono(3, 1, {0, 0, 1});
  struct Case {
    NarrowbandPalette p;
    // Colour of the H-alpha, OIII and SII pixel.
    std::vector<float> h, o, s;
  };
  const Case cases[] = {
      {NarrowbandPalette::kSho, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
      {NarrowbandPalette::kSoh, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
      {NarrowbandPalette::kHso, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {NarrowbandPalette::kHos, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {NarrowbandPalette::kOsh, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {NarrowbandPalette::kOhs, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}},
      {NarrowbandPalette::kHoo, {1, 0, 0}, {0, 1, 1}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto r = combine_narrowband(ha, o3, &s2, c.p, raw_options(), kNaN, kNaN);
    ASSERT_OK(r);
    EXPECT_EQ(pixel(*r, 0), c.h) << palette_name(c.p);
    EXPECT_EQ(pixel(*r, 1), c.o) << palette_name(c.p);
    EXPECT_EQ(pixel(*r, 2), c.s) << palette_name(c.p);
  }
}

TEST(CombineNarrowband, SiiRules) {
  const LinearImage ha = mono(2, 1, {0.2f, 0.4f}), o3 = mono(2, 1, {0.3f, 0.1f});
  const LinearImage s2 = mono(2, 1, {kNaN, 0.5f});
  // One pixel wider than the other lines, yet accepted under HOO because SII is dropped before the
  // size check.
  const LinearImage s2_wrong = mono(3, 1, {kNaN, kNaN, kNaN});
  for (NarrowbandPalette p :
       {NarrowbandPalette::kSho, NarrowbandPalette::kOhs, NarrowbandPalette::kForaxxSho})
    EXPECT_ERROR(combine_narrowband(ha, o3, nullptr, p, raw_options(), 0.2f, -2.8f),
                 kPrefix + std::string(palette_name(p)) + " requires an SII channel");
  // A NaN SII sample makes the pixel NaN where SII is used, never under HOO.
  auto sho = combine_narrowband(ha, o3, &s2, NarrowbandPalette::kSho, raw_options(), 0, 0);
  ASSERT_OK(sho);
  for (float v : pixel(*sho, 0)) EXPECT_TRUE(std::isnan(v));
  auto hoo = combine_narrowband(ha, o3, &s2_wrong, NarrowbandPalette::kHoo, raw_options(), 0, 0);
  ASSERT_OK(hoo);
  // HOO gives (H, O, O), so pixel 0 is (0.2, 0.3, 0.3), and the NaN SII sample has no effect.
  EXPECT_EQ(pixel(*hoo, 0), (std::vector<float>{0.2f, 0.3f, 0.3f}));
  // Options are checked before the SII rule.
  CompositionOptions bad;
  // This fails option validation, which is reported ahead of the missing SII.
  bad.black_percentile = -1.0f;
  EXPECT_ERROR(combine_narrowband(ha, o3, nullptr, NarrowbandPalette::kSho, bad, 0, 0),
               kPrefix +
                   "normalization percentiles must satisfy 0 <= black < white <= 1 and "
                   "max_samples > 0");
}

TEST(ForaxxOptions, Limits) {
  const std::string median =
      kPrefix + "Foraxx target median must be finite and between zero and one";
  const std::string clip = kPrefix + "Foraxx shadows clip must be finite and zero or negative";
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(outcome(validate_foraxx_options(0.0f, -2.8f)), "ok");
  EXPECT_EQ(outcome(validate_foraxx_options(0.2f, 0.0f)), "ok");
  // Negative zero compares equal to zero and is accepted.
  EXPECT_EQ(outcome(validate_foraxx_options(0.2f, -0.0f)), "ok");
  for (float m : {1.0f, -0.1f, kNaN, inf})
    EXPECT_EQ(outcome(validate_foraxx_options(m, -1)), median);
  // 1e-40f is a positive subnormal and is rejected like 0.5.
  for (float c : {1e-40f, 0.5f, kNaN, -inf, inf})
    EXPECT_EQ(outcome(validate_foraxx_options(0.2f, c)), clip);
}

TEST(Foraxx, ClosedFormsOnIdentityCurves) {
  // Display-referred inputs use the identity curve, so h, o and s are the samples themselves.
  const LinearImage ha = mono(4, 1, {0, 1, 1, 0.6f});
  const LinearImage o3 = mono(4, 1, {0, 1, 0, 0.3f});
  const LinearImage s2 = mono(4, 1, {0.5f, 0.25f, 0.7f, 0.9f});
  auto hoo = combine_narrowband(ha, o3, nullptr, NarrowbandPalette::kForaxxHoo, raw_options(true),
                                kNaN, kNaN);
  ASSERT_OK(hoo);
  EXPECT_TRUE(hoo->display_referred);
  EXPECT_EQ(pixel(*hoo, 0), (std::vector<float>{0, 0, 0}));
  // With h = o = 1: p = 1, t = 1^0 = 1, so green = h = 1. For pixel 2 (h = 1, o = 0): p = 0, t =
  // 0, so green = o = 0.
  EXPECT_EQ(pixel(*hoo, 1), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(pixel(*hoo, 2), (std::vector<float>{1, 0, 0}));
  auto sho =
      combine_narrowband(ha, o3, &s2, NarrowbandPalette::kForaxxSho, raw_options(true), kNaN, kNaN);
  ASSERT_OK(sho);
  EXPECT_EQ(pixel(*sho, 0), (std::vector<float>{0, 0, 0}));
  // With o = 1, b = 1, so red takes SII's 0.25. With o = 0, b = 0, so red stays at h = 1.
  EXPECT_EQ(pixel(*sho, 1), (std::vector<float>{0.25f, 1, 1}));
  EXPECT_EQ(pixel(*sho, 2), (std::vector<float>{1, 0, 0}));
  // These are the same float operations in the same order as the composer, so the exact comparison
  // holds.
  const float h = 0.6f, o = 0.3f, s = 0.9f;
  const float p = std::fmin(1.0f, std::fmax(0.0f, h * o));
  const float t = std::pow(p, 1.0f - p);
  const float green = std::fma(t, h, (1.0f - t) * o);
  const float b = std::pow(o, 1.0f - o);
  EXPECT_EQ(pixel(*sho, 3), (std::vector<float>{std::fma(b, s, h * (1.0f - b)), green, o}));
}

TEST(Foraxx, InputChecks) {
  // Pixel 1 of H-alpha is 1.5, out of range without normalization.
  const LinearImage ha = mono(3, 1, {0.1f, 1.5f, 0.2f}), o3 = mono(3, 1, {0.1f, 0.2f, 0.3f});
  const LinearImage nan = mono(3, 1, {kNaN, kNaN, kNaN});
  EXPECT_ERROR(combine_narrowband(ha, o3, nullptr, NarrowbandPalette::kForaxxHoo, raw_options(),
                                  0.2f, -2.8f),
               kPrefix +
                   "Foraxx with normalization disabled requires finite samples in [0, 1]; "
                   "use percentile normalization for sensor-unit inputs");
  // A static palette takes the same data, with OIII passed again as SII.
  EXPECT_OK(combine_narrowband(ha, o3, &o3, NarrowbandPalette::kSho, raw_options(), 0.2f, -2.8f));
  // OIII is all NaN, so the range scan finds nothing and sampling yields no values.
  EXPECT_ERROR(combine_narrowband(o3, nan, nullptr, NarrowbandPalette::kForaxxHoo, raw_options(),
                                  0.2f, -2.8f),
               kPrefix + "channel contains no samples to stretch");
  EXPECT_ERROR(combine_narrowband(o3, o3, nullptr, NarrowbandPalette::kForaxxHoo, raw_options(),
                                  1.0f, -2.8f),
               kPrefix + "Foraxx target median must be finite and between zero and one");
  // Static palettes never read the Foraxx settings.
  EXPECT_OK(combine_narrowband(o3, o3, nullptr, NarrowbandPalette::kHoo, raw_options(), kNaN, 5));
}

TEST(Foraxx, StretchesEachLineIntoTheUnitRange) {
  // One line in [0, 1] and one in sensor-like units from 100 to 900, all stretched under default
  // options.
  const auto a = quorb_base::test_support::uniform_samples<float>(4096, 0.0f, 1.0f, 3);
  const auto b = quorb_base::test_support::uniform_samples<float>(4096, 100.0f, 900.0f, 4);
  const LinearImage ha = mono(64, 64, a), o3 = mono(64, 64, b), s2 = mono(64, 64, a);
  auto r = combine_narrowband(ha, o3, &s2, NarrowbandPalette::kForaxxSho, CompositionOptions{},
                              0.2f, -2.8f);
  ASSERT_OK(r);
  EXPECT_TRUE(r->display_referred);
  for (float v : r->image.samples()) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 1.0f);
  }
}

}  // namespace
}  // namespace quorb_color
