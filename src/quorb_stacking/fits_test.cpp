/*
 * Exercises the stacking-frame layer three ways. Frames built in memory through
 * FitsFrame::from_fits check pattern, offset, exposure and plane handling. Hand-made card lists
 * drive the header lookups, metadata_from_headers, value_card and append_reference_wcs. Files
 * written into a per-test temporary directory are read back through FitsFrame::open to check the
 * format chosen, the header cards and the error kinds. The make and frame helpers fill samples
 * with their own indices, so the expected vectors show how planes are reordered. Error texts are
 * compared whole, so any change of wording in the readers, writers or image_io_error shows up
 * here.
 */
#include "quorb_stacking/fits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::fits {
namespace {

using quorb_fits::BayerPattern;
using quorb_fits::FitsImage;
using quorb_fits::HeaderValue;
using V = HeaderValue;

// Each sample equals its index in plane-after-plane order, so the expected vectors show exactly
// how planes are interleaved.
FitsImage make(std::size_t w, std::size_t h, std::size_t planes, std::vector<HeaderCard> cards) {
  std::vector<float> s(w * h * planes);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  return FitsImage{std::move(s), std::move(cards), w, h, planes};
}

// Builds a frame named "x.fits" through from_fits, and reports a failure with its message.
FitsFrame frame(std::size_t w, std::size_t h, std::vector<HeaderCard> cards,
                std::size_t planes = 1) {
  auto f = FitsFrame::from_fits(make(w, h, planes, std::move(cards)), "x.fits");
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

TEST(FitsFrame, BayerPatternAndRowOrder) {
  // The lowercase, space-padded pattern text still parses. An even height of 3000 with BOTTOM-UP
  // swaps RGGB to GBRG, and an odd height of 2999 keeps RGGB.
  EXPECT_EQ(frame(4, 3000, {{"BAYERPAT", V::string("rggb ")}, {"ROWORDER", V::string("BOTTOM-UP")}})
                .bayer,
            BayerPattern::kGbrg);
  EXPECT_EQ(frame(4, 2999, {{"BAYERPAT", V::string("rggb ")}, {"ROWORDER", V::string("BOTTOM-UP")}})
                .bayer,
            BayerPattern::kRggb);
  EXPECT_EQ(
      frame(4, 30, {{"BAYERPAT", V::string("RGGB")}, {"ROWORDER", V::string("TOP-DOWN")}}).bayer,
      BayerPattern::kRggb);
  // A raw ROWORDER is ignored, so GRBG stays, while a raw BAYERPAT gives no pattern at all.
  EXPECT_EQ(
      frame(4, 30, {{"BAYERPAT", V::string("GRBG")}, {"ROWORDER", V::raw("BOTTOM-UP")}}).bayer,
      BayerPattern::kGrbg);
  // Frame construction matches keywords exactly, so a lowercase BAYERPAT or ROWORDER is not seen;
  // header_text at the end ignores case and trims.
  EXPECT_EQ(frame(4, 30, {{"bayerpat", V::string("RGGB")}}).bayer, std::nullopt);
  EXPECT_EQ(
      frame(4, 30, {{"BAYERPAT", V::string("RGGB")}, {"roworder", V::string("BOTTOM-UP")}}).bayer,
      BayerPattern::kRggb);
  EXPECT_EQ(frame(4, 30, {{"BAYERPAT", V::raw("RGGB")}}).bayer, std::nullopt);
  // Only the first card of a keyword counts.
  EXPECT_EQ(frame(4, 30, {{"BAYERPAT", V::string("X")}, {"BAYERPAT", V::string("RGGB")}}).bayer,
            std::nullopt);
  EXPECT_EQ(header_text(std::vector<HeaderCard>{{"bayerpat", V::string(" RGGB ")}}, {"BAYERPAT"}),
            "RGGB");
}

TEST(FitsFrame, Offsets) {
  const std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Each value goes into both offsets. Negatives, NaN, non-numbers and raw text give 0, 1.9
  // truncates to 1, 1e30 saturates to SIZE_MAX, and a padded numeric string gives 3.
  struct Case {
    HeaderValue v;
    std::size_t expected;
  } cases[] = {{V::integer(-1), 0},   {V::floating(1.9), 1},     {V::string("x"), 0},
               {V::logical(true), 0}, {V::floating(1e30), kMax}, {V::string(" 3 "), 3},
               {V::floating(NAN), 0}, {V::raw("2"), 0},          {V::integer(5), 5}};
  for (const Case& c : cases) {
    const FitsFrame f = frame(4, 4, {{"XBAYROFF", c.v}, {"YBAYROFF", c.v}});
    EXPECT_EQ(f.bayer_x_offset, c.expected);
    EXPECT_EQ(f.bayer_y_offset, c.expected);
  }
  // Distinct values confirm that XBAYROFF and YBAYROFF are read separately.
  const FitsFrame apart = frame(4, 4, {{"XBAYROFF", V::integer(1)}, {"YBAYROFF", V::integer(3)}});
  EXPECT_EQ(apart.bayer_x_offset, 1u);
  EXPECT_EQ(apart.bayer_y_offset, 3u);
}

TEST(FitsFrame, Exposure) {
  // A zero XPOSURE ends the search with none even though EXPTIME follows.
  EXPECT_EQ(frame(2, 2, {{"XPOSURE", V::integer(0)}, {"EXPTIME", V::integer(30)}}).exposure,
            std::nullopt);
  // A non-numeric XPOSURE is skipped, so EXPTIME 30 is used.
  EXPECT_EQ(frame(2, 2, {{"XPOSURE", V::string("n/a")}, {"EXPTIME", V::integer(30)}}).exposure,
            30.0);
  EXPECT_EQ(frame(2, 2, {{"EXPOSURE", V::string(" 12.5 ")}}).exposure, 12.5);
  EXPECT_EQ(frame(2, 2, {{"EXPTIME", V::floating(INFINITY)}}).exposure, std::nullopt);
  // A logical EXPTIME is skipped the same way, which reaches EXPOSURE 4.
  EXPECT_EQ(frame(2, 2, {{"EXPTIME", V::logical(true)}, {"EXPOSURE", V::integer(4)}}).exposure,
            4.0);
}

TEST(FitsFrame, PlanesAndChannels) {
  // Three planes drop the pattern but keep the offset.
  const FitsFrame rgb =
      frame(2, 1, {{"BAYERPAT", V::string("RGGB")}, {"XBAYROFF", V::integer(1)}}, 3);
  EXPECT_EQ(rgb.image.channels(), 3u);
  EXPECT_EQ(rgb.bayer, std::nullopt);
  EXPECT_EQ(rgb.bayer_x_offset, 1u);
  // Plane after plane becomes pixel after pixel.
  const std::vector<float> expected{0, 2, 4, 1, 3, 5};
  // The planes [0,1], [2,3] and [4,5] of a 2×1 image interleave to 0, 2, 4, 1, 3, 5.
  EXPECT_EQ(std::vector<float>(rgb.image.samples().begin(), rgb.image.samples().end()), expected);
  // Two planes are not a shape the conversion accepts, so from_fits fails with the raster error.
  auto two = FitsFrame::from_fits(make(2, 2, 2, {}), "two.fits");
  ASSERT_FALSE(two);
  EXPECT_ERROR(two, "invalid image: pixel buffer has 8 samples; expected 4");
}

TEST(HeaderLookups, Rules) {
  const std::vector<HeaderCard> cards{
      {"XPOSURE", V::string("n/a")}, {"exptime", V::integer(30)}, {"BLANK", V::string("   ")},
      {"B1", V::string("Yes")},      {"B2", V::string("on")},     {"B3", V::integer(2)},
      {"B4", V::floating(0.0)},      {"B5", V::floating(NAN)},    {"B6", V::raw(" F ")}};
  // The first present candidate decides, so XPOSURE "n/a" hides EXPTIME; the lowercase "exptime"
  // card is found by the case-blind lookup.
  EXPECT_EQ(header_f64(cards, {"XPOSURE", "EXPTIME"}), std::nullopt);
  EXPECT_EQ(header_f64(cards, {"MISSING", "EXPTIME"}), 30.0);
  EXPECT_EQ(header_text(cards, {"BLANK"}), std::nullopt);
  // An integer card is present but is not text, so header_text gives none for it.
  EXPECT_EQ(header_text(cards, {"EXPTIME"}), std::nullopt);
  EXPECT_EQ(header_text(cards, {"EXPTIME", "B1"}), std::nullopt);  // the first present decides
  EXPECT_EQ(header_bool(cards, "b1"), true);
  // "on" is not a recognised word. B3 (integer 2) is true, B4 (0.0) is false, B5 (NaN) gives none,
  // and the raw " F " is trimmed to false.
  EXPECT_EQ(header_bool(cards, "B2"), std::nullopt);
  EXPECT_EQ(header_bool(cards, "B3"), true);
  EXPECT_EQ(header_bool(cards, "B4"), false);
  EXPECT_EQ(header_bool(cards, "B5"), std::nullopt);
  EXPECT_EQ(header_bool(cards, "B6"), false);
  EXPECT_EQ(header_bool(cards, "NONE"), std::nullopt);
  // Each word goes through a string card, checking trimming, case folding and the exact word
  // lists; empty, "on", "off" and "2" give none.
  struct Word {
    const char* text;
    std::optional<bool> value;
  } words[] = {{"1", true},  {"t", true},  {"y", true},  {"yes", true}, {"TRUE", true},
               {"0", false}, {"f", false}, {"n", false}, {"no", false}, {" false ", false},
               {"", {}},     {"on", {}},   {"off", {}},  {"2", {}}};
  for (const Word& w : words) {
    const std::vector<HeaderCard> one{{"FLAG", V::string(w.text)}};
    EXPECT_EQ(header_bool(one, "FLAG"), w.value) << w.text;
  }
}

// Forwards to metadata_from_headers with no shape, exposure or pattern unless these are given.
FrameMetadata meta(std::vector<HeaderCard> cards, std::optional<FrameShape> shape = std::nullopt,
                   std::optional<double> exposure = std::nullopt,
                   std::optional<BayerPattern> bayer = std::nullopt) {
  return metadata_from_headers(cards, shape, exposure, bayer);
}

TEST(Metadata, Roles) {
  // Each role case uses IMAGETYP alone, and only "Master Dark" carries the word master.
  struct Case {
    const char* text;
    FrameSourceRole role;
    bool master;
  } cases[] = {{"Dark Flat", FrameSourceRole::kDarkFlat, false},
               {"FLAT-DARK", FrameSourceRole::kDarkFlat, false},
               {"Bias Frame", FrameSourceRole::kBias, false},
               {"Offset", FrameSourceRole::kBias, false},
               {"Master Dark", FrameSourceRole::kDark, true},
               {"Flat Field", FrameSourceRole::kFlat, false},
               {"Light Frame", FrameSourceRole::kLight, false},
               {"Object", FrameSourceRole::kLight, false},
               {"Science", FrameSourceRole::kUnknown, false},
               {"Dark 2 Flat", FrameSourceRole::kDark, false}};  // digits stay in the key
  for (const Case& c : cases) {
    const FrameMetadata m = meta({{"IMAGETYP", V::string(c.text)}});
    EXPECT_EQ(m.role, c.role) << c.text;
    EXPECT_EQ(m.is_master, c.master) << c.text;
  }
  EXPECT_EQ(meta({}).role, FrameSourceRole::kUnknown);
  // A ZOVURAZI text outranks IMAGETYP and makes the frame a master.
  const FrameMetadata zov =
      meta({{"ZOVURAZI", V::string("FLAT")}, {"IMAGETYP", V::string("Light")}});
  EXPECT_EQ(zov.role, FrameSourceRole::kFlat);
  EXPECT_TRUE(zov.is_master);
  // A blank IMAGETYP counts as present, so OBSTYPE is never consulted and the role stays unknown.
  EXPECT_EQ(meta({{"IMAGETYP", V::string("  ")}, {"OBSTYPE", V::string("Dark")}}).role,
            FrameSourceRole::kUnknown);
  // OBSTYPE and FRAME each work when no earlier candidate is present.
  EXPECT_EQ(meta({{"OBSTYPE", V::string("Dark")}}).role, FrameSourceRole::kDark);
  EXPECT_EQ(meta({{"FRAME", V::string("Flat")}}).role, FrameSourceRole::kFlat);
  // A blank ZOVURAZI counts as absent, so it does not make a master.
  EXPECT_FALSE(meta({{"ZOVURAZI", V::string(" ")}}).is_master);
  // A "yes" string and a logical true both set their flag; the missing FLATNORM stays false.
  const FrameMetadata state = meta({{"BIASSUB", V::string("yes")}, {"DARKSUB", V::logical(true)}});
  EXPECT_TRUE(state.calibration_state.bias_subtracted);
  EXPECT_TRUE(state.calibration_state.dark_subtracted);
  EXPECT_FALSE(state.calibration_state.flat_normalized);
}

TEST(Metadata, CaptureTime) {
  // A date alone is read at midnight, one or two trailing Z's are dropped, and a missing seconds
  // field counts as zero.
  EXPECT_EQ(capture_time_unix("2024-03-05"), 1709596800);
  EXPECT_EQ(capture_time_unix("2024-03-05T21:30:15Z"), 1709674215);
  EXPECT_EQ(capture_time_unix("2024-03-05T21:30:15ZZ"), 1709674215);
  EXPECT_EQ(capture_time_unix("2024-03-05T21:30"), 1709674200);
  // A space in place of the T fails, 15.6 seconds rounds up, and a missing day or a non-numeric
  // time fails.
  EXPECT_EQ(capture_time_unix("2024-03-05 21:30:15"), std::nullopt);
  EXPECT_EQ(capture_time_unix("2024-03-05T21:30:15.6"), 1709674216);
  EXPECT_EQ(capture_time_unix("2024-03"), std::nullopt);
  EXPECT_EQ(capture_time_unix("2024-03-05Tx"), std::nullopt);
  // DATE-BEG is used when DATE-OBS is absent.
  EXPECT_EQ(meta({{"DATE-BEG", V::string("1970-01-01T00:00:01")}}).signature.captured_at_unix, 1);
}

TEST(Metadata, SignatureFields) {
  // GAIN 139.7 truncates to 139, and XBINNING 0 is kept as zero. The READOUTM text gives none.
  // NAXIS1 4096.7 overrides the shape's width while its height of 20 stays. FOCALLEN 0 gives none,
  // ROTATANG 400 is not range-checked, and CCD-TEMP "n/a" hides SET-TEMP.
  const auto s = meta({{"GAIN", V::floating(139.7)},
                       {"OFFSET", V::integer(-5)},
                       {"XBINNING", V::integer(0)},
                       {"READOUTM", V::string("High Gain")},
                       {"NAXIS1", V::floating(4096.7)},
                       {"FOCALLEN", V::integer(0)},
                       {"ROTATANG", V::integer(400)},
                       {"CCD-TEMP", V::string("n/a")},
                       {"SET-TEMP", V::integer(-10)},
                       {"INSTRUME", V::string(" Cam ")}},
                      FrameShape{10, 20, 1})
                     .signature;
  EXPECT_EQ(s.gain, 139);
  EXPECT_EQ(s.offset, -5);
  EXPECT_EQ(s.binning_x, 0);
  EXPECT_EQ(s.readout_mode, std::nullopt);
  EXPECT_EQ(s.width, 4096);
  EXPECT_EQ(s.height, 20);
  EXPECT_EQ(s.focal_length_mm, std::nullopt);
  EXPECT_EQ(s.rotation_deg, 400.0);
  EXPECT_EQ(s.camera_temp_c, std::nullopt);
  EXPECT_EQ(s.camera, "Cam");
  // A zero NAXIS1 is not positive, so the shape's width of 10 remains.
  EXPECT_EQ(meta({{"NAXIS1", V::integer(0)}}, FrameShape{10, 20, 1}).signature.width, 10);
  // A zero XPOSURE falls back to the exposure argument.
  EXPECT_EQ(meta({{"XPOSURE", V::integer(0)}}, std::nullopt, 30.0).signature.exposure_seconds,
            30.0);
  // Integers up to 2^63 in magnitude are taken, saturated.
  const double two63 = 9223372036854775808.0;
  EXPECT_EQ(meta({{"GAIN", V::floating(two63)}}).signature.gain,
            std::numeric_limits<std::int64_t>::max());
  // The next double above 2^63 is outside the bound of as_integer and gives none.
  EXPECT_EQ(meta({{"GAIN", V::floating(std::nextafter(two63, INFINITY))}}).signature.gain,
            std::nullopt);
  // Each later candidate keyword, alone, gives its field.
  struct Later {
    const char* keyword;
    // This is a plain function pointer, so the lambdas below must stay capture-less.
    bool (*given)(const quorb_calibration::matching::FrameSignature&);
  } later[] = {
      {"CAMERA", [](const auto& g) { return g.camera == "7"; }},
      {"TELESCOPE", [](const auto& g) { return g.telescope == "7"; }},
      {"CCDXBIN", [](const auto& g) { return g.binning_x == 7; }},
      {"CCDYBIN", [](const auto& g) { return g.binning_y == 7; }},
      {"READMODE", [](const auto& g) { return g.readout_mode == 7; }},
      {"READOUT", [](const auto& g) { return g.readout_mode == 7; }},
      {"FOCALLENGTH", [](const auto& g) { return g.focal_length_mm == 7.0; }},
      {"FOCAL", [](const auto& g) { return g.focal_length_mm == 7.0; }},
      {"ROTATOR", [](const auto& g) { return g.rotation_deg == 7.0; }},
      {"ROTPOS", [](const auto& g) { return g.rotation_deg == 7.0; }},
      {"SET-TEMP", [](const auto& g) { return g.camera_temp_c == 7.0; }},
      {"EXPTIME", [](const auto& g) { return g.exposure_seconds == 7.0; }},
      {"EXPOSURE", [](const auto& g) { return g.exposure_seconds == 7.0; }},
  };
  for (const Later& l : later)
    EXPECT_TRUE(l.given(meta({{l.keyword, V::string("7")}}).signature)) << l.keyword;
  // DATE-AVG, the last date candidate, is read as well.
  EXPECT_EQ(meta({{"DATE-AVG", V::string("1970-01-01T00:00:07")}}).signature.captured_at_unix, 7);
}

TEST(Metadata, PatternAndChannels) {
  // With NAXIS2 3000 (even) and BOTTOM-UP, RGGB is swapped to GBRG, and the pattern makes the
  // channel count 1.
  const auto bottom = meta({{"BAYERPAT", V::string("rggb")},
                            {"ROWORDER", V::string("BOTTOM-UP")},
                            {"NAXIS1", V::integer(10)},
                            {"NAXIS2", V::integer(3000)}});
  EXPECT_EQ(bottom.signature.bayer_pattern, "GBRG");
  EXPECT_EQ(bottom.signature.channels, 1);
  EXPECT_EQ(meta({{"BAYERPAT", V::string("rggb")},
                  {"ROWORDER", V::string("BOTTOM-UP")},
                  {"NAXIS1", V::integer(10)},
                  {"NAXIS2", V::integer(2999)}})
                .signature.bayer_pattern,
            "RGGB");  // an odd height keeps the pattern
  // An unknown pattern is kept as its upper-cased text.
  EXPECT_EQ(meta({{"BAYERPAT", V::string("rgbg")}}).signature.bayer_pattern, "RGBG");
  // Without ROWORDER the text path keeps the upper-cased name even when the shape is known.
  EXPECT_EQ(meta({{"BAYERPAT", V::string("rggb")}}, FrameShape{4, 4, 1}).signature.bayer_pattern,
            "RGGB");
  // With no BAYERPAT card, the pattern argument supplies the name.
  EXPECT_EQ(meta({}, std::nullopt, std::nullopt, BayerPattern::kGrbg).signature.bayer_pattern,
            "GRBG");
  // NAXIS3 outranks the pattern for the channel count.
  EXPECT_EQ(meta({{"NAXIS3", V::integer(3)}, {"BAYERPAT", V::string("RGGB")}}, FrameShape{4, 4, 1})
                .signature.channels,
            3);
  // A pattern forces one channel even when the shape says three.
  EXPECT_EQ(meta({{"BAYERPAT", V::string("RGGB")}}, FrameShape{4, 4, 3}).signature.channels, 1);
  const auto none = meta({}).signature;
  // Without cards or a shape, no dimension or channel count is set.
  EXPECT_FALSE(none.width || none.height || none.channels);
}

// Each test gets its own temporary directory. dir_ can read tmp_ because members are initialised
// in declaration order.
class StackFiles : public ::testing::Test {
 protected:
  quorb_base::test_support::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(StackFiles, StackWriterRoundTrip) {
  // A 3×2 three-channel image with distinct interleaved samples for the round trip.
  auto img = quorb_raster::LinearImage::create(
      3, 2, 3, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  ASSERT_TRUE(img);
  const std::vector<HeaderCard> ref{
      {"CTYPE1", V::string("RA---TAN")}, {"CTYPE2", V::string("DEC--TAN")},
      {"CRVAL1", V::floating(10)},       {"CRVAL2", V::floating(20)},
      {"CRPIX1", V::floating(1.5)},      {"CRPIX2", V::floating(1)},
      {"CD1_1", V::floating(1e-4)},      {"EXPTIME", V::integer(5)},
      {"A_2_0", V::floating(1e-7)}};
  const auto path = dir_ / "stack.fits";
  // The counts 7 and 2 are written as STACKCNT and STACKREJ. Since the reference holds all six
  // core keywords, its coordinates, CD1_1 and the A_2_0 term are copied.
  ASSERT_TRUE(write_stack_image_fits_f32(path, *img, 7, 2, ref));
  auto back = FitsFrame::open(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->image.channels(), 3u);
  EXPECT_EQ(std::vector<float>(back->image.samples().begin(), back->image.samples().end()),
            std::vector<float>(img->samples().begin(), img->samples().end()));
  EXPECT_EQ(header_f64(back->cards, {"STACKCNT"}), 7.0);
  EXPECT_EQ(header_f64(back->cards, {"STACKREJ"}), 2.0);
  EXPECT_EQ(header_f64(back->cards, {"CRVAL2"}), 20.0);
  EXPECT_EQ(header_f64(back->cards, {"A_2_0"}), 1e-7);
  // EXPTIME is not a coordinate keyword, so it is not copied.
  EXPECT_EQ(header_f64(back->cards, {"EXPTIME"}), std::nullopt);
}

std::string first_bytes(const std::filesystem::path& path, std::size_t n) {
  // Reads at most n bytes and shrinks the result to what was actually read, so a short file gives
  // a short string.
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

TEST_F(StackFiles, WriterChoosesTheFormatByExtension) {
  auto img = quorb_raster::LinearImage::create(2, 2, 1, std::vector<float>{0, 0.25f, 0.5f, 1});
  ASSERT_TRUE(img);
  // Extensions are matched ignoring case, and unknown or missing extensions write FITS; each case
  // is checked by the file's leading bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"s.png", "\x89PNG"},   {"s.PNG", "\x89PNG"},  {"s.tif", "II*"},    {"s.TIFF", "II*"},
      {"s.xisf", "XISF0100"}, {"s.fits", "SIMPLE"},  {"s.fit", "SIMPLE"}, {"s.dat", "SIMPLE"},
      {"noext", "SIMPLE"},    {"u.XISF", "XISF0100"}};
  for (const auto& [name, magic] : cases) {
    auto r = write_stack_image_fits_f32(dir_ / name, *img, 3, 1, {});
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    const std::string head = first_bytes(dir_ / name, magic.size());
    // A TIFF may start with either of two headers, depending on the byte order the writer chose.
    EXPECT_TRUE(head == magic || (magic == "II*" && head == "MM\0")) << name;
  }
  // XISF stacks read back with their samples and counts.
  auto back = FitsFrame::open(dir_ / "s.xisf");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(std::vector<float>(back->image.samples().begin(), back->image.samples().end()),
            (std::vector<float>{0, 0.25f, 0.5f, 1}));
  EXPECT_EQ(header_f64(back->cards, {"STACKCNT"}), 3.0);
  // XISF output declares the bounds 0 to 65535, which open reports as sample_bounds.
  EXPECT_EQ(back->sample_bounds, (std::pair{0.0, 65535.0}));

  // A JPEG name is refused instead of holding FITS bytes; the failure names the path.
  auto jpeg = write_linear_fits_f32(dir_ / "s.jpg", *img, {});
  ASSERT_FALSE(jpeg);
  // The refusal reaches the caller as a WriteFits error through image_io_error.
  EXPECT_EQ(jpeg.error().kind(), Error::Kind::kWriteFits);
  EXPECT_ERROR(jpeg, "failed to write FITS frame " + (dir_ / "s.jpg").string() +
                         ": unsupported FITS: name it .png, .tif, .fits or .xisf");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "s.jpg"));
  // A .xish name is refused by the XISF saver and leaves no file either.
  auto xish = write_linear_fits_f32(dir_ / "s.xish", *img, {});
  EXPECT_ERROR(xish, "failed to write XISF frame " + (dir_ / "s.xish").string() +
                         ": unsupported XISF: .xish names a distributed unit's header file; write "
                         "a .xisf file");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "s.xish"));
  // Write failures keep their format's kind and name the format that was being written.
  const auto missing = dir_ / "no" / "such";
  // Writing into a directory that does not exist makes every format fail with the system's text at
  // the end. FITS and XISF causes keep their own I/O wording, while PNG and TIFF failures go
  // straight to the system text.
  const struct {
    const char* name;
    Error::Kind kind;
    std::string text;
  } failures[] = {
      {"a.xisf", Error::Kind::kWriteXisf, "failed to write XISF frame {}: I/O error: "},
      {"a.fits", Error::Kind::kWriteFits, "failed to write FITS frame {}: io error: "},
      {"a.png", Error::Kind::kWriteImage, "failed to write PNG frame {}: "},
      {"a.tif", Error::Kind::kWriteImage, "failed to write TIFF frame {}: "},
      {"a.TIFF", Error::Kind::kWriteImage, "failed to write TIFF frame {}: "},
  };
  for (const auto& f : failures) {
    auto r = write_linear_fits_f32(missing / f.name, *img, {});
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error().kind(), f.kind) << f.name;
    std::string text = f.text;
    // Puts the failing path where the {} marker stands.
    text.replace(text.find("{}"), 2, (missing / f.name).string());
    EXPECT_EQ(r.error().message(), text + "No such file or directory") << f.name;
  }
}

// Covers each branch of image_io_error. FITS causes map to the FITS kinds by direction and XISF
// causes to the XISF kinds, while codec and message causes become unsupported FITS, even on write.
TEST(ImageIoError, SortsTheCause) {
  namespace io = quorb_image_io;
  const std::filesystem::path p = "d/f.x";
  const auto fits = io::Error::read(p, quorb_fits::FitsError::not_fits());
  EXPECT_EQ(image_io_error(fits, false).kind(), Error::Kind::kReadFits);
  EXPECT_EQ(image_io_error(fits, false).message(),
            "failed to read FITS frame d/f.x: not a FITS file");
  EXPECT_EQ(image_io_error(fits, true).kind(), Error::Kind::kWriteFits);
  const auto xisf = io::Error::read(p, quorb_xisf::XisfError::malformed("bad"));
  EXPECT_EQ(image_io_error(xisf, false).message(),
            "failed to read XISF frame d/f.x: malformed XISF: bad");
  EXPECT_EQ(image_io_error(xisf, true).message(),
            "failed to write XISF frame d/f.x: malformed XISF: bad");
  EXPECT_EQ(image_io_error(io::Error::save(p, io::ImageCodecFailure{"png broke"}), true).message(),
            "failed to write FITS frame d/f.x: unsupported FITS: png broke");
  EXPECT_EQ(image_io_error(io::Error::read(p, io::MessageCause{"why"}), false).message(),
            "failed to read FITS frame d/f.x: unsupported FITS: why");
  // The error keeps the path it was given.
  EXPECT_EQ(image_io_error(io::Error::read(p, io::MessageCause{"why"}), false).path(), p);
}

// Lists the keywords of a card list in order, for comparing the results of append_reference_wcs.
std::vector<std::string> keywords(const std::vector<WriteHeaderCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.keyword);
  return out;
}

// Holds the six core keywords in a non-canonical order, plus RADESYS and PC1_2 to show that extra
// terms are copied.
const std::vector<HeaderCard> kReference{
    {"CTYPE1", V::string("RA---TAN")}, {"CTYPE2", V::string("DEC--TAN")},
    {"CRVAL1", V::floating(10)},       {"CRVAL2", V::floating(20)},
    {"CRPIX1", V::floating(1.5)},      {"CRPIX2", V::floating(1)},
    {"RADESYS", V::string("ICRS")},    {"PC1_2", V::floating(0.1)}};

TEST(AppendReferenceWcs, SkipsWhenCompleteOrReferenceIncomplete) {
  std::vector<WriteHeaderCard> complete;
  for (const char* k : {"CRPIX1", "CRPIX2", "CRVAL1", "CRVAL2", "CTYPE1", "CTYPE2"})
    complete.emplace_back(k, V::floating(3));
  append_reference_wcs(complete, kReference);
  // A complete output gains nothing. The first five reference cards lack CRPIX2, so an empty
  // output gains nothing either.
  EXPECT_EQ(complete.size(), 6u);
  std::vector<WriteHeaderCard> none;
  append_reference_wcs(none, std::span(kReference).first(5));
  EXPECT_TRUE(none.empty());
}

TEST(AppendReferenceWcs, FillsInWhatTheOutputLacks) {
  std::vector<WriteHeaderCard> out;
  out.emplace_back("RADESYS", V::string("FK5"));
  out.emplace_back("CRPIX2", V::floating(3));
  append_reference_wcs(out, kReference);
  // The output's own RADESYS and CRPIX2 stay first with their values, and the reference's RADESYS
  // is skipped; the missing cards follow in reference order.
  ASSERT_EQ(keywords(out), (std::vector<std::string>{"RADESYS", "CRPIX2", "CTYPE1", "CTYPE2",
                                                     "CRVAL1", "CRVAL2", "CRPIX1", "PC1_2"}));
  EXPECT_EQ(out[0].value.text(), "FK5");
  EXPECT_EQ(out[1].value.float_value(), 3.0);
  EXPECT_EQ(out[2].comment, "copied from reference frame");

  // Which keywords travel; the first reference card of a keyword wins; NaN CRVAL1 is left out
  // while the completeness test still counts it present.
  std::vector<HeaderCard> ref(kReference.begin(), kReference.end());
  ref[2].value = V::floating(std::numeric_limits<double>::quiet_NaN());
  // Excluded here: CTYPE3, CRPIX3, CD3_1, RADECSYS, EPOCH and WCSNAME are on neither list,
  // A_LONGKEY is over eight characters, and "cd1_1" is not uppercase.
  for (const char* k :
       {"CTYPE3",   "CRPIX3",    "A_ORDER", "AP_0_1",  "CD1_1",    "PV2_1",    "CDELT2",
        "SKYORIEN", "LONPOLE",   "WCSAXES", "EQUINOX", "CD3_1",    "RADECSYS", "EPOCH",
        "WCSNAME",  "A_LONGKEY", "cd1_1",   "B_2_0",   "BP_ORDER", "PC2_1",    "CROTA2"})
    ref.push_back({k, V::integer(1)});
  // A second CD1_1 follows the first; copied[9] holding 1 shows that the earlier card won.
  ref.push_back({"CD1_1", V::integer(2)});
  std::vector<WriteHeaderCard> copied;
  append_reference_wcs(copied, ref);
  // CRVAL1 is missing from the result because its NaN value is dropped.
  ASSERT_EQ(keywords(copied),
            (std::vector<std::string>{"CTYPE1",  "CTYPE2", "CRVAL2",   "CRPIX1",  "CRPIX2",
                                      "RADESYS", "PC1_2",  "A_ORDER",  "AP_0_1",  "CD1_1",
                                      "PV2_1",   "CDELT2", "SKYORIEN", "LONPOLE", "WCSAXES",
                                      "EQUINOX", "B_2_0",  "BP_ORDER", "PC2_1",   "CROTA2"}));
  EXPECT_EQ(copied[9].value.integer_value(), 1);
}

TEST(ValueCard, KeepsWhatAFitsCardCarries) {
  const double inf = std::numeric_limits<double>::infinity();
  // Logicals, integers, finite floats and any string survive, while non-finite floats and empty
  // raw text do not.
  const struct {
    V value;
    bool kept;
  } cases[] = {
      {V::logical(false), true},
      {V::integer(-3), true},
      {V::floating(2.5), true},
      {V::floating(std::numeric_limits<double>::quiet_NaN()), false},
      {V::floating(inf), false},
      {V::floating(-inf), false},
      {V::string(""), true},
      {V::string("it's"), true},
      {V::raw("(1.0, 2.0)"), true},
      {V::raw("deg"), true},
      {V::raw(""), false},
      // Raw texts that would be written as a malformed card or read back as something else.
      {V::raw("a/b"), false},
      {V::raw("'quoted"), false},
      {V::raw("tab\there"), false},
      {V::raw("caf\xc3\xa9"), false},
      {V::raw("T"), false},
      {V::raw("12"), false},
      {V::raw(" padded"), false},
      {V::raw(std::string(71, 'x')), false},
      {V::raw(std::string(70, 'x')), true},
  };
  // Every kept card carries the same keyword, the same value and the copied comment.
  for (const auto& c : cases) {
    const auto card = value_card("KEY", c.value);
    EXPECT_EQ(card.has_value(), c.kept) << c.value.text();
    if (!card) continue;
    EXPECT_EQ(card->keyword, "KEY");
    EXPECT_EQ(card->value, c.value);
    EXPECT_EQ(card->comment, "copied from reference frame");
  }
  // The card makers check nothing.
  const WriteHeaderCard nan = float_card("X", std::numeric_limits<double>::quiet_NaN(), "c");
  // Even a NaN float and a keyword containing a space are stored as given.
  EXPECT_TRUE(std::isnan(nan.value.float_value()));
  EXPECT_EQ(nan.comment, "c");
  EXPECT_EQ(logical_card("L", true, "").value, V::logical(true));
  EXPECT_EQ(string_card("bad key", "s", "d").value, V::string("s"));
  EXPECT_EQ(integer_card("I", -7, "").value, V::integer(-7));
}

TEST(FitsFrame, OpenMissing) {
  // A missing FITS path fails as ReadFits, with the wording of the FITS reader.
  auto f = FitsFrame::open("/nonexistent/dir/a.fits");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), Error::Kind::kReadFits);
  EXPECT_TRUE(f.error().message().starts_with(
      "failed to read FITS frame /nonexistent/dir/a.fits: io error: "))
      << f.error().message();
  // An upper-case .XISF extension still selects the XISF reader and its wording.
  auto x = FitsFrame::open("/nonexistent/dir/a.XISF");
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().kind(), Error::Kind::kReadXisf);
  EXPECT_TRUE(x.error().message().starts_with(
      "failed to read XISF frame /nonexistent/dir/a.XISF: I/O error: "))
      << x.error().message();
}

}  // namespace
}  // namespace quorb_stacking::fits
