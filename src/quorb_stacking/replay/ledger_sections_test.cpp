/*
 * Tests for the ledger section codecs and for the checks that rebuild a read ledger. sample_ledger
 * supplies a three-frame, two-set ledger that most tests encode, decode, corrupt at known byte
 * offsets, or validate, while bytes() builds hand-made inputs. Decoding failures are compared by
 * exact text, so the strings written here must match the decoder's. The attach tests pin down two
 * different orders: every weight record is checked before any is stored, but warps are set frame
 * by frame.
 */
#include "quorb_stacking/replay/ledger_sections.hpp"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace quorb_stacking::replay {
namespace {

using Bytes = std::vector<std::byte>;

// Appends zero_padding zero bytes after the listed values. For example, bytes({0x01, 0x02}, 60)
// gives 62 bytes, so only the early field under test can fail and not a later read past the end.
Bytes bytes(std::initializer_list<int> values, std::size_t zero_padding = 0) {
  Bytes out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  out.resize(out.size() + zero_padding, std::byte{0});
  return out;
}

// An 8 by 6 mapping with a one-channel identity normalization map. The result of create is
// dereferenced without a check, so these sizes must be accepted.
registration::RegisteredFrameMapping mapping(registration::SimilarityTransform t = {}) {
  return *registration::RegisteredFrameMapping::create(
      8, 6, t, normalization::NormalizationMap::identity_of(8, 6, 1));
}

// Set 0 is default-constructed and set 1 names a bias and a flat path, the flat with a non-ASCII
// character so UTF-8 encoding is exercised. Frame 0 has no source and uses set 0. Frames 1 and 2
// use set 1, one with every source field present and one with the optional ones absent.
stack::Ledger sample_ledger() {
  stack::Ledger ledger;
  ledger.calibrations.emplace_back();
  ledger.calibrations.emplace_back(
      stack::CalibrationRecord::from_paths(std::filesystem::path("/m/bias.fits"), std::nullopt,
                                           std::filesystem::path("/m/flat é.xisf"), 2.5));
  // Frame 0 having no source fixes the byte layout that the offset tests below rely on: option
  // byte 0, then the set index, then the mapping.
  stack::AdmittedFrame first{std::nullopt, mapping(), {{0.5f}, {1.0f}}, 0};
  stack::AdmittedFrame second{
      stack::FrameSource{"/l/light-2.fits", 65535.0f, stack::SourceStamp{1234567, 1700000000, 999}},
      mapping({1.001, -0.002, 3.25, -1.5}),
      {{0.25f}, {0.75f}},
      1};
  stack::AdmittedFrame third{stack::FrameSource{"/l/light-3.fits", std::nullopt, std::nullopt},
                             mapping(),
                             {{0.0f}, {2.0f}},
                             1};
  ledger.frames = {first, second, third};
  return ledger;
}

// For the empty ledger the bytes are frame count 0, set count 1, and option byte 0 for the one
// set. For bias_only they are 0 frames, 1 set, set present, bias present, length 1, 'b', then one
// zero byte for each of the three empty fields.
TEST(LedgerSections, SmallestSectionsAreTheDocumentedBytes) {
  stack::Ledger empty;
  empty.calibrations.emplace_back();
  EXPECT_EQ(*encode_ledger(empty), bytes({0x00, 0x01, 0x00}));

  stack::Ledger bias_only;
  bias_only.calibrations.emplace_back(
      stack::CalibrationRecord::from_paths(std::filesystem::path("b"), {}, {}, {}));
  EXPECT_EQ(*encode_ledger(bias_only),
            bytes({0x00, 0x01, 0x01, 0x01, 0x01, 'b', 0x00, 0x00, 0x00}));
}

// Weight records and warps live in their own sections, so the ledger round trip compares sources,
// sets and mappings, and expects the decoded weight records to be empty.
TEST(LedgerSections, RoundTripKeepsEverythingButWeightsAndWarps) {
  stack::Ledger ledger = sample_ledger();
  const auto decoded = decode_ledger(*encode_ledger(ledger));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->frames.size(), 3u);
  EXPECT_EQ(decoded->calibrations, ledger.calibrations);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded->frames[i].source, ledger.frames[i].source);
    EXPECT_EQ(decoded->frames[i].calibration, ledger.frames[i].calibration);
    EXPECT_EQ(decoded->frames[i].mapping, ledger.frames[i].mapping);
    EXPECT_TRUE(decoded->frames[i].weight_record.noise.empty());
    EXPECT_TRUE(decoded->frames[i].weight_record.weights.empty());
  }
  // Trailing bytes after the last set are ignored.
  Bytes longer = *encode_ledger(ledger);
  longer.push_back(std::byte{0x7F});
  EXPECT_TRUE(decode_ledger(longer));

  // weights() copies the records out, so the weight section round trip is checked independently of
  // the ledger section.
  const auto w = weights(ledger);
  const auto wd = decode_weight_records(encode_weight_records(w));
  ASSERT_TRUE(wd);
  EXPECT_EQ(*wd, w);

  // An absent entry, an order-1 warp with 3 coefficients per axis, and an order-2 warp with 6 per
  // axis. Equality after decoding covers the option tag and both coefficient lists.
  std::vector<std::optional<registration::PolynomialWarp>> entries = {
      std::nullopt, registration::PolynomialWarp{1, 4.0, 3.0, 4.0, {0.5, 1.0, -0.25}, {0, 0, 1}},
      registration::PolynomialWarp{2, 4.0, 3.0, 4.0, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}}};
  const auto ed = decode_warps(encode_warps(entries));
  ASSERT_TRUE(ed);
  EXPECT_EQ(*ed, entries);
}

TEST(LedgerSections, MalformedInputsGiveTheFixedTexts) {
  const Bytes good = *encode_ledger(sample_ledger());
  const std::string end = "Hit the end of buffer, expected more data";
  // Every cut inside the section ends inside a field.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    const auto r = decode_ledger(std::span(good).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error(), end) << cut;
  }
  struct Case {
    const char* name;
    Bytes input;
    std::string message;
  };
  // Nine 0x80 continuation bytes carry 63 bits, so a varint that keeps going after them overflows.
  // The test takes whatever text the decoder gives for this and only requires that it differs from
  // the end-of-buffer text.
  const std::string varint =
      decode_ledger(bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}))
          .error();
  EXPECT_NE(varint, end);
  // The oversized frame count has one byte after it and still reports end of buffer. The set-count
  // case declares 5 sets but holds two. The path length 0x7F has one byte behind it. The byte 0xFF
  // can never appear in UTF-8.
  const Case cases[] = {
      {"option byte 2 for a set", bytes({0x00, 0x01, 0x02}),
       "Found an Option discriminant that wasn't 0 or 1"},
      {"option byte 2 for a source", bytes({0x01, 0x02}, 60),
       "Found an Option discriminant that wasn't 0 or 1"},
      {"count's tenth byte is 2",
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), varint},
      {"count larger than the bytes left", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}), end},
      {"set count larger than the bytes left", bytes({0x00, 0x05, 0x00, 0x00}), end},
      {"path length past the end", bytes({0x00, 0x01, 0x01, 0x01, 0x7F, 'a'}), end},
      {"path not UTF-8", bytes({0x00, 0x01, 0x01, 0x01, 0x01, 0xFF, 0x00, 0x00, 0x00}),
       "Tried to parse invalid utf-8"},
  };
  for (const Case& c : cases) {
    const auto r = decode_ledger(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // A u32 whose fifth byte is 16: the calibration index of a frame without a source.
  const auto u32 = decode_ledger(bytes({0x01, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10}, 60));
  ASSERT_FALSE(u32);
  EXPECT_EQ(u32.error(), varint);

  // One record whose four-byte float stops after two bytes.
  const auto weights_cut = decode_weight_records(bytes({0x01, 0x01, 0x00, 0x00}));
  ASSERT_FALSE(weights_cut);
  EXPECT_EQ(weights_cut.error(), end);
  // One warp entry whose option tag is 2, which is refused before any warp field is read.
  const auto warp_tag = decode_warps(bytes({0x01, 0x02}));
  ASSERT_FALSE(warp_tag);
  EXPECT_EQ(warp_tag.error(), "Found an Option discriminant that wasn't 0 or 1");
  Bytes warp = bytes({0x01, 0x01, 0x01}, 24);  // one present affine warp, centre and scale
  warp.push_back(std::byte{0x7F});             // 127 x coefficients, none following
  const auto warp_list = decode_warps(warp);
  ASSERT_FALSE(warp_list);
  EXPECT_EQ(warp_list.error(), end);
}

TEST(LedgerSections, RefusedMappingsAndPathsGiveTheGenericTexts) {
  stack::Ledger ledger = sample_ledger();
  Bytes good = *encode_ledger(ledger);
  // The first frame has no source: option byte, set index, schema version 1 at offset 3.
  ASSERT_EQ(good[3], std::byte{1});
  Bytes bad_schema = good;
  // Schema version 2 makes the first frame's mapping fail its check. The decoder reports only the
  // generic refusal text, not the mapping's own reason.
  bad_schema[3] = std::byte{2};
  const auto r = decode_ledger(bad_schema);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRefusedWhileDecoding);
  // A gain of the first frame made NaN fails the map's check.
  Bytes bad_gain = good;
  // frame: 1 + 1 + 1 + 1 + 1 + 32 + 1 + 6 sizes (8, 6, 1, 8, 1, 1 are single bytes) + count
  const std::size_t gain_at = 1 + 1 + 1 + 1 + 1 + 1 + 32 + 1 + 6 + 1;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Overwrites the first gain with NaN in place. The map's check then refuses it, again with the
  // generic decoding text.
  std::memcpy(&bad_gain[gain_at], &nan, 4);
  const auto g = decode_ledger(bad_gain);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), kRefusedWhileDecoding);

  // Byte 0xFF makes the frame path invalid UTF-8, so encoding fails instead of writing bytes.
  ledger.frames[1].source->path = std::filesystem::path(std::string("/l/\xff.fits"));
  const auto w = encode_ledger(ledger);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kRefusedWhileEncoding);
  ledger = sample_ledger();
  // A lone 0xC3 lead byte with no continuation byte shows that calibration paths are checked too,
  // not only frame sources.
  ledger.calibrations[1]->flat = std::filesystem::path(std::string("\xc3"));
  ASSERT_FALSE(encode_ledger(ledger));
}

TEST(LedgerSections, ValidateChecksInOrder) {
  stack::Ledger ledger = sample_ledger();
  // Validation order is: no sets, then frame count against admitted, then for each frame its set
  // index and its mapping.
  EXPECT_TRUE(validate(ledger, 3));
  EXPECT_TRUE(validate(ledger, 4));  // fewer frames than admitted passes
  EXPECT_EQ(validate(ledger, 2).error(),
            "admitted-frame ledger lists 3 frames but the stack admitted 2");
  // Index 2 with only sets 0 and 1 is out of range.
  ledger.frames[2].calibration = 2;
  EXPECT_EQ(validate(ledger, 3).error(), "admitted-frame ledger names an unknown calibration set");
  stack::Ledger no_sets = sample_ledger();
  no_sets.calibrations.clear();
  EXPECT_EQ(validate(no_sets, 0).error(), "admitted-frame ledger has no calibration sets");
  // The unknown index is reported before that frame's bad mapping.
  stack::Ledger bad = sample_ledger();
  // from_fields builds a mapping that fails its check, and validate passes the mapping's own
  // message through unchanged.
  bad.frames[0].mapping = registration::RegisteredFrameMapping::from_fields(
      1, 0, 6, {}, normalization::NormalizationMap::identity_of(8, 6, 1));
  const auto mapping_text = validate(bad, 3).error();
  EXPECT_EQ(mapping_text, bad.frames[0].mapping.validate().error().message());
  // The same frame now has both faults, and the set index is the one reported.
  bad.frames[0].calibration = 7;
  EXPECT_EQ(validate(bad, 3).error(), "admitted-frame ledger names an unknown calibration set");
}

TEST(LedgerSections, AttachWeightsChecksEveryRecordBeforeChangingAny) {
  const std::string bad1 = "context has an invalid weight record for admitted frame 1";
  const std::string bad2 = "context has an invalid weight record for admitted frame 2";
  struct Case {
    const char* name;
    std::vector<stack::FrameWeightRecord> records;
    bool weighted;
    std::string message;  // empty: accepted
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Negative zero noise is accepted. A record with three values for one channel, a zero or
  // infinite weight, and NaN or negative noise are each refused. A weight of 0.999 is refused only
  // when weighted, so the unweighted check accepts it. Frame numbers in the messages count from 1.
  const Case cases[] = {
      {"good", {{{0.1f}, {1.0f}}, {{-0.0f}, {0.5f}}, {{0.0f}, {3.0f}}}, true, ""},
      {"count",
       {{{0.1f}, {1.0f}}},
       true,
       "context has 1 frame weight records for 3 admitted frames"},
      {"three values for one channel",
       {{{0.1f}, {1.0f}}, {{1, 2, 3}, {1, 2, 3}}, {{0.0f}, {3.0f}}},
       true,
       bad2},
      {"weight zero", {{{0.1f}, {1.0f}}, {{0.1f}, {0.0f}}, {{0.0f}, {3.0f}}}, true, bad2},
      {"weight infinite", {{{0.1f}, {1.0f}}, {{0.1f}, {inf}}, {{0.0f}, {3.0f}}}, true, bad2},
      {"noise NaN", {{{0.1f}, {1.0f}}, {{nan}, {1.0f}}, {{0.0f}, {3.0f}}}, true, bad2},
      {"noise negative", {{{0.1f}, {1.0f}}, {{-0.5f}, {1.0f}}, {{0.0f}, {3.0f}}}, true, bad2},
      {"first weight 0.999 weighted",
       {{{0.1f}, {0.999f}}, {{0.1f}, {1.0f}}, {{0.0f}, {3.0f}}},
       true,
       bad1},
      {"first weight 0.999 unweighted",
       {{{0.1f}, {0.999f}}, {{0.1f}, {1.0f}}, {{0.0f}, {3.0f}}},
       false,
       ""},
  };
  for (const Case& c : cases) {
    stack::Ledger ledger = sample_ledger();
    // Taken before the call so that a refusal, even one at a later frame, can be shown to leave
    // every record unchanged.
    const auto before = weights(ledger);
    const auto r = attach_weights(ledger, c.records, 1, c.weighted);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(weights(ledger), c.records) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.message) << c.name;
      EXPECT_EQ(weights(ledger), before) << c.name;
    }
  }
}

TEST(LedgerSections, AttachWarpsCountsThenSetsEachFrame) {
  stack::Ledger ledger = sample_ledger();
  const registration::PolynomialWarp affine{1, 4.0, 3.0, 4.0, {0.5, 1.0, 0.0}, {0.25, 0.0, 1.0}};
  // The count check runs before any frame is touched.
  EXPECT_EQ(attach_warps(ledger, {std::nullopt, affine}).error(),
            "context holds 2 frame warps for 3 admitted frames");
  ASSERT_TRUE(attach_warps(ledger, {std::nullopt, affine, std::nullopt}));
  EXPECT_EQ(warps(ledger)[1], affine);

  registration::PolynomialWarp order3 = affine;
  order3.order = 3;
  // Runs set_warp on a copy to get the exact text that attach_warps should pass through, leaving
  // the ledger's own frame 2 untouched.
  auto expected_text = ledger.frames[2].mapping;
  const std::string text = expected_text.set_warp(order3).error().message();
  EXPECT_TRUE(text.starts_with("registration failed: ")) << text;
  const auto r = attach_warps(ledger, {affine, std::nullopt, order3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text);
  // Frame 0 keeps the warp set just before frame 2 was refused.
  EXPECT_EQ(warps(ledger)[0], affine);  // frames before keep their new warps
}

}  // namespace
}  // namespace quorb_stacking::replay
