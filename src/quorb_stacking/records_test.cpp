/*
 * Checks each JSON record by writing it, reading text back through the matching reader and writing
 * the result again, so reader outcomes can be compared as plain text. text_of renders any record
 * with a write_json overload, parsed gives a JSON value, and reread combines them. reread returns
 * the rewritten record, "none" for an absent optional, or the reader's error text. The tests cover
 * full and empty signatures, required and optional keys, unknown keys, array forms, variant names,
 * the stack option members and Bayer layout conversion.
 */
#include "quorb_stacking/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorb_stacking::records {
namespace {

using fits::FrameMetadata;
using fits::FrameSourceRole;

template <typename T>
std::string text_of(const T& record) {
  quorb_json::Writer w;
  write_json(w, record);
  return w.text();
}

quorb_json::Value parsed(std::string_view text) {
  auto v = quorb_json::parse(text);
  // On a parse failure the test is marked failed and an empty Value is returned, so the caller
  // still gets a value to read.
  EXPECT_TRUE(v) << text;
  return v ? *v : quorb_json::Value{};
}

// The reader's outcome: the record written back, or the error text without its position.
template <typename Read>
std::string reread(Read read, std::string_view text) {
  auto r = read(parsed(text));
  if (!r) return r.error().text;
  // Readers of nullable records return an optional inside the expected. This branch turns an empty
  // one into "none" and unwraps a filled one; other readers' results are written directly.
  if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return "none";
    return text_of(**r);
  } else {
    return text_of(*r);
  }
}

// Text of a default FrameSignature: all 17 keys in table order, each null.
constexpr const char* kEmptySignature =
    R"({"camera":null,"telescope":null,"width":null,"height":null,"channels":null,)"
    R"("binning_x":null,"binning_y":null,"gain":null,"offset":null,"readout_mode":null,)"
    R"("bayer_pattern":null,"filter":null,"focal_length_mm":null,"rotation_deg":null,)"
    R"("exposure_seconds":null,"camera_temp_c":null,"captured_at_unix":null})";

TEST(SignatureJson, WritesAllSeventeenKeys) {
  EXPECT_EQ(text_of(FrameSignature{}), kEmptySignature);
  FrameSignature s;
  s.camera = "Cam \"A\"\n";
  s.width = 4144;
  s.gain = -5;
  s.bayer_pattern = "RGGB";
  s.exposure_seconds = 1e-7;
  s.focal_length_mm = 0.00001;
  s.rotation_deg = 3600.0;
  // NaN has no JSON number form, and the expected text has null for it.
  s.camera_temp_c = std::numeric_limits<double>::quiet_NaN();
  s.captured_at_unix = -86400;
  EXPECT_EQ(text_of(s),
            R"({"camera":"Cam \"A\"\n","telescope":null,"width":4144,"height":null,)"
            R"("channels":null,"binning_x":null,"binning_y":null,"gain":-5,"offset":null,)"
            R"("readout_mode":null,"bayer_pattern":"RGGB","filter":null,"focal_length_mm":0.00001,)"
            R"("rotation_deg":3600.0,"exposure_seconds":1e-7,"camera_temp_c":null,)"
            R"("captured_at_unix":-86400})");
  quorb_json::Writer w;
  w.begin_object();
  // An absent signature must leave no key, so the object starts directly with dark_signature.
  write_member(w, "bias_signature", std::nullopt);
  write_member(w, "dark_signature", s);
  w.end_object();
  EXPECT_TRUE(w.text().starts_with(R"({"dark_signature":{"camera":)"));
}

TEST(SignatureJson, Reader) {
  const auto read = [](std::string_view t) { return reread(read_frame_signature, t); };
  EXPECT_EQ(read(kEmptySignature), kEmptySignature);
  EXPECT_EQ(read("null"), "none");
  // Every signature key is optional, so an empty object reads as the empty signature.
  EXPECT_EQ(read("{}"), kEmptySignature);
  // An unknown key is skipped together with its whole nested value.
  EXPECT_EQ(read(R"({"camera":"A","lens":{"deep":[1,{"x":null}]}})"),
            text_of(FrameSignature{.camera = "A"}));
  // An integer is accepted for a floating-point field.
  EXPECT_EQ(read(R"({"focal_length_mm":400})"), text_of(FrameSignature{.focal_length_mm = 400.0}));
  EXPECT_EQ(read(R"({"width":1.5})"), "invalid type: floating point `1.5`, expected i64");
  // A value too large for i64 is refused as an invalid value, not as a type error.
  EXPECT_EQ(read(R"({"width":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read(R"({"gain":1,"gain":2})"), "duplicate field `gain`");
  EXPECT_EQ(read(R"({"camera":3})"), "invalid type: integer `3`, expected a string");
  // Key matching is case-sensitive: "Camera" is an unknown key and is skipped.
  EXPECT_EQ(read(R"({"Camera":"A"})"), kEmptySignature);
  EXPECT_EQ(read("[null,null]"),
            "invalid length 2, expected struct FrameSignature with 17 elements");
  // The array form fills members positionally in table order, with integers accepted for the four
  // f64 positions.
  EXPECT_EQ(read(R"(["A",null,1,2,3,4,5,6,7,8,"GRBG","L",1,2,3,4,5])"),
            text_of(FrameSignature{"A", std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, "GRBG", "L", 1.0, 2.0,
                                   3.0, 4.0, 5}));
  EXPECT_EQ(read("\"x\""), "invalid type: string \"x\", expected struct FrameSignature");
}

TEST(MetadataJson, WriterAndReader) {
  FrameMetadata m;
  m.role = FrameSourceRole::kDarkFlat;
  m.is_master = true;
  m.calibration_state.dark_subtracted = true;
  const std::string text = text_of(m);
  EXPECT_EQ(text, std::string(R"({"role":"dark-flat","signature":)") + kEmptySignature +
                      R"(,"is_master":true,"calibration_state":{"bias_subtracted":false,)"
                      R"("dark_subtracted":true,"flat_normalized":false}})");
  const auto read = [](std::string_view t) { return reread(read_frame_metadata, t); };
  EXPECT_EQ(read(text), text);
  const std::string state = R"({"bias_subtracted":false,"dark_subtracted":true,)"
                            R"("flat_normalized":false})";
  FrameMetadata unknown = m;
  unknown.role = FrameSourceRole::kUnknown;
  // Without role the metadata reads as unknown, and the extra key is skipped.
  EXPECT_EQ(
      read(R"({"signature":{},"is_master":true,"extra":1,"calibration_state":)" + state + "}"),
      text_of(unknown));
  EXPECT_EQ(read(R"({"role":"light"})"), "missing field `signature`");
  EXPECT_EQ(read(R"({"signature":{}})"), "missing field `is_master`");
  EXPECT_EQ(read(R"({"signature":{},"is_master":false})"), "missing field `calibration_state`");
  // Null is refused for a nested signature, unlike at the top level where it gives none.
  EXPECT_EQ(read(R"({"signature":null,"is_master":false})"),
            "invalid type: null, expected struct FrameSignature");
  EXPECT_EQ(read(R"({"role":"Light","signature":{}})"),
            "unknown variant `Light`, expected one of `bias`, `dark`, `dark-flat`, `flat`, "
            "`light`, `unknown`");
  // Role may be given as a one-key object, and the calibration state as a three-element array.
  EXPECT_EQ(read(R"({"role":{"light":null},"signature":{},"is_master":false,)"
                 R"("calibration_state":[true,true,true]})"),
            std::string(R"({"role":"light","signature":)") + kEmptySignature +
                R"(,"is_master":false,"calibration_state":{"bias_subtracted":true,)"
                R"("dark_subtracted":true,"flat_normalized":true}})");
  EXPECT_EQ(read(R"(["flat",{},true])"),
            "invalid length 3, expected struct FrameMetadata with 4 elements");
  EXPECT_EQ(read("null"), "none");
}

TEST(CalibrationStateJson, Reader) {
  const auto read = [](std::string_view t) { return reread(read_frame_calibration_state, t); };
  // Keys may come in any order and unknown ones are skipped; the output follows table order.
  EXPECT_EQ(read(R"({"flat_normalized":true,"x":[],"dark_subtracted":false,)"
                 R"("bias_subtracted":true})"),
            R"({"bias_subtracted":true,"dark_subtracted":false,"flat_normalized":true})");
  EXPECT_EQ(read(R"({"flat_normalized":true})"), "missing field `bias_subtracted`");
  EXPECT_EQ(read(R"({"bias_subtracted":true})"), "missing field `dark_subtracted`");
  EXPECT_EQ(read(R"({"bias_subtracted":1})"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read("[true,false]"),
            "invalid length 2, expected struct FrameCalibrationState with 3 elements");
}

TEST(ImpulseJson, MembersOfTheStackOptions) {
  const auto read = [](std::string_view t) { return reread(read_impulse_filter_options, t); };
  EXPECT_EQ(read(R"({"low_sigma":3,"high_sigma":2.5,"other":true})"),
            R"({"low_sigma":3.0,"high_sigma":2.5})");
  // There is no range rule here: negative and zero sigmas read without error.
  EXPECT_EQ(read(R"({"low_sigma":-1,"high_sigma":0})"), R"({"low_sigma":-1.0,"high_sigma":0.0})");
  EXPECT_EQ(read("[0.1,1e-7]"), R"({"low_sigma":0.1,"high_sigma":1e-7})");
  EXPECT_EQ(read(R"({"high_sigma":2})"), "missing field `low_sigma`");
  EXPECT_EQ(read(R"({"low_sigma":2})"), "missing field `high_sigma`");
  EXPECT_EQ(read("[1]"), "invalid length 1, expected struct ImpulseFilterOptions with 2 elements");
  EXPECT_EQ(read("null"), "none");

  quorb_json::Writer w;
  w.begin_object();
  write_cosmetic_member(w, std::nullopt);
  write_demosaic_member(w, image::Demosaic::kVng);
  w.end_object();
  // cosmetic appears as null, while vng leaves out demosaic entirely.
  EXPECT_EQ(w.text(), R"({"cosmetic":null})");
  quorb_json::Writer on;
  on.begin_object();
  write_cosmetic_member(on, cosmetic::ImpulseFilterOptions{3.0F, 5.0F});
  write_demosaic_member(on, image::Demosaic::kBilinear);
  on.end_object();
  EXPECT_EQ(on.text(), R"({"cosmetic":{"low_sigma":3.0,"high_sigma":5.0},"demosaic":"bilinear"})");
}

TEST(DemosaicAndRoleJson, Names) {
  const auto demosaic = [](std::string_view t) { return reread(read_demosaic, t); };
  EXPECT_EQ(demosaic("\"mhc\""), "\"mhc\"");
  EXPECT_EQ(demosaic(R"({"vng":null})"), "\"vng\"");
  // Names are matched case-sensitively.
  EXPECT_EQ(demosaic("\"VNG\""), "unknown variant `VNG`, expected one of `vng`, `mhc`, `bilinear`");
  // Each role name must survive reading and writing unchanged, which ties kRoleNames' order to
  // role_name.
  for (const char* role : {"bias", "dark", "dark-flat", "flat", "light", "unknown"}) {
    const std::string quoted = std::string("\"") + role + "\"";
    EXPECT_EQ(reread(read_frame_source_role, quoted), quoted);
  }
}

TEST(BayerJson, ReaderAndConversion) {
  const auto read = [](std::string_view t) { return reread(read_bayer_metadata, t); };
  // The pattern is kept in lower case as written, and keys come back in writer order.
  EXPECT_EQ(read(R"({"y_offset":0,"pattern":"grbg","x_offset":1})"),
            R"({"pattern":"grbg","x_offset":1,"y_offset":0})");
  EXPECT_EQ(read(R"({"pattern":"RGGB","x_offset":0,"y_offset":0,"extra":1})"),
            "unknown field `extra`, expected one of `pattern`, `x_offset`, `y_offset`");
  // Offsets are unsigned, so -1 is an invalid value.
  EXPECT_EQ(read(R"({"pattern":"RGGB","x_offset":-1,"y_offset":0})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read(R"({"pattern":"RGGB","x_offset":0})"), "missing field `y_offset`");
  EXPECT_EQ(read(R"(["BGGR",2,3])"), R"({"pattern":"BGGR","x_offset":2,"y_offset":3})");
  EXPECT_EQ(read(R"(["BGGR",2])"),
            "invalid length 2, expected struct BayerMetadata with 3 elements");
  EXPECT_EQ(read("null"), "none");

  // Surrounding spaces and lower case are accepted when converting to a layout.
  auto layout = bayer_layout_from(BayerMetadata{" grbg ", 1, 0});
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, (image::BayerLayout{quorb_fits::BayerPattern::kGrbg, 1, 0}));
  EXPECT_EQ(bayer_layout_from(BayerMetadata{"RGB", 0, 0}).error(), "invalid Bayer pattern \"RGB\"");
  // The quote and backslash in the bad pattern appear escaped in the error text.
  EXPECT_EQ(bayer_layout_from(BayerMetadata{"XY\"\\", 0, 0}).error(),
            R"(invalid Bayer pattern "XY\"\\")");
  // of writes the pattern name in capitals.
  EXPECT_EQ(BayerMetadata::of(image::BayerLayout{quorb_fits::BayerPattern::kGbrg, 3, 1}),
            (BayerMetadata{"GBRG", 3, 1}));
}

}  // namespace
}  // namespace quorb_stacking::records
