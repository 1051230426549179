// The mirror manifest: strict reading, its rules in order, and the nearest entry.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_json/fields.hpp"
#include "quorb_json/reader.hpp"
#include "quorb_json/writer.hpp"
#include "quorb_satellites/mirror.hpp"

namespace quorb_satellites::mirror {
namespace {

using quorb_json::ReadError;
using quorb_json::Value;
using Result = std::expected<void, ReadError>;

// Inclusive upper bound for both size_bytes and encoded_size_bytes in validate. Its decimal form
// is printed as the "maximum" in those messages, so changing it changes texts the tests compare.
constexpr std::uint64_t kMaxArtifactBytes = 268'435'456;

// How the manifest reader names a found value: a float in the JSON library's own form.
std::string describe(const Value& v) {
  // Floats are printed with the JSON library's formatter instead of Value::describe, so 1e-5 reads
  // as `1e-05` and 2.5e15 as `2.5e+15`. Every other kind keeps Value::describe's wording.
  if (v.kind == Value::Kind::kFloat)
    return "floating point `" + quorb_json::format_f64_library(v.float_value) + "`";
  return v.describe();
}

// The message is placed at v.at, the position of the offending value, not at the enclosing record.
ReadError wrong_type(const Value& v, std::string_view expected) {
  return ReadError{"invalid type: " + describe(v) + ", expected " + std::string(expected), v.at};
}

// Any kind other than a string fails, null included, so optional members that allow null must test
// for null before calling this.
std::expected<std::string, ReadError> as_string(const Value& v) {
  if (v.kind != Value::Kind::kString) return std::unexpected(wrong_type(v, "a string"));
  return v.text;
}

// Only an unsigned integer that fits U is accepted. An integer that is too large for U, or is
// negative (kSigned), gives "invalid value"; any other kind gives "invalid type". For U = u32:
// 4294967296 and -1 are invalid values, while 1e-5 is an invalid type.
template <typename U>
std::expected<U, ReadError> as_unsigned(const Value& v, std::string_view name) {
  if (v.kind == Value::Kind::kUnsigned && v.unsigned_value <= std::numeric_limits<U>::max())
    return static_cast<U>(v.unsigned_value);
  if (v.kind == Value::Kind::kUnsigned || v.kind == Value::Kind::kSigned)
    return std::unexpected(
        ReadError{"invalid value: " + describe(v) + ", expected " + std::string(name), v.at});
  return std::unexpected(wrong_type(v, name));
}

// The first key repeated within one object, in text order.
const std::string* first_duplicate(const Value& v) {
  if (v.kind == Value::Kind::kObject) {
    // Each object gets its own key set through recursion, because keys only need to be unique
    // within one object. Within an object, a key is checked against the earlier keys before its
    // value is searched. So in {"a":{"b":1,"b":2},"a":3} the inner `b` is reported, not the outer
    // `a`.
    std::set<std::string_view> keys;
    for (const auto& m : v.members) {
      if (!keys.insert(m.key).second) return &m.key;
      if (const std::string* d = first_duplicate(m.value)) return d;
    }
  }
  // Array items are searched in order. The first repetition found anywhere ends the search, and
  // the returned pointer stays valid only while the document does.
  for (const Value& item : v.items)
    if (const std::string* d = first_duplicate(item)) return d;
  return nullptr;
}

// The manifest reader has always met the members of an object in key order, which decides the
// fault it names first when a record has several.
void sort_members(Value& v) {
  // Must run after first_duplicate, which reports in text order. After this sort, read_record
  // meets present members alphabetically. In {"snapshots":[{"size_bytes":"1","key":2}],…}, `key`
  // sorts before `size_bytes`, so the integer 2 is the fault named.
  std::stable_sort(v.members.begin(), v.members.end(),
                   [](const Value::Member& a, const Value::Member& b) { return a.key < b.key; });
  for (auto& m : v.members) sort_members(m.value);
  for (Value& item : v.items) sort_members(item);
}

// T is default-constructed, so an optional member that is absent keeps its default: encoding
// identity, encoded_* empty. UnknownKeys::kRefuse turns any key missing from the field table into
// an "unknown field" error.
template <typename T>
std::expected<T, ReadError> read_struct(const Value& v, std::string_view record,
                                        std::span<const quorb_json::Field<T>> fields) {
  if (v.kind != Value::Kind::kObject)
    return std::unexpected(wrong_type(v, "struct " + std::string(record)));
  T out;
  QUORB_TRY(quorb_json::read_record(v, record, fields, quorb_json::UnknownKeys::kRefuse,
                                    quorb_json::ArrayForm::kAllElements, out));
  return out;
}

using Entry = SatelliteMirrorEntry;

// One reader serves all four required text members; the member pointer given as the template
// argument selects which field receives the string.
template <std::string Entry::*member>
Result entry_text(const Value& v, Entry& e) {
  QUORB_ASSIGN_OR_RETURN(e.*member, as_string(v));
  return {};
}
Result entry_size(const Value& v, Entry& e) {
  QUORB_ASSIGN_OR_RETURN(e.size_bytes, as_unsigned<std::uint64_t>(v, "u64"));
  return {};
}
// Variant names are matched exactly, so "ZSTD" or "Identity" is an unknown variant.
Result entry_encoding(const Value& v, Entry& e) {
  QUORB_ASSIGN_OR_RETURN(const std::string name, as_string(v));
  if (name == "identity") {
    e.encoding = MirrorEncoding::kIdentity;
  } else if (name == "zstd") {
    e.encoding = MirrorEncoding::kZstd;
  } else {
    return std::unexpected(
        ReadError{"unknown variant `" + name + "`, expected `identity` or `zstd`", v.at});
  }
  return {};
}
// An explicit JSON null leaves the optional empty, the same as an absent member. validate
// therefore cannot tell the two apart.
Result entry_encoded_sha256(const Value& v, Entry& e) {
  if (v.kind != Value::Kind::kNull) {
    QUORB_ASSIGN_OR_RETURN(e.encoded_sha256, as_string(v));
  }
  return {};
}
Result entry_encoded_size(const Value& v, Entry& e) {
  if (v.kind != Value::Kind::kNull) {
    QUORB_ASSIGN_OR_RETURN(e.encoded_size_bytes, as_unsigned<std::uint64_t>(v, "u64"));
  }
  return {};
}

// The bool marks members that must be present: the five text and size members are required, while
// the encoding members may be omitted.
constexpr quorb_json::Field<Entry> kEntryFields[] = {
    {"query_time_utc", true, entry_text<&Entry::query_time_utc>},
    {"source_url", true, entry_text<&Entry::source_url>},
    {"key", true, entry_text<&Entry::key>},
    {"sha256", true, entry_text<&Entry::sha256>},
    {"size_bytes", true, entry_size},
    {"encoding", false, entry_encoding},
    {"encoded_sha256", false, entry_encoded_sha256},
    {"encoded_size_bytes", false, entry_encoded_size},
};

using Manifest = SatelliteMirrorManifest;

Result manifest_schema_version(const Value& v, Manifest& m) {
  QUORB_ASSIGN_OR_RETURN(m.schema_version, as_unsigned<std::uint32_t>(v, "u32"));
  return {};
}
Result manifest_generated_at(const Value& v, Manifest& m) {
  QUORB_ASSIGN_OR_RETURN(m.generated_at_utc, as_string(v));
  return {};
}
// Entries are appended in document order and the first bad item stops reading. validate later
// requires this order to be strictly increasing in query time.
Result manifest_snapshots(const Value& v, Manifest& m) {
  if (v.kind != Value::Kind::kArray) return std::unexpected(wrong_type(v, "a sequence"));
  for (const Value& item : v.items) {
    QUORB_ASSIGN_OR_RETURN(Entry e, read_struct<Entry>(item, "SatelliteMirrorEntry", kEntryFields));
    m.snapshots.push_back(std::move(e));
  }
  return {};
}

// The unknown-field message lists members in this table's order ("`schema_version`,
// `generated_at_utc`, `snapshots`"), even though members are read alphabetically.
constexpr quorb_json::Field<Manifest> kManifestFields[] = {
    {"schema_version", true, manifest_schema_version},
    {"generated_at_utc", true, manifest_generated_at},
    {"snapshots", true, manifest_snapshots},
};

// A syntax error as the manifest reader has always worded it: the JSON library's own form.
std::string syntax_text(const ReadError& e) {
  // A ReadError without a library position is passed through as its bare text; only errors
  // carrying a position get the line and column prefix.
  if (!e.library_at) return e.text;
  return "parse error at line " + std::to_string(e.library_at->line) + ", column " +
         std::to_string(e.library_at->column) + ": " + e.text;
}

// Exactly 64 characters from 0-9 and a-f. Upper-case hex fails, so 63 'c' plus 'C' is rejected
// just like a 63-character digest.
bool lowercase_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// A failure names the entry's key rather than the manifest URL. So validate's query-time messages
// read "… from artifacts/<digest>/satellites.tle: invalid query_time_utc: …".
std::expected<UtcTimestamp, Error> SatelliteMirrorEntry::query_time() const {
  auto t = UtcTimestamp::parse(query_time_utc);
  if (!t)
    return std::unexpected(
        Error::invalid_mirror_manifest(key, "invalid query_time_utc: " + t.error().message()));
  return *t;
}

// Steps run in a fixed order: syntax first, then duplicates anywhere in the document, then members
// sorted and read. A duplicate therefore outranks every type error, even one met earlier in the
// text. Only shape and types are checked here; callers must run validate for the rules.
std::expected<SatelliteMirrorManifest, Error> SatelliteMirrorManifest::read(
    std::string_view body, const std::string& url) {
  auto doc = quorb_json::parse(body);
  if (!doc) return std::unexpected(Error::invalid_mirror_manifest(url, syntax_text(doc.error())));
  if (const std::string* duplicate = first_duplicate(*doc))
    return std::unexpected(
        Error::invalid_mirror_manifest(url, "duplicate field `" + *duplicate + "`"));
  sort_members(*doc);
  auto m = read_struct<Manifest>(*doc, "SatelliteMirrorManifest", kManifestFields);
  if (!m) return std::unexpected(Error::invalid_mirror_manifest(url, m.error().text));
  return std::move(*m);
}

// Returns only the first broken rule. The manifest-level checks come first (schema version, then
// generated_at_utc). Then each entry is checked in order: query time, strict ordering, source_url,
// sha256 format, content-addressed key, size, encoded_* members.
std::expected<void, Error> SatelliteMirrorManifest::validate(const std::string& label) const {
  auto fail = [&](std::string reason) {
    return std::unexpected(Error::invalid_mirror_manifest(label, std::move(reason)));
  };
  if (schema_version != 1)
    return fail("unsupported schema_version " + std::to_string(schema_version) + "; expected 1");
  if (auto g = UtcTimestamp::parse(generated_at_utc); !g)
    return fail("invalid generated_at_utc: " + g.error().message());
  const std::string max = std::to_string(kMaxArtifactBytes);
  // Unix seconds of the previous entry; it is empty before the first entry, so one entry is never
  // compared.
  std::optional<double> previous;
  for (const SatelliteMirrorEntry& e : snapshots) {
    QUORB_ASSIGN_OR_RETURN(UtcTimestamp q, e.query_time());
    // The negated test rejects equal times as well. Two entries with the same query time fail on
    // the second one.
    if (previous && !(q.unix_seconds() > *previous))
      return fail("snapshots must be strictly ordered by unique query time");
    previous = q.unix_seconds();
    const std::string& E = e.query_time_utc;
    // A source_url of only space, tab, newline, CR, FF or VT counts as empty, as does "".
    if (e.source_url.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
      return fail(E + " has an empty source_url");
    if (!lowercase_sha256(e.sha256)) return fail(E + " has an invalid lowercase SHA-256");
    // The key is derived from sha256 and the encoding. For sha256 h with zstd it must be exactly
    // "artifacts/h/satellites.tle.zst", so switching encoding without renaming the key fails here,
    // before any encoded_* check. A leading "/" fails too.
    const std::string expected_key = "artifacts/" + e.sha256 + "/satellites.tle" +
                                     (e.encoding == MirrorEncoding::kZstd ? ".zst" : "");
    if (e.key != expected_key) return fail(E + " must use content-addressed key " + expected_key);
    // The range is inclusive, 1 to kMaxArtifactBytes: 268435456 passes, while 0 and 268435457
    // fail.
    if (e.size_bytes == 0 || e.size_bytes > kMaxArtifactBytes)
      return fail(E + " has invalid size " + std::to_string(e.size_bytes) + " (maximum " + max +
                  ")");
    // A zstd entry needs encoded_sha256 present and well-formed, then encoded_size_bytes present
    // and within 1 to kMaxArtifactBytes, checked in that order.
    if (e.encoding == MirrorEncoding::kZstd) {
      if (!e.encoded_sha256) return fail(E + " is zstd-encoded but has no encoded_sha256");
      if (!lowercase_sha256(*e.encoded_sha256))
        return fail(E + " has an invalid lowercase encoded SHA-256");
      if (!e.encoded_size_bytes || *e.encoded_size_bytes == 0 ||
          *e.encoded_size_bytes > kMaxArtifactBytes)
        return fail(E + " has an invalid encoded_size_bytes (maximum " + max + ")");
    } else if (e.encoded_sha256 || e.encoded_size_bytes) {
      // An identity entry may declare neither encoded member; either one alone is enough to fail.
      return fail(E + " is identity-encoded but declares encoded_* fields");
    }
  }
  return {};
}

// Scans in manifest order. Because the comparison is `d <= best_distance`, an equal-distance entry
// replaces the earlier one; with validate's ascending order, that makes the later query time win
// ties. Returns nullptr when nothing is in range, and an error only when a query time fails to
// parse. Example: entries at T and T+43200 with t = T+21600 are both 21600 s away, and the second
// is returned.
std::expected<const SatelliteMirrorEntry*, Error> SatelliteMirrorManifest::nearest(
    UtcTimestamp t, double max_distance_s) const {
  const SatelliteMirrorEntry* best = nullptr;
  // Never read before best is set, so its starting value plays no part.
  double best_distance = 0;
  for (const SatelliteMirrorEntry& e : snapshots) {
    QUORB_ASSIGN_OR_RETURN(UtcTimestamp q, e.query_time());
    const double d = std::fabs(q.unix_seconds() - t.unix_seconds());
    // Inclusive bound: a distance equal to max_distance_s is kept. The negated form also skips the
    // entry whenever d or the maximum is NaN.
    if (!(d <= max_distance_s)) continue;
    if (!best || d <= best_distance) {
      best = &e;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace quorb_satellites::mirror
