// Tests of Image elements and their children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorb_base/expected.hpp"
#include "quorb_xisf/image_element.hpp"

namespace quorb_xisf {
namespace {

// Wraps the attributes and body in a minimal version 1.0 document with one Image; by default the
// location is inline hex, so the body is the data as hex text. The first failed image's error is
// returned, so each case sees the parse_image error itself.
std::expected<ParsedImage, XisfError> image(const std::string& attrs, const std::string& body = "",
                                            const std::string& location = "inline:hex") {
  const std::string doc = "<xisf version=\"1.0\"><Image location=\"" + location + "\" " + attrs +
                          ">" + body + "</Image></xisf>";
  QUORB_ASSIGN_OR_RETURN(const auto file, parse_xml(doc, MonolithicSource{16, 16}));
  if (!file.failed_images.empty()) return std::unexpected(file.failed_images[0].error);
  return file.images.at(0);
}

// Returns "ok" on success and the display message otherwise, so expectations are plain strings.
std::string error_of(const std::string& attrs, const std::string& body = "") {
  auto r = image(attrs, body);
  return r ? std::string("ok") : r.error().message();
}

// Each byte is two hex digits, so n zero bytes are 2n '0' characters.
std::string hex_bytes(std::size_t n) {
  return std::string(2 * n, '0');
}

TEST(ParseImage, GeometryAndFormatErrors) {
  // Each case pairs attributes with the exact message; in the last one geometry and format are
  // valid and the empty body fails the size check, since 4 × 3 × 1 UInt16 samples need 24 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"geometry=\"4:3\" sampleFormat=\"UInt16\"",
       "unsupported XISF: image geometry Some(\"4:3\"); only two-dimensional images are supported"},
      {"geometry=\"4:3:1:1\" sampleFormat=\"UInt16\"",
       "unsupported XISF: image geometry Some(\"4:3:1:1\"); only two-dimensional images are "
       "supported"},
      {"geometry=\"4:3:2\" sampleFormat=\"UInt16\"", "unsupported XISF: image geometry 4:3:2"},
      {"geometry=\"0:3:1\" sampleFormat=\"UInt16\"", "unsupported XISF: image geometry 0:3:1"},
      {"geometry=\"4:x:1\" sampleFormat=\"UInt16\"",
       "malformed XISF: invalid unsigned integer \"x\""},
      {"sampleFormat=\"UInt16\"", "malformed XISF: Image is missing geometry"},
      {"geometry=\"4294967296:4294967296:1\" sampleFormat=\"UInt8\"",
       "malformed XISF: image dimensions overflow"},
      {"geometry=\"50000:50000:1\" sampleFormat=\"UInt8\"",
       "malformed XISF: implausible image dimensions"},
      // Exactly 2,000,000,000 samples pass the geometry check and reach the block.
      {"geometry=\"40000:50000:1\" sampleFormat=\"UInt8\"",
       "malformed XISF: data block size 0 does not match the expected 2000000000"},
      {"geometry=\"4:3:1\"", "malformed XISF: Image is missing sampleFormat"},
      {"geometry=\"4:3:1\" sampleFormat=\" UInt16\"",
       "unsupported XISF: sample format \" UInt16\""},
      {"geometry=\"4:3:1\" sampleFormat=\"UInt16\" pixelStorage=\"planar\"",
       "malformed XISF: invalid pixel storage model \"planar\""},
      {"geometry=\"4:3:3\" sampleFormat=\"UInt16\" colorSpace=\"rgb\"",
       "unsupported XISF: 3-channel rgb image"},
      {"geometry=\"4:3:3\" sampleFormat=\"UInt16\"", "unsupported XISF: 3-channel Gray image"},
      {"geometry=\"4:3:1\" sampleFormat=\"Complex32\" colorSpace=\"CIELab\"",
       "unsupported XISF: complex CIELab image; complex images have no representable range"},
      {"geometry=\"4:3:1\" sampleFormat=\"UInt16\"",
       "malformed XISF: data block size 0 does not match the expected 24"},
  };
  // attrs is streamed so a failing case names itself.
  for (const auto& [attrs, want] : cases) EXPECT_EQ(error_of(attrs), want) << attrs;
}

TEST(ParseImage, AcceptedForms) {
  // 96 bytes match 4 × 3 × 1 samples of 8-byte Double; the spaced geometry, the Double alias and
  // the padded Normal are all accepted.
  auto r = image(
      "geometry=\" 4 : 3 :1\" sampleFormat=\"Double\" bounds=\"0:1\" imageType=\" Light \" id=\" a "
      "\" pixelStorage=\" Normal \"",
      hex_bytes(96));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info.sample_format, SampleFormat::kFloat64);
  EXPECT_EQ(r->info.bounds, (std::pair{0.0, 1.0}));
  EXPECT_EQ(r->info.image_type, "Light");
  // id keeps its spaces while imageType was trimmed.
  EXPECT_EQ(r->info.id, " a ");
  EXPECT_EQ(r->info.color_space, "Gray");
  EXPECT_EQ(r->info.pixel_storage, PixelStorage::kNormal);
  // Each bad bounds string still gives a valid image with no bounds: "1:1" is not lo < hi, "1:0"
  // is reversed, "0:1:2" has a non-number second half, "0:inf" is not finite, "a:1" is not a
  // number and "01" has no colon; "00" is the single UInt8 sample.
  for (const char* bad : {"1:1", "1:0", "0:1:2", "0:inf", "a:1", "01"}) {
    auto b = image(std::string("geometry=\"1:1:1\" sampleFormat=\"UInt8\" bounds=\"") + bad + "\"",
                   "00");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->info.bounds) << bad;
  }
}

TEST(ParseImage, ChildrenDataAndKeywords) {
  // With the embedded location the Data children carry the bytes, and the second one wins, hence
  // byte 2.
  auto r = image(
      "geometry=\"1:1:1\" sampleFormat=\"UInt8\"",
      "<Data encoding=\"hex\">01</Data><Data encoding=\"hex\">02</Data>"
      "<Property id=\" P \" type=\"String\" value=\"12\">34</Property>"
      "<FITSKeyword name=\" OBJECT \" value=\"'M42'\"/><FITSKeyword name=\"naxis3\" value=\"x\"/>"
      "<FITSKeyword name=\"Blank\" value=\"1\"/><FITSKeyword name=\"NAXI\"/>"
      "<ColorFilterArray width=\"2\" height=\"2\" pattern=\" RGGB \"/>"
      "<ColorFilterArray width=\"4\" height=\"4\" pattern=\"RGGBRGGBRGGBRGGB\"/>"
      "<ColorFilterArray width=\"2\" height=\"4\" pattern=\"GBRG\"/>",
      "embedded");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->block.bytes, Bytes{2});
  ASSERT_EQ(r->info.properties.size(), 1u);
  // The value attribute and the element text join to "1234".
  EXPECT_EQ(r->info.properties[0].value, "1234");
  EXPECT_EQ(r->info.properties[0].id, " P ");  // as written
  // Of four FITSKeyword children only OBJECT, trimmed, and NAXI remain.
  ASSERT_EQ(r->info.fits_keywords.size(), 2u);
  EXPECT_EQ(r->info.fits_keywords[0].keyword, "OBJECT");
  EXPECT_TRUE(r->info.fits_keywords[0].value.is_string_equal("M42"));
  EXPECT_EQ(r->info.fits_keywords[1].keyword, "NAXI");
  // Of three ColorFilterArray children only the first, trimmed to "RGGB", sets the pattern.
  EXPECT_EQ(r->info.cfa_pattern, "RGGB");
  // One malformed child fails the whole image.
  EXPECT_EQ(error_of("geometry=\"1:1:1\" sampleFormat=\"UInt8\"", "00<Property type=\"x\"/>"),
            "malformed XISF: Property is missing id");
  EXPECT_EQ(error_of("geometry=\"1:1:1\" sampleFormat=\"UInt8\"",
                     "00<ColorFilterArray width=\"two\" height=\"2\" pattern=\"RGGB\"/>"),
            "malformed XISF: invalid unsigned integer \"two\"");
}

// The working space lacks gamma: an RGB image still parses and has no working space, while a
// CIELab image fails with that error.
TEST(WorkingSpace, ParsedOnlyFailsForCielab) {
  const std::string lacking =
      "<RGBWorkingSpace x=\"0.64:0.3:0.15\" y=\"0.33:0.6:0.06\" Y=\"0.2:0.7:0.1\"/>";
  auto rgb =
      image("geometry=\"1:1:3\" sampleFormat=\"UInt8\" colorSpace=\"RGB\"", "000000" + lacking);
  ASSERT_TRUE(rgb) << rgb.error().message();
  EXPECT_FALSE(rgb->info.rgb_working_space);
  EXPECT_EQ(error_of("geometry=\"1:1:3\" sampleFormat=\"UInt8\" colorSpace=\"CIELab\"",
                     "000000" + lacking),
            "malformed XISF: RGBWorkingSpace is missing gamma");
}

TEST(WorkingSpace, Validation) {
  // Builds the element directly and calls RgbWorkingSpace::parse, with no document around it.
  const auto parse = [](const std::string& gamma, const std::string& x, const std::string& y) {
    XisfElement e;
    e.name = "RGBWorkingSpace";
    e.attributes = {{"gamma", gamma}, {"x", x}, {"y", y}, {"Y", "0.212639:0.715169:0.072192"}};
    auto r = RgbWorkingSpace::parse(e);
    return r ? std::string("ok") : r.error().message();
  };
  // Both "srgb" in lower case and a numeric gamma are accepted; zero, negative and infinite gammas
  // are not.
  EXPECT_EQ(parse("srgb", "0.64:0.30:0.15", "0.33:0.60:0.06"), "ok");
  EXPECT_EQ(parse("2.2", "0.64:0.30:0.15", "0.33:0.60:0.06"), "ok");
  for (const char* g : {"0", "-2.2", "inf"})
    EXPECT_EQ(parse(g, "0.64:0.30:0.15", "0.33:0.60:0.06"),
              std::string("malformed XISF: invalid RGBWorkingSpace gamma \"") + g + "\"");
  // A zero y primary makes the space invalid, and a trailing empty x component makes the attribute
  // invalid.
  EXPECT_EQ(parse("sRGB", "0.64:0.30:0.15", "0.33:0:0.06"),
            "malformed XISF: RGBWorkingSpace primaries do not define a valid space");
  EXPECT_EQ(parse("sRGB", "0.64:0.30:", "0.33:0.60:0.06"),
            "malformed XISF: invalid RGBWorkingSpace x=\"0.64:0.30:\"");
  // Diagonal determinants: (1e-110)^3 = 1e-330 underflows to zero in double, and (1e-104)^3 =
  // 1e-312 is subnormal; inverse() refuses both.
  Matrix3 m;
  m.m = {1e-110, 0, 0, 0, 1e-110, 0, 0, 0, 1e-110};
  EXPECT_FALSE(m.inverse());
  m.m = {1e-104, 0, 0, 0, 1e-104, 0, 0, 0, 1e-104};  // a subnormal determinant
  EXPECT_FALSE(m.inverse());
}

}  // namespace
}  // namespace quorb_xisf
