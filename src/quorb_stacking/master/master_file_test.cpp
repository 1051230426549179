// The master header composed from a finished master: fixed cards, clamped counts, the
// colour-filter cards under a bottom-up row order, and the cards copied from the first input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_stacking/master/master_file.hpp"

namespace quorb_stacking::master {
namespace {

using quorb_fits::HeaderCard;
using V = quorb_fits::HeaderValue;

// Builds a dark master two pixels wide and one channel deep, of the given height, with every
// sample 1.0, five inputs, clip sigmas 2.5 and 3.0, and leave-one-out rejection. Each test
// overrides only the fields it checks. The dereference relies on create accepting a buffer of
// exactly 2×height samples.
MasterFrame frame(std::size_t height = 2) {
  MasterFrame m{.kind = MasterKind::kDark,
                .image = *quorb_raster::LinearImage::create(2, height, 1,
                                                            std::vector<float>(2 * height, 1.0F))};
  m.input_frames = 5;
  m.sigma_low = 2.5F;
  m.sigma_high = 3.0F;
  m.rejection = RejectionMethod::kLeaveOneOut;
  return m;
}

// Returns the first card whose keyword matches, or nullptr. The pointer points into cards, so it
// stays valid only while that vector is alive and unchanged.
const fits::WriteHeaderCard* find(const std::vector<fits::WriteHeaderCard>& cards,
                                  std::string_view keyword) {
  for (const auto& c : cards)
    if (c.keyword == keyword) return &c;
  return nullptr;
}

// With no Bayer layout and no input headers, only the fourteen fixed cards are written, in a fixed
// order.
TEST(MasterHeader, FixedCardsInOrderWithCountsClamped) {
  MasterFrame m = frame();
  // Each count must be written as the int64 maximum: uint64 max and 2^63 are clamped because they
  // do not fit, and 2^63−1 already equals the maximum.
  m.rejected_samples = std::numeric_limits<std::uint64_t>::max();
  m.accepted_samples = 9223372036854775808ULL;
  m.fallback_pixels = 9223372036854775807ULL;
  m.masked_samples = 3;
  m.bias_subtracted = true;
  const auto cards = master_header_cards(m);
  const std::vector<std::string> keywords = {
      "ZOVURAZI", "QUORBVR",  "NCOMBINE", "BIASSUB", "DARKSUB", "FLATNORM", "REJMETH",
      "CLIPLOW",  "CLIPHIGH", "CLIPREJ",  "CLIPACC", "CLIPFBK", "STARMASK", "MASKSAMP"};
  // The card count is checked first so the index loop below cannot read past the end.
  ASSERT_EQ(cards.size(), keywords.size());
  for (std::size_t i = 0; i < keywords.size(); ++i) EXPECT_EQ(cards[i].keyword, keywords[i]);
  EXPECT_EQ(cards[0].value, V::string("DARK"));
  EXPECT_EQ(cards[2].value, V::integer(5));
  EXPECT_EQ(cards[3].value, V::logical(true));
  EXPECT_EQ(cards[6].value, V::string("LEAVE_ONE_OUT"));
  EXPECT_EQ(cards[7].value, V::floating(2.5));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(cards[9].value, V::integer(kMax));
  EXPECT_EQ(cards[10].value, V::integer(kMax));
  EXPECT_EQ(cards[11].value, V::integer(kMax));
  // The frame sets nothing about star masks, so STARMASK is expected to be false. Its comment text
  // is checked as well.
  EXPECT_EQ(cards[12].value, V::logical(false));
  EXPECT_EQ(cards[13].value, V::integer(3));
  EXPECT_EQ(cards[12].comment, "native per-input flat star masks");
  // Each rejection method must map to its own name on REJMETH, which is card 6.
  for (const auto& [method, name] : {std::pair{RejectionMethod::kNone, "NONE"},
                                     std::pair{RejectionMethod::kMedianMad, "MEDIAN_MAD"},
                                     std::pair{RejectionMethod::kLeaveOneOut, "LEAVE_ONE_OUT"}}) {
    m.rejection = method;
    EXPECT_EQ(master_header_cards(m)[6].value, V::string(name));
  }
}

// The pattern is mirrored only for an even height whose ROWORDER, trimmed and compared without
// case, is BOTTOM-UP. For example, RGGB at height 4 is written GBRG, but at height 3 it stays
// RGGB. The offsets 1 and 3 are written unchanged in every case.
TEST(MasterHeader, BayerPatternMirroredForBottomUpEvenHeights) {
  struct Case {
    std::size_t height;
    std::optional<const char*> row_order;
    const char* written;
  };
  const Case cases[] = {{4, "BOTTOM-UP", "GBRG"},   {3, "BOTTOM-UP", "RGGB"},
                        {4, " bottom-up ", "GBRG"}, {4, "TOP-DOWN", "RGGB"},
                        {4, std::nullopt, "RGGB"},  {4, "sideways", "RGGB"}};
  for (const Case& c : cases) {
    MasterFrame m = frame(c.height);
    m.bayer = image::BayerLayout{quorb_fits::BayerPattern::kRggb, 1, 3};
    // ROWORDER becomes a card only when the input carries it, which the find check below confirms.
    if (c.row_order) m.headers.push_back({"ROWORDER", V::string(*c.row_order)});
    const auto cards = master_header_cards(m);
    // The Bayer cards come straight after the fourteen fixed cards, at indices 14 to 16.
    ASSERT_EQ(cards[14].keyword, "BAYERPAT");
    EXPECT_EQ(cards[14].value, V::string(c.written)) << c.height << " " << c.row_order.value_or("");
    EXPECT_EQ(cards[15].value, V::integer(1));
    EXPECT_EQ(cards[16].value, V::integer(3));
    EXPECT_EQ(cards[16].comment, "CFA vertical origin offset");
    const auto* order = find(cards, "ROWORDER");
    EXPECT_EQ(order != nullptr, c.row_order.has_value());
  }
}

TEST(MasterHeader, CopiedCardsFollowTheAliasRows) {
  struct Case {
    std::vector<HeaderCard> first;
    std::optional<double> exposure;
    const char* keyword;
    std::optional<V> value;
  };
  const double nan = std::nan("");
  // The first case expects XPOSURE over EXPTIME because XPOSURE comes first in the EXPTIME row. An
  // integer EXPOSURE stays an integer. An exposure override replaces the copied value. A
  // mixed-case "Camera" still fills INSTRUME. INSTRUME beats CAMERA regardless of file order. An
  // empty string is copied, while an empty raw value or a non-matching "GAINS" is not.
  const Case cases[] = {
      {{{"EXPTIME", V::floating(10)}, {"XPOSURE", V::floating(20)}},
       std::nullopt,
       "EXPTIME",
       V::floating(20)},
      {{{"EXPOSURE", V::integer(7)}}, std::nullopt, "EXPTIME", V::integer(7)},
      {{{"XPOSURE", V::floating(20)}}, 300.0, "EXPTIME", V::floating(300)},
      {{{"Camera", V::string("cam A")}}, std::nullopt, "INSTRUME", V::string("cam A")},
      {{{"CAMERA", V::string("b")}, {"INSTRUME", V::string("a")}},
       std::nullopt,
       "INSTRUME",
       V::string("a")},
      // A non-finite float skips the row; the later keywords are not tried.
      {{{"CCD-TEMP", V::floating(nan)}, {"SET-TEMP", V::floating(-10)}},
       std::nullopt,
       "CCD-TEMP",
       std::nullopt},
      {{{"FOCALLENGTH", V::floating(530)}}, std::nullopt, "FOCALLEN", V::floating(530)},
      {{{"FILTER", V::string("")}}, std::nullopt, "FILTER", V::string("")},
      {{{"GAIN", V::raw("")}}, std::nullopt, "GAIN", std::nullopt},
      {{{"GAINS", V::integer(1)}}, std::nullopt, "GAIN", std::nullopt},
  };
  for (const Case& c : cases) {
    MasterFrame m = frame();
    m.headers = c.first;
    m.exposure_seconds = c.exposure;
    const auto cards = master_header_cards(m);
    const auto* card = find(cards, c.keyword);
    // Whether the card exists must match the expectation. The count further down ensures that
    // several aliases in one input still produce a single canonical card.
    ASSERT_EQ(card != nullptr, c.value.has_value()) << c.keyword;
    if (!card) continue;
    EXPECT_EQ(card->value, *c.value) << c.keyword;
    // When an exposure override is given, the EXPTIME comment changes to the dark-exposure
    // wording.
    EXPECT_EQ(card->comment,
              c.exposure ? "master dark exposure seconds" : "copied from reference frame");
    std::size_t n = 0;
    for (const auto& k : cards) n += k.keyword == c.keyword;
    EXPECT_EQ(n, 1U) << c.keyword;
  }
}

// Every row of the alias table, every keyword it searches: present in the first input with only
// the row's later keywords, it fills the row's canonical card whatever the file order; all rows
// at once, the copies follow the table.
TEST(MasterHeader, EverySearchedKeywordFillsItsRow) {
  // Each row is a canonical keyword and the keywords searched for it, in priority order; the
  // canonical cards are expected in this table order.
  const std::pair<const char*, std::vector<const char*>> rows[] = {
      {"INSTRUME", {"INSTRUME", "CAMERA"}},
      {"TELESCOP", {"TELESCOP", "TELESCOPE"}},
      {"XBINNING", {"XBINNING", "CCDXBIN"}},
      {"YBINNING", {"YBINNING", "CCDYBIN"}},
      {"XPIXSZ", {"XPIXSZ"}},
      {"YPIXSZ", {"YPIXSZ"}},
      {"GAIN", {"GAIN"}},
      {"EGAIN", {"EGAIN"}},
      {"OFFSET", {"OFFSET"}},
      {"CCD-TEMP", {"CCD-TEMP", "SET-TEMP"}},
      {"READOUTM", {"READOUTM", "READMODE", "READOUT"}},
      {"FILTER", {"FILTER"}},
      {"FOCALLEN", {"FOCALLEN", "FOCALLENGTH", "FOCAL"}},
      {"ROTATANG", {"ROTATANG", "ROTATOR", "ROTPOS"}},
      {"EXPTIME", {"XPOSURE", "EXPTIME", "EXPOSURE"}},
      {"DATE-OBS", {"DATE-OBS", "DATE-BEG", "DATE-AVG"}},
      {"BAYERPAT", {"BAYERPAT"}},
      {"XBAYROFF", {"XBAYROFF"}},
      {"YBAYROFF", {"YBAYROFF"}},
      {"ROWORDER", {"ROWORDER"}},
  };
  MasterFrame all = frame();
  std::vector<std::string> canonical;
  for (const auto& [row, searched] : rows) {
    canonical.emplace_back(row);
    // searched[k] with every later keyword of the row before it in the file: searched[k] wins.
    for (std::size_t k = 0; k < searched.size(); ++k) {
      MasterFrame m = frame();
      // Pushes the row's keywords from the last one down to searched[k], so the later aliases sit
      // earlier in the file. Each value is its index plus one. For a three-keyword row with k = 1,
      // the file holds searched[2] = 3 and then searched[1] = 2, and the copy must be 2.
      for (std::size_t later = searched.size(); later-- > k;)
        m.headers.push_back({searched[later], V::integer(static_cast<std::int64_t>(later) + 1)});
      const auto cards = master_header_cards(m);
      // Expects the fourteen fixed cards plus exactly one copied card.
      ASSERT_EQ(cards.size(), 15U) << searched[k];
      EXPECT_EQ(cards.back().keyword, row) << searched[k];
      EXPECT_EQ(cards.back().value, V::integer(static_cast<std::int64_t>(k) + 1)) << searched[k];
      EXPECT_EQ(cards.back().comment, "copied from reference frame") << searched[k];
    }
    // Later keywords of the row first in the file, the first searched one last.
    for (std::size_t k = searched.size(); k-- > 0;)
      all.headers.push_back({searched[k], V::integer(static_cast<std::int64_t>(k) + 1)});
  }
  const auto cards = master_header_cards(all);
  // With all rows in one header, each canonical card appears once, after the fixed cards and in
  // table order, and holds 1 because the first searched keyword always wins.
  ASSERT_EQ(cards.size(), 14U + canonical.size());
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    EXPECT_EQ(cards[14 + i].keyword, canonical[i]);
    EXPECT_EQ(cards[14 + i].value, V::integer(1)) << canonical[i];
  }
}

}  // namespace
}  // namespace quorb_stacking::master
