// Linear images in files: planes interleaved, XISF solutions as coordinate cards, and saving by
// the name's extension.
#include "quorb_image_io/linear.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_image_io {
namespace {

using quorb_fits::HeaderValue;
using V = HeaderValue;

// Copying the samples into a vector lets whole images be compared with EXPECT_EQ.
std::vector<float> samples_of(const quorb_raster::LinearImage& image) {
  return {image.samples().begin(), image.samples().end()};
}

TEST(LinearImageFrom, PlanesBecomePixels) {
  // One plane passes through unchanged as a single-channel image.
  auto one = linear_image_from(quorb_fits::FitsImage{std::vector<float>{1, 2, 3, 4}, {}, 2, 2, 1});
  ASSERT_OK(one);
  EXPECT_EQ(one->channels(), 1u);
  EXPECT_EQ(samples_of(*one), (std::vector<float>{1, 2, 3, 4}));
  auto three =
      linear_image_from(quorb_fits::FitsImage{std::vector<float>{0, 1, 2, 3, 4, 5}, {}, 2, 1, 3});
  ASSERT_OK(three);
  EXPECT_EQ(three->channels(), 3u);
  // Three planes of two pixels, 0 1 | 2 3 | 4 5, interleave to each pixel's three channels in
  // turn.
  EXPECT_EQ(samples_of(*three), (std::vector<float>{0, 2, 4, 1, 3, 5}));
  // With two planes the channel count stays 1, so LinearImage::create gets 8 samples for a 2-by-2
  // single-channel image and refuses them.
  EXPECT_ERROR(linear_image_from(quorb_fits::FitsImage{std::vector<float>(8), {}, 2, 2, 2}),
               "invalid image: pixel buffer has 8 samples; expected 4");
}

// Each test gets its own temporary directory, so the files it writes cannot collide with those of
// another test.
class LinearFiles : public ::testing::Test {
 protected:
  quorb_base::test_support::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

// The result is cut to the bytes actually read, so a short file gives a short string and fails the
// signature comparison instead of matching trailing zeros.
std::string first_bytes(const std::filesystem::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

TEST_F(LinearFiles, SavedByExtensionAndReadBack) {
  // Twelve samples make a 2-by-2 image of three interleaved channels.
  const std::vector<float> rgb{0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1, 0.5f};
  const auto view = quorb_base::ImageView<const float>::create(rgb, 2, 2, 3).value();
  // Unknown and missing extensions are expected to come out as FITS; each case pairs a name with
  // the leading bytes its kind should write.
  const std::pair<const char*, std::string> cases[] = {{"a.fits", "SIMPLE"}, {"a.dat", "SIMPLE"},
                                                       {"noext", "SIMPLE"},  {"a.xisf", "XISF0100"},
                                                       {"a.png", "\x89PNG"}, {"a.tif", "II*"}};
  for (const auto& [name, magic] : cases) {
    std::vector<quorb_fits::writer::WriteHeaderCard> cards;
    cards.emplace_back("OBJECT", V::string("M42"));
    auto saved = save_linear_image(dir_ / name, view, std::move(cards));
    ASSERT_TRUE(saved) << name << ": " << saved.error().cause_message();
    const std::string head = first_bytes(dir_ / name, magic.size());
    // A TIFF starts with II* when little-endian or MM followed by a zero byte when big-endian, so
    // either is accepted.
    EXPECT_TRUE(head == magic || (magic == "II*" && head == "MM\0")) << name;
  }
  // Only FITS and XISF are read back, since read_linear_image reads no other kind. Both must
  // return the exact samples and keep the OBJECT card.
  for (const char* name : {"a.fits", "a.xisf"}) {
    auto back = read_linear_image(dir_ / name);
    ASSERT_TRUE(back) << name << ": " << back.error().cause_message();
    EXPECT_EQ(back->image.channels(), 3u) << name;
    EXPECT_EQ(samples_of(back->image), rgb) << name;
    const HeaderValue* object = quorb_fits::find_card(back->cards, "OBJECT");
    ASSERT_NE(object, nullptr) << name;
    EXPECT_EQ(object->text(), "M42") << name;
  }
  EXPECT_EQ(read_linear_image(dir_ / "a.fits")->sample_bounds, std::nullopt);
  // An XISF file written by save_linear_image declares kLinearSaveBounds, while FITS carries none.
  EXPECT_EQ(read_linear_image(dir_ / "a.xisf")->sample_bounds, kLinearSaveBounds);

  // A planar view is written as the same image.
  std::vector<float> planes(12);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t c = 0; c < 3; ++c) planes[c * 4 + i] = rgb[i * 3 + c];
  const auto planar =
      quorb_base::ImageView<const float>::create(planes, 2, 2, 3, quorb_base::ChannelOrder::kPlanar)
          .value();
  ASSERT_TRUE(save_linear_image(dir_ / "p.fits", planar, {}));
  EXPECT_EQ(samples_of(read_linear_image(dir_ / "p.fits")->image), rgb);
}

TEST_F(LinearFiles, RefusalsAndReadFailures) {
  const std::vector<float> mono{0, 0.5f, 1, 0.25f};
  const auto view = quorb_base::ImageView<const float>::create(mono, 2, 2, 1).value();
  // The format is chosen from the name alone: .xish still maps to XISF even though the saver
  // refuses it, and s.fits.gz falls to FITS.
  EXPECT_EQ(linear_save_format(dir_ / "s.jpg"), std::nullopt);
  EXPECT_EQ(linear_save_format(dir_ / "s.xish"), Format::kXisf);
  EXPECT_EQ(linear_save_format(dir_ / "s.fits.gz"), Format::kFits);
  auto jpeg = save_linear_image(dir_ / "s.jpg", view, {});
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().cause_message(), "name it .png, .tif, .fits or .xisf");
  // The refusal must come before anything is created, so no file of that name may exist
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "s.jpg"));
  auto missing = read_linear_image(dir_ / "none.fits");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().path, dir_ / "none.fits");
  EXPECT_EQ(missing.error().cause_message(), "io error: No such file or directory");
}

// A FITS file of big-endian 16-bit samples with the given cards, padded to whole blocks.
std::string fits_i16(const std::vector<std::string>& cards, const std::vector<std::int16_t>& data) {
  std::string out;
  // Each card is padded with spaces, or cut, to exactly 80 characters.
  for (const auto& c : cards) out += (c + std::string(80, ' ')).substr(0, 80);
  out += "END" + std::string(77, ' ');
  // The header is padded with spaces to a whole 2880-byte block. The outer modulo keeps a header
  // that already fills whole blocks from gaining an extra one: nine cards plus END make 800 bytes,
  // so 2080 spaces follow.
  out.append((2880 - out.size() % 2880) % 2880, ' ');
  for (const std::int16_t v : data) {
    // The high byte goes first, as FITS stores integers big-endian.
    out += static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xFF);
    out += static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF);
  }
  // The data is padded with zero bytes, not spaces, to its own whole block.
  out.append((2880 - out.size() % 2880) % 2880, '\0');
  return out;
}

// Each file is decoded directly and passed through linear_image_from. read_linear_image must match
// that result, cards and failure text included, whichever FITS path it takes inside. The cases
// cover offset and blank values on one plane, scaled three planes, and a two-plane image that must
// fail.
TEST_F(LinearFiles, FitsReadsAsItsDecodedImage) {
  const std::vector<std::string> head = {"SIMPLE  = T", "BITPIX  = 16", "NAXIS   = 3",
                                         "NAXIS1  = 2", "NAXIS2  = 2"};
  const std::vector<std::int16_t> data = {-32768, -7, 0, 32767, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    std::string failure;
  };
  const Case cases[] = {
      {"mono.fits", {"NAXIS3  = 1", "BZERO   = 32768", "BLANK   = -7", "OBJECT  = 'M 1'"}, ""},
      {"rgb.fits", {"NAXIS3  = 3", "BSCALE  = 0.5", "BLANK   = 3"}, ""},
      {"two.fits", {"NAXIS3  = 2"}, "invalid image: pixel buffer has 8 samples; expected 4"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> cards = head;
    cards.insert(cards.end(), k.cards.begin(), k.cards.end());
    const std::filesystem::path path = dir_ / k.name;
    {
      std::ofstream out(path, std::ios::binary);
      const std::string bytes = fits_i16(cards, data);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto decoded = quorb_fits::FitsImage::read_path(path);
    ASSERT_OK(decoded);
    // The cards are copied before the decoded image is moved into linear_image_from.
    const std::vector<quorb_fits::HeaderCard> decoded_cards = decoded->cards;
    auto expected = linear_image_from(std::move(*decoded));
    auto read = read_linear_image(path);
    if (!k.failure.empty()) {
      EXPECT_ERROR(expected, k.failure);
      ASSERT_FALSE(read) << k.name;
      EXPECT_EQ(read.error().path, path);
      EXPECT_EQ(read.error().cause_message(), k.failure);
      continue;
    }
    ASSERT_OK(expected);
    ASSERT_TRUE(read) << k.name << ": " << read.error().cause_message();
    EXPECT_EQ(read->image.channels(), expected->channels()) << k.name;
    EXPECT_EQ(read->cards, decoded_cards) << k.name;
    EXPECT_EQ(read->sample_bounds, std::nullopt);
    const auto a = samples_of(read->image);
    const auto b = samples_of(*expected);
    ASSERT_EQ(a.size(), b.size());
    // memcmp compares bit patterns, so NaN samples count as equal when both sides hold them, which
    // element-by-element float equality would not do.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << k.name;
  }
}

// Each double is written as the hex of its eight bytes in memory order, the text an inline:hex
// XISF property carries.
std::string hex_f64(std::initializer_list<double> values) {
  std::string out;
  char buf[3];
  for (const double v : values) {
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    for (unsigned char c : b) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
  }
  return out;
}

// Builds an XISF Property element whose id is the key prefixed with AstrometricSolution:.
quorb_xisf::XisfElement prop(const std::string& key, quorb_xisf::AttributeMap attrs,
                             const std::string& text = "") {
  quorb_xisf::XisfElement e;
  e.name = "Property";
  e.attributes = std::move(attrs);
  e.attributes["id"] = "AstrometricSolution:" + key;
  e.text = text;
  return e;
}
quorb_xisf::XisfElement text_prop(const std::string& key, const std::string& value) {
  return prop(key, {{"type", "String"}, {"value", value}});
}
quorb_xisf::XisfElement vec_prop(const std::string& key, std::initializer_list<double> v) {
  return prop(
      key,
      {{"type", "F64Vector"}, {"length", std::to_string(v.size())}, {"location", "inline:hex"}},
      hex_f64(v));
}

// The default solution has a version, a gnomonic projection written with a trailing space, the
// matrix and both reference coordinates, but no reference system. The accepting test expects ICRS
// cards from it, so an absent system is read as ICRS and the projection name is trimmed.
std::vector<quorb_xisf::XisfElement> solution(std::vector<quorb_xisf::XisfElement> extra = {}) {
  std::vector<quorb_xisf::XisfElement> e{
      text_prop("Version", "1.0"), text_prop("ProjectionSystem", "Gnomonic "),
      prop("LinearTransformationMatrix",
           {{"type", "F64Matrix"}, {"rows", "2"}, {"columns", "2"}, {"location", "inline:hex"}},
           hex_f64({1e-4, 2e-6, -3e-6, 4e-4})),
      vec_prop("ReferenceCelestialCoordinates", {83.5, -5.25}),
      vec_prop("ReferenceImageCoordinates", {1000, 750})};
  // Later properties of the same key win, so extras override the defaults above.
  for (auto& x : extra) e.push_back(std::move(x));
  return e;
}

TEST(XisfSolutionWcs, GnomonicIcrsGivesTanCards) {
  std::vector<quorb_fits::HeaderCard> cards{{"NAXIS", V::integer(2)}};
  add_xisf_solution_wcs(cards, solution());
  // The eleven cards are appended after the existing ones in this order, with CRPIX half a pixel
  // above the XISF reference.
  const std::vector<quorb_fits::HeaderCard> expected{
      {"NAXIS", V::integer(2)},          {"CTYPE1", V::string("RA---TAN")},
      {"CTYPE2", V::string("DEC--TAN")}, {"CRVAL1", V::floating(83.5)},
      {"CRVAL2", V::floating(-5.25)},    {"CRPIX1", V::floating(1000.5)},
      {"CRPIX2", V::floating(750.5)},    {"CD1_1", V::floating(1e-4)},
      {"CD1_2", V::floating(2e-6)},      {"CD2_1", V::floating(-3e-6)},
      {"CD2_2", V::floating(4e-4)},      {"RADESYS", V::string("ICRS")}};
  EXPECT_EQ(cards, expected);
}

TEST(XisfSolutionWcs, RefusalsLeaveTheCardsUnchanged) {
  using quorb_xisf::XisfElement;
  // Each refusal breaks one rule: the reference system, which is compared case-sensitively, the
  // projection, the native reference latitude, the pole longitude, the version, or the presence of
  // a solution at all.
  const std::pair<const char*, std::vector<XisfElement>> refused[] = {
      {"FK5", solution({text_prop("CelestialReferenceSystem", "FK5")})},
      {"lower-case icrs", solution({text_prop("CelestialReferenceSystem", "icrs")})},
      {"stereographic", solution({text_prop("ProjectionSystem", "Stereographic")})},
      {"native latitude", solution({vec_prop("ReferenceNativeCoordinates", {0, 89.9})})},
      {"pole at 0", solution({vec_prop("CelestialPoleNativeCoordinates", {0, 90})})},
      {"version 2", solution({text_prop("Version", "2.0")})},
      {"version without point", solution({text_prop("Version", "1")})},
      {"no projection", {text_prop("Version", "1.0")}},
      {"none", {}}};
  for (const auto& [name, props] : refused) {
    std::vector<quorb_fits::HeaderCard> cards{{"NAXIS", V::integer(2)}};
    add_xisf_solution_wcs(cards, props);
    EXPECT_EQ(cards.size(), 1u) << name;
  }
  // Any one of the four keywords on its own is enough to keep the solution out.
  for (const char* key : {"CTYPE1", "CTYPE2", "CRVAL1", "CRVAL2"}) {
    std::vector<quorb_fits::HeaderCard> cards{{key, V::floating(1)}};
    add_xisf_solution_wcs(cards, solution());
    EXPECT_EQ(cards.size(), 1u) << key;
  }
  // A lower-case keyword is not a coordinate system of its own.
  std::vector<quorb_fits::HeaderCard> lower{{"crval1", V::floating(1)}};
  add_xisf_solution_wcs(lower, solution());
  // The original card plus the eleven solution cards make twelve.
  EXPECT_EQ(lower.size(), 12u);

  // A pole at native longitude 180, a newer minor version and one projective direction all still
  // give the eleven cards, appended here to an empty header.
  const std::pair<const char*, std::vector<XisfElement>> accepted[] = {
      {"pole at 180", solution({vec_prop("CelestialPoleNativeCoordinates", {180, 12})})},
      {"minor version", solution({text_prop("Version", "1.7")})},
      {"one projective direction",
       solution({prop(
           "ProjectiveTransformation:ImageToProjection",
           {{"type", "F64Matrix"}, {"rows", "3"}, {"columns", "3"}, {"location", "inline:hex"}},
           hex_f64({1, 0, 0, 0, 1, 0, 0, 0, 1}))})}};
  for (const auto& [name, props] : accepted) {
    std::vector<quorb_fits::HeaderCard> cards;
    add_xisf_solution_wcs(cards, props);
    EXPECT_EQ(cards.size(), 11u) << name;
  }
}

}  // namespace
}  // namespace quorb_image_io
