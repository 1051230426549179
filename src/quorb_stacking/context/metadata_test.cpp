/*
 * Tests the context metadata record end to end. They cover the JSON text the writer emits and its
 * round trip through the reader, the bit-exact transport of float header cards, and the reader's
 * error texts. They also cover defaults for omitted keys, the parser's nesting limit,
 * sample_count's arithmetic, the order of validate's checks and filling the record from a
 * ContextSource. The helpers sound, validated and reread reduce each result to one string, so each
 * case compares a single expected text.
 */
#include "quorb_stacking/context/metadata.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "quorb_stacking/context/state.hpp"

namespace quorb_stacking::context {
namespace {

// Smallest record that passes validate at the given version: a nonzero single-channel reference,
// reference metadata (needed from version 2), one accepted frame, and frame weighting only from
// version 4, where it is required.
ContextMetadata sound(std::uint32_t version = 3) {
  ContextMetadata m;
  m.schema_version = version;
  if (version >= 4)
    m.options.weighting = stack::FrameWeighting::inverse_noise_variance(0.05f, 20.0f);
  m.reference = {4096, 2048, 1};
  m.reference_metadata = fits::FrameMetadata{};
  m.accepted_frames = 1;
  return m;
}

// "ok" on success, otherwise the first failing check's text.
std::string validated(const ContextMetadata& m, std::uint32_t version) {
  auto r = m.validate(version);
  return r ? "ok" : r.error();
}

// Parses and rewrites, or returns the read error's text. Equality with the input shows the writer
// and reader agree.
std::string reread(std::string_view text) {
  auto r = metadata_from_json(text);
  return r ? to_json(*r) : r.error().text;
}

// With no masters, every calibration shape, exposure and Bayer entry is written as null.
TEST(ContextMetadataJson, WritesTheDocumentedForms) {
  ContextMetadata m = sound();
  const std::string text = to_json(m);
  EXPECT_NE(text.find(R"("calibration":{"bias":null,"dark_signal":null,)"
                      R"("dark_exposure_seconds":null,"dark_bayer":null,"flat_response":null,)"
                      R"("flat_bayer":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("reference":{"width":4096,"height":2048,"channels":1})"),
            std::string::npos);
  // Flags that are false, absent shapes and the path are left out; the mode always written.
  EXPECT_EQ(text.rfind(R"({"schema_version":3,"options":{)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("input_mode":"calibrate_and_prepare"})"), std::string::npos);
  for (const char* absent : {"external_reference", "alignment_reference", "reference_image_path",
                             "frame_warps", "dark_scaling_safe", "_signature"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;

  // Adds an integer card and a dark Bayer layout to check the variant and layout forms, then reads
  // the text back unchanged.
  m.reference_headers = {{"GAIN", HeaderValueMetadata::of(quorb_fits::HeaderValue::integer(100))}};
  m.calibration.dark_bayer = records::BayerMetadata{"RGGB", 0, 0};
  const std::string more = to_json(m);
  EXPECT_NE(more.find(R"("reference_headers":[{"name":"GAIN","value":{"integer":100}}])"),
            std::string::npos);
  EXPECT_NE(more.find(R"("dark_bayer":{"pattern":"RGGB","x_offset":0,"y_offset":0})"),
            std::string::npos);
  EXPECT_EQ(reread(more), more);
}

// The known bit patterns pin the mapping from doubles to stored integers.
TEST(ContextMetadataJson, FloatCardsTravelAsTheirBits) {
  const struct {
    double value;
    std::uint64_t bits;
  } kKnown[] = {
      {0.1, 4591870180066957722u}, {1.5, 4609434218613702656u}, {-2.0, 13835058055282163712u}};
  for (const auto& k : kKnown) {
    auto v = HeaderValueMetadata::of(quorb_fits::HeaderValue::floating(k.value));
    EXPECT_EQ(v.kind, HeaderValueMetadata::Kind::kFloatBits);
    EXPECT_EQ(v.float_bits, k.bits);
  }
  // Includes a NaN with a payload built from its bits, plus the infinities and -0.0. NaN never
  // equals itself, so the loop compares bit patterns, not values.
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::bit_cast<double>(std::uint64_t{0xfff8000000000123}),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), -0.0};
  ContextMetadata m = sound();
  for (double d : specials)
    m.reference_headers.push_back(
        {"X", HeaderValueMetadata::of(quorb_fits::HeaderValue::floating(d))});
  auto back = metadata_from_json(to_json(m));
  ASSERT_TRUE(back);
  for (std::size_t i = 0; i < std::size(specials); ++i) {
    const auto restored = back->reference_headers[i].value.to_header_value();
    ASSERT_TRUE(restored.is_float());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(restored.float_value()),
              std::bit_cast<std::uint64_t>(specials[i]));
  }
}

TEST(ContextMetadataJson, ReaderRules) {
  const std::string base = to_json(sound());
  // Drops the outer braces so that each case can append one extra member to a valid document.
  const std::string body = base.substr(1, base.size() - 2);
  const auto with = [&](std::string extra) { return "{" + body + "," + extra + "}"; };
  const struct {
    std::string text;
    std::string expected;
  } kCases[] = {
      {with(R"("frame_warp":true)"),
       "unknown field `frame_warp`, expected one of `external_reference`, `alignment_reference`, "
       "`reference_image_path`, `schema_version`, `options`, `calibration`, `reference`, "
       "`reference_headers`, `reference_metadata`, `accepted_frames`, `rejected_frames`, "
       "`input_paths`, `input_mode`, `frame_warps`"},
      {with(R"("accepted_frames":2)"), "duplicate field `accepted_frames`"},
      {R"({"reference_headers":[]})", "missing field `schema_version`"},
      {with(R"("frame_warps":null)"), "invalid type: null, expected a boolean"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {base + " x", "trailing characters"},
      {"[]", "invalid length 0, expected struct ContextMetadata with 14 elements"},
  };
  for (const auto& c : kCases) EXPECT_EQ(reread(c.text), c.expected) << c.text;

  // Record-level rules inside the document.
  auto swap = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return reread(t);
  };
  EXPECT_EQ(swap(R"("channels":1)", R"("channels":256)"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(swap(R"("channels":1})", R"("channels":1,"depth":2})"),
            "unknown field `depth`, expected one of `width`, `height`, `channels`");
  EXPECT_EQ(
      swap(R"("reference_headers":[])", R"("reference_headers":[{"name":"A","value":{"real":1}}])"),
      "unknown variant `real`, expected one of `logical`, `integer`, `float-bits`, `string`, "
      "`raw`");
  EXPECT_EQ(swap(R"("bias":null,)", R"("bias":null,"bias_sig":null,)"),
            "unknown field `bias_sig`, expected one of `bias`, `bias_signature`, `dark_signal`, "
            "`dark_exposure_seconds`, `dark_scaling_safe`, `dark_signature`, `dark_bayer`, "
            "`flat_response`, `flat_signature`, `flat_bayer`");
  // The array form of a shape reads back and is rewritten in object form, giving exactly base.
  EXPECT_EQ(swap(R"("reference":{"width":4096,"height":2048,"channels":1})",
                 R"("reference":[4096,2048,1])"),
            base);
  // Only the "invalid type" prefix is compared, leaving the rest of the message free.
  EXPECT_EQ(swap(R"("reference":{)", R"("reference":7,"x":{)").substr(0, 12), "invalid type");
}

// Keys in reverse order and empty options and calibration objects are accepted; omitted optional
// keys take their defaults. Version 1 passes validate without reference metadata, which only
// version 2 and up require.
TEST(ContextMetadataJson, DefaultsAndAnyKeyOrder) {
  auto r = metadata_from_json(
      R"({"input_paths":["a.fits"],"rejected_frames":2,"accepted_frames":5,"reference_headers":[],)"
      R"("reference":{"channels":3,"height":2,"width":1},"calibration":{},"options":{},)"
      R"("schema_version":1})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->external_reference);
  EXPECT_FALSE(r->frame_warps);
  EXPECT_EQ(r->input_mode, stack::FrameInputMode::kCalibrateAndPrepare);
  EXPECT_FALSE(r->reference_metadata);
  EXPECT_EQ(r->reference, (ImageMetadata{1, 2, 3}));
  EXPECT_EQ(r->accepted_frames, 5u);
  EXPECT_EQ(r->input_paths, std::vector<std::string>{"a.fits"});
  EXPECT_EQ(validated(*r, 1), "ok");
  EXPECT_EQ(validated(*r, 2), "metadata schema version 1 does not match container version 2");
}

// Two hundred nested arrays exceed the parser's nesting limit; the test only requires the message
// to carry a line and column.
TEST(ContextMetadataJson, NestingLimitIsAParseError) {
  std::string deep = R"({"schema_version":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  auto r = metadata_from_json(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos)
      << r.error().message();
}

// 4x3x3 = 36. Two channels and zero sides are invalid. 2^40 squared overflows the pixel count, and
// 2^63 x 3 overflows the sample count.
TEST(ImageMetadata, SampleCount) {
  const struct {
    ImageMetadata shape;
    std::string expected;
  } kCases[] = {
      {{4, 3, 3}, "36"},
      {{1, 1, 1}, "1"},
      {{4, 3, 2}, "context has invalid image dimensions or channels"},
      {{0, 3, 1}, "context has invalid image dimensions or channels"},
      {{4, 0, 1}, "context has invalid image dimensions or channels"},
      {{std::uint64_t{1} << 40, std::uint64_t{1} << 40, 3}, "context image dimensions overflow"},
      {{std::uint64_t{1} << 32, std::uint64_t{1} << 31, 3}, "context image dimensions overflow"},
  };
  for (const auto& c : kCases) {
    auto n = c.shape.sample_count();
    EXPECT_EQ(n ? std::to_string(*n) : n.error(), c.expected);
  }
}

// Each case edits a fresh sound() and expects the first check that fails. Some cases break two
// rules to fix the order. The "schema" case has invalid options but reports the version mismatch,
// which is checked first. "master shape" passes bias and fails on flat's 4 channels. "no dark
// signature" lacks both the dark and the flat signatures, and dark is reported because it is
// checked first.
TEST(ContextMetadataValidate, ChecksInOrder) {
  using Edit = void (*)(ContextMetadata&);
  const struct {
    const char* name;
    Edit edit;
    std::uint32_t container;
    std::string expected;
  } kCases[] = {
      {"sound", [](ContextMetadata&) {}, 3, "ok"},
      {"schema", [](ContextMetadata& m) { m.options.acceptance.minimum_overlap_fraction = -1; }, 4,
       "metadata schema version 3 does not match container version 4"},
      {"options", [](ContextMetadata& m) { m.options.acceptance.minimum_overlap_fraction = -1; }, 3,
       "stacking error: invalid frame acceptance criteria"},
      {"weighted v3",
       [](ContextMetadata& m) {
         m.options.weighting = stack::FrameWeighting::inverse_noise_variance(0.5f, 2.0f);
       },
       3, "context format version 3 cannot hold a weighted stack"},
      {"equal v4", [](ContextMetadata& m) { m.schema_version = 4; }, 4,
       "weighted context options do not select frame weighting"},
      {"reference", [](ContextMetadata& m) { m.reference.channels = 2; }, 3,
       "context has invalid image dimensions or channels"},
      {"alignment shape",
       [](ContextMetadata& m) {
         m.external_reference = true;
         m.alignment_reference = ImageMetadata{0, 1, 1};
       },
       3, "context has invalid image dimensions or channels"},
      {"alignment narrower",
       [](ContextMetadata& m) {
         m.external_reference = true;
         m.alignment_reference = ImageMetadata{4095, 2048, 1};
       },
       3, "alignment reference does not match the external output grid"},
      {"alignment not external",
       [](ContextMetadata& m) {
         m.alignment_reference = ImageMetadata{4096, 2048, 1};
       },
       3, "alignment reference does not match the external output grid"},
      {"external without alignment", [](ContextMetadata& m) { m.external_reference = true; }, 3,
       "external-reference context holds no alignment reference"},
      {"path without alignment", [](ContextMetadata& m) { m.reference_image_path = "r.fits"; }, 3,
       "context names a reference image but holds no alignment reference"},
      {"master shape",
       [](ContextMetadata& m) {
         m.calibration.bias = ImageMetadata{4096, 2048, 1};
         m.calibration.flat_response = ImageMetadata{1, 1, 4};
       },
       3, "context has invalid image dimensions or channels"},
      {"no frames", [](ContextMetadata& m) { m.accepted_frames = 0; }, 3,
       "context must contain at least its reference frame"},
      {"zero exposure", [](ContextMetadata& m) { m.calibration.dark_exposure_seconds = 0.0; }, 3,
       "context has an invalid master-dark exposure"},
      {"NaN exposure",
       [](ContextMetadata& m) {
         m.calibration.dark_exposure_seconds = std::numeric_limits<double>::quiet_NaN();
       },
       3, "context has an invalid master-dark exposure"},
      {"safe without dark",
       [](ContextMetadata& m) {
         m.calibration.dark_exposure_seconds = 60.0;
         m.calibration.dark_scaling_safe = true;
       },
       3, "context declares safe dark scaling without a usable master exposure"},
      {"no reference metadata", [](ContextMetadata& m) { m.reference_metadata.reset(); }, 3,
       "context is missing reference-frame metadata"},
      {"no dark signature",
       [](ContextMetadata& m) {
         m.calibration.bias = ImageMetadata{4096, 2048, 1};
         m.calibration.bias_signature = records::FrameSignature{};
         m.calibration.dark_signal = ImageMetadata{4096, 2048, 1};
         m.calibration.flat_response = ImageMetadata{4096, 2048, 1};
       },
       3, "context is missing master-dark compatibility metadata"},
  };
  for (const auto& c : kCases) {
    ContextMetadata m = sound();
    c.edit(m);
    EXPECT_EQ(validated(m, c.container), c.expected) << c.name;
  }
}

// The same record passes at version 1, then at version 2 fails first on reference metadata and
// then on the bias signature. sound(4) shows a weighted version-4 record passes.
TEST(ContextMetadataValidate, VersionOneSkipsTheCompatibilityRecords) {
  ContextMetadata m = sound(1);
  m.reference_metadata.reset();
  m.calibration.bias = ImageMetadata{4096, 2048, 1};
  EXPECT_EQ(validated(m, 1), "ok");
  m.schema_version = 2;
  EXPECT_EQ(validated(m, 2), "context is missing reference-frame metadata");
  m.reference_metadata = fits::FrameMetadata{};
  EXPECT_EQ(validated(m, 2), "context is missing master-bias compatibility metadata");
  EXPECT_EQ(validated(sound(4), 4), "ok");
}

// Builds a state with a dark master, two float and logical cards, two inputs and one warped frame,
// then checks each derived field.
TEST(ContextMetadataFromState, FillsFromTheStackAndRefusesNonUtf8Paths) {
  const stack::StackOptions options;
  auto reference = quorb_raster::LinearImage::create(2, 1, 3, std::vector<float>(6, 1.0f));
  ASSERT_TRUE(reference);
  const stack::Accumulator acc(6, false);
  calibration::CalibrationMasters masters;
  masters.dark_signal = *quorb_raster::LinearImage::create(2, 1, 1, {0.0f, 0.0f});
  masters.dark_exposure_seconds = 30.0;
  masters.dark_scaling_safe = true;
  masters.dark_bayer = image::BayerLayout{quorb_fits::BayerPattern::kGbrg, 1, 0};
  const std::vector<quorb_fits::HeaderCard> cards = {
      {"EXPTIME", quorb_fits::HeaderValue::floating(0.1)},
      {"OK", quorb_fits::HeaderValue::logical(true)}};
  std::vector<std::filesystem::path> inputs = {"a.fits", "b.fits"};
  const std::vector<std::optional<registration::PolynomialWarp>> warps = {
      std::nullopt, registration::PolynomialWarp{}};
  ContextSource s{.options = options,
                  .input_mode = stack::FrameInputMode::kPreparedOnly,
                  .reference = *reference,
                  .accumulator = acc,
                  .masters = masters,
                  .reference_headers = cards,
                  .accepted_frames = 2,
                  .rejected_frames = 7,
                  .input_paths = inputs,
                  .frame_warps = warps};
  auto m = ContextMetadata::from_state(s, 3);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema_version, 3u);
  EXPECT_EQ(m->reference, (ImageMetadata{2, 1, 3}));
  EXPECT_EQ(m->calibration.dark_signal, (ImageMetadata{2, 1, 1}));
  EXPECT_EQ(m->calibration.dark_bayer, (records::BayerMetadata{"GBRG", 1, 0}));
  EXPECT_TRUE(m->calibration.dark_scaling_safe);
  // The EXPTIME card of 0.1 arrives as its bit pattern.
  EXPECT_EQ(m->reference_headers[0].value.float_bits, 4591870180066957722u);
  EXPECT_EQ(m->input_paths, (std::vector<std::string>{"a.fits", "b.fits"}));
  // Set because the second frame has a warp.
  EXPECT_TRUE(m->frame_warps);
  EXPECT_FALSE(m->external_reference);
  EXPECT_FALSE(m->reference_metadata);
  EXPECT_EQ(m->input_mode, stack::FrameInputMode::kPreparedOnly);
  EXPECT_EQ(m->rejected_frames, 7u);
  // Frames without a warp ask for no frame-warps section.
  const std::vector<std::optional<registration::PolynomialWarp>> unwarped(2);
  s.frame_warps = unwarped;
  auto plain = ContextMetadata::from_state(s, 3);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->frame_warps);

  // The lone byte 0xFF is not valid UTF-8. The test expects this edit to inputs to reach
  // from_state through s.
  inputs[1] = std::string("b\xff.fits");
  auto bad = ContextMetadata::from_state(s, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "input path b\xEF\xBF\xBD.fits is not valid UTF-8");
  inputs[1] = "b.fits";
  // 0xC3 opens a two-byte sequence but "(" is not a continuation byte, so the expected text shows
  // one replacement character before "(".
  const std::filesystem::path ref_path = std::string("\xc3(.fits");
  s.reference_image_path = &ref_path;
  bad = ContextMetadata::from_state(s, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "reference image path \xEF\xBF\xBD(.fits is not valid UTF-8");
}

}  // namespace
}  // namespace quorb_stacking::context
