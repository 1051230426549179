// The mirror manifest: reader failures, every rule in order with its message, nearest entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_satellites/mirror.hpp"

namespace quorb_satellites::mirror {
namespace {

using nlohmann::json;
// Used only as the label inside messages; read never fetches anything.
const std::string kUrl = "https://m/satellites/v1/manifest.json";
// 64 lower-case characters pass the SHA-256 format rule, and entry() builds the matching
// content-addressed key from them.
const std::string kDigest(64, 'c');

// A minimal valid identity entry; tests edit one field at a time to break a single rule. The
// default size 10 lies within the allowed range.
json entry(const std::string& when, std::uint64_t size = 10) {
  return {{"query_time_utc", when},
          {"source_url", "https://src"},
          {"key", "artifacts/" + kDigest + "/satellites.tle"},
          {"sha256", kDigest},
          {"size_bytes", size}};
}

// A schema-1 document with a parseable generated_at_utc, so only the snapshots decide the outcome.
json manifest(json snapshots) {
  return {{"schema_version", 1},
          {"generated_at_utc", "2024-03-02T00:00:00Z"},
          {"snapshots", std::move(snapshots)}};
}

// Runs read and then validate on the same text. Returns the first message, or "" when both pass,
// so reader and rule failures are told apart only by their wording.
std::string problem(const json& doc) {
  auto m = SatelliteMirrorManifest::read(doc.dump(), kUrl);
  if (!m) return m.error().message();
  auto v = m->validate(kUrl);
  return v ? "" : v.error().message();
}

// Bodies built with nlohmann::json and dumped, covering: a top-level array, an unknown member, a
// missing required member, a wrong-case variant, a repeated key and trailing text.
TEST(MirrorManifest, ReaderFailures) {
  const std::string prefix = "invalid satellite mirror manifest from " + kUrl + ": ";
  EXPECT_EQ(problem(json::array()),
            prefix + "invalid type: sequence, expected struct SatelliteMirrorManifest");
  json extra = manifest(json::array());
  extra["more"] = 1;
  EXPECT_EQ(problem(extra), prefix +
                                "unknown field `more`, expected one of `schema_version`, "
                                "`generated_at_utc`, `snapshots`");
  json missing = manifest(json::array());
  missing.erase("generated_at_utc");
  EXPECT_EQ(problem(missing), prefix + "missing field `generated_at_utc`");
  json upper = manifest(json::array({entry("2024-03-01T00:00:00Z")}));
  upper["snapshots"][0]["encoding"] = "ZSTD";
  EXPECT_EQ(problem(upper), prefix + "unknown variant `ZSTD`, expected `identity` or `zstd`");
  // Raw text is needed here because a nlohmann::json object cannot hold the same key twice, so
  // dump() never emits a duplicate.
  auto repeated = SatelliteMirrorManifest::read(
      R"({"schema_version": 1, "schema_version": 1, "generated_at_utc": "x", "snapshots": []})",
      kUrl);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), prefix + "duplicate field `schema_version`");
  // Text after a complete document is a syntax error; only the prefix is compared, not the
  // library's wording.
  auto trailing = SatelliteMirrorManifest::read(manifest(json::array()).dump() + " x", kUrl);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().message().starts_with(prefix + "parse error"));
}

// Raw bodies exercise the exact reader texts. Every case must fail inside read, never reaching
// validate.
TEST(MirrorManifest, ReaderTextsForRawBodies) {
  const std::string prefix = "invalid satellite mirror manifest from " + kUrl + ": ";
  const std::string rest = R"("generated_at_utc": "2024-03-02T00:00:00Z", "snapshots": [])";
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      // Syntax errors in the JSON library's words and at its place: the end of the input
      // counts as a character, a newline read starts the next line.
      {"{\"schema_version\": 1,\n",
       "parse error at line 2, column 1: syntax error while parsing object key - unexpected end "
       "of input; expected string literal"},
      {"{\"generated_at_utc\": \"x\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n; last read: "
       "'\"x<U+000A>'"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"{\"schema_version\": 1e999}", "number overflow parsing '1e999'"},
      // A repetition anywhere comes before any other fault.
      {R"({"schema_version": "x", "snapshots": [{"key": 1, "key": 2}]})", "duplicate field `key`"},
      // Members are judged in key order, not in text order.
      {R"({"zz": 1, "schema_version": 1, "generated_at_utc": 5, "snapshots": []})",
       "invalid type: integer `5`, expected a string"},
      {R"({"snapshots": [{"size_bytes": "1", "key": 2}], "schema_version": 1})",
       "invalid type: integer `2`, expected a string"},
      // Numbers as found, floats in the library's own form.
      {R"({"schema_version": 1e-5, )" + rest + "}",
       "invalid type: floating point `1e-05`, expected u32"},
      {R"({"schema_version": 2.5e15, )" + rest + "}",
       "invalid type: floating point `2.5e+15`, expected u32"},
      {R"({"schema_version": 4294967296, )" + rest + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version": -1, )" + rest + "}", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version": 1, "generated_at_utc": "x", "snapshots": [[1]]})",
       "invalid type: sequence, expected struct SatelliteMirrorEntry"},
      {R"({"schema_version": 1, "generated_at_utc": "x", "snapshots": [{"encoding": {"zstd": null}}]})",
       "invalid type: map, expected a string"},
      {R"({"schema_version": 1, "generated_at_utc": "x\u0001", "snapshots": {}})",
       "invalid type: map, expected a sequence"},
      {R"({"schema_version": 1, "generated_at_utc": ["x\u0001"], "snapshots": {}})",
       "invalid type: sequence, expected a string"},
      // The reader keeps at most 128 levels of nesting.
      {"{\"schema_version\": " + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded"},
      {R"("x\u0001\"")",
       "invalid type: string \"x\\u0001\\\"\", expected struct SatelliteMirrorManifest"},
  };
  // The body is streamed with each assertion, so a failing case can be identified. ASSERT_FALSE
  // stops at the first body that unexpectedly parses.
  for (const auto& c : cases) {
    auto m = SatelliteMirrorManifest::read(c.body, kUrl);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().message(), prefix + c.reason) << c.body;
  }
}

// Starting from a valid one-entry manifest, each case breaks one rule, or two rules to show which
// is reported first.
TEST(MirrorManifest, RulesInOrder) {
  const std::string prefix = "invalid satellite mirror manifest from " + kUrl + ": ";
  const std::string E = "2024-03-01T00:00:00Z";
  // The edit receives both the document and its only entry, so it can change either before
  // problem() runs.
  auto with = [&](auto edit) {
    json doc = manifest(json::array({entry(E)}));
    edit(doc, doc["snapshots"][0]);
    return problem(doc);
  };
  // An empty snapshot list satisfies every rule.
  EXPECT_EQ(problem(manifest(json::array())), "");
  // The type error on snapshots is reported instead of the unsupported version, because read
  // finishes before validate checks schema_version.
  EXPECT_EQ(with([](json& d, json&) {
              d["schema_version"] = 2;
              d["snapshots"] = 5;
            }),
            prefix + "invalid type: integer `5`, expected a sequence");
  EXPECT_EQ(with([](json& d, json&) { d["schema_version"] = 2; }),
            prefix + "unsupported schema_version 2; expected 1");
  EXPECT_EQ(
      with([](json& d, json&) {
        d["generated_at_utc"] = "yesterday";
      }).starts_with(prefix + "invalid generated_at_utc: invalid UTC timestamp \"yesterday\": "),
      true);
  // The message names the entry's content-addressed key, not kUrl.
  EXPECT_EQ(with([](json&, json& e) { e["query_time_utc"] = "soon"; })
                .starts_with("invalid satellite mirror manifest from artifacts/" + kDigest +
                             "/satellites.tle: invalid query_time_utc: invalid UTC timestamp"),
            true);
  // Identical entries have equal query times, which fail the strict-order rule on the second
  // entry.
  EXPECT_EQ(problem(manifest(json::array({entry(E), entry(E)}))),
            prefix + "snapshots must be strictly ordered by unique query time");
  EXPECT_EQ(with([](json&, json& e) { e["source_url"] = " \t"; }),
            prefix + E + " has an empty source_url");
  EXPECT_EQ(with([](json&, json& e) { e["sha256"] = std::string(63, 'c'); }),
            prefix + E + " has an invalid lowercase SHA-256");
  EXPECT_EQ(with([](json&, json& e) { e["sha256"] = std::string(63, 'c') + "C"; }),
            prefix + E + " has an invalid lowercase SHA-256");
  EXPECT_EQ(
      with([](json&, json& e) { e["key"] = "/artifacts/" + kDigest + "/satellites.tle"; }),
      prefix + E + " must use content-addressed key artifacts/" + kDigest + "/satellites.tle");
  EXPECT_EQ(with([](json&, json& e) { e["size_bytes"] = 0; }),
            prefix + E + " has invalid size 0 (maximum 268435456)");
  EXPECT_EQ(with([](json&, json& e) { e["size_bytes"] = 268435457; }),
            prefix + E + " has invalid size 268435457 (maximum 268435456)");
  // The maximum size itself is allowed.
  EXPECT_EQ(with([](json&, json& e) { e["size_bytes"] = 268435456; }), "");
  auto zstd = [](json& e) {
    e["encoding"] = "zstd";
    e["key"] = "artifacts/" + kDigest + "/satellites.tle.zst";
  };
  // Changing only the encoding fails on the key, since the key rule comes before every encoded_*
  // rule.
  EXPECT_EQ(
      with([&](json&, json& e) { e["encoding"] = "zstd"; }),
      prefix + E + " must use content-addressed key artifacts/" + kDigest + "/satellites.tle.zst");
  EXPECT_EQ(with([&](json&, json& e) { zstd(e); }),
            prefix + E + " is zstd-encoded but has no encoded_sha256");
  EXPECT_EQ(with([&](json&, json& e) {
              zstd(e);
              e["encoded_sha256"] = "xyz";
            }),
            prefix + E + " has an invalid lowercase encoded SHA-256");
  EXPECT_EQ(with([&](json&, json& e) {
              zstd(e);
              e["encoded_sha256"] = kDigest;
            }),
            prefix + E + " has an invalid encoded_size_bytes (maximum 268435456)");
  // Both ends just outside the range 1 to 268435456 fail.
  for (const std::uint64_t encoded : {0ull, 268435457ull})
    EXPECT_EQ(with([&](json&, json& e) {
                zstd(e);
                e["encoded_sha256"] = kDigest;
                e["encoded_size_bytes"] = encoded;
              }),
              prefix + E + " has an invalid encoded_size_bytes (maximum 268435456)")
        << encoded;
  // Both ends of the range pass.
  for (const std::uint64_t encoded : {1ull, 268435456ull})
    EXPECT_EQ(with([&](json&, json& e) {
                zstd(e);
                e["encoded_sha256"] = kDigest;
                e["encoded_size_bytes"] = encoded;
              }),
              "")
        << encoded;
  // A null encoded member counts as absent, so the identity entry stays valid.
  EXPECT_EQ(with([](json&, json& e) { e["encoded_sha256"] = nullptr; }), "");
  EXPECT_EQ(with([](json&, json& e) { e["encoded_size_bytes"] = 4; }),
            prefix + E + " is identity-encoded but declares encoded_* fields");
}

// Two entries 43200 s apart, searched with a maximum of 43200 s.
TEST(MirrorManifest, NearestWithinTheMaximumLaterWinsTies) {
  auto m = SatelliteMirrorManifest::read(
      manifest(json::array({entry("2024-03-01T00:00:00Z"), entry("2024-03-01T12:00:00Z")})).dump(),
      kUrl);
  ASSERT_TRUE(m);
  const double t0 = 1709251200.0;  // 2024-03-01T00:00:00Z
  // Returns the chosen entry's query_time_utc, "none" when nothing is in range, or the error
  // message.
  auto pick = [&](double t) -> std::string {
    auto e = m->nearest(*UtcTimestamp::from_unix_seconds(t), 43200);
    if (!e) return e.error().message();
    return *e ? (*e)->query_time_utc : "none";
  };
  // t0+21600 is 21600 s from both entries, so the tie goes to the later one.
  EXPECT_EQ(pick(t0 + 21600), "2024-03-01T12:00:00Z");  // midway: the later one
  EXPECT_EQ(pick(t0 - 43200), "2024-03-01T00:00:00Z");  // exactly at the maximum
  // 0.5 s beyond the maximum is out of range, so nothing is returned.
  EXPECT_EQ(pick(t0 - 43200.5), "none");
  // 100 s from the first entry against 43100 s from the second.
  EXPECT_EQ(pick(t0 + 100), "2024-03-01T00:00:00Z");
}

}  // namespace
}  // namespace quorb_satellites::mirror
