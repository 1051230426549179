// Tests of the EXIF reader's TIFF parser on blocks built in memory in either byte order.
#include "quorb_picture/exif.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace quorb_picture::exif {
namespace {

using ::testing::IsEmpty;

// A TIFF block in the given byte order: IFD0 with Make "Cam", Orientation 6 and an Exif pointer;
// the Exif IFD with ExposureTime 1/250, ExposureBiasValue -2/3 (both stored past the IFD) and
// PixelXDimension 4000 as an inline LONG.
std::vector<std::uint8_t> block(bool big) {
  std::vector<std::uint8_t> b;
  const auto put16 = [&](std::uint16_t v) {
    const std::uint8_t hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v);
    b.insert(b.end(), big ? std::initializer_list<std::uint8_t>{hi, lo}
                          : std::initializer_list<std::uint8_t>{lo, hi});
  };
  const auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(big ? v >> 16 : v));
    put16(static_cast<std::uint16_t>(big ? v : v >> 16));
  };
  b = big ? std::vector<std::uint8_t>{'M', 'M'} : std::vector<std::uint8_t>{'I', 'I'};
  put16(42), put32(8);
  put16(3);
  put16(0x010F), put16(2), put32(4), b.insert(b.end(), {'C', 'a', 'm', 0});
  put16(0x0112), put16(3), put32(1), put16(6), put16(0);
  put16(0x8769), put16(4), put32(1), put32(50);
  put32(0);
  put16(3);
  put16(0x829A), put16(5), put32(1), put32(92);
  put16(0x9204), put16(10), put32(1), put32(100);
  put16(0xA002), put16(4), put32(1), put32(4000);
  put32(0);
  put32(1), put32(250);
  put32(static_cast<std::uint32_t>(-2)), put32(3);
  return b;
}

TEST(ExifTest, BothByteOrdersReadAlike) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    const std::vector<std::uint8_t> b = block(big);
    ASSERT_EQ(b.size(), 108u);
    const ReadResult r = parse_tiff_block(b);
    EXPECT_EQ(r.status, Status::kOk);
    EXPECT_THAT(r.errors, IsEmpty());
    const Field* make = r.exif.find(0x010F, Ifd::kPrimary);
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->first_ascii(), "Cam");
    const Field* orientation = r.exif.find(0x0112, Ifd::kPrimary);
    ASSERT_NE(orientation, nullptr);
    EXPECT_EQ(orientation->unsigned_at(0), 6u);
    const Field* exposure = r.exif.find(0x829A, Ifd::kExif);
    ASSERT_NE(exposure, nullptr);
    EXPECT_EQ(exposure->rational_at(0), std::pair(1u, 250u));
    const Field* bias = r.exif.find(0x9204, Ifd::kExif);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->srational_at(0), std::pair(-2, 3));
    const Field* width = r.exif.find(0xA002, Ifd::kExif);
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->unsigned_at(0), 4000u);
    EXPECT_EQ(width->unsigned_at(1), std::nullopt);
  }
}

}  // namespace
}  // namespace quorb_picture::exif
