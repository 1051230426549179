// The completeness check of finished videos on hand-built MP4 boxes and Matroska elements,
// including the files an unfinished trailer leaves behind.
#include "quorb_parallax/encode/internal/container.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_parallax::encode::internal {
namespace {

using quorb_base::test_support::TempDir;
using namespace std::string_literals;

// The low `bytes` bytes of v, most significant first: be(0x1234, 4) gives 00 00 12 34.
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string box(const std::string& type, const std::string& payload) {
  // A box's size counts its own 8-byte header: a 9-byte payload gives a size of 17.
  return be(8 + payload.size(), 4) + type + payload;
}

// An element with an 8-byte size (as ffmpeg writes the Segment's), or the given raw size bytes.
std::string element(std::uint64_t id, int id_bytes, const std::string& payload) {
  // The 0x01 top byte is the marker of an 8-byte EBML size, leaving 56 bits for the value: a
  // 20-byte payload gives 01 00 00 00 00 00 00 14.
  return be(id, id_bytes) + be(0x0100000000000000ULL | payload.size(), 8) + payload;
}

// The EBML header's payload is itself an element with a 2-byte ID, so the Segment begins right
// where this string ends.
const std::string kEbml = element(0x1A45DFA3, 4, element(0x4282, 2, "matroska"));
const std::string kInfo = element(0x1549A966, 4, std::string(12, 'i'));
const std::string kCluster = element(0x1F43B675, 4, std::string(300, 'c'));
const std::string kCues = element(0x1C53BB6B, 4, std::string(20, 'q'));

std::string segment(const std::string& children) {
  return element(0x18538067, 4, children);
}

TEST(CompleteVideo, BoxesAndElements) {
  // The s suffix keeps the embedded zero bytes, which a plain character pointer would cut off at
  // the first zero.
  const std::string ftyp = box("ftyp", "isom\0\0\2\0isomiso2"s), moov = box("moov", "mvhd.....");
  const std::string frames(1000, 'f');
  // Each case pairs a file's bytes with the verdict expected; the name is printed with a failed
  // expectation.
  const struct {
    const char* name;
    std::string bytes;
    bool complete;
  } cases[] = {
      {"faststart mp4", ftyp + moov + box("mdat", frames), true},
      {"index at the end", ftyp + box("free", "") + box("mdat", frames) + moov, true},
      {"last box to the end of the file", ftyp + moov + be(0, 4) + "mdat" + frames, true},
      {"64-bit box size", ftyp + be(1, 4) + "mdat" + be(16 + frames.size(), 8) + frames + moov,
       true},
      // What ffmpeg leaves when its trailer cannot be written: mdat still open, no moov.
      {"unpatched mdat, no index", ftyp + box("free", "") + be(0, 4) + "mdat" + frames, false},
      {"mdat longer than the file", ftyp + moov + be(8 + 2 * frames.size(), 4) + "mdat" + frames,
       false},
      {"no index", ftyp + box("mdat", frames), false},
      {"file ends inside a box header", ftyp + moov + box("mdat", frames) + "\0\0"s, false},
      {"box shorter than its header", ftyp + moov + be(4, 4) + "mdat", false},
      {"empty file", "", false},
      {"matroska", kEbml + segment(kInfo + kCluster + kCues), true},
      {"matroska, cues before the clusters", kEbml + segment(kInfo + kCues + kCluster), true},
      // An unfinished trailer: the Segment's size never written, or written past the end.
      {"matroska, unknown segment size",
       kEbml + be(0x18538067, 4) + be(0x01FFFFFFFFFFFFFFULL, 8) + kInfo + kCluster, false},
      {"matroska, segment longer than the file",
       (kEbml + segment(kInfo + kCluster + kCues)).substr(0, kEbml.size() + 200), false},
      {"matroska without cues", kEbml + segment(kInfo + kCluster), false},
      {"matroska with bytes after the segment", kEbml + segment(kInfo + kCluster + kCues) + "x",
       false},
      {"matroska, child past the segment's end",
       kEbml + be(0x18538067, 4) +
           be(0x0100000000000000ULL | (kInfo.size() + kCues.size() + 10), 8) + kInfo + kCues +
           kCluster.substr(0, 10),
       false},
      {"matroska without its header", segment(kInfo + kCluster + kCues), false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case is written under the same name "v" and checked before the next case is written.
    const auto path = dir.write("v", c.bytes);
    EXPECT_EQ(is_complete_video(path), c.complete) << c.name;
  }
  // A missing path fails to open and a directory is not a regular file; both give false.
  EXPECT_FALSE(is_complete_video(dir / "missing.mp4"));
  EXPECT_FALSE(is_complete_video(dir.path()));
}

}  // namespace
}  // namespace quorb_parallax::encode::internal
