// Input preparation, star masking and the master frame builder over small FITS files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/master/builder.hpp"
#include "quorb_stacking/master/prepare_input.hpp"
#include "quorb_stacking/master/star_masking.hpp"

namespace quorb_stacking::master {
namespace {

using quorb_base::test_support::TempDir;
using quorb_fits::HeaderCard;
using V = quorb_fits::HeaderValue;
namespace fs = std::filesystem;

// Dereferences the create result, so callers must pass exactly w × h × c values.
quorb_raster::LinearImage img(std::size_t w, std::size_t h, std::size_t c, std::vector<float> v) {
  return *quorb_raster::LinearImage::create(w, h, c, std::move(v));
}

// A 4 × 3 one-channel frame of value `base` + pixel index, with the given cards.
fs::path write_frame(const TempDir& dir, const std::string& name, float base,
                     std::vector<fits::WriteHeaderCard> cards) {
  std::vector<float> v(12);
  // Sample i holds base + i, so sample 0 is base and sample 5 is base + 5. The builder tests read
  // these values back.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i);
  const fs::path p = dir / name;
  // EXPECT rather than ASSERT, so a failed write is reported and the path is still returned.
  EXPECT_TRUE(fits::write_linear_fits_f32(p, img(4, 3, 1, v), std::move(cards)).has_value());
  return p;
}

fits::WriteHeaderCard type(const char* t) {
  // Sets the IMAGETYP card that prepare_input reads as the frame's role.
  return fits::string_card("IMAGETYP", t, "");
}
fits::WriteHeaderCard exptime(double s) {
  // Sets the EXPTIME card; a frame written without it has no exposure metadata.
  return fits::float_card("EXPTIME", s, "");
}

// Strings are trimmed and numbers of every form display the same way, while raw values are quoted.
// The last line pins the variant alternative, index 0, that a numeric-looking string lands in.
TEST(ComparableHeader, FormsAndDisplay) {
  EXPECT_EQ(ComparableHeader::from(V::string("  100 ")).display(), "100");
  EXPECT_EQ(ComparableHeader::from(V::integer(100)).display(), "100");
  EXPECT_EQ(ComparableHeader::from(V::floating(100.00005)).display(), "100.00005");
  EXPECT_EQ(ComparableHeader::from(V::string(" ZWO ")).display(), "ZWO");
  EXPECT_EQ(ComparableHeader::from(V::logical(true)).display(), "true");
  EXPECT_EQ(ComparableHeader::from(V::raw("1 2")).display(), "\"1 2\"");
  EXPECT_EQ(ComparableHeader::from(V::string("100")).value.index(), 0u);
}

TEST(SaturationCeiling, HeaderRules) {
  const auto c = [](std::vector<HeaderCard> cards, std::optional<float> given = std::nullopt) {
    return saturation_ceiling(cards, given);
  };
  const HeaderCard b16{"BITPIX", V::integer(16)};
  const HeaderCard bz{"BZERO", V::integer(32768)};
  // 16-bit with BZERO 32768 and BSCALE 1 gives 32768 + 32767 = 65535.
  EXPECT_EQ(c({b16, bz, {"BSCALE", V::integer(1)}}), 65535.0f);
  // With BSCALE -1, the largest physical value comes from the raw minimum: 32768 + (-1) × (-32768)
  // = 65536.
  EXPECT_EQ(c({b16, bz, {"BSCALE", V::integer(-1)}}), 65536.0f);
  EXPECT_EQ(c({{"BITPIX", V::integer(-32)}}), std::nullopt);
  EXPECT_EQ(c({{"BITPIX", V::integer(8)}}), 255.0f);
  // Without BZERO, the 16-bit ceiling is the raw maximum 32767. Floating-point BITPIX -32 and a
  // zero BSCALE give no ceiling at all.
  EXPECT_EQ(c({b16}), 32767.0f);
  EXPECT_EQ(c({b16, {"BSCALE", V::integer(0)}}), std::nullopt);
  // A lower-case saturate key is still read and wins over SATLEVEL. A negative SATURATE falls
  // through to SATLEVEL, but an out-of-range 1e39 yields no ceiling.
  EXPECT_EQ(c({b16, {"saturate", V::floating(60000)}, {"SATLEVEL", V::integer(50000)}}), 60000.0f);
  EXPECT_EQ(c({b16, {"SATURATE", V::integer(-1)}, {"SATLEVEL", V::integer(50000)}}), 50000.0f);
  EXPECT_EQ(c({b16, {"SATURATE", V::floating(1e39)}, {"SATLEVEL", V::integer(50000)}}),
            std::nullopt);
  // A given value is used directly, here 1000 with only BITPIX present.
  EXPECT_EQ(c({b16}, 1000.0f), 1000.0f);
}

TEST(SaturationSeeds, RegionsBecomeDiscsOrSeeds) {
  // A region of three pixels (columns 0-2 of row 0) and one of two (row 3, columns 3 and 4).
  std::vector<float> v(6 * 4, 0.0f);
  // Three pixels at the level 10 form one region. The two at 12 sit at indices 3 × 6 + 3 = 21 and
  // 22.
  v[0] = v[1] = v[2] = 10.0f;
  v[3 * 6 + 3] = v[3 * 6 + 4] = 12.0f;
  const StarMaskOptions o{.halo_radius_multiplier = 2.0f, .min_mask_radius = 1.0f};
  auto seeds = saturation_seeds(img(6, 4, 1, v), 10.0f, o, {});
  ASSERT_TRUE(seeds.has_value());
  // Only the three-pixel region becomes a disc, centred on column 1 of row 0. The two-pixel region
  // is returned as seeds 21 and 22 instead.
  ASSERT_EQ(seeds->circles.size(), 1u);
  EXPECT_EQ(seeds->circles[0][0], 1.0);
  EXPECT_EQ(seeds->circles[0][1], 0.0);
  EXPECT_DOUBLE_EQ(seeds->circles[0][2], std::hypot(3.0, 1.0));
  EXPECT_EQ(seeds->seeds, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{21, 1}, {22, 1}}));
  int calls = 0;
  // The cancel callback returns true on its second call, and the search stops with the cancel
  // error.
  EXPECT_ERROR(saturation_seeds(img(6, 4, 1, v), 10.0f, o, [&] { return ++calls == 2; }),
               "cancelled by the caller");
}

TEST(StarMasking, DiscsSeedsAndChannels) {
  const StarMaskOptions o{
      .detection_sigma = 5.0f, .halo_radius_multiplier = 1.0f, .min_mask_radius = 1.0f};
  // A uniform three-channel flat: no detection, only the given disc (centre 2,2 radius 1).
  auto flat = img(5, 5, 3, std::vector<float>(75, 1.0f));
  SaturationSeeds seeds{
      .circles = {{2.0, 2.0, 1.0}}, .seeds = {{12, 3}, {0, 2}}, .ceiling_known = true};
  auto left = star_masking::mask_stars(flat, o, seeds, {});
  ASSERT_TRUE(left.has_value());
  // ASSERT_TRUE above ensures left holds a value before it is dereferenced here.
  EXPECT_EQ(*left, 2u);  // the seed at pixel 12 lies in the disc, the one at pixel 0 does not
  std::size_t nan_pixels = 0;
  for (std::size_t p = 0; p < 25; ++p) {
    // Channel 0 and channel 2 of every pixel must agree, so a mask covers all channels of a pixel.
    const bool masked = std::isnan(flat.samples()[3 * p]);
    EXPECT_EQ(masked, std::isnan(flat.samples()[3 * p + 2]));
    nan_pixels += masked ? 1 : 0;
  }
  // Radius 1 around (2, 2) covers the centre and its four neighbours, for 5 pixels. Pixel 7 is (2,
  // 1), the one above the centre.
  EXPECT_EQ(nan_pixels, 5u);
  EXPECT_TRUE(std::isnan(flat.samples()[3 * 7]));
  // No stars and no seeds: nothing changes.
  auto plain = img(5, 5, 1, std::vector<float>(25, 1.0f));
  EXPECT_EQ(star_masking::mask_stars(plain, o, {}, {}).value_or(9), 0u);
  for (float s : plain.samples()) EXPECT_EQ(s, 1.0f);
  // A disc beyond the right edge is cut at the border; cancelling while painting.
  auto edge = img(5, 5, 1, std::vector<float>(25, 1.0f));
  // The disc at (4, 0) keeps pixels 4, 3 and 9 (row 1, column 4); the part beyond the right and
  // top edges is dropped.
  ASSERT_TRUE(star_masking::mask_stars(edge, o, {.circles = {{4.0, 0.0, 1.0}}}, {}).has_value());
  EXPECT_TRUE(std::isnan(edge.samples()[4]) && std::isnan(edge.samples()[3]) &&
              std::isnan(edge.samples()[9]));
  int calls = 0;
  auto cancelled = img(5, 5, 1, std::vector<float>(25, 1.0f));
  // Cancellation on the fifth callback call happens while the disc is being painted.
  EXPECT_ERROR(star_masking::mask_stars(cancelled, o, {.circles = {{2.0, 2.0, 1.0}}},
                                        [&] { return ++calls == 5; }),
               "cancelled by the caller");
}

TEST(StarMasking, FindsAStarOnTheBinnedPlane) {
  // A 128 × 128 flat with a bright 6 × 6 spot near (70, 40) and mild noise.
  std::vector<float> v(128 * 128);
  std::uint32_t seed = 1;
  for (float& s : v) {
    // A fixed-seed linear congruential sequence, so the noise is the same on every run.
    seed = seed * 1664525u + 1013904223u;
    // seed >> 24 is 0 to 255, so each sample lies between 1000 and about 1007.97.
    s = 1000.0f + static_cast<float>(seed >> 24) / 32.0f;
  }
  for (int y = 37; y < 43; ++y)
    for (int x = 67; x < 73; ++x) v[static_cast<std::size_t>(y * 128 + x)] += 5000.0f;
  auto flat = img(128, 128, 1, v);
  const StarMaskOptions o{
      .detection_sigma = 5.0f, .halo_radius_multiplier = 1.5f, .min_mask_radius = 4.0f};
  ASSERT_TRUE(star_masking::mask_stars(flat, o, {}, {}).has_value());
  EXPECT_TRUE(std::isnan(flat.samples()[40 * 128 + 70]));
  EXPECT_FALSE(std::isnan(flat.samples()[10 * 128 + 10]));
  // The spot covers 4 × 4 binned pixels centred on raw (69.5, 39.5): a disc of radius
  // √(16/π) × 2 × 1.5 ≈ 6.77 raw pixels, so row 40 is masked from x = 63 to x = 76.
  for (std::size_t x = 60; x < 80; ++x)
    EXPECT_EQ(std::isnan(flat.samples()[40 * 128 + x]), x >= 63 && x <= 76) << x;

  // An odd width: the last binned column bins the last raw column alone, so a spot on raw
  // columns 30 to 32 of a 33-wide flat is 2 × 2 binned pixels, a star, and not a 2 × 1 line.
  std::vector<float> odd(v.begin(), v.begin() + 33 * 32);
  for (int y = 10; y < 14; ++y)
    for (int x = 30; x < 33; ++x) odd[static_cast<std::size_t>(y * 33 + x)] += 5000.0f;
  auto narrow = img(33, 32, 1, odd);
  ASSERT_TRUE(star_masking::mask_stars(narrow, o, {}, {}).has_value());
  // Raw (32, 11) is masked; it lies on the last column, which only the odd last binned column
  // reaches.
  EXPECT_TRUE(std::isnan(narrow.samples()[11 * 33 + 32]));

  // An odd last row or column: a star whose binned centroid is 15.86 across it would centre its
  // disc on raw 32.22, beyond the last raw row or column 32; the centre is clamped to 32, so
  // the pixel 3 px in from it and 2.5 px aside lies within 4 px. Along y, then along x.
  for (const bool across_x : {false, true}) {
    const std::size_t w = across_x ? 33 : 32, h = across_x ? 32 : 33;
    std::vector<float> px(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(w * h));
    // (a, b): a along the edge, b towards it.
    const auto at = [&](int a, int b) -> float& {
      return px[across_x ? static_cast<std::size_t>(a) * w + static_cast<std::size_t>(b)
                         : static_cast<std::size_t>(b) * w + static_cast<std::size_t>(a)];
    };
    for (int a = 14; a < 20; ++a) at(a, 32) += a == 16 || a == 17 ? 4000.0f : 500.0f;
    for (int b = 30; b < 32; ++b)
      for (int a = 16; a < 18; ++a) at(a, b) += 800.0f;
    auto edge = img(w, h, 1, px);
    ASSERT_TRUE(star_masking::mask_stars(edge, o, {}, {}).has_value());
    // Copies the masked samples back so at() reads the result.
    px.assign(edge.samples().begin(), edge.samples().end());
    // With the clamped centre at b = 32 and a = 16.5, at(14, 29) is √(3² + 2.5²) ≈ 3.91 away,
    // inside the 4 px minimum radius. at(14, 28) is √(4² + 2.5²) ≈ 4.72 away, outside it.
    EXPECT_TRUE(std::isnan(at(14, 29))) << across_x;
    EXPECT_FALSE(std::isnan(at(14, 28))) << across_x;
  }
}

TEST(PrepareInput, SetChecks) {
  TempDir dir;
  const auto first =
      write_frame(dir, "a.fits", 10,
                  {type("Dark"), exptime(120), fits::float_card("GAIN", 100, ""),
                   fits::float_card("CCD-TEMP", -10.0, ""),
                   fits::string_card("INSTRUME", "Cam", ""), fits::float_card("OFFSET", 0.0, ""),
                   fits::float_card("SET-TEMP", -10.0, ""), fits::integer_card("FILTER", 1, "")});
  const MasterBuildOptions o;
  const calibration::CalibrationMasters none;
  // Prepared with no reference, as the builder does for its first input, and then turned into the
  // signature later frames are compared against.
  auto ref_input = prepare_input(first, fits::FitsFrame::open(first), MasterKind::kDark, o, none,
                                 nullptr, std::nullopt);
  ASSERT_TRUE(ref_input.has_value());
  const InputSignature ref = InputSignature::of(*ref_input, MasterKind::kDark);
  const auto check = [&](const char* name, std::vector<fits::WriteHeaderCard> cards,
                         double set_exposure = 120.0) {
    const auto p = write_frame(dir, name, 10, std::move(cards));
    return quorb_base::test_support::outcome(
        prepare_input(p, fits::FitsFrame::open(p), MasterKind::kDark, o, none, &ref, set_exposure));
  };
  // The directory with a trailing separator, so each expected message is this prefix followed by
  // the file name.
  const std::string at = (dir / "").string();
  // Passes with small differences: EXPTIME 0.08 s off, GAIN 5e-5 off, CCD-TEMP 0.9 degrees off and
  // INSTRUME differing only in case.
  EXPECT_EQ(check("b.fits", {type("Dark"), exptime(120.08), fits::float_card("GAIN", 100.00005, ""),
                             fits::float_card("CCD-TEMP", -10.9, ""),
                             fits::string_card("INSTRUME", "CAM", "")}),
            "ok");
  EXPECT_EQ(check("c.fits", {type("Dark"), exptime(120), fits::float_card("GAIN", 100.001, "")}),
            "calibration error: " + at +
                "c.fits has incompatible GAIN metadata (100.001 instead of 100)");
  // CCD-TEMP 1.1 degrees off is refused, where 0.9 degrees off passed.
  EXPECT_EQ(check("d.fits", {type("Dark"), exptime(120), fits::float_card("CCD-TEMP", -11.1, "")}),
            "calibration error: " + at +
                "d.fits has incompatible CCD-TEMP metadata (-11.1 instead of -10)");
  EXPECT_EQ(check("d1.fits", {type("Dark"), exptime(120), fits::float_card("SET-TEMP", -10.9, "")}),
            "ok");
  // Near zero the numbers agree within 1e-06.
  EXPECT_EQ(check("c1.fits", {type("Dark"), exptime(120), fits::float_card("OFFSET", 5e-7, "")}),
            "ok");
  // 2e-6 is beyond the near-zero agreement and is printed as 0.000002.
  EXPECT_EQ(check("c2.fits", {type("Dark"), exptime(120), fits::float_card("OFFSET", 2e-6, "")}),
            "calibration error: " + at +
                "c2.fits has incompatible OFFSET metadata (0.000002 instead of 0)");
  EXPECT_EQ(check("e.fits", {type("Dark"), exptime(121)}),
            "calibration error: " + at +
                "e.fits has exposure 121.000000s but the dark set uses 120.000000s");
  // Short darks agree within the floor of 0.05 s: 0.03 s with 0.001 s, not 0.06 s.
  EXPECT_EQ(check("e1.fits", {type("Dark"), exptime(0.03)}, 0.001), "ok");
  EXPECT_EQ(check("e2.fits", {type("Dark"), exptime(0.06)}, 0.001),
            "calibration error: " + at +
                "e2.fits has exposure 0.060000s but the dark set uses 0.001000s");
  // The reference has an exposure, so a dark without EXPTIME is refused.
  EXPECT_EQ(check("f.fits", {type("Dark")}), "calibration error: " + at +
                                                 "f.fits is missing exposure metadata present on "
                                                 "the other dark frames; use an exposure override");
  EXPECT_EQ(check("g.fits", {type("Dark Flat"), exptime(120)}),
            "calibration error: " + at +
                "g.fits has role dark-flat but the calibration set uses dark frames");
  EXPECT_EQ(
      check("h.fits", {type("Light"), exptime(120)}),
      "calibration error: " + at + "h.fits is a light frame, not a raw dark calibration input");
  // A text GAIN against a numeric one is incompatible, not converted.
  EXPECT_EQ(
      check("i.fits", {type("Dark"), exptime(120), fits::string_card("GAIN", "high", "")}),
      "calibration error: " + at + "i.fits has incompatible GAIN metadata (high instead of 100)");
  // A frame declaring BIASSUB is refused outright.
  EXPECT_EQ(check("j.fits", {type("Dark"), exptime(120), fits::logical_card("BIASSUB", true, "")}),
            "calibration error: " + at +
                "j.fits declares prior calibration; applying master-build calibration again would "
                "double-calibrate it");
  // FILTER is compared for flats only.
  EXPECT_EQ(check("k.fits", {type("Dark"), exptime(120), fits::integer_card("FILTER", 2, "")}),
            "ok");

  // Flats agree on optics within 2 degrees of rotation and 1 mm of focal length, and on FILTER
  // also where it is a number, which names no filter for the optical check.
  const auto flat = [&](const char* name, double focal, double rotation, std::int64_t filter = 1) {
    return write_frame(
        dir, name, 10,
        {type("Flat"), fits::float_card("FOCALLEN", focal, ""),
         fits::float_card("ROTATANG", rotation, ""), fits::integer_card("FILTER", filter, "")});
  };
  // The flat reference has focal length 400, rotation 10 and FILTER 1.
  const auto flat_ref = flat("fa.fits", 400.0, 10.0);
  auto flat_input = prepare_input(flat_ref, fits::FitsFrame::open(flat_ref), MasterKind::kFlat, o,
                                  none, nullptr, std::nullopt);
  ASSERT_TRUE(flat_input.has_value());
  const InputSignature flats = InputSignature::of(*flat_input, MasterKind::kFlat);
  const auto optics = [&](const char* name, double focal, double rotation,
                          std::int64_t filter = 1) {
    const auto p = flat(name, focal, rotation, filter);
    return quorb_base::test_support::outcome(prepare_input(
        p, fits::FitsFrame::open(p), MasterKind::kFlat, o, none, &flats, std::nullopt));
  };
  // 0.9 mm and 1.9 degrees off pass; 1.1 mm or 2.1 degrees off are refused.
  EXPECT_EQ(optics("fb.fits", 400.9, 11.9), "ok");
  EXPECT_EQ(optics("fc.fits", 401.1, 10.0),
            "calibration error: " + at + "fc.fits has incompatible optical metadata");
  EXPECT_EQ(optics("fd.fits", 400.0, 12.1),
            "calibration error: " + at + "fd.fits has incompatible optical metadata");
  EXPECT_EQ(
      optics("fe.fits", 400.0, 10.0, 2),
      "calibration error: " + at + "fe.fits has incompatible FILTER metadata (2 instead of 1)");
}

// Points the system temporary directory at `dir` for one test.
struct TmpDirOverride {
  // Remembers any previous TMPDIR, so the destructor can restore it or remove the variable again.
  // The flat test uses this to check that no scratch file is left behind.
  explicit TmpDirOverride(const fs::path& dir) {
    const char* old = ::getenv("TMPDIR");
    if (old) saved = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirOverride() {
    if (saved)
      ::setenv("TMPDIR", saved->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved;
};

TEST(BuildMaster, Validation) {
  TempDir dir;
  const auto a = write_frame(dir, "a.fits", 1, {type("Bias")});
  const auto b = write_frame(dir, "b.fits", 1, {type("Bias")});
  MasterBuildOptions o;
  const std::vector<fs::path> one{a};
  // The count check comes first, so a single path fails before any duplicate or option check.
  EXPECT_ERROR(build_master(one, MasterKind::kBias, o),
               "calibration error: at least two calibration frames are required");
  // A relative spelling of b still counts as a duplicate of b, and the message names that
  // spelling.
  const fs::path relative = fs::relative(b);
  const std::vector<fs::path> dup{a, b, relative};
  EXPECT_ERROR(build_master(dup, MasterKind::kBias, o),
               "calibration error: duplicate calibration input " + relative.string());
  const std::vector<fs::path> two{a, b};
  o.dark_level_screening = 3.0f;
  // Screening with a valid sigma is still refused for a bias master, because the kind is checked
  // first.
  EXPECT_ERROR(build_master(two, MasterKind::kBias, o),
               "calibration error: level screening is only supported for dark masters");
  o.dark_level_screening = 0.0f;
  EXPECT_ERROR(build_master(two, MasterKind::kDark, o),
               "calibration error: dark level screening needs a positive finite sigma limit");
  o.dark_level_screening.reset();
  // Star-mask settings at their limits pass (the build then refuses the bias frames as flats);
  // just beyond them they are refused before any file is read.
  const std::string at = (dir / "").string();
  const std::string limits_refused =
      "flat star masking failed: invalid star-mask thresholds, radius, or minimum coverage "
      "(at least two retained inputs required)";
  const std::string passed =
      "calibration error: " + at + "a.fits is a bias frame, not a raw flat calibration input";
  const struct {
    StarMaskOptions masks;
    bool valid;
  } mask_cases[] = {
      {{.min_coverage = 1}, false},
      {{.min_coverage = 2, .halo_radius_multiplier = 1.0f, .min_mask_radius = 1.0f}, true},
      {{.halo_radius_multiplier = 0.99f}, false},
      {{.min_mask_radius = 0.99f}, false},
      {{.saturation = 0.0f}, false},
      {{.saturation = 1e-45f}, true},
      {{.detection_sigma = 0.0f}, false},
  };
  for (const auto& c : mask_cases) {
    o.star_masks = c.masks;
    EXPECT_ERROR(build_master(two, MasterKind::kFlat, o), c.valid ? passed : limits_refused);
  }
  o.star_masks.reset();
  // An infinite sigma fails the finiteness test.
  o.sigma_high = std::numeric_limits<float>::infinity();
  EXPECT_ERROR(build_master(two, MasterKind::kBias, o),
               "calibration error: master rejection sigmas must be positive finite numbers");
  o.sigma_high = 3.0f;
  o.exposure_seconds = -1.0;
  EXPECT_ERROR(build_master(two, MasterKind::kDark, o),
               "calibration error: master exposure must be a positive finite number");
  o.exposure_seconds.reset();
  // Any bias input is refused for a bias master.
  o.bias = img(4, 3, 1, std::vector<float>(12, 0.0f));
  EXPECT_ERROR(build_master(two, MasterKind::kBias, o),
               "calibration error: bias masters cannot use bias or dark calibration inputs");
}

TEST(BuildMaster, SkipsAfterTheFirstAcceptedInput) {
  TempDir dir;
  const auto a = write_frame(dir, "a.fits", 1, {type("Bias")});
  const auto b = write_frame(dir, "b.fits", 3, {type("Bias")});
  const auto light = write_frame(dir, "l.fits", 1, {type("Light")});
  const MasterBuildOptions o;
  const std::vector<fs::path> first{light, a, b};
  // The light frame comes first, before anything is accepted, so its calibration error ends the
  // build instead of being skipped.
  EXPECT_ERROR(build_master(first, MasterKind::kBias, o),
               "calibration error: " + light.string() +
                   " is a light frame, not a raw bias calibration input");
  const std::vector<fs::path> third{a, b, light};
  auto built = build_master(third, MasterKind::kBias, o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->input_frames, 2u);
  EXPECT_EQ(built->rejection, RejectionMethod::kNone);
  EXPECT_FALSE(built->exposure_seconds);
  ASSERT_EQ(built->skipped.size(), 1u);
  EXPECT_EQ(built->skipped[0].reason,
            light.string() + " is a light frame, not a raw bias calibration input");
  // Pixel 0 is the mean of the bases 1 and 3, which is 2. The 24 accepted samples are 2 frames ×
  // 12 samples with nothing rejected.
  EXPECT_EQ(built->image.samples()[0], 2.0f);
  EXPECT_EQ(built->accepted_samples, 24u);

  const auto l2 = write_frame(dir, "l2.fits", 1, {type("Light")});
  const std::vector<fs::path> mostly_bad{a, light, l2};
  // Only a is accepted. Both light frames are skipped and their reasons are joined in order into
  // the message.
  EXPECT_ERROR(
      build_master(mostly_bad, MasterKind::kBias, o),
      "calibration error: only 1 of 3 calibration frames could be combined, fewer than the "
      "2 required \u2014 " +
          light.string() + " is a light frame, not a raw bias calibration input; " + l2.string() +
          " is a light frame, not a raw bias calibration input");
}

TEST(BuildMaster, DarkProgressOverrideAndScreening) {
  TempDir dir;
  std::vector<fs::path> darks;
  for (int i = 0; i < 3; ++i)
    darks.push_back(
        write_frame(dir, "d" + std::to_string(i) + ".fits", 100, {type("Dark"), exptime(60)}));
  std::vector<MasterProgress> seen;
  MasterBuildOptions o;
  o.exposure_seconds = 30.0;
  o.progress = [&](const MasterProgress& p) { seen.push_back(p); };
  // Three identical darks with 60 s headers and a 30 s override report 30 s. With no screening
  // there is no stage 1, so the progress goes straight from stage 0 to stage 2.
  auto built = build_master(darks, MasterKind::kDark, o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->exposure_seconds, 30.0);
  EXPECT_EQ(built->rejection, RejectionMethod::kLeaveOneOut);
  const std::vector<MasterProgress> expected{{0, 3, 0}, {1, 3, 0}, {2, 3, 0}, {3, 3, 0},
                                             {0, 3, 2}, {1, 3, 2}, {2, 3, 2}, {3, 3, 2}};
  EXPECT_EQ(seen, expected);

  darks.push_back(write_frame(dir, "leak.fits", 400, {type("Dark"), exptime(60)}));
  o.dark_level_screening = 5.0f;
  seen.clear();
  auto screened = build_master(darks, MasterKind::kDark, o);
  ASSERT_TRUE(screened.has_value()) << screened.error().message();
  EXPECT_EQ(screened->input_frames, 3u);
  ASSERT_EQ(screened->skipped.size(), 1u);
  EXPECT_EQ(screened->skipped[0].path, darks[3].string());
  EXPECT_EQ(screened->skipped[0].reason.rfind("stray light: level 400.0 sits 300.0 above", 0), 0u);
  // Stage 0 reports five times for four inputs (0 to 4 out of 4). seen[5] is therefore the first
  // stage-1 report, over the three survivors.
  EXPECT_EQ(seen[5], (MasterProgress{0, 3, 1}));
  // Sample 5 of each survivor is 100 + 5, so the re-accumulated master holds 105 with the leak
  // frame left out.
  EXPECT_EQ(screened->image.samples()[5], 105.0f);
}

TEST(BuildMaster, FlatFlagsCancelAndNoScratchLeft) {
  TempDir dir;
  TempDir tmp;
  const TmpDirOverride redirect(tmp.path());
  std::vector<fs::path> flats;
  for (int i = 0; i < 3; ++i)
    flats.push_back(
        write_frame(dir, "f" + std::to_string(i) + ".fits", 1000, {type("Flat"), exptime(2)}));
  MasterBuildOptions o;
  // The dark-flat is not marked bias-subtracted and no master bias is given, so the result still
  // counts as bias-subtracted.
  o.dark_flat = calibration::MasterDark{2.0, img(4, 3, 1, std::vector<float>(12, 10.0f)),
                                        std::nullopt, false};
  auto built = build_master(flats, MasterKind::kFlat, o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_TRUE(built->bias_subtracted && built->dark_subtracted && built->normalized);
  EXPECT_EQ(built->rejection, RejectionMethod::kMedianMad);
  // Without star masking, no star-mask report is produced, and the redirected temporary directory
  // must be empty once the build returns.
  EXPECT_FALSE(built->star_mask);
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  int calls = 0;
  // The first callback call cancels, at the start of the reading pass but after the scratch was
  // created; the directory must still be left empty.
  o.cancel = [&] { return ++calls >= 1; };
  EXPECT_ERROR(build_master(flats, MasterKind::kFlat, o), "cancelled by the caller");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  calls = 0;
  o.cancel = [&] { return ++calls >= 4; };  // inside the reading pass, after a scratch append
  EXPECT_ERROR(build_master(flats, MasterKind::kFlat, o), "cancelled by the caller");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace quorb_stacking::master
