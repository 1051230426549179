// Tests of the float FITS writer: card encoding, image checks, file layout, read-back.
#include "quorb_fits/writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/test_files.hpp"

namespace quorb_fits::writer {
namespace {

using HV = HeaderValue;

// The view of a test image's samples.
F32Pixels pixels(const std::vector<float>& samples, std::size_t w, std::size_t h, std::size_t c,
                 quorb_base::ChannelOrder order = quorb_base::ChannelOrder::kInterleaved) {
  // Dereferences without a check, so every test image passed here must be valid.
  return *F32Pixels::create(samples, w, h, c, order);
}

// Folds an error into a string starting with "error: ", so each success and failure can be
// compared with a single EXPECT_EQ.
std::string card_text(std::string_view keyword, const HV& value, std::string_view comment = "") {
  auto r = encode_card(keyword, value, comment);
  return r ? *r : "error: " + r.error().message();
}

std::string trimmed(std::string s) {
  // When the string is all spaces, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // result is empty.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Every card must be exactly 80 characters and match once trailing spaces are removed. Values of
// 20 characters or more, such as INT64_MIN or the quoted date, take no alignment spaces.
// "DATE-OBS" fills all 8 keyword columns, so "=" follows it directly.
TEST(EncodeCard, ValueKinds) {
  struct Case {
    std::string keyword;
    HV value;
    std::string card;
  };
  const Case cases[] = {
      {"FLAG", HV::logical(false), "FLAG    =                    F"},
      {"EXPTIME", HV::integer(300), "EXPTIME =                  300"},
      {"MIN", HV::integer(INT64_MIN), "MIN     = -9223372036854775808"},
      {"A", HV::floating(1.5), "A       =     1.500000000000E0"},
      {"A", HV::floating(0.000123), "A       =    1.230000000000E-4"},
      {"A", HV::floating(-2500), "A       =    -2.500000000000E3"},
      {"A", HV::floating(0.0), "A       =     0.000000000000E0"},
      {"A", HV::floating(1e300), "A       =   1.000000000000E300"},
      {"OBJECT", HV::string("O'Brien"), "OBJECT  =           'O''Brien'"},
      {"OBJECT", HV::string(""), "OBJECT  =                   ''"},
      {"RAWV", HV::raw("(1, 2)"), "RAWV    =               (1, 2)"},
      {"DATE-OBS", HV::string("2024-01-01T00:00:00"), "DATE-OBS= '2024-01-01T00:00:00'"},
      {"ESO DET DIT", HV::floating(1.5), "HIERARCH ESO DET DIT =     1.500000000000E0"},
      // Too long for the 20-column field, so the value follows "= " directly.
      {"SOME VERY LONG HIERARCH KEYWORD THAT LEAVES NO ROOM FOR A FIELD", HV::integer(1),
       "HIERARCH SOME VERY LONG HIERARCH KEYWORD THAT LEAVES NO ROOM FOR A FIELD = 1"},
      {"HISTORY", HV::string("flat-fielded with 'x'"), "HISTORY flat-fielded with 'x'"},
      {"COMMENT", HV::raw("raw text"), "COMMENT raw text"},
  };
  // Each case is checked for length and content separately, so a padding mistake and a text
  // mistake show up as different failures.
  for (const auto& c : cases) {
    const std::string card = card_text(c.keyword, c.value);
    EXPECT_EQ(card.size(), 80u) << card;
    EXPECT_EQ(trimmed(card), c.card);
  }
}

TEST(EncodeCard, CommentsAndLongValues) {
  // The card is 30 characters, so the comment starts after " / " at column 34.
  EXPECT_EQ(trimmed(card_text("EXPTIME", HV::integer(300), "seconds")),
            "EXPTIME =                  300 / seconds");
  const std::string long_comment(100, 'c');
  // 30 characters plus " / " leave 47 of the 100 comment characters.
  EXPECT_EQ(card_text("EXPTIME", HV::integer(300), long_comment),
            "EXPTIME =                  300 / " + std::string(47, 'c'));
  // 76 characters keep one character of comment; 77 keep none.
  EXPECT_EQ(card_text("S", HV::string(std::string(64, 'x')), "ab").substr(76), " / a");
  EXPECT_EQ(trimmed(card_text("S", HV::string(std::string(65, 'x')), "ab")),
            "S       = '" + std::string(65, 'x') + "'");
  // Longer than the 20-column field, so written directly after "= ".
  EXPECT_EQ(trimmed(card_text("S", HV::string(std::string(68, 'x')))),
            "S       = '" + std::string(68, 'x') + "'");

  // 200 characters split as 67 + 67 + 66 across three cards, giving 240 bytes.
  const std::string cards = card_text("LONG", HV::string(std::string(200, 'a')), "note");
  ASSERT_EQ(cards.size(), 240u);
  EXPECT_EQ(cards.substr(0, 80), "LONG    = '" + std::string(67, 'a') + "&'");
  EXPECT_EQ(cards.substr(80, 80), "CONTINUE  '" + std::string(67, 'a') + "&'");
  // 78 characters leave no room for the comment, which is dropped.
  EXPECT_EQ(trimmed(cards.substr(160)), "CONTINUE  '" + std::string(66, 'a') + "'");
  // 190 characters split as 67 + 67 + 56. The last card is 68 characters, so " / " brings the
  // comment to offset 71 within it.
  const std::string shorter = card_text("LONG", HV::string(std::string(190, 'a')), "note");
  ASSERT_EQ(shorter.size(), 240u);
  EXPECT_EQ(shorter.find("note"), 160u + 71u);
  // A doubled apostrophe is never split across cards.
  const std::string quotes = card_text("Q", HV::string(std::string(66, 'a') + "'b"));
  EXPECT_EQ(quotes.substr(0, 80),
            "Q       = '" + std::string(66, 'a') + "&'" + std::string(1, ' '));
  EXPECT_EQ(trimmed(quotes.substr(80)), "CONTINUE  '''b'");
}

// Each refusal is compared by full message. "A=B LONGER" is checked in the HIERARCH branch because
// it is 10 characters long. The 80-character keyword is valid but leaves no room for any value.
TEST(EncodeCard, Refusals) {
  const std::string long_keyword(80, 'K');
  const std::pair<std::string, std::string> cases[] = {
      {card_text("exptime", HV::integer(1)), "malformed FITS: invalid FITS keyword \"exptime\""},
      {card_text(" LEAD", HV::integer(1)), "malformed FITS: invalid FITS keyword \" LEAD\""},
      {card_text("TRAIL ING ", HV::integer(1)),
       "malformed FITS: invalid FITS keyword \"TRAIL ING \""},
      {card_text("", HV::integer(1)), "malformed FITS: invalid FITS keyword \"\""},
      {card_text("A=B LONGER", HV::integer(1)),
       "malformed FITS: invalid FITS keyword \"A=B LONGER\""},
      {card_text("O'BRIEN LONG", HV::integer(1)),
       "malformed FITS: invalid FITS keyword \"O'BRIEN LONG\""},
      {card_text("A", HV::floating(NAN)), "malformed FITS: non-finite FITS header A"},
      {card_text("A", HV::floating(-INFINITY)), "malformed FITS: non-finite FITS header A"},
      {card_text("A", HV::string("caf\xC3\xA9")), "malformed FITS: FITS string A is not ASCII"},
      {card_text("A", HV::raw("\xC3\xA9")), "malformed FITS: non-ASCII raw FITS header A"},
      {card_text("A", HV::integer(1), "\xC3\xA9"),
       "malformed FITS: FITS comment for A is not ASCII"},
      {card_text("A", HV::raw(std::string(80, '1'))),
       "malformed FITS: FITS header A does not fit in one card"},
      {card_text(long_keyword, HV::string("x")),
       "malformed FITS: FITS header " + long_keyword + " does not fit in one card"},
      {card_text("HISTORY", HV::string(std::string(73, 'h'))),
       "malformed FITS: FITS header HISTORY does not fit in one card"},
  };
  // The "error: " prefix also catches a case that unexpectedly succeeds.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, "error: " + want);
}

// Covers the checks in order: overflow, zero or excessive size, sample count, managed keywords,
// duplicates and card values.
TEST(ValidateImage, Checks) {
  const auto message = [](std::size_t w, std::size_t h, std::size_t planes, std::size_t n,
                          std::vector<WriteHeaderCard> cards = {}) {
    auto r = validate_image(w, h, planes, n, cards);
    return quorb_base::test_support::outcome(r);
  };
  // SIZE_MAX × 2 overflows before the zero-size or count checks can run.
  EXPECT_EQ(message(SIZE_MAX, 2, 1, 0), "malformed FITS: image dimensions overflow");
  EXPECT_EQ(message(0, 2, 1, 0), "malformed FITS: implausible image dimensions");
  EXPECT_EQ(message(40000, 50001, 1, 0), "malformed FITS: implausible image dimensions");
  EXPECT_EQ(message(2, 2, 3, 4), "malformed FITS: pixel buffer has 4 samples; expected 12");
  // Every one of these is managed, including NAXIS with any run of digits.
  for (const std::string managed : {"NAXIS4", "NAXIS12345", "XTENSION", "BZERO", "SIMPLE"}) {
    EXPECT_EQ(message(1, 1, 1, 1, {{managed, HV::integer(1)}}),
              "malformed FITS: " + managed + " is managed by the FITS writer");
  }
  // None of these three is managed; "NAXISA" has a non-digit after NAXIS.
  EXPECT_EQ(message(1, 1, 1, 1,
                    {{"NAXISA", HV::integer(1)},
                     {"BLANK", HV::integer(1)},
                     {"ROWORDER", HV::string("TOP-DOWN")}}),
            "ok");
  EXPECT_EQ(message(1, 1, 1, 1, {{"OBJECT", HV::string("a")}, {"OBJECT", HV::string("b")}}),
            "malformed FITS: duplicate FITS header OBJECT");
  // Duplicate detection is case-sensitive for HIERARCH keywords.
  EXPECT_EQ(message(1, 1, 1, 1, {{"ESO DET", HV::integer(1)}, {"eso det", HV::integer(2)}}), "ok");
  EXPECT_EQ(message(1, 1, 1, 1,
                    {{"HISTORY", HV::string("a")},
                     {"HISTORY", HV::string("b")},
                     {"COMMENT", HV::string("c")},
                     {"COMMENT", HV::string("d")}}),
            "ok");
  EXPECT_EQ(message(1, 1, 1, 1, {{"A", HV::floating(NAN)}}),
            "malformed FITS: non-finite FITS header A");
}

// On success the view must point at the caller's vector rather than a copy; on failure the message
// must be the writer's own.
TEST(F32Pixels, SamplesThatAreNoImageGetTheWriterChecks) {
  const std::vector<float> twelve(12, 0.5f);
  const auto outcome = [&](std::size_t n, std::size_t w, std::size_t h, std::size_t c) {
    auto r = f32_pixels(std::span(twelve).first(n), w, h, c);
    if (r) {
      EXPECT_EQ(r->samples().data(), twelve.data());
    }
    return quorb_base::test_support::outcome(r);
  };
  EXPECT_EQ(outcome(12, 2, 2, 3), "ok");
  EXPECT_EQ(outcome(12, 3, 4, 1), "ok");
  EXPECT_EQ(outcome(0, SIZE_MAX, 2, 1), "malformed FITS: image dimensions overflow");
  EXPECT_EQ(outcome(0, 0, 2, 1), "malformed FITS: implausible image dimensions");
  // Too many samples is refused before the count is compared, as validate_image does.
  EXPECT_EQ(outcome(0, 40000, 50001, 1), "malformed FITS: implausible image dimensions");
  EXPECT_EQ(outcome(4, 2, 2, 3), "malformed FITS: pixel buffer has 4 samples; expected 12");
  // Too many samples is refused just like too few: 2 × 2 × 1 expects 4.
  EXPECT_EQ(outcome(12, 2, 2, 1), "malformed FITS: pixel buffer has 12 samples; expected 4");
}

// 12,000,000 samples are 48,000,000 bytes, padded by 960 zeros to 16,667 blocks. The 8 header
// cards take 640 bytes of one block.
TEST(WriteImage, ExampleHeaderAndSizes) {
  const std::size_t w = 4000, h = 3000;
  const std::vector<float> samples(w * h, 1.0f);
  VectorSink sink;
  const std::vector<WriteHeaderCard> cards = {
      WriteHeaderCard("EXPTIME", HV::integer(300)).with_comment("seconds")};
  ASSERT_TRUE(write_f32_image_to(sink, pixels(samples, w, h, 1), cards));
  ASSERT_EQ(sink.data.size(), 2880u + 48'000'960u);
  const std::string header(reinterpret_cast<const char*>(sink.data.data()), 2880);
  const std::vector<std::string> expected = {
      "SIMPLE  =                    T / conforms to FITS standard",
      "BITPIX  =                  -32 / 32-bit IEEE floating point",
      "NAXIS   =                    2",
      "NAXIS1  =                 4000",
      "NAXIS2  =                 3000",
      "EXTEND  =                    T / extensions may be present",
      "EXPTIME =                  300 / seconds",
      "END"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(trimmed(header.substr(i * 80, 80)), expected[i]);
  }
  EXPECT_EQ(header.substr(8 * 80), std::string(2880 - 640, ' '));
  // Big-endian 1.0f begins with the byte 0x3F, which confirms the byte order.
  EXPECT_EQ(sink.data[2880], std::byte{0x3F});
  // The first byte after the samples is block padding.
  EXPECT_EQ(sink.data[2880 + 48'000'000], std::byte{0});

  // 720 samples fill one data block; 29 caller cards make 36 cards, 30 take a second block.
  const std::vector<float> block(720, 0.0f);
  std::vector<WriteHeaderCard> many;
  // 29 caller cards plus six structural cards plus END make 36 cards, which is exactly 2880 bytes;
  // a 30th card spills into a second header block.
  for (int i = 0; i < 29; ++i) many.emplace_back("K" + std::to_string(i), HV::integer(i));
  VectorSink one;
  ASSERT_TRUE(write_f32_image_to(one, pixels(block, 720, 1, 1), many));
  EXPECT_EQ(one.data.size(), 2u * 2880);
  many.emplace_back("K29", HV::integer(29));
  VectorSink two;
  ASSERT_TRUE(write_f32_image_to(two, pixels(block, 720, 1, 1), many));
  EXPECT_EQ(two.data.size(), 3u * 2880);
}

// Interleaved {1..6} for a 2 × 1 RGB image becomes planes R = 1,4, G = 2,5, B = 3,6. The planar
// view supplies that order directly.
TEST(WriteImage, ColourReadsBackAsPlanes) {
  const std::vector<float> rgb = {1, 2, 3, 4, 5, 6};
  // The exact bits of this NaN are compared after read-back, so the writer must not alter NaN bit
  // patterns.
  const float nan = std::bit_cast<float>(0x7FC00001u);
  const std::vector<float> planar = {1, 4, 2, 5, 3, nan};
  const std::vector<WriteHeaderCard> cards = {
      WriteHeaderCard("HISTORY", HV::string("first")),
      WriteHeaderCard("HISTORY", HV::string("second")),
      WriteHeaderCard("OBJECT", HV::string(std::string(150, 'o'))).with_comment("target"),
      WriteHeaderCard("ESO DET DIT", HV::floating(0.25))};
  for (const auto& view : {pixels(rgb, 2, 1, 3, quorb_base::ChannelOrder::kInterleaved),
                           pixels(planar, 2, 1, 3, quorb_base::ChannelOrder::kPlanar)}) {
    VectorSink sink;
    ASSERT_TRUE(write_f32_image_to(sink, view, cards));
    const std::string bytes(reinterpret_cast<const char*>(sink.data.data()), sink.data.size());
    // With three planes, NAXIS3 is the sixth card, at offset 400.
    EXPECT_EQ(bytes.substr(5 * 80, 80),
              "NAXIS3  =                    3 / RGB planes" + std::string(37, ' '));
    testing::TempFile f(bytes);
    auto header = parse_header_cards(std::as_bytes(std::span(bytes)));
    ASSERT_TRUE(header);
    // Repeated HISTORY cards keep their order. The 150-character OBJECT reads back whole from its
    // CONTINUE cards.
    EXPECT_EQ(header->first.history, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(header->first.find("OBJECT")->text(), std::string(150, 'o'));
    EXPECT_EQ(*header->first.find("ESO DET DIT"), HV::floating(0.25));
    auto image = FitsImage::read_path(f.path());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->planes, 3u);
    const auto& got = std::get<std::vector<float>>(image->samples);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], planar[i]);
    // Only the planar view carries the NaN; the interleaved one ends with 6.
    if (view.order() == quorb_base::ChannelOrder::kPlanar) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[5]), 0x7FC00001u);
    } else {
      EXPECT_EQ(got[5], 6.0f);
    }
  }
}

// A bad card value must stop the write before the header is sent, leaving the sink empty.
TEST(WriteImage, RefusesBeforeWriting) {
  const std::vector<float> one = {1.0f};
  VectorSink sink;
  auto r = write_f32_image_to(sink, pixels(one, 1, 1, 1),
                              std::vector<WriteHeaderCard>{{"OBJECT", HV::string("\xC3\xA9")}});
  ASSERT_FALSE(r);
  EXPECT_ERROR(r, "malformed FITS: FITS string OBJECT is not ASCII");
  EXPECT_TRUE(sink.data.empty());
}

}  // namespace
}  // namespace quorb_fits::writer
