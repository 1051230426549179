// Tests of the astrometric solution reader and its distortion models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "quorb_xisf/astrometry.hpp"

namespace quorb_xisf {
namespace {

// Writes each double's bytes in the host's order as two lower-case hex digits each; big reverses
// every value's eight bytes.
std::string hex_f64(std::initializer_list<double> values, bool big = false) {
  std::string out;
  char buf[3];
  for (const double v : values) {
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    for (int i = 0; i < 8; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", b[big ? 7 - i : i]);
      out += buf;
    }
  }
  return out;
}

// The extra attributes are applied first, so the id (with its prefix) and the type always override
// any given in `extra`.
XisfElement prop(const std::string& key, const std::string& type, AttributeMap extra = {},
                 const std::string& text = "") {
  XisfElement e;
  e.name = "Property";
  e.attributes = std::move(extra);
  e.attributes["id"] = "AstrometricSolution:" + key;
  e.attributes["type"] = type;
  e.text = text;
  return e;
}
XisfElement text(const std::string& key, const std::string& value) {
  return prop(key, "String", {{"value", value}});
}
// With big set, both the bytes and the byteOrder attribute change, so a reader that ignores byte
// order would decode wrong values.
XisfElement vec(const std::string& key, std::initializer_list<double> v, bool big = false) {
  AttributeMap a{{"length", std::to_string(v.size())}, {"location", "inline:hex"}};
  if (big) a["byteOrder"] = "big";
  return prop(key, "F64Vector", a, hex_f64(v, big));
}
XisfElement mat(const std::string& key, std::size_t rows, std::size_t cols,
                std::initializer_list<double> v) {
  return prop(key, "F64Matrix",
              {{"rows", std::to_string(rows)},
               {"columns", std::to_string(cols)},
               {"location", "inline:hex"}},
              hex_f64(v));
}

// A minimal valid layer 1. The padded ProjectionSystem checks trimming, the big-endian image
// coordinates check byte order, and the missing ReferenceNativeCoordinates lets Gnomonic default
// to (0, 90).
std::vector<XisfElement> base() {
  return {text("Version", "1.0"), text("ProjectionSystem", " Gnomonic "),
          mat("LinearTransformationMatrix", 2, 2, {1, 2, 3, 4}),
          vec("ReferenceCelestialCoordinates", {10, 20}),
          vec("ReferenceImageCoordinates", {1000, 750}, true)};
}

// Gives "ok" for any success, including a result with no solution.
std::string error_of(const std::vector<XisfElement>& e) {
  auto r = AstrometricSolution::from_properties(e);
  return r ? std::string("ok") : r.error().message();
}

TEST(Solution, Layer1) {
  auto r = AstrometricSolution::from_properties(base());
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message());
  EXPECT_EQ((*r)->linear_transformation, (std::array{1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ((*r)->reference_image, (std::array{1000.0, 750.0}));
  EXPECT_EQ((*r)->reference_native, (std::array{0.0, 90.0}));
  EXPECT_EQ((*r)->reference_system, "ICRS");
  EXPECT_TRUE((*r)->warnings.empty());
  // With no elements the result is an empty optional, not an error.
  EXPECT_FALSE(*AstrometricSolution::from_properties({}));
}

TEST(Solution, VersionsAndLayer1Failures) {
  // Each part may carry a plus sign, and the whole text is trimmed, but inner spaces and a minus
  // sign are rejected; major 2 parses and is then refused as unsupported.
  const std::pair<const char*, const char*> versions[] = {
      {" 1.5 ", "ok"},
      {"+1.+0", "ok"},
      {"1", "malformed XISF: invalid astrometric solution version \"1\""},
      {"1.0.1", "malformed XISF: invalid astrometric solution version \"1.0.1\""},
      {"1. 0", "malformed XISF: invalid astrometric solution version \"1. 0\""},
      {"-1.0", "malformed XISF: invalid astrometric solution version \"-1.0\""},
      {"2.0", "unsupported XISF: astrometric solution version 2.0"}};
  for (const auto& [v, want] : versions) {
    auto e = base();
    e[0] = text("Version", v);
    EXPECT_EQ(error_of(e), want) << v;
  }
  auto e = base();
  // Removes Version, the first element of base().
  e.erase(e.begin());
  EXPECT_EQ(error_of(e), "malformed XISF: astrometric solution has no Version");
  e = base();
  // Removes ReferenceImageCoordinates, the last required item.
  e.pop_back();
  EXPECT_EQ(error_of(e),
            "malformed XISF: astrometric solution layer 1: ReferenceImageCoordinates is missing");
  e = base();
  e[1] = text("ProjectionSystem", "gnomonic");
  EXPECT_EQ(
      error_of(e),
      "malformed XISF: astrometric solution layer 1: unrecognized projection system \"gnomonic\"");
  e = base();
  // A vector has one column, so it fails the two-column matrix check.
  e[2] = vec("LinearTransformationMatrix", {1, 2, 3, 4});
  EXPECT_EQ(error_of(e),
            "malformed XISF: astrometric solution layer 1: LinearTransformationMatrix has "
            "inconsistent dimensions");
  e = base();
  // The ByteMatrix alias for UI8Matrix: bytes 01 ff 02 03 read row by row give 1, 255, 2, 3.
  e[2] = prop("LinearTransformationMatrix", "ByteMatrix",
              {{"rows", "2"}, {"columns", "2"}, {"location", "inline:hex"}}, "01ff0203");
  auto r = AstrometricSolution::from_properties(e);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->linear_transformation, (std::array{1.0, 255.0, 2.0, 3.0}));
  // A vector must have one column; the pole as well.
  e = base();
  e[3] = mat("ReferenceCelestialCoordinates", 2, 2, {1, 2, 3, 4});
  EXPECT_EQ(error_of(e),
            "malformed XISF: astrometric solution layer 1: ReferenceCelestialCoordinates has an "
            "inconsistent length");
  e = base();
  e.push_back(mat("CelestialPoleNativeCoordinates", 2, 2, {1, 2, 3, 4}));
  EXPECT_EQ(error_of(e),
            "malformed XISF: astrometric solution layer 1: CelestialPoleNativeCoordinates has an "
            "inconsistent length");
  // ByteArray stands for UI8Vector; a shape attribute may carry a plus sign.
  e = base();
  // The length " +2 " is trimmed and its plus sign accepted; bytes 0a 14 give 10 and 20.
  e[3] = prop("ReferenceCelestialCoordinates", "ByteArray",
              {{"length", " +2 "}, {"location", "inline:hex"}}, "0a14");
  r = AstrometricSolution::from_properties(e);
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message());
  EXPECT_EQ((*r)->reference_celestial, (std::array{10.0, 20.0}));
  e = base();
  // Mercator's default native latitude is 0, and a blank CelestialReferenceSystem trims to an
  // empty string instead of keeping "ICRS".
  e[1] = text("ProjectionSystem", "Mercator");
  e.push_back(text("CelestialReferenceSystem", "  "));
  r = AstrometricSolution::from_properties(e);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->reference_native, (std::array{0.0, 0.0}));
  EXPECT_EQ((*r)->reference_system, "");
}

TEST(Properties, Scalars) {
  // Each property exercises one rule: 0x hex, a signed 0b, a padded float, an upper-case prefix
  // (rejected), a Boolean "true", a capitalised "True" (rejected), and two elements for "g".
  const std::vector<XisfElement> e{
      prop("a", "Float64", {{"value", "0x1F"}}),   prop("b", "Int32", {{"value", "-0b101"}}),
      prop("c", "Float64", {{"value", " 1e-3 "}}), prop("d", "Float64", {{"value", "0X1F"}}),
      prop("e", "Boolean", {{"value", "true"}}),   prop("f", "Boolean", {{"value", "True"}}),
      prop("g", "Float64", {{"value", "1"}}),      prop("g", "Float64", {{"value", "2"}})};
  std::vector<XisfElement> all = e;
  all.push_back(prop("h", "Float64", {{"value", "3"}}));
  all.back().attributes["id"] = "  AstrometricSolution:h\t";
  const Properties p = Properties::create(all);
  EXPECT_EQ(**p.scalar("a"), 31);
  EXPECT_EQ(**p.scalar("b"), -5);
  EXPECT_EQ(**p.scalar("c"), 0.001);
  ASSERT_FALSE(p.scalar("d"));
  EXPECT_EQ(p.scalar("d").error(), "d has an invalid value \"0X1F\"");
  EXPECT_EQ(**p.scalar("e"), 1);
  ASSERT_FALSE(p.scalar("f"));
  EXPECT_EQ(p.scalar("f").error(), "f has an invalid value \"True\"");
  EXPECT_EQ(**p.scalar("g"), 2);  // of one key, the later element counts
  EXPECT_EQ(**p.scalar("h"), 3);  // the id is trimmed before its prefix is looked for
  EXPECT_FALSE(*p.scalar("zz"));
}

TEST(Solution, LayersTwoToFour) {
  auto e = base();
  // Only the forward projective matrix is given, and the control-point lists hold two and one
  // points, so the test expects one warning each, in reading order.
  e.push_back(mat("ProjectiveTransformation:ImageToProjection", 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  e.push_back(mat("ControlPoints:Celestial", 2, 2, {1, 2, 3, 4}));
  e.push_back(mat("ControlPoints:Image", 1, 2, {1, 2}));
  e.push_back(vec("ControlPoints:Rejected", {2.7, -2.7, NAN, 1e30}));
  e.push_back(text("Catalog", " Gaia "));
  auto r = AstrometricSolution::from_properties(e);
  ASSERT_TRUE(r && *r);
  const auto& s = **r;
  EXPECT_THAT(s.warnings,
              testing::ElementsAre(
                  "layer 2: only one direction of the projective transformation is present",
                  "layer 4: control point lists differ in length"));
  EXPECT_FALSE(s.projective);
  EXPECT_EQ(s.provenance.rejected, (std::vector<std::int64_t>{2, -2, 0, INT64_MAX}));
  EXPECT_EQ(s.provenance.catalog, " Gaia ");
}

// A complete thin-plate model with one global pair: 2 nodes, order 2 (3 polynomial terms).
std::vector<XisfElement> distortion(const std::string& dir,
                                    const std::string& terms = "Global\r\n") {
  // X carries the nodes: 2 nodes plus 3 polynomial terms make 5 coefficients. Y gives only
  // coefficients and shares X's nodes. The default Terms ends in "\r\n", which must still parse as
  // one kind.
  const std::string p = "DistortionModel:" + dir + ":";
  return {text(p + "BasisFunction", "ThinPlateSpline"),
          prop(p + "Order", "UInt32", {{"value", "2"}}),
          text(p + "Terms", terms),
          vec(p + "Global:X:Coefficients", {1, 2, 3, 4, 5}),
          mat(p + "Global:X:Nodes", 2, 2, {0, 0, 1, 1}),
          vec(p + "Global:X:Normalization", {0, 0, 1}),
          vec(p + "Global:Y:Coefficients", {5, 4, 3, 2, 1})};
}

// With both projective matrices and both distortion directions present, the distortion is kept,
// and its Y part has the X nodes.
TEST(Distortion, ReadWithBothLayers) {
  auto e = base();
  e.push_back(mat("ProjectiveTransformation:ImageToProjection", 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  e.push_back(mat("ProjectiveTransformation:ProjectionToImage", 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  for (auto& d : distortion("ImageToProjection")) e.push_back(d);
  for (auto& d : distortion("ProjectionToImage")) e.push_back(d);
  auto r = AstrometricSolution::from_properties(e);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE((*r)->distortion) << testing::PrintToString((*r)->warnings);
  const auto& g = *(*r)->distortion->image_to_projection.global;
  EXPECT_EQ(g.y.nodes, g.x.nodes);
  EXPECT_EQ(g.y.coefficients.size(), 5u);

  // Without the projective transformations the models are read, then dropped.
  std::erase_if(e, [](const XisfElement& p) {
    return p.attributes.at("id").starts_with("AstrometricSolution:ProjectiveTransformation:");
  });
  r = AstrometricSolution::from_properties(e);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->distortion);
  EXPECT_THAT((*r)->warnings, testing::ElementsAre("layer 3: layer 2 is unavailable"));
}

TEST(Distortion, ModelErrors) {
  const std::string p = "DistortionModel:ImageToProjection:";
  const auto model_error = [&](std::vector<XisfElement> e) {
    const Properties props = Properties::create(e);
    auto m = distortion_model(props, p);
    return m ? std::string("ok") : m.error();
  };
  EXPECT_EQ(model_error(distortion("ImageToProjection")), "ok");
  // Term kinds are split by line, so a repeated Global is a duplicate, while "Global Local" on one
  // line is a single unknown kind.
  auto e = distortion("ImageToProjection", "Global\nGlobal");
  EXPECT_EQ(model_error(e), "term kind Global is listed twice");
  e = distortion("ImageToProjection", "Global Local");
  EXPECT_EQ(model_error(e), "unrecognized term kind \"Global Local\"");
  e = distortion("ImageToProjection", "Fallback");
  EXPECT_EQ(model_error(e), "a Fallback term requires Local terms");
  e = distortion("ImageToProjection");
  e[1] = prop(p + "Order", "Float64", {{"value", "2.5"}});
  EXPECT_EQ(model_error(e), "invalid order 2.5 for ThinPlateSpline");
  // 1001 exceeds the accepted range for ThinPlateSpline, while 2.5 fails because it is not an
  // integer.
  e[1] = prop(p + "Order", "Float64", {{"value", "1001"}});
  EXPECT_EQ(model_error(e), "invalid order 1001 for ThinPlateSpline");
  // Order 1000 is allowed: only the coefficients (1000 × 1001 / 2 beyond the nodes) are short.
  e[1] = prop(p + "Order", "Float64", {{"value", "1000"}});
  // Order 1000 needs 2 + 500500 X coefficients, but only 5 are given.
  EXPECT_EQ(model_error(e), p + "Global:X:Coefficients has an inconsistent length");
  e = distortion("ImageToProjection");
  e[0] = text(p + "BasisFunction", "VariableOrder");
  // Order 2 is refused for VariableOrder even though ThinPlateSpline accepts it.
  EXPECT_EQ(model_error(e), "invalid order 2 for VariableOrder");
  e = distortion("ImageToProjection");
  // Polynomial = 0 removes the polynomial part, which ThinPlateSpline cannot do without.
  e.push_back(prop(p + "Polynomial", "Boolean", {{"value", "0"}}));
  EXPECT_EQ(model_error(e), "ThinPlateSpline requires a polynomial part");
  e = distortion("ImageToProjection");
  e[3] = vec(p + "Global:X:Coefficients", {1, 2, 3, 4});
  EXPECT_EQ(model_error(e), p + "Global:X:Coefficients has an inconsistent length");
  e = distortion("ImageToProjection");
  e.push_back(prop(p + "Global:Y:ShapeParameter", "Float64", {{"value", "1"}}));
  EXPECT_EQ(model_error(e), "Y:ShapeParameter is given without Y:Nodes");
  e = distortion("ImageToProjection");
  e.push_back(vec(p + "Global:Y:Normalization", {0, 0, 1}));
  EXPECT_EQ(model_error(e), "Y:Normalization is given without Y:Nodes");
  e = distortion("ImageToProjection");
  // A Gaussian basis needs a positive ShapeParameter, so a missing one and a zero fail alike.
  e[0] = text(p + "BasisFunction", "Gaussian");
  EXPECT_EQ(model_error(e), p + "Global:X:ShapeParameter is missing or not positive");
  e.push_back(prop(p + "Global:X:ShapeParameter", "Float64", {{"value", "0"}}));
  EXPECT_EQ(model_error(e), p + "Global:X:ShapeParameter is missing or not positive");
  // Any non-zero Polynomial keeps the polynomial part: 3 terms beyond the 2 nodes.
  e.back() = prop(p + "Global:X:ShapeParameter", "Float64", {{"value", "0.5"}});
  e.push_back(prop(p + "Polynomial", "Int32", {{"value", "-1"}}));
  EXPECT_EQ(model_error(e), "ok");
}

TEST(Distortion, LocalTermsPacked) {
  const std::string p = "DistortionModel:ImageToProjection:";
  // Two packed local terms with centres (0,0) and (5,5). The X node offsets 0, 1, 3 give the first
  // term one node and the second two. At 3 polynomial terms each, that makes 4 + 5 = 9
  // coefficients, which is why the second term's Y coefficients are 5 to 9.
  std::vector<XisfElement> e{text(p + "BasisFunction", "ThinPlateSpline"),
                             prop(p + "Order", "UInt32", {{"value", "2"}}),
                             text(p + "Terms", "Local"),
                             mat(p + "Local:Center", 2, 2, {0, 0, 5, 5}),
                             vec(p + "Local:Radius", {1, 2}),
                             vec(p + "Local:X:Coefficients", {1, 2, 3, 4, 5, 6, 7, 8, 9}),
                             mat(p + "Local:X:Nodes", 3, 2, {0, 0, 1, 1, 2, 2}),
                             mat(p + "Local:X:Normalization", 2, 3, {0, 0, 1, 0, 0, 1}),
                             vec(p + "Local:X:NodeOffsets", {0, 1, 3}),
                             vec(p + "Local:Y:Coefficients", {1, 2, 3, 4, 5, 6, 7, 8, 9})};
  const Properties props = Properties::create(e);
  auto m = distortion_model(props, p);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->local.size(), 2u);
  EXPECT_EQ(m->local[1].x.nodes.size(), 2u);
  EXPECT_EQ(m->local[1].y.coefficients, (std::vector<double>{5, 6, 7, 8, 9}));
  // Replaces the element at `at`, or appends it when `at` is past the end, then returns the model
  // error or "ok".
  const auto error_with = [&](std::size_t at, XisfElement replacement) {
    auto changed = e;
    if (at < changed.size()) {
      changed[at] = std::move(replacement);
    } else {
      changed.push_back(std::move(replacement));
    }
    auto model = distortion_model(Properties::create(changed), p);
    return model ? std::string("ok") : model.error();
  };
  const std::string offsets = p + "Local:X:NodeOffsets are inconsistent";
  // Three bad offset lists for three nodes: one with a fractional offset, one that starts at 1 and
  // repeats, and one whose last offset is 2 instead of the node count 3.
  for (const auto& bad : {std::vector<double>{0, 2.5, 3}, std::vector<double>{1, 1, 3},
                          std::vector<double>{0, 1, 2}}) {
    // vec with no values writes length 0, so the length and hex text are overwritten to hold three
    // doubles.
    auto b = vec(p + "Local:X:NodeOffsets", {});
    b.attributes["length"] = "3";
    b.text = hex_f64({bad[0], bad[1], bad[2]});
    EXPECT_EQ(error_with(8, b), offsets) << testing::PrintToString(bad);
  }
  EXPECT_EQ(error_with(e.size(), vec(p + "Local:Y:NodeOffsets", {0, 1, 3})),
            p + "Local:Y:NodeOffsets is given without " + p + "Local:Y:Nodes");
  // Terms "Local" and "Fallback" with a threshold of 0.
  auto fallback = e;
  // Local with a Fallback term passes the kind checks, so only the zero threshold is left to
  // reject.
  fallback[2] = text(p + "Terms", "Local\nFallback");
  fallback.push_back(prop(p + "Fallback:Threshold", "Float64", {{"value", "0"}}));
  auto m0 = distortion_model(Properties::create(fallback), p);
  ASSERT_FALSE(m0);
  EXPECT_EQ(m0.error(), "invalid Fallback threshold 0");
  // A packed Gaussian needs every shape parameter above 0.
  auto gaussian = e;
  gaussian[0] = text(p + "BasisFunction", "Gaussian");
  // The second local term's shape parameter is 0, so the packed list as a whole is refused.
  gaussian.push_back(vec(p + "Local:X:ShapeParameter", {1, 0}));
  auto mg = distortion_model(Properties::create(gaussian), p);
  ASSERT_FALSE(mg);
  EXPECT_EQ(mg.error(), p + "Local:X:ShapeParameter does not suit Gaussian");
}

}  // namespace
}  // namespace quorb_xisf
