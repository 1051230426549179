// Tests of the mapped v3 object section over fixtures written by tools/write_object_v3.py.
#include "quorb/objects/object_catalog_v3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb/objects/objects_test_support.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/test_support/expected.hpp"

namespace quorb::object_catalog_v3 {
namespace {

using objects::testing::get;
using objects::testing::put;
using objects::testing::read_fixture;
using objects::testing::TempFile;

// The temporary file is mapped whole and opened as a section at offset 0, so the header offsets
// the tests read and patch are also file offsets.
std::expected<MappedObjectCatalog, IoError> open_bytes(const std::vector<std::byte>& bytes) {
  const TempFile file(bytes);
  QUORB_ASSIGN_OR_RETURN(auto map, quorb_base::MappedFile::open(file.path()));
  const std::uint64_t size = map->size();
  return MappedObjectCatalog::from_mmap(std::move(map), 0, size);
}

// Turns the open result into one string, "opened" on success or the error message otherwise, so
// that table cases can be checked with a single EXPECT_EQ.
std::string open_error(const std::vector<std::byte>& bytes) {
  auto c = open_bytes(bytes);
  return c ? std::string("opened") : c.error().message();
}

// The fixture holds five objects; object 0 is checked field by field, and the later reads cover an
// absent minor axis, a stored kind of 200, and a major axis of 0 that stays a value.
TEST(ObjectCatalogV3Test, ReadsObjectsAsStored) {
  auto catalog = open_bytes(read_fixture("catalog_v3.bin"));
  ASSERT_TRUE(catalog) << catalog.error().message();
  ASSERT_EQ(catalog->object_count(), 5U);
  const objects::SkyObject o = catalog->object(0).value();
  EXPECT_EQ(o.kind, 0);
  EXPECT_EQ(o.ra, 150.0);
  EXPECT_EQ(o.magnitude, 9.5F);
  EXPECT_EQ(o.major_axis_arcmin, 12.0F);
  EXPECT_EQ(o.position_angle_deg, 35.0F);
  EXPECT_EQ(o.name, "NGC 3031");
  EXPECT_EQ(o.common_name, "Test Galaxy");
  EXPECT_EQ(o.metadata.id, "obj:ngc3031");
  EXPECT_THAT(o.metadata.alternate_names, testing::ElementsAre("M 081"));
  EXPECT_THAT(o.metadata.related_ids, testing::ElementsAre("obj:ngc3034"));
  EXPECT_THAT(o.metadata.aliases, testing::ElementsAre("alias:bode"));
  EXPECT_THAT(o.metadata.extra_texts, testing::ElementsAre("extra one"));
  EXPECT_EQ(catalog->object(1).value().minor_axis_arcmin, std::nullopt);
  EXPECT_EQ(catalog->object(2).value().kind, 12);  // stored 200
  EXPECT_EQ(catalog->object(2).value().major_axis_arcmin, std::nullopt);
  EXPECT_EQ(catalog->object(3).value().major_axis_arcmin, 0.0F);  // 0 is a value, NaN is none
  EXPECT_EQ(catalog->object(3).value().common_name, "Звезда");
  // Index 5 equals the object count, so it is the first index out of range.
  EXPECT_ERROR(catalog->object(5), "object record index is out of bounds");
  // Kind codes up to 13 are kept; any above reads as 12.
  for (const auto& [stored, kind] : {std::pair{13, 13}, std::pair{14, 12}}) {
    auto bytes = read_fixture("catalog_v3.bin");
    // The test takes the object table to start right after the 104-byte header with 84-byte
    // records, so this rewrites the first byte of object 2, which the check shows is the kind
    // code: 13 is kept and 14 reads as 12.
    put<std::uint8_t>(bytes, 104 + 84 * 2, static_cast<std::uint8_t>(stored));
    EXPECT_EQ(open_bytes(bytes).value().object(2).value().kind, kind) << stored;
  }
}

// Queries go through normalize_name before matching, so spacing, punctuation, case and leading
// zeros in the first digit run do not matter: "m81" and the stored "M 081" both give "M81".
TEST(ObjectCatalogV3Test, LooksUpNormalisedNames) {
  auto catalog = open_bytes(read_fixture("catalog_v3.bin")).value();
  const auto m81 = catalog.lookup_name("m81").value();
  ASSERT_EQ(m81.size(), 1U);
  EXPECT_EQ(m81[0].matched_name, "M 081");
  EXPECT_EQ(m81[0].object.name, "NGC 3031");
  // "NGC-07814" becomes "NGC7814". That key is on two name entries, both pointing at the same
  // object, and both come back in entry order.
  const auto twice = catalog.lookup_name("NGC-07814").value();
  ASSERT_EQ(twice.size(), 2U);  // one entry for the name, one for the alternate spelling
  EXPECT_EQ(twice[0].object.metadata.id, "obj:ngc7814");
  EXPECT_EQ(twice[1].object.metadata.id, "obj:ngc7814");
  // "sh2 1" and the stored "Sh2-001" both reduce to "SH21".
  EXPECT_EQ(catalog.lookup_name("sh2 1").value().at(0).matched_name, "Sh2-001");
  // A query with non-ASCII letters finds an object too, so those characters survive normalisation
  // into the key.
  EXPECT_EQ(catalog.lookup_name("σίγμα 01").value().at(0).object.metadata.id, "obj:sh2-1");
  // An empty query and one of punctuation only both reduce to an empty key, and each gives an
  // empty result rather than an error.
  EXPECT_TRUE(catalog.lookup_name("").value().empty());
  EXPECT_TRUE(catalog.lookup_name("--").value().empty());
  EXPECT_TRUE(catalog.lookup_name("NGC 9999").value().empty());
}

// Candidates come from the tiles a cone touches, so a small cone around ra 150, dec 30 picks up
// objects 0 to 2.
TEST(ObjectCatalogV3Test, ConeCandidates) {
  auto catalog = open_bytes(read_fixture("catalog_v3.bin")).value();
  EXPECT_THAT(catalog.candidates(150.0, 30.0, 1.0).value(),
              testing::UnorderedElementsAre(0U, 1U, 2U));
  // Across ra 0 in both directions.
  EXPECT_THAT(catalog.candidates(0.02, 0.0, 0.1).value(), testing::ElementsAre(4U));
  // Cones just either side of ra 0 reach across the wrap and find the same object 4.
  EXPECT_THAT(catalog.candidates(359.9, 0.0, 0.1).value(), testing::ElementsAre(4U));
  // A 180-degree radius covers every tile, so every object comes back once.
  EXPECT_EQ(catalog.candidates(0.0, 0.0, 180.0).value().size(), 5U);
  // A cone touching only empty tiles gives an empty list, not an error.
  EXPECT_TRUE(catalog.candidates(90.0, 80.0, 1.0).value().empty());
}

TEST(ObjectCatalogV3Test, ConeNearThePoleTakesWholeBands) {
  // 8 bands: dec 89 +- 2 reaches the pole, so every tile of the top band is selected; an object
  // registered in the last tile of that band is found from any ra.
  auto bytes = read_fixture("catalog_v3.bin");
  auto catalog = open_bytes(bytes).value();
  const Grid& grid = catalog.grid();
  const std::uint32_t top = grid.bands() - 1;
  // The tile table offset is the u64 at header byte 56. Each tile record is 8 bytes: a u32 first
  // candidate, then a u32 count.
  const std::uint64_t tiles_offset = get<std::uint64_t>(bytes, 56);
  // The index of the last tile in the top band is that band's first tile plus its tile count,
  // minus one.
  const std::uint32_t last = grid.band_first(top) + grid.band_tiles(top) - 1;
  // Point the last tile at candidate 0 (object 0 of the field tile).
  std::uint32_t c0 = 0;
  // Takes the first candidate of the first non-empty tile, so the edited tile points at a
  // candidate slot that really exists.
  for (std::uint32_t t = 0; t < catalog.tile_count(); ++t) {
    const auto [first, count] = catalog.tile_range(t).value();
    if (count > 0) {
      c0 = first;
      break;
    }
  }
  put<std::uint32_t>(bytes, tiles_offset + 8 * last, c0);
  put<std::uint32_t>(bytes, tiles_offset + 8 * last + 4, 1);
  auto edited = open_bytes(bytes).value();
  EXPECT_FALSE(edited.candidates(0.0, 89.0, 2.0).value().empty());
  // The unedited catalog has nothing in the top band, which shows the hit above comes only from
  // the edited tile.
  EXPECT_TRUE(catalog.candidates(0.0, 89.0, 2.0).value().empty());
  // A cone that just reaches the pole (80 + 10 degrees) takes its bands whole as well.
  EXPECT_FALSE(edited.candidates(90.0, 80.0, 10.0).value().empty());
  // Object 0, now in two tiles, is a candidate once.
  EXPECT_EQ(edited.candidates(0.0, 0.0, 180.0).value().size(), 5U);
}

// With 8 bands each band is 22.5 degrees high, and a band's tile count is ceil(cos(centre dec) *
// 360 / height). For band 0, centred at -78.75, that is ceil(0.195 * 16) = 4; for band 3, at
// -11.25, it is ceil(0.981 * 16) = 16. The cosine is clamped at 1e-6.
TEST(ObjectCatalogV3Test, GridFollowsTheBandRule) {
  const Grid g(8);
  std::uint32_t total = 0;
  for (std::uint32_t b = 0; b < 8; ++b) {
    const double h = 22.5;
    // Band centres start at -90 and step by the band height.
    const double c = std::max(std::cos(((b + 0.5) * h - 90.0) * M_PI / 180.0), 1e-6);
    EXPECT_EQ(g.band_tiles(b), static_cast<std::uint32_t>(std::ceil(c * 360.0 / h)));
    // Band first indices are running sums of the earlier bands' tile counts.
    EXPECT_EQ(g.band_first(b), total);
    total += g.band_tiles(b);
  }
  EXPECT_EQ(g.n_tiles(), total);
  // One 180-degree band is centred on the equator, so cos = 1 and 360 / 180 gives 2 tiles.
  EXPECT_EQ(Grid(1).n_tiles(), 2U);  // one band of 180 degrees: two tiles
}

// Each case patches one header field of a valid fixture and expects a specific open error. The
// fields are the magic at 0, header size at 8, band count at 12, the u32 counts at 16 to 32, and
// the u64 string table length, table offsets and total length at 40 to 96.
TEST(ObjectCatalogV3Test, HeaderMutations) {
  const auto base = read_fixture("catalog_v3.bin");
  ASSERT_EQ(open_error(base), "opened");
  struct Case {
    const char* what;
    std::function<void(std::vector<std::byte>&)> edit;
    const char* message;
  };
  // Adds a delta to a u64 field; unsigned arithmetic wraps.
  const auto field64 = [](std::size_t at, std::int64_t delta) {
    return [=](std::vector<std::byte>& b) {
      put<std::uint64_t>(b, at, get<std::uint64_t>(b, at) + delta);
    };
  };
  // Overwrites a u32 field with a fixed value.
  const auto field32 = [](std::size_t at, std::uint32_t value) {
    return [=](std::vector<std::byte>& b) { put<std::uint32_t>(b, at, value); };
  };
  const char* inconsistent = "object catalog section bounds are inconsistent";
  // A band count of 9 still lies in 1..kMaxBands, but it builds a grid whose tile count no longer
  // matches the stored one.
  const std::vector<Case> cases = {
      {"shorter than a header", [](auto& b) { b.resize(103); }, "not a quorb v3 object catalog"},
      {"magic", [](auto& b) { b[7] = std::byte{'4'}; }, "not a quorb v3 object catalog"},
      {"header size", field32(8, 105), "invalid object catalog header"},
      {"no bands", field32(12, 0), "invalid object catalog header"},
      {"4097 bands", field32(12, 4097), "invalid object catalog header"},
      {"band count of another grid", field32(12, 9), "object catalog tile count is inconsistent"},
      {"object count", field32(16, 6), inconsistent},
      {"tile count", field32(20, 1), inconsistent},
      {"candidate count", field32(24, 100), inconsistent},
      {"name count", field32(28, 100), inconsistent},
      {"string reference count", field32(32, 100), inconsistent},
      {"string table length", field64(40, 1), inconsistent},
      {"string table length overflows",
       [](auto& b) { put<std::uint64_t>(b, 40, std::numeric_limits<std::uint64_t>::max()); },
       "object catalog is too large for the v3 format"},
      {"objects offset", field64(48, 8), inconsistent},
      {"tile table offset", field64(56, 8), inconsistent},
      {"candidates offset", field64(64, 8), inconsistent},
      {"name entries offset", field64(72, 8), inconsistent},
      {"string references offset", field64(80, 8), inconsistent},
      {"string table offset", field64(88, 8), inconsistent},
      {"total length", field64(96, 1), inconsistent},
      {"section one byte short", [](auto& b) { b.pop_back(); }, inconsistent},
  };
  // Every case edits its own copy of the base bytes, so the cases stay independent.
  for (const Case& c : cases) {
    auto bytes = base;
    c.edit(bytes);
    EXPECT_EQ(open_error(bytes), c.message) << c.what;
  }
  auto eof = base;
  put<std::uint64_t>(eof, 40, std::numeric_limits<std::uint64_t>::max());
  // The overflowing string table length is reported with the invalid-input error kind, not only
  // with its message.
  EXPECT_EQ(open_bytes(eof).error().kind(), IoError::Kind::kInvalidInput);
}

// Starting at offset 8 while keeping the full length runs 8 bytes past the map. Starting one byte
// past the end is refused even with length 0.
TEST(ObjectCatalogV3Test, SectionMustLieInTheMap) {
  const TempFile file(read_fixture("catalog_v3.bin"));
  auto map = quorb_base::MappedFile::open(file.path()).value();
  const std::uint64_t size = map->size();
  EXPECT_ERROR(MappedObjectCatalog::from_mmap(map, 8, size),
               "v3 object catalog section is out of bounds");
  EXPECT_ERROR(MappedObjectCatalog::from_mmap(map, size + 1, 0),
               "v3 object catalog section is out of bounds");
}

// Opening checks only the header. Damage inside a record shows up only when that record is read,
// and object 0 must still read after every edit.
TEST(ObjectCatalogV3Test, DamagedRecordsFailOnlyTheirReads) {
  const auto base = read_fixture("catalog_v3.bin");
  const auto catalog = open_bytes(base).value();
  // These header values locate the edit targets: string table length at 40, tile offset at 56,
  // candidate count at 24, reference count at 32 and string table offset at 88.
  const std::uint64_t strings = get<std::uint64_t>(base, 40);
  const std::uint64_t tiles_offset = get<std::uint64_t>(base, 56);
  const std::uint32_t candidates = get<std::uint32_t>(base, 24);
  const std::uint32_t refs = get<std::uint32_t>(base, 32);
  const std::uint64_t strings_offset = get<std::uint64_t>(base, 88);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::byte>&)> edit;
    std::function<std::string(const MappedObjectCatalog&)> read;
    const char* message;
  };
  // Record 1 starts at 104 + 84. Byte 2 is reserved, byte 36 is the u32 name string offset, and
  // bytes 60 and 64 are the u32 first string reference and u16 count of a list.
  const auto object1 = [](const MappedObjectCatalog& c) {
    auto o = c.object(1);
    return quorb_base::test_support::outcome(o);
  };
  const std::vector<Case> cases = {
      {"reserved byte", [](auto& b) { b[104 + 84 + 2] = std::byte{1}; }, object1,
       "object record reserved bytes are nonzero"},
      {"name past the table",
       [&](auto& b) { put<std::uint32_t>(b, 104 + 84 + 36, static_cast<std::uint32_t>(strings)); },
       object1, "object string reference is out of bounds"},
      {"name not UTF-8",
       [&](auto& b) {
         const auto off = get<std::uint32_t>(b, 104 + 84 + 36);
         // 0xFF never occurs in valid UTF-8, so putting it first in the name is enough to fail the
         // decode.
         b[strings_offset + off] = std::byte{0xFF};
       },
       object1, "object string is not UTF-8"},
      {"list past the references",
       [&](auto& b) {
         // A one-item list that starts at the reference count reads one entry past the reference
         // table.
         put<std::uint32_t>(b, 104 + 84 + 60, refs);
         put<std::uint16_t>(b, 104 + 84 + 64, 1);
       },
       object1, "object string list is out of bounds"},
      {"tile range past the candidates",
       [&](auto& b) { put<std::uint32_t>(b, tiles_offset, candidates + 1); },
       [](const MappedObjectCatalog& c) {
         auto t = c.tile_range(0);
         return quorb_base::test_support::outcome(t);
       },
       "object tile candidate range is out of bounds"},
      {"candidate past the objects",
       [&](auto& b) { put<std::uint32_t>(b, get<std::uint64_t>(b, 64), 99); },
       [](const MappedObjectCatalog& c) {
         auto t = c.candidates(0.0, 0.0, 180.0);
         return quorb_base::test_support::outcome(t);
       },
       "object tile candidate is out of bounds"},
  };
  for (const Case& c : cases) {
    auto bytes = base;
    c.edit(bytes);
    auto edited = open_bytes(bytes);
    ASSERT_TRUE(edited) << c.what;
    EXPECT_EQ(c.read(*edited), c.message) << c.what;
    EXPECT_TRUE(edited->object(0).has_value()) << c.what;
  }
  // An index equal to the count is the first one out of range, for tiles and for names alike.
  EXPECT_ERROR(catalog.tile_range(catalog.tile_count()), "object tile index is out of bounds");
  EXPECT_ERROR(catalog.name_entry(catalog.name_count()), "object name index is out of bounds");
}

}  // namespace
}  // namespace quorb::object_catalog_v3
