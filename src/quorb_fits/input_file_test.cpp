// Tests of the FITS input file: positions, lengths, errors, and forward-only reading of a pipe.
#include "quorb_fits/input_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/test_files.hpp"

namespace quorb_fits {
namespace {

using testing::data_blocks;
using testing::header_blocks;
using testing::TempFile;

// One header block plus one data block, 5760 bytes. The eight bytes "abcdefgh" are the 4 × 2
// BITPIX 8 samples, followed by zero fill.
const std::string kImage =
    header_blocks({"SIMPLE  = T", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 4", "NAXIS2  = 2"}) +
    data_blocks("abcdefgh");

TEST(InputFile, SeeksAndReadsTrackThePosition) {
  TempFile f(kImage);
  auto file = InputFile::open(f.path());
  ASSERT_TRUE(file);
  // The length is 2 × 2880, the two whole blocks.
  EXPECT_EQ(file->length(), 5760u);
  ASSERT_TRUE(file->seek(2880));
  std::vector<std::byte> buf(3);
  auto got = file->read_up_to(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 3), "abc");
  EXPECT_EQ(file->position(), 2883u);
  EXPECT_EQ(file->remaining(), 5760u - 2883u);
  ASSERT_TRUE(file->seek(5759));
  // Seeking to the last byte leaves one byte in the file, so the 3-byte buffer receives only 1.
  got = file->read_up_to(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(file->remaining(), 0u);

  // 2^63 is larger than any off_t, so seek refuses it with invalid_argument.
  const auto huge = file->seek(std::uint64_t{1} << 63);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "io error: Invalid argument");
  const auto missing = InputFile::open(f.path().string() + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), FitsError::io(std::error_code(ENOENT, std::system_category())));
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
}

TEST(InputFile, APipeIsReadForwardOnly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The whole image is written and the write end closed before reading, so the reader finds end of
  // file right after the last block.
  ASSERT_EQ(::write(fds[1], kImage.data(), kImage.size()), static_cast<ssize_t>(kImage.size()));
  ::close(fds[1]);
  {
    auto file = InputFile::borrow(fds[0]);
    ASSERT_TRUE(file);
    auto image = FitsImage::read_from(*file);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(image->samples),
              (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    // Going back is not possible on a pipe.
    ASSERT_TRUE(file->seek(0));
    std::vector<std::byte> buf(1);
    const auto back = file->read_up_to(buf);
    // seek(0) only stored the position. The read at offset 0 is what fails, because a pipe has no
    // offsets.
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "io error: Illegal seek");
  }
  // borrow did not take ownership of the descriptor, so it is still open here and close returns 0.
  EXPECT_EQ(::close(fds[0]), 0);
}

}  // namespace
}  // namespace quorb_fits
