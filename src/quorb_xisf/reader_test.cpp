// Tests of reading XISF units by path: preamble, image choice, cards and metadata.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_xisf/reader.hpp"

namespace quorb_xisf {
namespace {

// The XML header length the unit helper writes into the preamble by default; the header area is
// always padded to this size.
constexpr std::uint32_t kHeader = 2048;
// Attachment positions count from the start of the file: 16 preamble bytes come first, then the
// kHeader-byte header, so offset 0 in at() is byte 2064.
constexpr std::uint64_t kData = 16 + kHeader;  // first attachment byte

class ReadPath : public testing::Test {
 protected:
  // A monolithic unit: `xml` NUL-padded to kHeader bytes, then `data`.
  std::filesystem::path unit(const std::string& name, const std::string& xml,
                             const std::string& data = "", std::uint32_t reserved = 0,
                             std::uint32_t length = kHeader) {
    // The length and reserved fields are copied from host memory, so they are little-endian only
    // on a little-endian host, the byte order the writer produces explicitly.
    std::string s = "XISF0100";
    s.append(reinterpret_cast<const char*>(&length), 4);
    s.append(reinterpret_cast<const char*>(&reserved), 4);
    s += xml;
    // The padding always reaches 16 + kHeader whatever `length` says, so the tests that declare 0
    // or kHeader + 1 still put their data at kData. An `xml` longer than kHeader would be cut off
    // here.
    s.resize(16 + kHeader, '\0');
    s += data;
    return file(name, s);
  }
  std::filesystem::path file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // read_path opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Reduces a read to one string, "ok" or the error message, so tests can compare exact texts.
  std::string error_of(const std::filesystem::path& p) {
    auto r = read_path(p, true);
    return r ? std::string("ok") : r.error().message();
  }
  // tmp_ is declared before dir_ so that it is constructed first; dir_ is initialised from its
  // path.
  quorb_base::test_support::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

// Builds a location value from an offset into the data area, for example at(0, 4) gives
// "attachment:2064:4".
std::string at(std::uint64_t offset, std::uint64_t size) {
  return "attachment:" + std::to_string(kData + offset) + ":" + std::to_string(size);
}

TEST_F(ReadPath, Preamble) {
  // Ten bytes cannot hold the 16-byte preamble, so the file is rejected as not XISF at all rather
  // than as malformed.
  EXPECT_EQ(error_of(file("short.xisf", "XISF0100ab")), "not an XISF 1.0 file");
  // The reserved field is 1 and the length is 0; the reserved error is the one reported.
  EXPECT_EQ(error_of(unit("r.xisf", "", "", 1, 0)),
            "malformed XISF: reserved preamble field is not zero");
  EXPECT_EQ(error_of(unit("z.xisf", "", "", 0, 0)),
            "malformed XISF: XML header length 0 is outside the supported range");
  // 16777217 is one more than 16777216, the largest length that HeaderSizeLimits reads
  // successfully.
  EXPECT_EQ(error_of(unit("big.xisf", "", "", 0, 16777217)),
            "malformed XISF: XML header length 16777217 is outside the supported range");
  // Exactly kHeader bytes follow the preamble, so a declared length of kHeader + 1 asks for one
  // byte past the end.
  EXPECT_EQ(error_of(unit("eof.xisf", "", "", 0, kHeader + 1)),
            "malformed XISF: XML header runs past EOF");
  // Twelve leading spaces make "<?xml" end at the 17th byte, one past the point where blanks.xish
  // shows it is still found.
  EXPECT_EQ(error_of(file("late.xish", "            <?xml version=\"1.0\"?>")),
            "not an XISF 1.0 file");
  EXPECT_EQ(error_of(file("none.xisf", "hello there, world")), "not an XISF 1.0 file");
  // Only the prefix is checked, because the rest of the message comes from the operating system.
  EXPECT_THAT(error_of("/nonexistent/x.xisf"), testing::StartsWith("I/O error: "));
}

TEST_F(ReadPath, HeaderSizeLimits) {
  const std::string xml =
      "<xisf version=\"1.0\"><Image geometry=\"1:1:1\" sampleFormat=\"UInt8\" "
      "location=\"inline:hex\">07</Image></xisf>";
  constexpr std::uint32_t kLimit = 16777216;
  // A header of exactly 16 MiB is read (the NUL padding after the root is ignored).
  std::string mono = "XISF0100";
  mono.append(reinterpret_cast<const char*>(&kLimit), 4);
  mono.append(4, '\0');
  mono += xml;
  // The file then holds exactly the 16 + kLimit bytes the preamble declares.
  mono.resize(16 + kLimit, '\0');
  EXPECT_EQ(error_of(file("limit.xisf", mono)), "ok");
  // A header file may hold 16 MiB, not one byte more.
  std::string header = "<?xml version=\"1.0\"?>" + xml;
  // Space padding makes the whole .xish file exactly kLimit bytes.
  header.resize(kLimit, ' ');
  EXPECT_EQ(error_of(file("limit.xish", header)), "ok");
  header += ' ';
  EXPECT_EQ(error_of(file("over.xish", header)), "malformed XISF: XML header file is too large");
  // "<?xml" is found when it ends with the 16th byte.
  EXPECT_EQ(error_of(file("blanks.xish", std::string(11, ' ') + "<?xml version=\"1.0\"?>" + xml)),
            "ok");
}

TEST_F(ReadPath, FirstImageOnlyAndCards) {
  const std::string xml =
      "<xisf version=\"1.0\"><Image geometry=\"2:1:1\" sampleFormat=\"UInt16\" location=\"" +
      at(0, 4) +
      "\" imageType=\"Light\"><FITSKeyword name=\"OBJECT\" value=\"'M42'\"/>"
      "<Property id=\"Observation:Object:Name\" type=\"String\" value=\"Orion\"/>"
      "<Property id=\"Observation:Center:RA\" type=\"Float64\" value=\" 83.8 \"/>"
      "<Property id=\"Observation:Center:Dec\" type=\"Float64\" value=\"inf\"/>"
      "<Property id=\"Instrument:Camera:Name\" type=\"String\"/>"
      "<Property id=\"Instrument:Camera:Name\" type=\"String\" value=\"second\"/>"
      "<Property id=\"Observation:Time:Start\" type=\"TimePoint\" value=\"2024-01-02T03:04:05Z\"/>"
      "<Property id=\"Observation:Time:End\" type=\"TimePoint\" value=\"2024-01-02T03:09:05Z\"/>"
      "<ColorFilterArray width=\"2\" height=\"2\" pattern=\"RGGB\"/></Image>"
      "<Image geometry=\"1:1:1\" sampleFormat=\"Bad\" location=\"inline:hex\"/></xisf>";
  // Four attachment bytes become two UInt16 samples read little-endian: 01 02 gives 0x0201 and 03
  // 04 gives 0x0403.
  auto r = read_path(unit("cards.xisf", xml, std::string("\x01\x02\x03\x04", 4)), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(r->image.samples),
            (std::vector<std::uint16_t>{0x0201, 0x0403}));
  // The FITSKeyword card comes first, then the synthesised cards. No card is expected from the
  // second Image, the infinite Dec or the camera-name properties.
  std::vector<std::string> keys;
  for (const auto& c : r->image.cards) keys.push_back(c.keyword);
  EXPECT_THAT(keys,
              testing::ElementsAre("OBJECT", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "IMAGETYP",
                                   "BAYERPAT", "DATE-BEG", "DATE-END", "DATE-OBS", "RA"));
  EXPECT_TRUE(r->image.cards[0].value.is_string_equal("M42"));
  // Index 9 is DATE-OBS, which carries the start time rather than the end.
  EXPECT_TRUE(r->image.cards[9].value.is_string_equal("2024-01-02T03:04:05Z"));  // the start
  // RA is the last card and holds the Float64 value with its surrounding spaces ignored.
  EXPECT_EQ(r->image.cards.back().value.float_value(), 83.8);

  const std::string bad_first =
      "<xisf version=\"1.0\"><Image geometry=\"1:1:1\" sampleFormat=\"Bad\" "
      "location=\"inline:hex\"/>"
      "<Image geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline:hex\">01</Image></xisf>";
  // Only the first Image is read, so its bad sample format fails the whole read even though a
  // valid Image follows it.
  EXPECT_EQ(error_of(unit("bad.xisf", bad_first)), "unsupported XISF: sample format \"Bad\"");
}

TEST_F(ReadPath, ChecksumsCompressionAndMetadata) {
  // Eight bytes 0..7 as four UInt16 samples, stored twice: plain and as a property block.
  const std::string data("\x00\x01\x02\x03\x04\x05\x06\x07", 8);
  const std::string xml =
      "<xisf version=\"1.0\" creator=\"t\"><Image geometry=\"2:2:1\" sampleFormat=\"UInt16\" "
      "location=\"" +
      at(0, 8) +
      "\" checksum=\"sha1:1234\" id=\"img\" offset=\"3\" bounds=\"0:1\">"
      "<Property id=\"Blk\" type=\"UI8Vector\" length=\"8\" location=\"" +
      at(0, 8) +
      "\"/>"
      "<Property id=\"Far\" type=\"UI8Vector\" length=\"8\" location=\"" +
      at(100, 8) +
      "\"/></Image>"
      "<Metadata><Property id=\"XISF:CreatorApplication\" type=\"String\" "
      "value=\"w\"/></Metadata></xisf>";
  // The declared digest does not match, and the message gives the computed SHA-1 in lower-case
  // hex.
  EXPECT_EQ(error_of(unit("sum.xisf", xml, data)),
            "malformed XISF: checksum mismatch: expected 1234, got "
            "67423ebfa8454f19ac6f4686d6c0dc731a3ddd6b");
  std::string good = xml;
  // 9 is the length of "sha1:1234". The replacement is the computed digest in upper case, and the
  // read succeeds, so the comparison ignores hex case.
  good.replace(good.find("sha1:1234"), 9, "sha1:67423EBFA8454F19AC6F4686D6C0DC731A3DDD6B");
  EXPECT_EQ(error_of(unit("good.xisf", good, data)), "ok");
  std::string nosum = xml;
  // 21 is the length of the attribute text including its leading space.
  nosum.erase(nosum.find(" checksum=\"sha1:1234\""), 21);
  auto r = read_path(unit("meta2.xisf", nosum, data), true);
  ASSERT_TRUE(r) << r.error().message();
  // Only id and offset remain, because geometry, sampleFormat, location and bounds are among the
  // pixel-describing attributes that are dropped.
  EXPECT_EQ(r->metadata.image_attributes, (AttributeMap{{"id", "img"}, {"offset", "3"}}));
  EXPECT_EQ(r->metadata.unit_attributes, (AttributeMap{{"creator", "t"}}));
  ASSERT_EQ(r->metadata.image_elements.size(), 1u);
  // Blk points at offset 0 with size 8, so its loaded block is the same eight bytes as the pixels.
  EXPECT_EQ(*r->metadata.image_elements[0].loaded_block, Bytes(data.begin(), data.end()));
  ASSERT_EQ(r->metadata.warnings.size(), 1u);
  // Far starts 100 bytes into a data area that holds only eight bytes. It is left out with a
  // warning that names it, and the read itself still succeeds.
  EXPECT_THAT(r->metadata.warnings[0], testing::StartsWith("Far: malformed XISF: attachment "));
  EXPECT_EQ(r->metadata.unit_properties.size(), 1u);
  // With collect_metadata false, the metadata keeps its defaults.
  auto off = read_path(dir_ / "meta2.xisf", false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->metadata.image_elements.empty());
  EXPECT_EQ(off->metadata.width, 0u);
}

TEST_F(ReadPath, DistributedUnits) {
  const std::string header =
      "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image geometry=\"3:1:1\" "
      "sampleFormat=\"UInt8\" "
      "location=\"path(@header_dir/pixels.bin)\"/></xisf>";
  // The pixel file sits beside the header, which is where @header_dir resolves.
  file("pixels.bin", "abc");
  auto r = read_path(file("unit.xish", header), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(r->image.samples),
            (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // The same content under a .xisf name is refused, because distributed units are accepted only
  // from .xish paths.
  EXPECT_EQ(error_of(file("unit.xisf", header)),
            "unsupported XISF: an XML header without the XISF0100 signature is a distributed unit, "
            "which is "
            "read only from a .xish header file opened by path");
  // Relative header paths resolve against the process's directory.
  const auto cwd = std::filesystem::current_path();
  // The working directory is restored right after the read, before any assertion could return
  // early.
  std::filesystem::current_path(dir_);
  auto rel = read_path("unit.xish", false);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(rel) << (rel ? "" : rel.error().message());
}

TEST(HasExtension, Rules) {
  EXPECT_TRUE(has_extension("a.XISF", "xisf"));
  EXPECT_FALSE(has_extension("a.xisf2", "xisf"));
  // A name made of a dot and the extension alone counts as having no extension.
  EXPECT_FALSE(has_extension(".xish", "xish"));
  // A trailing separator is ignored, and m31.xish is judged as the last component.
  EXPECT_TRUE(has_extension("dir/m31.xish/", "xish"));
}

}  // namespace
}  // namespace quorb_xisf
