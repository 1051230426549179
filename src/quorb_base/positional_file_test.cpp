/*
 * Tests positional reads on a ten-byte file of digits, the error kinds of failed opens, and
 * front-to-back reads of a borrowed pipe descriptor. Each test writes its own file, which TearDown
 * removes.
 */
#include "quorb_base/positional_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorb_base {
namespace {

namespace fs = std::filesystem;

std::string text_of(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class PositionalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name in the file name keep separate tests and concurrent runs from
    // sharing a file.
    path_ = fs::temp_directory_path() /
            ("quorb_positional_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(path_, std::ios::binary) << "0123456789";
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

TEST_F(PositionalFileTest, ReadsAtOffsetsAndStopsAtTheEnd) {
  auto file = PositionalFile::open(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  EXPECT_TRUE(file->is_regular());
  std::vector<std::byte> buf(4);
  const struct {
    std::uint64_t offset;
    std::string got;
  } cases[] = {{6, "6789"}, {0, "0123"}, {8, "89"}, {10, ""}, {std::uint64_t{1} << 40, ""}};
  for (const auto& c : cases) {
    auto n = file->read_at(c.offset, buf);
    ASSERT_TRUE(n) << c.offset;
    EXPECT_EQ(text_of(std::span(buf).first(*n)), c.got) << c.offset;
  }
  // 2^63 is above the largest off_t, so the read is refused rather than passing a negative offset
  // to pread.
  auto past = file->read_at(std::uint64_t{1} << 63, buf);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Invalid argument");
}

TEST_F(PositionalFileTest, OpenFailuresAreSystemErrors) {
  auto missing = PositionalFile::open(path_.string() + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::kOs);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // Opened without blocking; a device succeeds but is not a regular file.
  auto device = PositionalFile::open("/dev/null", true);
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->is_regular());
}

TEST(PositionalFilePipeTest, AnUnseekableFileIsReadFrontToBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  ::close(fds[1]);
  {
    auto file = PositionalFile::borrow(fds[0]);
    ASSERT_TRUE(file);
    std::vector<std::byte> buf(4);
    auto first = file->read_at(0, buf);
    ASSERT_TRUE(first);
    EXPECT_EQ(text_of(std::span(buf).first(*first)), "abcd");
    // The stream now stands at 4, so a second read at 0 is refused.
    auto elsewhere = file->read_at(0, buf);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(), "Illegal seek");
    // The write end is closed, so only the two remaining bytes come back.
    auto rest = file->read_at(4, buf);
    ASSERT_TRUE(rest);
    EXPECT_EQ(text_of(std::span(buf).first(*rest)), "ef");
  }
  // Borrowed: still open after the file is dropped.
  EXPECT_EQ(::close(fds[0]), 0);
}

}  // namespace
}  // namespace quorb_base
