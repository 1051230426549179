// The Earth-orientation table: the compiled-in data, its file layout checks and the override.
#include "quorb_satellites/eop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_satellites {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;

// Appends the lowest byte first, the little-endian order that parse loads.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A file in the layout tools/write_eop_table.py writes.
std::string table_file(std::int32_t first_mjd, const std::vector<EopTable::Row>& rows,
                       std::uint32_t version = 1, std::optional<std::uint32_t> days = {}) {
  // The first MJD is cast to u32 and keeps its bit pattern, so negative dates survive; `days` lets
  // a case declare a count that disagrees with the rows.
  std::string out = "quorbEOP";
  put_u32(out, version);
  put_u32(out, static_cast<std::uint32_t>(first_mjd));
  put_u32(out, days.value_or(static_cast<std::uint32_t>(rows.size())));
  for (const EopTable::Row& r : rows)
    for (std::int32_t v : {r.dut1, r.xp, r.yp}) put_u32(out, static_cast<std::uint32_t>(v));
  return out;
}

// A view of the string's own bytes, not a copy; the string must outlive the span.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Compares field by field, because Row declares no equality operator.
bool same(const EopTable::Row& a, const EopTable::Row& b) {
  return a.dut1 == b.dut1 && a.xp == b.xp && a.yp == b.yp;
}

// Sets or clears QUORB_EOP_FILE for one test.
class EopVariable {
 public:
  // Overwrites any existing value, and the destructor unsets the variable rather than restoring
  // it, so each scoped block ends with the variable cleared.
  explicit EopVariable(const std::string& value) { ::setenv(kEopFileVariable, value.c_str(), 1); }
  ~EopVariable() { ::unsetenv(kEopFileVariable); }
};

TEST(EopTable, TheCompiledInTableHoldsTheGeneratedRows) {
  const EopTable& t = EopTable::embedded();
  // The first MJD, the row count and the three rows checked are those of the generated data file,
  // so regenerating it changes these expectations.
  EXPECT_EQ(t.first_mjd(), 41684);
  ASSERT_EQ(t.rows().size(), 20059u);
  EXPECT_TRUE(same(t.rows().front(), {8084178, 120733, 136966}));
  EXPECT_TRUE(same(t.rows()[1], {8056163, 118980, 135656}));
  EXPECT_TRUE(same(t.rows().back(), {-2740264, 118982, 286188}));
  // Without the variable the compiled-in table is the one in use.
  ::unsetenv(kEopFileVariable);
  auto current = current_eop_table();
  ASSERT_TRUE(current);
  // Equal addresses show that the aliasing pointer refers to the embedded table itself.
  EXPECT_EQ(current->get(), &t);
}

TEST(EopTable, LooksUpLinearlyBetweenDaysAndNotOutside) {
  auto t = EopTable::parse(
      bytes_of(table_file(60000, {{1000000, 2000, -4000}, {3000000, 4000, 0}})), "t");
  ASSERT_TRUE(t) << t.error().message();
  // An offset of 0.25 gives i = 0 and f = 0.25: dut1 moves from 0.1 s toward 0.3 s, giving 0.15 s,
  // and xp from 2000 toward 4000 microarcseconds, giving 0.0025 arcsec.
  const auto mid = t->at(60000.25);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->dut1_s, 0.1 + (0.3 - 0.1) * 0.25);
  EXPECT_EQ(mid->xp_arcsec, (2000 + 2000 * 0.25) * 1e-6);
  EXPECT_EQ(mid->yp_arcsec, (-4000 + 4000 * 0.25) * 1e-6);
  // The last row's date is inside the table; a step past it, or just below the first date, is
  // outside.
  EXPECT_TRUE(t->at(60001.0));
  EXPECT_FALSE(t->at(60001.0000001));
  EXPECT_FALSE(t->at(59999.9999999));
  // The extreme values a hostile file may hold interpolate without overflow.
  auto wide = EopTable::parse(
      bytes_of(table_file(0, {{0, INT32_MIN, INT32_MAX}, {0, INT32_MAX, INT32_MIN}})), "w");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->at(0.5)->xp_arcsec, (INT32_MIN + (double(INT32_MAX) - INT32_MIN) * 0.5) * 1e-6);
}

// Every case must be a Read error with its exact text; the order of checks decides the reason, so
// 0xffffffff days fails the day limit before any length check, and version 2 fails before its rows
// are examined.
TEST(EopTable, MalformedFilesAreReadErrorsThatSayWhy) {
  // Two rows make 20 + 24 = 44 bytes; dropping one byte leaves 23 after the header, and adding one
  // leaves 25.
  const std::string good = table_file(60000, {{1, 2, 3}, {4, 5, 6}});
  std::string wrong_magic = good;
  wrong_magic[0] = 'Q';
  const struct {
    std::string bytes;
    std::string why;
  } cases[] = {
      {"quorbEOP", "the file has 8 bytes, fewer than the 20-byte header"},
      {wrong_magic, "the file does not begin with \"quorbEOP\""},
      {table_file(60000, {{1, 2, 3}}, 2), "unsupported layout version 2"},
      {table_file(60000, {}), "the table holds no days"},
      {table_file(60000, {}, 1, 1'000'001),
       "the table declares 1000001 days, more than the 1000000 allowed"},
      {good.substr(0, good.size() - 1),
       "the header declares 2 days of 12 bytes but 23 bytes follow it"},
      {good + "x", "the header declares 2 days of 12 bytes but 25 bytes follow it"},
      {table_file(60000, {{1, 2, 3}}, 1, 0xffffffffu),
       "the table declares 4294967295 days, more than the 1000000 allowed"},
      {table_file(INT32_MAX, {{1, 2, 3}, {4, 5, 6}}),
       "the dates run past the largest modified Julian date"},
  };
  for (const auto& c : cases) {
    auto t = EopTable::parse(bytes_of(c.bytes), "/x/eop.bin");
    ASSERT_FALSE(t) << c.why;
    EXPECT_EQ(t.error().kind(), Error::Kind::kRead);
    EXPECT_EQ(t.error().message(),
              "failed to read /x/eop.bin: not an Earth-orientation table: " + c.why);
  }
  // The unedited file parses, which shows that each failure comes from its own edit.
  EXPECT_TRUE(EopTable::parse(bytes_of(good), "/x/eop.bin"));
}

TEST(EopTable, AnOverrideFileReplacesTheCompiledInTable) {
  TempDir dir;
  const fs::path newer = dir.write("newer.bin", table_file(70000, {{5, 6, 7}, {8, 9, 10}}));
  {
    // Each block scopes its own EopVariable, so the variable is cleared before the next path is
    // tried.
    EopVariable variable(newer.string());
    auto current = current_eop_table();
    ASSERT_TRUE(current) << current.error().message();
    EXPECT_EQ((*current)->first_mjd(), 70000);
    EXPECT_TRUE((*current)->at(70000.5));
    EXPECT_FALSE((*current)->at(60000.0));
  }
  {
    // Another path is read anew; one that cannot be used is an error, not a silent fallback.
    const fs::path broken = dir.write("broken.bin", "quorbEOP");
    // The new path no longer matches the cached one, so the file is read anew; its failure is
    // returned as an error rather than replaced by the compiled-in table.
    EopVariable variable(broken.string());
    auto current = current_eop_table();
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().message(),
              "failed to read " + broken.string() +
                  ": not an Earth-orientation table: the file has 8 bytes, fewer than the 20-byte "
                  "header");
  }
  {
    // A missing path fails at the status check, and the message carries the operating system's
    // text.
    EopVariable variable((dir / "missing.bin").string());
    auto current = current_eop_table();
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().message(), "failed to read " + (dir / "missing.bin").string() +
                                             ": No such file or directory (os error 2)");
  }
  {
    // A directory passes the status check but fails the regular-file check.
    EopVariable variable(dir.path().string());
    auto current = current_eop_table();
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().message(),
              "failed to read " + dir.path().string() + ": not a regular file");
  }
  {
    // An empty value counts as unset, so the compiled-in table is returned.
    EopVariable variable("");
    auto current = current_eop_table();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->get(), &EopTable::embedded());
  }
}

}  // namespace
}  // namespace quorb_satellites
