#include "quorb_stacking/fits.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace quorb_stacking::fits {
namespace {

using quorb_fits::BayerPattern;
using quorb_fits::FitsImage;
using quorb_fits::HeaderValue;
using V = HeaderValue;

FitsImage make(std::size_t w, std::size_t h, std::size_t planes, std::vector<HeaderCard> cards) {
  std::vector<float> s(w * h * planes);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  return FitsImage{std::move(s), std::move(cards), w, h, planes};
}

FitsFrame frame(std::size_t w, std::size_t h, std::vector<HeaderCard> cards,
                std::size_t planes = 1) {
  auto f = FitsFrame::from_fits(make(w, h, planes, std::move(cards)), "x.fits");
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

TEST(FitsFrame, BayerPatternAndRowOrder) {
  EXPECT_EQ(frame(4, 3000, {{"BAYERPAT", V::string("rggb ")}, {"ROWORDER", V::string("BOTTOM-UP")}})
                .bayer,
            BayerPattern::kGbrg);
  EXPECT_EQ(frame(4, 2999, {{"BAYERPAT", V::string("rggb ")}, {"ROWORDER", V::string("BOTTOM-UP")}})
                .bayer,
            BayerPattern::kRggb);
  EXPECT_EQ(
      frame(4, 30, {{"BAYERPAT", V::string("RGGB")}, {"ROWORDER", V::string("TOP-DOWN")}}).bayer,
      BayerPattern::kRggb);
  EXPECT_EQ(
      frame(4, 30, {{"BAYERPAT", V::string("GRBG")}, {"ROWORDER", V::raw("BOTTOM-UP")}}).bayer,
      BayerPattern::kGrbg);
  EXPECT_EQ(frame(4, 30, {{"bayerpat", V::string("RGGB")}}).bayer, std::nullopt);
  EXPECT_EQ(frame(4, 30, {{"BAYERPAT", V::raw("RGGB")}}).bayer, std::nullopt);
  // Only the first card of a keyword counts.
  EXPECT_EQ(frame(4, 30, {{"BAYERPAT", V::string("X")}, {"BAYERPAT", V::string("RGGB")}}).bayer,
            std::nullopt);
  EXPECT_EQ(header_text(std::vector<HeaderCard>{{"bayerpat", V::string(" RGGB ")}}, {"BAYERPAT"}),
            "RGGB");
}

TEST(FitsFrame, Offsets) {
  const std::size_t kMax = std::numeric_limits<std::size_t>::max();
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
}

TEST(FitsFrame, Exposure) {
  EXPECT_EQ(frame(2, 2, {{"XPOSURE", V::integer(0)}, {"EXPTIME", V::integer(30)}}).exposure,
            std::nullopt);
  EXPECT_EQ(frame(2, 2, {{"XPOSURE", V::string("n/a")}, {"EXPTIME", V::integer(30)}}).exposure,
            30.0);
  EXPECT_EQ(frame(2, 2, {{"EXPOSURE", V::string(" 12.5 ")}}).exposure, 12.5);
  EXPECT_EQ(frame(2, 2, {{"EXPTIME", V::floating(INFINITY)}}).exposure, std::nullopt);
  EXPECT_EQ(frame(2, 2, {{"EXPTIME", V::logical(true)}, {"EXPOSURE", V::integer(4)}}).exposure,
            4.0);
}

TEST(FitsFrame, PlanesAndChannels) {
  const FitsFrame rgb =
      frame(2, 1, {{"BAYERPAT", V::string("RGGB")}, {"XBAYROFF", V::integer(1)}}, 3);
  EXPECT_EQ(rgb.image.channels(), 3u);
  EXPECT_EQ(rgb.bayer, std::nullopt);
  EXPECT_EQ(rgb.bayer_x_offset, 1u);
  // Plane after plane becomes pixel after pixel.
  const std::vector<float> expected{0, 2, 4, 1, 3, 5};
  EXPECT_EQ(std::vector<float>(rgb.image.samples().begin(), rgb.image.samples().end()), expected);
  auto two = FitsFrame::from_fits(make(2, 2, 2, {}), "two.fits");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "invalid image: pixel buffer has 8 samples; expected 4");
}

TEST(HeaderLookups, Rules) {
  const std::vector<HeaderCard> cards{
      {"XPOSURE", V::string("n/a")}, {"exptime", V::integer(30)}, {"BLANK", V::string("   ")},
      {"B1", V::string("Yes")},      {"B2", V::string("on")},     {"B3", V::integer(2)},
      {"B4", V::floating(0.0)},      {"B5", V::floating(NAN)},    {"B6", V::raw(" F ")}};
  EXPECT_EQ(header_f64(cards, {"XPOSURE", "EXPTIME"}), std::nullopt);
  EXPECT_EQ(header_f64(cards, {"MISSING", "EXPTIME"}), 30.0);
  EXPECT_EQ(header_text(cards, {"BLANK"}), std::nullopt);
  EXPECT_EQ(header_text(cards, {"EXPTIME"}), std::nullopt);
  EXPECT_EQ(header_bool(cards, "b1"), true);
  EXPECT_EQ(header_bool(cards, "B2"), std::nullopt);
  EXPECT_EQ(header_bool(cards, "B3"), true);
  EXPECT_EQ(header_bool(cards, "B4"), false);
  EXPECT_EQ(header_bool(cards, "B5"), std::nullopt);
  EXPECT_EQ(header_bool(cards, "B6"), false);
  EXPECT_EQ(header_bool(cards, "NONE"), std::nullopt);
}

FrameMetadata meta(std::vector<HeaderCard> cards, std::optional<FrameShape> shape = std::nullopt,
                   std::optional<double> exposure = std::nullopt,
                   std::optional<BayerPattern> bayer = std::nullopt) {
  return metadata_from_headers(cards, shape, exposure, bayer);
}

TEST(Metadata, Roles) {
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
               {"Science", FrameSourceRole::kUnknown, false}};
  for (const Case& c : cases) {
    const FrameMetadata m = meta({{"IMAGETYP", V::string(c.text)}});
    EXPECT_EQ(m.role, c.role) << c.text;
    EXPECT_EQ(m.is_master, c.master) << c.text;
  }
  EXPECT_EQ(meta({}).role, FrameSourceRole::kUnknown);
  const FrameMetadata zov =
      meta({{"ZOVURAZI", V::string("FLAT")}, {"IMAGETYP", V::string("Light")}});
  EXPECT_EQ(zov.role, FrameSourceRole::kFlat);
  EXPECT_TRUE(zov.is_master);
  EXPECT_EQ(meta({{"IMAGETYP", V::string("  ")}, {"OBSTYPE", V::string("Dark")}}).role,
            FrameSourceRole::kUnknown);
  EXPECT_FALSE(meta({{"ZOVURAZI", V::string(" ")}}).is_master);
  const FrameMetadata state = meta({{"BIASSUB", V::string("yes")}, {"DARKSUB", V::logical(true)}});
  EXPECT_TRUE(state.calibration_state.bias_subtracted);
  EXPECT_TRUE(state.calibration_state.dark_subtracted);
  EXPECT_FALSE(state.calibration_state.flat_normalized);
}

TEST(Metadata, CaptureTime) {
  EXPECT_EQ(capture_time_unix("2024-03-05"), 1709596800);
  EXPECT_EQ(capture_time_unix("2024-03-05T21:30:15Z"), 1709674215);
  EXPECT_EQ(capture_time_unix("2024-03-05T21:30"), 1709674200);
  EXPECT_EQ(capture_time_unix("2024-03-05 21:30:15"), std::nullopt);
  EXPECT_EQ(capture_time_unix("2024-03-05T21:30:15.6"), 1709674216);
  EXPECT_EQ(capture_time_unix("2024-03"), std::nullopt);
  EXPECT_EQ(capture_time_unix("2024-03-05Tx"), std::nullopt);
  EXPECT_EQ(meta({{"DATE-BEG", V::string("1970-01-01T00:00:01")}}).signature.captured_at_unix, 1);
}

TEST(Metadata, SignatureFields) {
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
  EXPECT_EQ(meta({{"NAXIS1", V::integer(0)}}, FrameShape{10, 20, 1}).signature.width, 10);
  EXPECT_EQ(meta({{"XPOSURE", V::integer(0)}}, std::nullopt, 30.0).signature.exposure_seconds,
            30.0);
}

TEST(Metadata, PatternAndChannels) {
  const auto bottom = meta({{"BAYERPAT", V::string("rggb")},
                            {"ROWORDER", V::string("BOTTOM-UP")},
                            {"NAXIS1", V::integer(10)},
                            {"NAXIS2", V::integer(3000)}});
  EXPECT_EQ(bottom.signature.bayer_pattern, "GBRG");
  EXPECT_EQ(bottom.signature.channels, 1);
  EXPECT_EQ(meta({{"BAYERPAT", V::string("rgbg")}}).signature.bayer_pattern, "RGBG");
  EXPECT_EQ(meta({{"BAYERPAT", V::string("rggb")}}, FrameShape{4, 4, 1}).signature.bayer_pattern,
            "RGGB");
  EXPECT_EQ(meta({}, std::nullopt, std::nullopt, BayerPattern::kGrbg).signature.bayer_pattern,
            "GRBG");
  EXPECT_EQ(meta({{"NAXIS3", V::integer(3)}, {"BAYERPAT", V::string("RGGB")}}, FrameShape{4, 4, 1})
                .signature.channels,
            3);
  EXPECT_EQ(meta({{"BAYERPAT", V::string("RGGB")}}, FrameShape{4, 4, 3}).signature.channels, 1);
  const auto none = meta({}).signature;
  EXPECT_FALSE(none.width || none.height || none.channels);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorb_stacking_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TempDir, StackWriterRoundTrip) {
  auto img = image::LinearImage::create(
      3, 2, 3, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  ASSERT_TRUE(img);
  const std::vector<HeaderCard> ref{
      {"CTYPE1", V::string("RA---TAN")}, {"CTYPE2", V::string("DEC--TAN")},
      {"CRVAL1", V::floating(10)},       {"CRVAL2", V::floating(20)},
      {"CRPIX1", V::floating(1.5)},      {"CRPIX2", V::floating(1)},
      {"CD1_1", V::floating(1e-4)},      {"EXPTIME", V::integer(5)},
      {"A_2_0", V::floating(1e-7)}};
  const auto path = dir_ / "stack.fits";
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
  EXPECT_EQ(header_f64(back->cards, {"EXPTIME"}), std::nullopt);

  // Picture and XISF names are refused rather than given FITS bytes.
  for (const char* name : {"s.png", "s.TIF", "s.tiff", "s.xisf"}) {
    auto r = write_linear_fits_f32(dir_ / name, *img, {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(dir_ / name));
  }
  EXPECT_EQ(write_linear_fits_f32(dir_ / "s.xisf", *img, {}).error().kind(),
            Error::Kind::kWriteXisf);
  EXPECT_EQ(write_linear_fits_f32(dir_ / "s.png", *img, {}).error().message(),
            "failed to write FITS frame " + (dir_ / "s.png").string() +
                ": unsupported FITS: 16-bit picture output is not available yet");
}

TEST(AppendReferenceWcs, SkipsWhenPresentOrIncomplete) {
  const std::vector<HeaderCard> ref{
      {"CTYPE1", V::string("RA---TAN")}, {"CTYPE2", V::string("DEC--TAN")},
      {"CRVAL1", V::floating(10)},       {"CRVAL2", V::floating(20)},
      {"CRPIX1", V::floating(1.5)},      {"CRPIX2", V::floating(1)},
      {"RADESYS", V::string("ICRS")},    {"PC1_2", V::floating(0.1)}};
  std::vector<WriteHeaderCard> out;
  out.emplace_back("RADESYS", V::string("FK5"));
  append_reference_wcs(out, ref);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0].value.text(), "FK5");
  std::vector<WriteHeaderCard> has;
  has.emplace_back("CRPIX2", V::floating(3));
  append_reference_wcs(has, ref);
  EXPECT_EQ(has.size(), 1u);
  std::vector<WriteHeaderCard> none;
  append_reference_wcs(none, std::span(ref).first(5));
  EXPECT_TRUE(none.empty());
}

TEST(FitsFrame, OpenMissing) {
  auto f = FitsFrame::open("/nonexistent/dir/a.fits");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), Error::Kind::kReadFits);
  EXPECT_TRUE(f.error().message().starts_with(
      "failed to read FITS frame /nonexistent/dir/a.fits: io error: "))
      << f.error().message();
}

}  // namespace
}  // namespace quorb_stacking::fits
