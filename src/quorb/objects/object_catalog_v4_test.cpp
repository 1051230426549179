// Tests of the v4 object catalog container over fixtures written by tools/write_object_v4.py.
#include "quorb/objects/object_catalog_v4.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "quorb/objects/objects_test_support.hpp"
#include "quorb_base/test_support/expected.hpp"

namespace quorb::object_catalog_v4 {
namespace {

using objects::testing::fixture_path;
using objects::testing::get;
using objects::testing::put;
using objects::testing::read_fixture;
using objects::testing::TempFile;

// Runs `open` on `bytes` through a temporary file and reduces the outcome to one string: "opened"
// on success, otherwise the error message. The case table can then expect success and failure the
// same way. The `TempFile` outlives the `open` call because both are in this scope.
std::string open_error(const std::vector<std::byte>& bytes) {
  const TempFile file(bytes);
  auto c = MappedObjectCatalog::open(file.path());
  return c ? std::string("opened") : c.error().message();
}

// Entry field offsets.
constexpr std::size_t entry(std::size_t i) {
  // Start of directory entry `i`: the directory follows the 64-byte header and each entry is 96
  // bytes, so entry 2 starts at 64 + 96 * 2 = 256. The edits below use these offsets within an
  // entry: +16 schema version, +18 schema revision, +20 flags, +28 instance, +32 offset, +40
  // length, +48 item count and +56 record size.
  return 64 + 96 * i;
}
// Directory positions of the sections in the `catalog_v4.bin` fixtures, in this order. `kUnknown`
// is the seventh entry, which is why the full container reports seven entries and one unknown
// optional section.
enum Section : std::size_t {
  kCanonical,
  kDetailIndex,
  kDetailData,
  kOutline,
  kProvenance,
  kCapabilities,
  kUnknown
};

// Overwrites the 16-byte tag of entry `i` and pads shorter tags with zero bytes. A 16-character
// tag such as "OUTLINE_VERTICES" fills the field with no zero byte at all.
void set_tag(std::vector<std::byte>& b, std::size_t i, std::string_view tag) {
  for (std::size_t k = 0; k < 16; ++k) {
    b[entry(i) + k] = static_cast<std::byte>(k < tag.size() ? tag[k] : 0);
  }
}

// The unknown optional section is counted, not rejected. The canonical name lookup is served by
// the v3 section inside the container.
TEST(ObjectCatalogV4Test, OpensTheFullContainer) {
  auto c = MappedObjectCatalog::open(fixture_path("catalog_v4.bin"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->canonical().object_count(), 5U);
  EXPECT_EQ(c->entries().size(), 7U);
  EXPECT_EQ(c->capabilities(), 5U);
  EXPECT_EQ(c->unknown_optional_sections(), 1U);
  const auto provenance = c->provenance_json().value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(provenance.data()), provenance.size()),
            R"({"built":"fixture"})");
  EXPECT_EQ(c->canonical().lookup_name("M 81").value().at(0).object.metadata.id, "obj:ngc3031");
}

// Object 0 covers each geometry variant: a point, a labelled set of contours and an ellipse whose
// minor axis is absent.
TEST(ObjectCatalogV4Test, DecodesDetailRecordsWithOutlines) {
  auto c = MappedObjectCatalog::open(fixture_path("catalog_v4.bin")).value();
  const objects::ObjectDetails d = c.details(0).value().value();
  EXPECT_EQ(d.id, "obj:ngc3031");
  ASSERT_EQ(d.sources.size(), 1U);
  EXPECT_EQ(d.sources[0].object.name, "NGC 3031");
  ASSERT_EQ(d.sources[0].properties.size(), 2U);
  EXPECT_EQ(d.sources[0].properties[1].note, "Mpc");
  EXPECT_EQ(d.sources[0].properties[0].note, std::nullopt);
  ASSERT_EQ(d.relations.size(), 1U);
  EXPECT_EQ(d.relations[0].related_id, "obj:ngc3034");
  ASSERT_EQ(d.selections.size(), 2U);
  EXPECT_EQ(d.selections[1].geometry_id, "obj:ngc3031#catalog-point");
  ASSERT_EQ(d.geometries.size(), 3U);
  EXPECT_EQ(std::get<objects::Point>(d.geometries[0].shape), (objects::Point{150.0, 30.0}));
  const auto& contours = std::get<objects::Contours>(d.geometries[1].shape);
  EXPECT_EQ(d.geometries[1].kind, 3);
  EXPECT_EQ(d.geometries[1].subkind, 2);
  EXPECT_EQ(contours.label, "ring");
  ASSERT_EQ(contours.contours.size(), 3U);
  EXPECT_TRUE(contours.contours[0].closed);
  EXPECT_EQ(contours.contours[0].vertices.size(), 4U);
  EXPECT_EQ(contours.contours[0].vertices[2], (std::array<double, 2>{150.1, 30.1}));
  EXPECT_EQ(contours.contours[1].vertices, (std::vector<std::array<double, 2>>{{149.0, 29.0}}));
  // A contour with zero vertices decodes to an empty vector, not an error.
  EXPECT_TRUE(contours.contours[2].vertices.empty());
  const auto& ellipse = std::get<objects::Ellipse>(d.geometries[2].shape);
  EXPECT_EQ(ellipse.major_axis_arcmin, 12.0F);
  EXPECT_EQ(ellipse.minor_axis_arcmin, std::nullopt);
  EXPECT_EQ(ellipse.position_angle_deg, 35.0F);
  EXPECT_EQ(c.details(2).value()->sources[0].object.kind, 12);
  // With five objects, index 5 is the first index out of range.
  EXPECT_ERROR(c.details(5), "object detail index is out of bounds");
}

TEST(ObjectCatalogV4Test, CanonicalOnlyContainerHasNoDetails) {
  auto c = MappedObjectCatalog::open(fixture_path("catalog_v4_canonical_only.bin")).value();
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(c.details(i).value(), std::nullopt);
  // Index 99 is past the five objects but still yields no details rather than an error. Without
  // detail sections, no bounds check is reached.
  EXPECT_EQ(c.details(99).value(), std::nullopt);
  EXPECT_EQ(c.capabilities(), 0U);
}

// Each damaged record fails only its own `details` call; the container still opens, and record 2
// decodes.
TEST(ObjectCatalogV4Test, BadDetailRecordsFailAlone) {
  auto c = MappedObjectCatalog::open(fixture_path("catalog_v4_bad_details.bin")).value();
  EXPECT_ERROR(c.details(0), "outline vertex offset overflow");
  EXPECT_ERROR(c.details(1), "outline vertex range is out of bounds");
  const auto empty = c.details(2).value().value();
  EXPECT_TRUE(std::get<objects::Contours>(empty.geometries[0].shape).contours[0].vertices.empty());
  EXPECT_ERROR(c.details(3), "Hit the end of buffer, expected more data");
  EXPECT_ERROR(c.details(4), "Tried to parse invalid utf-8");

  // `index` is the detail index section's offset (entry +32) and `data_length` is the detail data
  // section's length (entry +40). Index records are 16 bytes, so record 2 starts at `index + 32`.
  // Its u64 at +0 is an offset into the data, its u32 at +8 is a length and byte +12 is reserved.
  auto bytes = read_fixture("catalog_v4_bad_details.bin");
  const std::uint64_t index = get<std::uint64_t>(bytes, entry(kDetailIndex) + 32);
  const std::uint64_t data_length = get<std::uint64_t>(bytes, entry(kDetailData) + 40);
  auto reserved = bytes;
  reserved[index + 16 * 2 + 12] = std::byte{1};
  // An offset one byte past the end of the data section.
  auto past = bytes;
  put<std::uint64_t>(past, index + 16 * 2, data_length + 1);
  // A length as long as the whole data section. Record 2 does not start at zero, so its range runs
  // past the end.
  auto too_long = bytes;
  put<std::uint32_t>(too_long, index + 16 * 2 + 8, static_cast<std::uint32_t>(data_length));
  // All three edits still open, because a record range is checked only when that record is
  // decoded.
  for (const auto* edited : {&reserved, &past, &too_long}) {
    const TempFile file(*edited);
    auto e = MappedObjectCatalog::open(file.path()).value();
    EXPECT_ERROR(e.details(2), "object detail range is invalid");
  }
  // With a nonzero schema revision the reserved bytes are not checked.
  put<std::uint16_t>(reserved, entry(kDetailIndex) + 18, 1);
  // With the detail index's schema revision set to 1, the same reserved byte no longer makes
  // record 2 fail.
  const TempFile file(reserved);
  EXPECT_TRUE(MappedObjectCatalog::open(file.path()).value().details(2).has_value());
}

TEST(ObjectCatalogV4Test, OpenMutations) {
  const auto base = read_fixture("catalog_v4.bin");
  ASSERT_EQ(open_error(base), "opened");
  // Section offsets read from entry +32. The edits below use them to point one section at another
  // section's bytes.
  const std::uint64_t capabilities_at = get<std::uint64_t>(base, entry(kCapabilities) + 32);
  const std::uint64_t canonical_at = get<std::uint64_t>(base, entry(kCanonical) + 32);
  const std::uint64_t unknown_at = get<std::uint64_t>(base, entry(kUnknown) + 32);
  using Edit = std::function<void(std::vector<std::byte>&)>;
  const auto u16 = [](std::size_t at, std::uint16_t v) -> Edit {
    return [=](auto& b) { put<std::uint16_t>(b, at, v); };
  };
  const auto u32 = [](std::size_t at, std::uint32_t v) -> Edit {
    return [=](auto& b) { put<std::uint32_t>(b, at, v); };
  };
  const auto u64 = [](std::size_t at, std::uint64_t v) -> Edit {
    return [=](auto& b) { put<std::uint64_t>(b, at, v); };
  };
  // `d` is converted to unsigned, so the wrap-around turns a negative delta into a subtraction: -4
  // lowers the field by 4.
  const auto add64 = [](std::size_t at, std::int64_t d) -> Edit {
    return [=](auto& b) { put<std::uint64_t>(b, at, get<std::uint64_t>(b, at) + d); };
  };
  const auto both = [](Edit a, Edit b) -> Edit {
    return [=](auto& bytes) {
      a(bytes);
      b(bytes);
    };
  };
  // Header checks share one message, and the section placement checks share another. The placement
  // checks cover a start not aligned to 8 bytes (even when the end is kept), a start inside the
  // header or directory, and an end past the file.
  const char* header = "unsupported or invalid object container header";
  const char* placement = "object section is out of bounds or unaligned";
  struct Case {
    const char* what;
    Edit edit;
    const char* message;
  };
  // Header fields as edited here: u16 format version at 8, u16 revision at 10, u32 header size at
  // 12 (64), u64 directory offset at 16 (64), u32 entry count at 24, u32 entry size at 28 (96) and
  // u64 file length at 32. A nonzero revision relaxes reserved-byte checks. Renaming a section to
  // an existing tag with the same instance is a duplicate. With instance 1 it is rejected as a
  // second singleton. An empty section may sit where another begins, but not inside one.
  const std::vector<Case> cases = {
      {"63 bytes", [](auto& b) { b.resize(63); }, "not a quorb v4 object catalog"},
      {"format version", u16(8, 2), header},
      {"header size", u32(12, 72), header},
      {"directory offset", u64(16, 72), header},
      {"entry size", u32(28, 100), header},
      {"recorded length one more", add64(32, 1), header},
      {"reserved header byte, revision 0", [](auto& b) { b[50] = std::byte{1}; }, header},
      {"reserved header byte, revision 1", both([](auto& b) { b[50] = std::byte{1}; }, u16(10, 1)),
       "opened"},
      {"directory past the file", u32(24, 1000), "truncated object section directory"},
      {"reserved entry byte 24", [](auto& b) { b[entry(kUnknown) + 24] = std::byte{1}; },
       "object section reserved fields are nonzero"},
      {"reserved entry byte 60", [](auto& b) { b[entry(kUnknown) + 63] = std::byte{1}; },
       "object section reserved fields are nonzero"},
      {"reserved entry byte, revision 1",
       both([](auto& b) { b[entry(kUnknown) + 24] = std::byte{1}; }, u16(10, 1)), "opened"},
      {"same tag and instance twice", [](auto& b) { set_tag(b, kProvenance, "OUTLINE_VERTICES"); },
       "duplicate object section instance"},
      {"known tag twice",
       both([](auto& b) { set_tag(b, kProvenance, "OUTLINE_VERTICES"); },
            u32(entry(kProvenance) + 28, 1)),
       "multiple instances of a singleton object section"},
      {"outline schema", u16(entry(kOutline) + 16, 2), "unsupported object section schema"},
      {"canonical schema", u16(entry(kCanonical) + 16, 4), "unsupported object section schema"},
      {"unknown required section", u32(entry(kUnknown) + 20, 1),
       "object catalog requires an unknown section capability"},
      {"range overflow", u64(entry(kUnknown) + 40, std::numeric_limits<std::uint64_t>::max()),
       "object section range overflow"},
      {"offset 4 past a multiple of 8", add64(entry(kUnknown) + 32, 4), placement},
      {"offset 4 past a multiple of 8, same end",
       both(add64(entry(kUnknown) + 32, 4), add64(entry(kUnknown) + 40, -4)), placement},
      {"offset inside the directory", u64(entry(kUnknown) + 32, 64), placement},
      {"end past the file", add64(entry(kUnknown) + 40, 1), placement},
      {"8 bytes shared", u64(entry(kUnknown) + 32, capabilities_at),
       "object catalog sections overlap"},
      {"empty section where another begins",
       both(u64(entry(kProvenance) + 32, unknown_at), u64(entry(kProvenance) + 40, 0)), "opened"},
      {"empty section inside another",
       both(u64(entry(kProvenance) + 32, canonical_at + 8), u64(entry(kProvenance) + 40, 0)),
       "object catalog sections overlap"},
      {"no canonical section",
       both([](auto& b) { set_tag(b, kCanonical, "CANONICAL_V2"); },
            u32(entry(kCanonical) + 20, 0)),
       "object catalog has no canonical query section"},
      {"canonical not required", u32(entry(kCanonical) + 20, 0),
       "canonical object section must be required"},
      {"canonical section damaged",
       [](auto& b) {
         // Zeroes a u32 twelve bytes into the canonical section, so the error comes from the v3
         // validation with its own message.
         put<std::uint32_t>(b, get<std::uint64_t>(b, entry(kCanonical) + 32) + 12, 0);
       },
       "invalid object catalog header"},
      {"canonical count", add64(entry(kCanonical) + 48, 1),
       "canonical object count is inconsistent"},
      {"detail index without data", [](auto& b) { set_tag(b, kDetailData, "OLD_DETAIL_DATA"); },
       "object detail sections are incomplete"},
      {"detail index record size", u32(entry(kDetailIndex) + 56, 8),
       "object detail index shape is inconsistent"},
      {"detail index count", add64(entry(kDetailIndex) + 48, 1),
       "object detail index shape is inconsistent"},
      {"outline length", add64(entry(kOutline) + 40, -8),
       "outline vertex section shape is inconsistent"},
      {"outline record size", u32(entry(kOutline) + 56, 24),
       "outline vertex section shape is inconsistent"},
      {"capabilities count", u64(entry(kCapabilities) + 48, 2),
       "object capabilities section is invalid"},
  };
  // Each case edits a fresh copy of the valid fixture, so edits never accumulate. The `what` label
  // names the failing case.
  for (const Case& c : cases) {
    auto bytes = base;
    c.edit(bytes);
    EXPECT_EQ(open_error(bytes), c.message) << c.what;
  }
}

TEST(ObjectCatalogV4Test, DirectoryHelpers) {
  const auto bytes = read_fixture("catalog_v4.bin");
  // The capabilities section holds one 8-byte record, which `capabilities()` returns.
  const SectionEntry e = read_directory_entry(bytes, kCapabilities, true).value();
  EXPECT_TRUE(e.has_tag("CAPABILITIES"));
  EXPECT_TRUE(is_known_section(e.tag));
  EXPECT_EQ(e.item_count, 1U);
  EXPECT_EQ(e.record_size, 8U);
  EXPECT_FALSE(is_known_section(read_directory_entry(bytes, kUnknown, true).value().tag));
  // An entry cut one byte short of its 96 bytes is reported as truncated.
  EXPECT_EQ(read_directory_entry(std::span(bytes).first(entry(kUnknown) + 95), kUnknown, true)
                .error()
                .message(),
            "truncated object section directory entry");
  // Two identical entries are enough to trip the singleton rule. An absent tag is `nullopt`, not
  // an error.
  std::vector<SectionEntry> entries(2, e);
  EXPECT_ERROR(unique_section(entries, "CAPABILITIES"),
               "multiple instances of a singleton object section");
  EXPECT_EQ(unique_section(entries, "DETAIL_DATA").value(), std::nullopt);
}

}  // namespace
}  // namespace quorb::object_catalog_v4
