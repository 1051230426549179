/*
 * Checks the test helpers themselves: the error-expectation macros and the exact wording of their
 * failures, TempDir's creation and recursive removal, and that the seeded fills repeat for one
 * seed and differ for another.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorb_base/io_error.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/fill.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_base::test_support {
namespace {

using Result = std::expected<int, IoError>;

TEST(TestSupport, ExpectErrorComparesTheMessage) {
  const Result eof = std::unexpected(IoError::unexpected_eof());
  const Result fine = 3;
  EXPECT_ERROR(eof, "unexpected end of file");
  EXPECT_OK(fine);
  EXPECT_EQ(outcome(eof), "unexpected end of file");
  EXPECT_EQ(outcome(fine), "ok");
  // EXPECT_NONFATAL_FAILURE passes only when the wrapped check fails with a message containing the
  // given text, so each failure wording is part of what is tested.
  EXPECT_NONFATAL_FAILURE(
      EXPECT_ERROR(eof, "unexpected end"),
      "eof failed with \"unexpected end of file\"; expected \"unexpected end\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(fine, "x"), "fine succeeded; expected the error \"x\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(eof), "eof failed with \"unexpected end of file\"");
  // Errors that are text themselves.
  const std::expected<void, std::string> text = std::unexpected(std::string("bad"));
  EXPECT_ERROR(text, "bad");
}

TEST(TestSupport, TempDirIsFreshAndRemovedWithItsFiles) {
  std::filesystem::path kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    // The string is built with an explicit length of 3 so the NUL inside is kept; the file must
    // then hold 3 bytes, not the 1 a C string would give.
    const auto file = a.write("x.bin", std::string("a\0b", 3));
    EXPECT_EQ(file, a / "x.bin");
    EXPECT_EQ(std::filesystem::file_size(file), 3u);
    // A nested subdirectory makes the check after the scope show that removal is recursive and not
    // limited to plain files.
    std::filesystem::create_directories(a / "sub" / "deeper");
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestSupport, FillsRepeatForOneSeed) {
  EXPECT_EQ(uniform_samples(50, 0.0f, 1000.0f, 3), uniform_samples(50, 0.0f, 1000.0f, 3));
  EXPECT_NE(uniform_samples(50, 0.0f, 1000.0f, 3), uniform_samples(50, 0.0f, 1000.0f, 4));
  for (float v : uniform_samples(1000, -2.0f, 2.0f, 9)) {
    EXPECT_GE(v, -2.0f);
    EXPECT_LT(v, 2.0f);
  }
  EXPECT_EQ(random_bytes(64, 7), random_bytes(64, 7));
  EXPECT_EQ(random_bytes(0, 7).size(), 0u);
}

}  // namespace
}  // namespace quorb_base::test_support
