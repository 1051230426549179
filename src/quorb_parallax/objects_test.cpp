// Object catalog opening: every v4 container check in order, the legacy count bound, the magic.
#include "quorb_parallax/objects.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_parallax::pipeline {
namespace {

using Bytes = std::string;

// Reads the whole fixture file in binary mode, byte for byte, so the container offsets below match
// the file.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QUORB_OBJECT_FIXTURES) / name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename T>
void put(Bytes& b, std::size_t at, T v) {
  // Writes v's in-memory bytes, so multi-byte fields take the host's byte order. The caller must
  // keep at + sizeof(T) within the buffer.
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Entries start at offset 64 and are 96 bytes apart, each starting with a 16-byte tag, so entry
// 6's tag is at 64 + 576 = 640.
void put_tag(Bytes& b, std::size_t entry, const char* tag) {
  char padded[16] = {};
  // strncpy zero-pads shorter tags. A tag of exactly 16 characters would fill the field with no
  // terminator.
  std::strncpy(padded, tag, sizeof padded);
  std::memcpy(b.data() + 64 + 96 * entry, padded, 16);
}

// Absolute offset of a byte inside directory entry i. For example, entry(2, 24) is 64 + 192 + 24 =
// 280.
constexpr std::size_t entry(std::size_t i, std::size_t field) {
  return 64 + 96 * i + field;
}

// The fixture's directory: 0 CANONICAL_V3, 1 DETAIL_INDEX, 2 DETAIL_DATA, 3 OUTLINE_VERTICES,
// 4 PROVENANCE_JSON (4112, 19 bytes), 5 CAPABILITIES (4136), 6 an unknown optional section.
struct Mutation {
  // Row label streamed with a failing expectation.
  const char* what;
  // Change applied to a fresh copy of the valid fixture.
  std::function<void(Bytes&)> edit;
  // Expected text after "failed to open <path>: ".
  const char* message;
};

// Each row breaks one thing in a valid container and expects the message of the first check it
// trips. If the opener's checks are reordered, a row can see a different message.
TEST(OpenObjects, V4ContainerChecksInOrder) {
  const Bytes good = fixture("catalog_v4.bin");
  // 4152 is also the recorded file length at header offset 32, which the "one more" row bumps to
  // 4153.
  ASSERT_EQ(good.size(), 4152U);
  // Header offsets poked: major version 8, header size 12, directory offset 16, entry count 24,
  // entry size 28, recorded length 32, reserved from 40. Entry offsets: schema 16, required flag
  // 20, instance 28, section offset 32, length 40, record count 48, record size 56. Worked cases:
  // 43 entries end at 64 + 43 * 96 = 4192, past 4152. Seven entries end the directory at 736, so
  // 704 is inside it. Provenance at 4112 with length 25 ends at 4137, one byte into the
  // capabilities section at 4136.
  const std::vector<Mutation> table = {
      {"63 bytes", [](Bytes& b) { b.resize(63); }, "not a quorb v4 object catalog"},
      {"major version", [](Bytes& b) { put<std::uint16_t>(b, 8, 2); },
       "unsupported or invalid object container header"},
      {"header size", [](Bytes& b) { put<std::uint32_t>(b, 12, 65); },
       "unsupported or invalid object container header"},
      {"directory offset", [](Bytes& b) { put<std::uint64_t>(b, 16, 72); },
       "unsupported or invalid object container header"},
      {"entry size", [](Bytes& b) { put<std::uint32_t>(b, 28, 95); },
       "unsupported or invalid object container header"},
      {"recorded length one more", [](Bytes& b) { put<std::uint64_t>(b, 32, 4153); },
       "unsupported or invalid object container header"},
      {"header reserved with minor 0", [](Bytes& b) { b[40] = 1; },
       "unsupported or invalid object container header"},
      {"directory past the end", [](Bytes& b) { put<std::uint32_t>(b, 24, 43); },
       "truncated object section directory"},
      {"entry reserved with minor 0", [](Bytes& b) { b[entry(2, 24)] = 1; },
       "object section reserved fields are nonzero"},
      {"same tag and instance twice", [](Bytes& b) { put_tag(b, 6, "DETAIL_DATA"); },
       "duplicate object section instance"},
      {"known tag, other schema", [](Bytes& b) { put<std::uint16_t>(b, entry(1, 16), 2); },
       "unsupported object section schema"},
      {"unknown required section", [](Bytes& b) { put<std::uint32_t>(b, entry(6, 20), 1); },
       "object catalog requires an unknown section capability"},
      {"range overflows", [](Bytes& b) { put<std::uint64_t>(b, entry(6, 32), ~std::uint64_t{7}); },
       "object section range overflow"},
      {"unaligned offset", [](Bytes& b) { put<std::uint64_t>(b, entry(6, 32), 4140); },
       "object section is out of bounds or unaligned"},
      {"inside the directory", [](Bytes& b) { put<std::uint64_t>(b, entry(6, 32), 704); },
       "object section is out of bounds or unaligned"},
      {"past the end", [](Bytes& b) { put<std::uint64_t>(b, entry(6, 40), 9); },
       "object section is out of bounds or unaligned"},
      {"one byte of overlap", [](Bytes& b) { put<std::uint64_t>(b, entry(4, 40), 25); },
       "object catalog sections overlap"},
      {"second canonical instance",
       [](Bytes& b) {
         // Retags entry 6 as a second canonical section.
         put_tag(b, 6, "CANONICAL_V3");
         // Gives it schema 3 so the schema check passes.
         put<std::uint16_t>(b, entry(6, 16), 3);
         // Gives it instance 1 so it is no duplicate instance, leaving only the singleton rule to
         // fail.
         put<std::uint32_t>(b, entry(6, 28), 1);
       },
       "multiple instances of a singleton object section"},
      {"no canonical section",
       [](Bytes& b) {
         // The only canonical entry is renamed away.
         put_tag(b, 0, "SOMETHING_ELSE");
         // Clearing the required flag keeps the earlier unknown-required-capability check from
         // firing first.
         put<std::uint32_t>(b, entry(0, 20), 0);
       },
       "object catalog has no canonical query section"},
      {"canonical not required", [](Bytes& b) { put<std::uint32_t>(b, entry(0, 20), 0); },
       "canonical object section must be required"},
      {"canonical v3 section broken", [](Bytes& b) { b[736] = 'X'; },
       "not a quorb v3 object catalog"},
      {"canonical count", [](Bytes& b) { put<std::uint64_t>(b, entry(0, 48), 6); },
       "canonical object count is inconsistent"},
      {"detail data alone", [](Bytes& b) { put_tag(b, 1, "OLD_DETAILS"); },
       "object detail sections are incomplete"},
      {"detail index record size", [](Bytes& b) { put<std::uint32_t>(b, entry(1, 56), 8); },
       "object detail index shape is inconsistent"},
      {"second provenance",
       [](Bytes& b) {
         // Retags entry 6 as a second provenance section.
         put_tag(b, 6, "PROVENANCE_JSON");
         // Instance 1 keeps the pair distinct, so the duplicate check passes and the singleton
         // check is what fails.
         put<std::uint32_t>(b, entry(6, 28), 1);
       },
       "multiple instances of a singleton object section"},
      {"outline record size", [](Bytes& b) { put<std::uint32_t>(b, entry(3, 56), 8); },
       "outline vertex section shape is inconsistent"},
      {"capabilities record count", [](Bytes& b) { put<std::uint64_t>(b, entry(5, 48), 2); },
       "object capabilities section is invalid"},
  };
  // Every row writes the same file name, replacing the previous row's bytes.
  quorb_base::test_support::TempDir dir;
  for (const Mutation& m : table) {
    // A fresh copy per row keeps the edits independent.
    Bytes bytes = good;
    m.edit(bytes);
    const auto path = dir.write("objects.bin", bytes);
    EXPECT_ERROR(open_objects(path), "failed to open " + path.string() + ": " + m.message)
        << m.what;
  }
}

TEST(OpenObjects, V4EdgesThatOpen) {
  quorb_base::test_support::TempDir dir;
  Bytes relaxed = fixture("catalog_v4.bin");
  // Minor version 1 relaxes the reserved-field checks. Header byte 40 and a reserved byte of entry
  // 2 are set nonzero, which minor 0 would refuse.
  put<std::uint16_t>(relaxed, 10, 1);  // minor version 1: reserved bytes are not checked
  relaxed[40] = 7;
  relaxed[entry(2, 60)] = 7;
  const auto catalog = open_objects(dir.write("relaxed.bin", relaxed));
  ASSERT_OK(catalog);
  // A v4 file opens onto the mapped backing. std::get throws if the catalog holds the legacy data
  // instead.
  const auto& v4 = std::get<quorb::object_catalog_v4::MappedObjectCatalog>(catalog->backing());
  // Entry 6, the unknown optional section, is counted rather than refused.
  EXPECT_EQ(v4.unknown_optional_sections(), 1U);
  EXPECT_EQ(v4.canonical().object_count(), 5U);
}

TEST(OpenObjects, LegacyAndMagic) {
  quorb_base::test_support::TempDir dir;
  const auto fail = [&](const Bytes& bytes, const std::string& text) {
    const auto path = dir.write("objects.bin", bytes);
    EXPECT_ERROR(open_objects(path), "failed to open " + path.string() + ": " + text);
  };
  // Seven bytes cannot hold the eight-byte magic.
  fail("QUORBOB", "unexpected end of file");
  // An unknown magic is refused even with bytes after it.
  fail("QUORBOBX" + Bytes(8, '\0'), "not a quorb object catalog");
  // Legacy layout: 8-byte magic, a 32-bit object count at offset 8, then 37-byte records from
  // offset 12. A zero count with no records opens as an empty catalog.
  Bytes legacy = "QUORBOB1" + Bytes(4, '\0');
  const auto path = dir.write("empty.bin", legacy);
  const auto empty = open_objects(path);
  ASSERT_OK(empty);
  EXPECT_TRUE(std::get<quorb::objects::ObjectCatalogData>(empty->backing()).objects.empty());
  // Room for two 37-byte records: a count of 3 is refused before reading any record.
  legacy += Bytes(74, '\0');
  put<std::uint32_t>(legacy, 8, 3);
  fail(legacy, "object count cannot fit in the catalog file");
  // One byte short of a record: (48 - 12) / 37 is 0, so a count of 1 is refused the same way.
  Bytes short_one = "QUORBOB1" + Bytes(40, '\0');
  put<std::uint32_t>(short_one, 8, 1);
  fail(short_one, "object count cannot fit in the catalog file");
  // 86 - 12 = 74 bytes hold exactly two records. Record fields used below, counted from a record's
  // start: kind 0, magnitude 17, minor axis 25, position angle 29, 16-bit name length 33.
  put<std::uint32_t>(legacy, 8, 2);
  legacy[12] = static_cast<char>(200);                                   // kind 200 reads as 12
  legacy[12 + 37] = 14;                                                  // so does 14
  put<float>(legacy, 12 + 17, std::numeric_limits<float>::quiet_NaN());  // no magnitude
  put<float>(legacy, 12 + 29, std::numeric_limits<float>::quiet_NaN());  // no position angle
  put<float>(legacy, 12 + 37 + 25, 0.0F);  // a minor axis of 0 is none
  put<float>(legacy, 12 + 37 + 29, 45.0F);
  const auto two = open_objects(dir.write("two.bin", legacy));
  ASSERT_OK(two);
  const auto& objects = std::get<quorb::objects::ObjectCatalogData>(two->backing()).objects;
  ASSERT_EQ(objects.size(), 2U);
  EXPECT_EQ(objects[0].kind, 12);
  // All-zero axis bytes give no major axis.
  EXPECT_FALSE(objects[0].major_axis_arcmin);
  EXPECT_FALSE(objects[0].magnitude);
  EXPECT_FALSE(objects[0].position_angle_deg);
  EXPECT_EQ(objects[1].kind, 12);
  // Unlike an axis, a zero magnitude is kept as a value.
  EXPECT_EQ(objects[1].magnitude, 0.0F);
  EXPECT_FALSE(objects[1].minor_axis_arcmin);
  EXPECT_EQ(objects[1].position_angle_deg, 45.0F);
  // The count passes the bound, but a one-byte name leaves the second record short.
  put<std::uint16_t>(legacy, 12 + 33, 1);
  fail(legacy, "unexpected end of file");
}

}  // namespace
}  // namespace quorb_parallax::pipeline
