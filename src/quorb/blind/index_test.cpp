/*
 * Unit tests of the blind index. Each file is built with the header and index_file helpers,
 * written to a temporary directory and opened through BlindIndex::open, so every test goes through
 * the real mapping and checks. The fixture tests follow the header checks in the order open
 * applies them, then run lookups and candidate checks on small valid and damaged files. The free
 * tests fix the index_layout offsets and overflow cases and the quad conventions.
 */
#include "quorb/blind/index.hpp"

#include "quorb/blind/test_support.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace quorb::blind {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Each write takes a fresh file name from counter_, so a test can keep several indexes open at
// once; path_ names the latest one for the expected messages.
class IndexFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& bytes) {
    path_ = dir_.write("index-" + std::to_string(counter_++) + ".idx", bytes);
    return path_;
  }
  std::string open_error(const std::string& bytes) {
    auto opened = BlindIndex::open(write(bytes));
    EXPECT_FALSE(opened);
    // If the index opens when it should not, the text is empty, so the caller's comparison fails
    // too.
    return opened ? std::string() : opened.error().text();
  }
  quorb_base::test_support::TempDir dir_;
  fs::path path_;
  int counter_ = 0;
};

TEST_F(IndexFile, OpeningChecksInOrder) {
  const std::string p = "invalid blind index ";
  auto expect = [&](const std::string& bytes, const std::string& message) {
    const std::string text = open_error(bytes);
    EXPECT_EQ(text, p + path_.string() + ": " + message);
  };
  // Empty input, 63 bytes and the bare magic all fail the length test before the magic is
  // compared; only the QUORBBI2 case reaches the magic comparison with a full header.
  expect("", "not a QUORBBI1 blind index");
  expect(std::string(63, 'Q'), "not a QUORBBI1 blind index");
  expect("QUORBBI2" + header({}).substr(8), "not a QUORBBI1 blind index");
  expect(std::string("QUORBBI1"), "not a QUORBBI1 blind index");
  // The four extra bytes give a zero-count header its expected 68 bytes (one 4-byte offset), so
  // each header would open if not for the one field it changes.
  for (float b : {0.0f, -1.0f, INFINITY, NAN})
    expect(header({.b = b}) + "xxxx", "invalid build parameters");
  expect(header({.a = NAN}) + "xxxx", "invalid build parameters");
  expect(header({.schema = 127}) + "xxxx", "unsupported descriptor or tier schema");
  expect(header({.tier = 2}) + "xxxx", "unsupported descriptor or tier schema");
  expect(header({.n_candidates = std::uint64_t{1} << 32}) + "xxxx",
         "index arrays exceed the format limits");
  expect(header({.n_patterns = std::uint64_t{1} << 32}) + "xxxx",
         "index arrays exceed the format limits");
  // Checked before the layout: 2^61 keys would overflow as well.
  expect(
      header({.n_keys = std::uint64_t{1} << 61, .n_candidates = std::uint64_t{1} << 32}) + "xxxx",
      "index arrays exceed the format limits");
  // 2^61 keys times 8 bytes is 2^64, which overflows the first multiply in index_layout.
  expect(header({.n_keys = std::uint64_t{1} << 61}) + "xxxx", "index size overflows this platform");
  const std::string valid = index_file({5}, {0, 1}, {0}, {QuadPattern{}});
  expect(valid + "x", "file length is " + std::to_string(valid.size() + 1) + ", expected " +
                          std::to_string(valid.size()));
  // 64 header bytes, one 8-byte key, two 4-byte offsets, one 4-byte candidate and one 44-byte
  // pattern add up to 128 bytes.
  EXPECT_EQ(valid.size(), 68u + 12 + 4 + 44);
  // A negative first build parameter is accepted.
  EXPECT_TRUE(BlindIndex::open(write(header({.a = -5.0f}) + std::string(4, '\0'))));
}

TEST_F(IndexFile, MissingFileReportsTheSystemText) {
  const fs::path missing = dir_ / "missing.idx";
  auto opened = BlindIndex::open(missing);
  ASSERT_FALSE(opened);
  // The mapping failure becomes a catalog error with the path and the system text; message() adds
  // the "catalog error: " prefix that text() leaves out.
  EXPECT_EQ(opened.error().kind(), Error::Kind::kCatalog);
  EXPECT_EQ(opened.error().message(), "catalog error: invalid blind index " + missing.string() +
                                          ": " + std::strerror(ENOENT));
}

TEST(IndexLayout, SectionsAndOverflow) {
  EXPECT_EQ(index_layout(0, 0, 0), (IndexLayout{64, 64, 68, 68, 68}));
  // For counts (2, 3, 1): keys at 64, offsets at 64 + 2*8 = 80, candidates at 80 + 3*4 = 92,
  // patterns at 92 + 3*4 = 104, and total 104 + 44 = 148.
  EXPECT_EQ(index_layout(2, 3, 1), (IndexLayout{64, 80, 92, 104, 148}));
  // With 2^59 keys, 2^62 key bytes plus (2^59 + 1) * 4 offset bytes plus 64 still stays below
  // 2^64.
  EXPECT_EQ(index_layout(std::uint64_t{1} << 59, 0, 0)->total, 68 + 12 * (std::uint64_t{1} << 59));
  EXPECT_FALSE(index_layout(std::uint64_t{1} << 61, 0, 0));
  // This count gets through the key multiply and the first add (reaching 2^64 - 8), then overflows
  // when the 2^63 - 32 offset bytes are added.
  EXPECT_FALSE(index_layout(2305843009213693943ull, 0, 0));
  EXPECT_FALSE(index_layout(0, 0, std::numeric_limits<std::uint64_t>::max() / 44 + 1));
}

TEST_F(IndexFile, EmptyIndexLooksUpNothing) {
  // A file with no keys still needs one offset, so the smallest index is 68 bytes.
  auto index = BlindIndex::open(write(index_file({}, {0}, {}, {})));
  EXPECT_EQ(std::filesystem::file_size(path_), 68u);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->pattern_count(), 0u);
  for (std::uint64_t key : {0ull, 0x5A5A5A5A80ull, 0xFFFFFFFFFFull})
    EXPECT_EQ(index->lookup(key), (CandidateRange{0, 0}));
  EXPECT_EQ(index->checked_candidate_at(0).error().text(),
            "invalid blind index: candidate offset is out of bounds");
}

TEST_F(IndexFile, LookupsAndPatterns) {
  QuadPattern p;
  p.points = {{{0.5f, -0.25f}, {1.0f, 2.0f}, {-3.0f, 4.0f}, {5.0f, 6.0f}}};
  p.ra = 210.5f;
  p.dec = -40.25f;
  p.size = 0.125f;
  // Keys 10, 20, 30, 40: 20 is reversed (5, 3), 30 runs past the 8 candidates (3, 9).
  auto index = BlindIndex::open(write(index_file({10, 20, 30, 40, 50}, {0, 2, 3, 3, 5, 8},
                                                 {0, 1, 1, 0, 1, 2, 7, 1}, {QuadPattern{}, p})));
  ASSERT_TRUE(index);
  // The offsets give key 10 the candidates [0, 2), key 40 [3, 5) and key 50 [5, 8). The candidate
  // values 2 and 7 at positions 5 and 6 point past the two patterns.
  EXPECT_EQ(index->lookup(10), (CandidateRange{0, 2}));
  EXPECT_EQ(index->lookup(40), (CandidateRange{3, 5}));
  EXPECT_EQ(index->lookup(50), (CandidateRange{5, 8}));
  // Key 35 falls between stored keys and 60 lies past the last one; both give the empty range, not
  // an error.
  EXPECT_EQ(index->lookup(35), (CandidateRange{0, 0}));
  EXPECT_EQ(index->lookup(60), (CandidateRange{0, 0}));
  EXPECT_EQ(index->checked_candidate_at(1), 1u);
  EXPECT_EQ(index->checked_candidate_at(5).error().text(),
            "invalid blind index: candidate refers past the pattern array");
  EXPECT_EQ(index->checked_candidate_at(6).error().text(),
            "invalid blind index: candidate refers past the pattern array");
  EXPECT_EQ(index->checked_candidate_at(8).error().text(),
            "invalid blind index: candidate offset is out of bounds");
  const QuadPattern q = index->pattern_at(1);
  EXPECT_EQ(q.points, p.points);
  EXPECT_EQ(q.ra, p.ra);
  EXPECT_EQ(q.dec, p.dec);
  EXPECT_EQ(q.size, p.size);

  // Opening succeeds because the sections are not read until a lookup reaches the damaged offsets,
  // and key 10 still answers.
  auto damaged = BlindIndex::open(
      write(index_file({10, 20, 30}, {0, 5, 3, 9}, {0, 0, 0, 0, 0, 0, 0, 0}, {QuadPattern{}})));
  ASSERT_TRUE(damaged);
  for (std::uint64_t key : {20ull, 30ull}) {
    auto r = damaged->lookup(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "catalog error: invalid blind index: candidate range is out of bounds or reversed");
  }
  EXPECT_EQ(damaged->lookup(10), (CandidateRange{0, 5}));
}

// --- quad conventions -------------------------------------------------------------------------

struct QuadCase {
  const char* name;
  std::array<Point, 4> points;
  std::array<Point, 4> canonical;
  double size;
  std::array<double, 5> ratios;
  std::vector<std::uint64_t> keys;  // empty: not checked
};

// The square's four equal distance sums keep its input order. Its side ratio 0.7071 times 128 is
// 90.51, which gives bin 0x5A with no neighbour. Its diagonal ratio 1.0 gives bin 0x80 plus 0x7F.
TEST(QuadConventions, WorkedExamples) {
  const double r2 = std::sqrt(0.5);
  const std::vector<QuadCase> cases = {
      {"right triangle with inner point",
       {{{0, 0}, {4, 0}, {0, 3}, {1, 1}}},
       {{{1, 1}, {0, 0}, {0, 3}, {4, 0}}},
       5.0,
       {std::sqrt(2.0) / 5, std::sqrt(5.0) / 5, 3.0 / 5, std::sqrt(10.0) / 5, 4.0 / 5},
       {}},
      {"unit square keeps its input order",
       {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
       {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
       std::sqrt(2.0),
       {r2, r2, r2, r2, 1.0},
       {0x5A5A5A5A80ull, 0x5A5A5A5A7Full}},
      {"a square a nanometre across keeps its ratios",
       {{{0, 0}, {1e-9, 0}, {1e-9, 1e-9}, {0, 1e-9}}},
       {{{0, 0}, {1e-9, 0}, {1e-9, 1e-9}, {0, 1e-9}}},
       std::sqrt(2.0) * 1e-9,
       {r2, r2, r2, r2, 1.0},
       {0x5A5A5A5A80ull, 0x5A5A5A5A7Full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = canonical_quad(c.points);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->points, c.canonical);
    EXPECT_DOUBLE_EQ(q->size, c.size);
    const auto d = descriptor(c.points);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(d[k], c.ratios[k], 1e-15);
    if (!c.keys.empty()) {
      EXPECT_EQ(descriptor_keys(d), c.keys);
    }
  }
  EXPECT_FALSE(canonical_quad({{{2, 3}, {2, 3}, {2, 3}, {2, 3}}}));
  // std::max skips the NaN distances and the other distances are zero, so the size stays 0.
  EXPECT_FALSE(canonical_quad({{{NAN, 3}, {2, 3}, {2, 3}, {2, 3}}}));
}

TEST(QuadConventions, KeyBinsAtTheEdges) {
  struct KeyCase {
    std::array<double, 5> ratios;
    std::vector<std::uint64_t> keys;
  };
  const auto pack = [](std::uint64_t c0, std::uint64_t c1, std::uint64_t c2, std::uint64_t c3,
                       std::uint64_t c4) {
    // Ratio 0 goes in bits 32 to 39 and ratio 4 in the lowest byte.
    return (c0 << 32) | (c1 << 24) | (c2 << 16) | (c3 << 8) | c4;
  };
  const std::vector<KeyCase> cases = {
      // Zero has no lower neighbour; one also yields bin 127.
      {{0, 0, 0, 0, 1}, {pack(0, 0, 0, 0, 128), pack(0, 0, 0, 0, 127)}},
      // Bin 254 still has an upper neighbour, bin 255 none.
      {{254.8 / 128, 0.5 / 128, 0.5 / 128, 0.5 / 128, 0.5 / 128},
       {pack(254, 0, 0, 0, 0), pack(255, 0, 0, 0, 0)}},
      {{255.8 / 128, 0.5 / 128, 0.5 / 128, 0.5 / 128, 0.5 / 128}, {pack(255, 0, 0, 0, 0)}},
      // f just above 0.744 adds the upper bin; f of 0.5 adds nothing.
      {{10.8 / 128, 0.5 / 128, 0.5 / 128, 0.5 / 128, 0.5 / 128},
       {pack(10, 0, 0, 0, 0), pack(11, 0, 0, 0, 0)}},
      // Ratio 0 changes fastest.
      {{10.1 / 128, 20.9 / 128, 0.5 / 128, 0.5 / 128, 0.5 / 128},
       {pack(10, 20, 0, 0, 0), pack(9, 20, 0, 0, 0), pack(10, 21, 0, 0, 0), pack(9, 21, 0, 0, 0)}},
      // NaN gives bin 0; values past the range are clamped when packed.
      {{NAN, 0.5 / 128, 0.5 / 128, 0.5 / 128, 3.0}, {pack(0, 0, 0, 0, 255), pack(0, 0, 0, 0, 255)}},
  };
  // The keys are compared as a whole vector, so both their order and any repeat count. In the last
  // case the ratio 3.0 gives bins 384 and 383, and both clamp to 255.
  for (const auto& c : cases) EXPECT_EQ(descriptor_keys(c.ratios), c.keys);
  // Every ratio near an edge: 32 keys.
  EXPECT_EQ(
      descriptor_keys({0.1 / 128 + 1.0 / 128, 1.1 / 128, 1.1 / 128, 1.1 / 128, 1.1 / 128}).size(),
      32u);
}

}  // namespace
}  // namespace quorb::blind
