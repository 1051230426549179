// Reading, validation and planning of the catalog bundle manifest.
#include "quorb_download/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quorb_download::manifest {
namespace {

// A distinct valid digest per index.
std::string digest(std::size_t i) {
  // The decimal digits of i are right-aligned in 64 zeros, so digest(3) is 63 zeros followed by
  // "3". Only the digits 0-9 appear, so the result is always valid lowercase hex.
  std::string d(64, '0');
  const std::string n = std::to_string(i);
  d.replace(64 - n.size(), n.size(), n);
  return d;
}

// `text` as a JSON string.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// key and bytes hold raw JSON text, so a case can write a quoted string, null or a bad number such
// as "0" exactly as it should appear.
struct Entry {
  std::string name;
  std::string key;  // "" = default for the version, "null" = JSON null, "-" = absent
  std::string sha;
  std::string bytes = "10";
};

// The entries get digest(1) to digest(8), so every standard file has a distinct digest.
std::vector<Entry> standard_entries() {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < STANDARD_DATASETS.size(); ++i)
    out.push_back({std::string(STANDARD_DATASETS[i]), "", digest(i + 1)});
  return out;
}

std::string document(std::string_view version, const std::vector<Entry>& files,
                     std::string_view transports = "") {
  // The default key depends on the version. v4 gets the immutable key that validate expects, and
  // v2 gets null.
  const bool v4 = version.starts_with("catalog-bundle-v4-");
  std::string out = "{\"version\": \"" + std::string(version) + "\", \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Entry& e = files[i];
    if (i) out += ", ";
    out += "{\"name\": " + json_string(e.name);
    std::string key = e.key;
    if (key.empty()) key = v4 ? "\"artifacts/" + e.sha + "/" + e.name + "\"" : "null";
    // The "-" marker leaves out the key member entirely.
    if (key != "-") out += ", \"key\": " + key;
    out += ", \"bytes\": " + e.bytes + ", \"sha256\": \"" + e.sha + "\"}";
  }
  out += "]";
  // Transport entries are raw JSON joined by the caller, so a case can include a malformed entry.
  if (!transports.empty()) out += ", \"transports\": [" + std::string(transports) + "]";
  return out + "}";
}

std::string transport(std::string_view name, std::string_view encoding, std::string_view file,
                      const std::string& sha = digest(99)) {
  return "{\"name\": \"" + std::string(name) + "\", \"encoding\": \"" + std::string(encoding) +
         "\", \"key\": \"artifacts/" + sha + "/" + std::string(file) +
         "\", \"bytes\": 5, \"sha256\": \"" + sha + "\"}";
}

// "parsed" stands for success, so success and error cases compare in the same table.
std::string parse_error(std::string_view text) {
  auto r = BundleManifestDocument::parse(text);
  if (r) return "parsed";
  return r.error().message();
}

const std::string kInvalid = "catalog bundle manifest is invalid: ";
const std::string kJson = "catalog bundle manifest is not valid JSON: ";
constexpr std::string_view kV4 = "catalog-bundle-v4-2026";
constexpr std::string_view kV2 = "catalog-bundle-v2-2024";

TEST(Manifest, StandardV4ParsesAndKeepsDocumentOrder) {
  auto m = BundleManifestDocument::parse(document(kV4, standard_entries()));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, kV4);
  EXPECT_EQ(m->version_number(), 4);
  ASSERT_EQ(m->files.size(), 8u);
  EXPECT_EQ(m->files[2].name, "objects.bin");
  // objects.bin is entry index 2, and standard_entries gives it digest(3).
  EXPECT_EQ(m->files[2].key, "artifacts/" + digest(3) + "/objects.bin");
  EXPECT_EQ(m->files[2].bytes, 10u);
  EXPECT_TRUE(m->transports.empty());

  auto v2 = BundleManifestDocument::parse(document(kV2, standard_entries()));
  ASSERT_TRUE(v2) << v2.error().message();
  // A JSON null key reads as no key. Lines below show that an absent key also parses for v2.
  EXPECT_FALSE(v2->files[0].key);
  std::vector<Entry> no_key = standard_entries();
  for (auto& e : no_key) e.key = "-";
  EXPECT_EQ(parse_error(document(kV2, no_key)), "parsed");
}

TEST(Manifest, ValidationFaults) {
  auto without = [](std::string_view name) {
    std::vector<Entry> e = standard_entries();
    std::erase_if(e, [&](const Entry& x) { return x.name == name; });
    return e;
  };
  auto changed = [](std::size_t i, auto edit) {
    std::vector<Entry> e = standard_entries();
    edit(e[i]);
    return e;
  };
  // Both copies carry the valid key, so only the duplicate check can fail.
  std::vector<Entry> dup = standard_entries();
  dup.push_back(dup[2]);
  std::vector<Entry> dup_bad_key = standard_entries();
  dup_bad_key.push_back(dup_bad_key[2]);
  // The copy's key is wrong. validate checks the key before the duplicate, so the key message is
  // expected.
  dup_bad_key.back().key = "\"artifacts/x/objects.bin\"";
  std::vector<Entry> extra = standard_entries();
  // A name outside the standard set with a leading dot, a space and a non-ASCII letter is
  // accepted, since extra files are allowed.
  extra.push_back({".hidden name é", "", digest(50)});
  const std::string sha3 = digest(3);

  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {document(kV4, without("objects.bin")),
       kInvalid + "catalog bundle v4 is incomplete; missing: objects.bin"},
      {document(kV2, {}),
       kInvalid + "catalog bundle v2 is incomplete; missing: blind-gaia16.idx, minor-bodies.bin, "
                  "objects.bin, stars-deep-gaia17.bin, stars-gaia.bin, stars-lite-tycho2.bin, "
                  "stars-lite-tycho2.ids.bin, transients.bin"},
      {document("catalog-bundle-v3-1", standard_entries()),
       kInvalid + "unsupported version catalog-bundle-v3-1; expected catalog-bundle-v2-* or "
                  "catalog-bundle-v4-*"},
      {document("catalog-bundle-v4", standard_entries()),
       kInvalid + "unsupported version catalog-bundle-v4; expected catalog-bundle-v2-* or "
                  "catalog-bundle-v4-*"},
      {document("catalog-bundle-v4-", standard_entries()), "parsed"},
      {document(kV4, extra), "parsed"},
      {document(kV4, changed(2, [](Entry& e) { e.bytes = "0"; })),
       kInvalid + "objects.bin is empty"},
      {document(kV2, changed(2, [](Entry& e) { e.sha = std::string(63, 'a') + "A"; })),
       kInvalid + "objects.bin has an invalid lowercase SHA-256"},
      {document(kV2, changed(2, [](Entry& e) { e.sha = std::string(63, 'a'); })),
       kInvalid + "objects.bin has an invalid lowercase SHA-256"},
      // Within an entry: the name, then the size, then the digest.
      {document(kV2, changed(2,
                             [](Entry& e) {
                               // Size 0 and a bad digest together: the size is reported because it
                               // is checked first.
                               e.bytes = "0";
                               e.sha = "x";
                             })),
       kInvalid + "objects.bin is empty"},
      {document(kV2, changed(2,
                             [](Entry& e) {
                               // A bad name and size 0 together: the name is reported because it
                               // is checked first.
                               e.name = "..";
                               e.bytes = "0";
                             })),
       kInvalid + "unsafe artifact filename: \"..\""},
      {document(kV2, changed(2, [](Entry& e) { e.key = "\"objects.bin\""; })),
       kInvalid + "legacy v2 artifact objects.bin must not define a key"},
      {document(
           kV4,
           changed(2, [](Entry& e) { e.key = "\"artifacts/" + digest(7) + "/objects.bin\""; })),
       kInvalid + "v4 artifact objects.bin must use immutable key artifacts/" + sha3 +
           "/objects.bin"},
      {document(kV4, changed(2, [](Entry& e) { e.key = "null"; })),
       kInvalid + "v4 artifact objects.bin must use immutable key artifacts/" + sha3 +
           "/objects.bin"},
      {document(kV4, dup), kInvalid + "duplicate file: objects.bin"},
      {document(kV4, dup_bad_key), kInvalid +
                                       "v4 artifact objects.bin must use immutable key artifacts/" +
                                       sha3 + "/objects.bin"},
      {document(kV2, changed(2, [](Entry& e) { e.name = ".."; })),
       kInvalid + "unsafe artifact filename: \"..\""},
      {document(kV2, changed(2, [](Entry& e) { e.name = "a/b"; })),
       kInvalid + "unsafe artifact filename: \"a/b\""},
      {document(kV2, changed(2, [](Entry& e) { e.name = "a\\b"; })),
       kInvalid + "unsafe artifact filename: \"a\\\\b\""},
      {document(kV2, changed(2, [](Entry& e) { e.name = std::string("a\0b", 3); })),
       kInvalid + "unsafe artifact filename: \"a\\0b\""},
      {document(kV2, changed(2, [](Entry& e) { e.name = "a\x01\x1f\x7f"; })),
       kInvalid + "unsafe artifact filename: \"a\\u{1}\\u{1f}\\u{7f}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(Manifest, TransportFaults) {
  const auto entries = standard_entries();
  const std::string d = digest(99);
  const struct {
    std::string transports;
    // Every case below sets the version explicitly, so this default is not relied on.
    std::string version = std::string(kV4);
    std::string message;
  } cases[] = {
      {transport("objects.bin", "zstd", "objects.bin.zst"), std::string(kV4), "parsed"},
      {transport("objects.bin", "zstd", "objects.bin.zst") + "," +
           transport("objects.bin", "br-2", "anything else"),
       std::string(kV4), "parsed"},
      {transport("objects.bin", "zstd", "objects.bin.zst"), std::string(kV2),
       kInvalid + "legacy v2 manifests must not define alternate transports"},
      {transport("other.bin", "Zstd", "x"), std::string(kV2),
       kInvalid + "legacy v2 manifests must not define alternate transports"},
      // The name is checked as a file name before it is looked up.
      {transport("a/b", "zstd", "a/b.zst"), std::string(kV4),
       kInvalid + "unsafe artifact filename: \"a/b\""},
      {transport("objects.bin", "zstd", "objects.bin"), std::string(kV4),
       kInvalid + "objects.bin zstd transport must use filename objects.bin.zst"},
      {transport("objects.bin", "zstd", "objects.bin.zst") + "," +
           transport("objects.bin", "zstd", "objects.bin.zst", digest(98)),
       std::string(kV4), kInvalid + "objects.bin has duplicate zstd transports"},
      {transport("objects.bin", "zstd", "objects.bin.zst") +
           ", {\"name\": \"objects.bin\", \"encoding\": \"zstd\", \"key\": \"k\", \"bytes\": 0, "
           "\"sha256\": \"x\"}",
       std::string(kV4), kInvalid + "objects.bin has duplicate zstd transports"},
      {transport("objects.bin", "Zstd", "objects.bin.zst"), std::string(kV4),
       kInvalid + "objects.bin has an invalid transport encoding \"Zstd\""},
      {transport("other.bin", "zstd", "other.bin.zst"), std::string(kV4),
       kInvalid + "alternate transport references unknown file other.bin"},
      {transport("objects.bin", "zstd", "x/objects.bin.zst"), std::string(kV4),
       kInvalid + "unsafe artifact filename: \"x/objects.bin.zst\""},
      {"{\"name\": \"objects.bin\", \"encoding\": \"zstd\", \"key\": \"artifacts/" + digest(5) +
           "/objects.bin.zst\", \"bytes\": 5, \"sha256\": \"" + d + "\"}",
       std::string(kV4),
       kInvalid + "objects.bin zstd transport must use an immutable key below artifacts/" + d +
           "/"},
      {"{\"name\": \"objects.bin\", \"encoding\": \"zstd\", \"key\": \"k\", \"bytes\": 0, "
       "\"sha256\": \"" +
           d + "\"}",
       std::string(kV4), kInvalid + "objects.bin zstd transport is empty"},
      {"{\"name\": \"objects.bin\", \"encoding\": \"zstd\", \"key\": \"k\", \"bytes\": 3, "
       "\"sha256\": \"ABC\"}",
       std::string(kV4), kInvalid + "objects.bin zstd transport has an invalid lowercase SHA-256"},
  };
  // Every case uses the full standard file list, so only the transports differ.
  for (const auto& c : cases)
    EXPECT_EQ(parse_error(document(c.version, entries, c.transports)), c.message) << c.transports;
}

TEST(Manifest, JsonLayerFaults) {
  // Dropping the leading "{" lets a case put a member before the real ones or add text after the
  // closing brace.
  const std::string files = document(kV4, standard_entries()).substr(1);  // after "{"
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"  \n ", kJson + "EOF while parsing a value at line 2 column 1"},
      {"[1, 2]",
       kJson + "invalid type: sequence, expected struct BundleManifestDocument at line 1 column 6"},
      {"{\"files\": []}", kJson + "missing field `version` at line 1 column 13"},
      {"{\"version\": \"catalog-bundle-v4-\"}",
       kJson + "missing field `files` at line 1 column 33"},
      {"{\"version\": \"a\", \"version\": \"b\", \"files\": []}",
       kJson + "duplicate field `version` at line 1 column 26"},
      {"{\"unknown\": {\"x\": 1}, " + files, "parsed"},
      {"{" + files + " x",
       kJson + "trailing characters at line 1 column " + std::to_string(files.size() + 3)},
      {"{" + files + "\n  true", kJson + "trailing characters at line 2 column 3"},
      // The document is read before what follows it is looked at.
      {"{\"files\": []} x", kJson + "missing field `version` at line 1 column 13"},
      {"[1]\n]", kJson + "invalid type: sequence, expected struct BundleManifestDocument at line 1 "
                         "column 3"},
      {"{\"version\": 4, \"files\": []}",
       kJson + "invalid type: integer `4`, expected a string at line 1 column 14"},
      {"{\"version\": \"v\", \"files\": [7]}",
       kJson + "invalid type: integer `7`, expected struct ManifestFile at line 1 column 29"},
      {"{\"version\": \"v\", \"files\": [[\"a\", null, 3]]}",
       kJson +
           "invalid length 3, expected struct ManifestFile with 4 elements at line 1 column 41"},
      {"{\"version\": \"v\", \"files\": [{\"name\": \"a\", \"bytes\": -1, \"sha256\": \"s\"}]}",
       kJson + "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {"{\"version\": \"v\", \"files\": [], \"transports\": [{\"name\": \"a\"}]}",
       kJson + "missing field `encoding` at line 1 column 58"},
      // "transports" is read where it stands, before "version" is looked at.
      {"{\"version\": 1, \"files\": [], \"transports\": 2}",
       kJson + "invalid type: integer `2`, expected a sequence at line 1 column 44"},
      {"{\"version\": \"v\",\n\"files\": [],\n\"x\" 1}", kJson.substr(0, kJson.size())},
  };
  // The last case is left out here, because its exact syntax message comes from the reader. It is
  // checked only by prefix and line below.
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i)
    EXPECT_EQ(parse_error(cases[i].text), cases[i].message) << cases[i].text;
  // A syntax fault on line 3 ends with the reader's position.
  const std::string last = parse_error(cases[std::size(cases) - 1].text);
  EXPECT_TRUE(last.starts_with(kJson)) << last;
  EXPECT_NE(last.find(" at line 3 column "), std::string::npos) << last;

  // The array form of the entries.
  std::string arrays = "{\"version\": \"catalog-bundle-v2-x\", \"files\": [";
  // The array form is [name, key, bytes, sha256] by position. digest(0) is 64 zeros, which is
  // valid lowercase hex.
  for (std::size_t i = 0; i < STANDARD_DATASETS.size(); ++i)
    arrays += std::string(i ? ", " : "") + "[\"" + std::string(STANDARD_DATASETS[i]) +
              "\", null, 4, \"" + digest(i) + "\"]";
  EXPECT_EQ(parse_error(arrays + "]}"), "parsed");
}

TEST(Manifest, PlanAndSets) {
  std::vector<Entry> entries = standard_entries();
  // An extra, non-standard file is placed second in document order.
  entries.insert(entries.begin() + 1, {"star-distances.bin", "", digest(40)});
  auto m = BundleManifestDocument::parse(document(kV4, entries));
  ASSERT_TRUE(m) << m.error().message();

  auto all = m->plan(CatalogSet::all());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  // All plans the eight standard files and skips star-distances.bin.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*all)[i].name, STANDARD_DATASETS[i]);

  CatalogSet named = CatalogSet::with(CatalogSet::named(), CatalogDataset::kTransients);
  named = CatalogSet::with(std::move(named), CatalogDataset::kObjects);
  named = CatalogSet::with(std::move(named), CatalogDataset::kObjects);
  named = CatalogSet::with(std::move(named), CatalogDataset::kStarDistances);
  // Adding objects twice collapses into one name, so the set holds three names.
  EXPECT_EQ(named.names().size(), 3u);
  auto some = m->plan(named);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 3u);
  // The set's own order would put objects.bin first; plan follows the document instead.
  EXPECT_EQ((*some)[0].name, "star-distances.bin");  // document order
  EXPECT_EQ((*some)[1].name, "objects.bin");
  EXPECT_EQ((*some)[2].name, "transients.bin");

  EXPECT_TRUE(CatalogSet::with(CatalogSet::all(), CatalogDataset::kObjects).is_all());

  auto missing =
      m->plan(CatalogSet::named({"objects.bin", "stars-deep-gaia20.bin", "a-missing.bin"}));
  ASSERT_FALSE(missing);
  // Both lists are sorted: a-missing.bin comes before stars-deep-gaia20.bin, and the offered list
  // includes the extra star-distances.bin.
  EXPECT_EQ(missing.error().message(),
            kInvalid +
                "requested file(s) unavailable: a-missing.bin, stars-deep-gaia20.bin; the "
                "manifest offers: blind-gaia16.idx, minor-bodies.bin, objects.bin, "
                "star-distances.bin, stars-deep-gaia17.bin, stars-gaia.bin, "
                "stars-lite-tycho2.bin, stars-lite-tycho2.ids.bin, transients.bin");
  auto nothing = m->plan(CatalogSet::named());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), kInvalid + "nothing matched the requested set");
}

TEST(Manifest, QuotedEscapesAndFileNames) {
  EXPECT_EQ(quote_text("a\"b\\c\t\r\n"), "\"a\\\"b\\\\c\\t\\r\\n\"");
  // U+0085 is a C1 control encoded as C2 85, so it is escaped. The é is copied as raw UTF-8.
  EXPECT_EQ(quote_text("\xC2\x85 é"), "\"\\u{85} é\"");
  EXPECT_TRUE(validate_file_name(".hidden"));
  EXPECT_TRUE(validate_file_name("with space ü.bin"));
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a\nb"})
    EXPECT_FALSE(validate_file_name(bad)) << bad;
}

}  // namespace
}  // namespace quorb_download::manifest
