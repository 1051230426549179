#include "quorb_base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_base {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

class AtomicFileTest : public ::testing::Test {
 protected:
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, ReplacesTargetOnlyOnCommit) {
  const auto target = dir_ / "out.fits";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("old")));
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->temp_path().parent_path(), dir_);
    ASSERT_TRUE(file->write(bytes_of("new contents")));
    EXPECT_EQ(slurp(target), "old");
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(slurp(target), "new contents");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, DroppedWithoutCommitLeavesOldFileAndNoTemporary) {
  const auto target = dir_ / "keep.xisf";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("precious")));
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of("half")));
  }
  EXPECT_EQ(slurp(target), "precious");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnError) {
  auto file = AtomicFile::create(dir_ / "no" / "such" / "out.png");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorb_base
