// Tests of the object-distance file over fixtures written by tools/write_object_distances.py.
#include "quorb/catalog/distances.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include "quorb/objects/objects_test_support.hpp"
#include "quorb_base/digest.hpp"
#include "quorb_base/test_support/expected.hpp"

namespace quorb::catalog::distances {
namespace {

using objects::testing::fixture_path;
using objects::testing::get;
using objects::testing::put;
using objects::testing::read_fixture;

// Calls .value() on the result, so a fixture that fails to open throws and fails the calling test
// instead of yielding an empty catalog.
objects::ObjectCatalog open_catalog(const std::string& name) {
  return objects::ObjectCatalog::open(fixture_path(name)).value();
}

// Folds success into the string "parsed", so each mutation case below states its expected outcome
// as one string whether parsing should pass or fail.
std::string parse_error(std::vector<std::byte> bytes) {
  auto d = ObjectDistances::parse(std::move(bytes));
  return d ? std::string("parsed") : d.error().message();
}

// The same distance file must open against the v3, v4 and canonical-only v4 forms of one catalog,
// so catalog_identity has to give one digest for all three forms. The legacy file's size is fixed
// at 54 bytes: the 20 header bytes, the 32-byte digest and two bytes more.
TEST(ObjectDistancesTest, OpensForEveryFormOfItsCatalog) {
  for (const char* name : {"catalog_v3.bin", "catalog_v4.bin", "catalog_v4_canonical_only.bin"}) {
    auto d = ObjectDistances::open(fixture_path("distances_v3.bin"), open_catalog(name));
    ASSERT_TRUE(d) << name << ": " << d.error().message();
    EXPECT_EQ(d->catalog_name(), "fixture catalog");
    EXPECT_EQ(d->sources().size(), 2U);
    EXPECT_EQ(d->sources()[0].texts[1], "doi:10/abc");
  }
  auto legacy = ObjectDistances::open(fixture_path("distances_legacy.bin"),
                                      open_catalog("catalog_legacy.bin"));
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ(read_fixture("distances_legacy.bin").size(), 54U);
}

// The expected digest is read straight from bytes 20 to 51 of the file and the found digest from
// catalog_identity, so the test checks the whole mismatch text, its kind and the debug form
// independently of the reader.
TEST(ObjectDistancesTest, RefusesAnotherCatalog) {
  const auto v3 = open_catalog("catalog_v3.bin");
  auto d = ObjectDistances::open(fixture_path("distances_legacy.bin"), v3);
  ASSERT_FALSE(d);
  const auto file_digest = read_fixture("distances_legacy.bin");
  std::array<std::uint8_t, 32> expected{};
  std::memcpy(expected.data(), file_digest.data() + 20, 32);
  const CatalogMismatch mismatch{quorb_base::lowercase_hex(expected),
                                 quorb_base::lowercase_hex(catalog_identity(v3))};
  EXPECT_ERROR(d, mismatch.message());
  EXPECT_EQ(d.error().kind(), quorb_base::IoError::Kind::kInvalidData);
  EXPECT_TRUE(d.error().message().starts_with(
      "the object distance file was built for object catalog " +
      quorb_base::lowercase_hex(expected) + ", but this object catalog is " +
      quorb_base::lowercase_hex(catalog_identity(v3)) +
      "; object IDs change between catalog builds, so use the distance file published with this "
      "objects.bin"));
  EXPECT_EQ(CatalogMismatch({"ab", "cd"}).debug(),
            R"(CatalogMismatch { expected: "ab", found: "cd" })");
}

// Swapping the order must change the identity, and each edit is applied to a fresh copy of b
// alone, so any one changed field, including a very small number, a signed zero or a list holding
// one empty text, must give a different digest.
TEST(ObjectDistancesTest, IdentityOfInMemoryCatalogsFollowsEveryField) {
  objects::SkyObject a;
  a.name = "A";
  objects::SkyObject b;
  b.name = "B";
  const auto identity = [](std::vector<objects::SkyObject> list) {
    return catalog_identity(
        objects::ObjectCatalog(objects::ObjectCatalogData::from_objects(std::move(list))));
  };
  const auto base = identity({a, b});
  EXPECT_NE(identity({b, a}), base);
  std::vector<std::function<void(objects::SkyObject&)>> edits = {
      [](auto& o) { o.kind = 1; },
      [](auto& o) { o.ra = 1e-300; },
      [](auto& o) { o.magnitude = 0.0F; },
      [](auto& o) { o.position_angle_deg = -0.0F; },
      [](auto& o) { o.common_name = "x"; },
      [](auto& o) { o.metadata.source = "x"; },
      [](auto& o) { o.metadata.extra_texts = {""}; },
  };
  for (const auto& edit : edits) {
    objects::SkyObject changed = b;
    edit(changed);
    EXPECT_NE(identity({a, changed}), base);
  }
}

// A stored infinite upper bound or NaN lower bound reads back as nullopt, and a stored method of
// 11 reads back as 0. Lookups match whole IDs only: "obj:ic", a prefix of "obj:ic2", the empty ID
// and "zzz" are all absent.
TEST(ObjectDistancesTest, LookupsAndEstimates) {
  const auto v3 = open_catalog("catalog_v3.bin");
  const auto d = ObjectDistances::open(fixture_path("distances_v3.bin"), v3).value();
  const auto r = d.get("obj:ngc3034").value();
  EXPECT_EQ(r.id, "obj:ngc3034");
  EXPECT_EQ(r.distance, 3.5e6);
  EXPECT_EQ(r.lower, 3.0e6);
  EXPECT_EQ(r.upper, 4.0e6);
  EXPECT_EQ(r.first_note, "a note");
  EXPECT_EQ(r.second_note, "second");
  EXPECT_EQ(r.method, 7);
  EXPECT_EQ(r.basis, 1);
  EXPECT_EQ(r.source, &d.sources()[0]);
  const auto alias = d.get("alias:bode").value();
  EXPECT_EQ(alias.upper, std::nullopt);  // stored as infinity
  EXPECT_EQ(alias.second_note, std::nullopt);
  EXPECT_EQ(d.get("obj:sh2-1")->method, 0);          // stored 11
  EXPECT_EQ(d.get("obj:ic2")->lower, std::nullopt);  // stored NaN
  EXPECT_FALSE(d.get("obj:ic").has_value());
  EXPECT_FALSE(d.get("").has_value());
  EXPECT_FALSE(d.get("zzz").has_value());

  const auto& mapped = *v3.mapped();
  // Own id first, then aliases.
  EXPECT_EQ(d.estimate(mapped.object(1).value())->id, "obj:ngc3034");
  EXPECT_EQ(d.estimate(mapped.object(0).value())->id, "alias:bode");
  // With its own ID cleared, estimate skips the empty first alias and takes the next alias that
  // has an entry.
  objects::SkyObject no_id = mapped.object(0).value();
  no_id.metadata.id.clear();
  no_id.metadata.aliases = {"", "alias:bode"};
  EXPECT_EQ(d.estimate(no_id)->id, "alias:bode");
  // An object with no entry under any name gets its kind's typical distance: basis
  // kKindDefaultBasis, no source, and the object's own ID. Kind 9 has no typical distance, so
  // estimate gives nullopt.
  objects::SkyObject typical;
  typical.kind = 7;
  typical.metadata.id = "obj:unlisted";
  const auto t = d.estimate(typical).value();
  EXPECT_EQ(t.distance, 200.0);
  EXPECT_EQ(t.lower, 140.0);
  EXPECT_EQ(t.upper, 590.0);
  EXPECT_EQ(t.basis, kKindDefaultBasis);
  EXPECT_EQ(t.id, "obj:unlisted");
  EXPECT_EQ(t.source, nullptr);
  typical.kind = 9;
  EXPECT_FALSE(d.estimate(typical).has_value());
}

// Byte positions in distances_v3.bin.
struct Layout {
  std::size_t entries;
  std::size_t table;
};

// The string table is the last t bytes of the file, and the n 28-byte entries lie just before it.
// For example, with a 300-byte file, n = 3 and t = 100, the table starts at 200 and the entries at
// 116.
Layout layout(const std::vector<std::byte>& b) {
  const std::uint32_t n = get<std::uint32_t>(b, 8);
  const std::uint32_t t = get<std::uint32_t>(b, 16);
  const std::size_t table = b.size() - t;
  return {table - 28 * std::size_t{n}, table};
}

// Each case edits a fresh copy of the valid file. Entry fields sit at these offsets: ID +0,
// distance +4, lower +8, upper +12, notes +16 and +20, source +24, method +25, basis +26.
TEST(ObjectDistancesTest, Mutations) {
  const auto base = read_fixture("distances_v3.bin");
  ASSERT_EQ(parse_error(base), "parsed");
  const Layout at = layout(base);
  const std::size_t e1 = at.entries + 28;  // "obj:ic2"
  using Edit = std::function<void(std::vector<std::byte>&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string message;
  };
  const auto f32 = [](std::size_t pos, float v) -> Edit {
    return [=](auto& b) { put<float>(b, pos, v); };
  };
  const auto u32 = [](std::size_t pos, std::uint32_t v) -> Edit {
    return [=](auto& b) { put<std::uint32_t>(b, pos, v); };
  };
  const auto u8 = [](std::size_t pos, std::uint8_t v) -> Edit {
    return [=](auto& b) { b[pos] = std::byte{v}; };
  };
  // Oversized counts, such as 0xFFFFFFFF entries or 200 sources, are reported as truncation rather
  // than as bad counts. Bit pattern 1 is the smallest positive subnormal float and still counts as
  // positive. Basis 4 is the estimate-only code and is refused in a file.
  const std::vector<Case> cases = {
      {"7 bytes", [](auto& b) { b.resize(7); }, "not a QUORBDS1 object distance file"},
      {"magic", u8(7, '2'), "not a QUORBDS1 object distance file"},
      {"19 bytes", [](auto& b) { b.resize(19); }, "distance file is truncated"},
      {"digest cut", [](auto& b) { b.resize(40); }, "distance file is truncated"},
      {"one byte short", [](auto& b) { b.pop_back(); }, "distance file is truncated"},
      {"entry count", u32(8, 0xFFFFFFFF), "distance file is truncated"},
      {"source count", u8(12, 200), "distance file is truncated"},
      {"string table length", u32(16, 0xFFFFFFFF), "distance file is truncated"},
      {"trailing byte", [](auto& b) { b.push_back(std::byte{0}); },
       "distance file has trailing bytes"},
      {"catalog name not UTF-8", u8(54, 0xFF), "distance file string is not UTF-8"},
      {"identifier past the table", u32(e1, 0xFFFF),
       "distance entry ID lies outside the string table"},
      {"identifier repeated",
       [&](auto& b) { put<std::uint32_t>(b, e1, get<std::uint32_t>(b, at.entries)); },
       "distance entries are not sorted by unique ID"},
      {"note past the table", u32(e1 + 16, 0xFFFF), "distance entry string lies outside the table"},
      {"second note past the table", u32(e1 + 20, 0xFFFE),
       "distance entry string lies outside the table"},
      {"zero distance", f32(e1 + 4, 0.0F), "distance for obj:ic2 is not positive"},
      {"negative distance", f32(e1 + 4, -1.0F), "distance for obj:ic2 is not positive"},
      {"infinite distance", f32(e1 + 4, std::numeric_limits<float>::infinity()),
       "distance for obj:ic2 is not positive"},
      {"NaN distance", f32(e1 + 4, std::numeric_limits<float>::quiet_NaN()),
       "distance for obj:ic2 is not positive"},
      {"smallest subnormal distance", u32(e1 + 4, 1), "parsed"},
      {"unknown source", u8(e1 + 24, 2), "distance for obj:ic2 names an unknown source"},
      {"basis 4", u8(e1 + 26, 4), "distance for obj:ic2 has an unknown basis"},
      {"method 0 and byte 27",
       [&](auto& b) {
         // Method 0 and byte 27 are both accepted, so the reader does not check the byte after the
         // basis.
         b[e1 + 25] = std::byte{0};
         b[e1 + 27] = std::byte{9};
       },
       "parsed"},
  };
  for (const Case& c : cases) {
    auto bytes = base;
    c.edit(bytes);
    EXPECT_EQ(parse_error(bytes), c.message) << c.what;
  }
}

// IDs sort by their bytes: "obj:ic2" precedes "obj:ngc3034" because 'i' is below 'n'. Swapping
// them must trip the order check.
TEST(ObjectDistancesTest, IdentifiersSortByBytes) {
  // Swap the string-table references of entries 1 and 2 so "obj:ngc3034" precedes "obj:ic2".
  auto bytes = read_fixture("distances_v3.bin");
  const Layout at = layout(bytes);
  const auto a = get<std::uint32_t>(bytes, at.entries + 28);
  const auto b = get<std::uint32_t>(bytes, at.entries + 56);
  put<std::uint32_t>(bytes, at.entries + 28, b);
  put<std::uint32_t>(bytes, at.entries + 56, a);
  EXPECT_EQ(parse_error(bytes), "distance entries are not sorted by unique ID");
}

}  // namespace
}  // namespace quorb::catalog::distances
