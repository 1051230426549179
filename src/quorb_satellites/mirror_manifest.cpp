// The mirror manifest: strict reading, its rules in order, and the nearest entry.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorb_base/json_library_text.hpp"
#include "quorb_satellites/mirror.hpp"

namespace quorb_satellites::mirror {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxArtifactBytes = 268'435'456;

// A reader failure: the text that follows "invalid satellite mirror manifest from {}: ".
struct ReadFailure {
  std::string text;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::expected<std::string, ReadFailure> as_string(const json& v) {
  if (!v.is_string())
    return std::unexpected(ReadFailure{"invalid type: " + describe(v) + ", expected a string"});
  return v.get<std::string>();
}

template <typename U>
std::expected<U, ReadFailure> as_unsigned(const json& v, const char* name) {
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    return std::unexpected(
        ReadFailure{"invalid value: integer `" + v.dump() + "`, expected " + name});
  }
  if (v.is_number_integer())
    return std::unexpected(
        ReadFailure{"invalid value: integer `" + v.dump() + "`, expected " + name});
  return std::unexpected(ReadFailure{"invalid type: " + describe(v) + ", expected " + name});
}

std::string one_of(const std::vector<std::string_view>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::expected<SatelliteMirrorEntry, ReadFailure> read_entry(const json& v) {
  static const std::vector<std::string_view> kNames = {
      "query_time_utc", "source_url",        "key", "sha256", "size_bytes", "encoding",
      "encoded_sha256", "encoded_size_bytes"};
  if (!v.is_object())
    return std::unexpected(
        ReadFailure{"invalid type: " + describe(v) + ", expected struct SatelliteMirrorEntry"});
  SatelliteMirrorEntry e;
  for (const auto& [k, item] : v.items()) {
    if (k == "query_time_utc") {
      QUORB_ASSIGN_OR_RETURN(e.query_time_utc, as_string(item));
    } else if (k == "source_url") {
      QUORB_ASSIGN_OR_RETURN(e.source_url, as_string(item));
    } else if (k == "key") {
      QUORB_ASSIGN_OR_RETURN(e.key, as_string(item));
    } else if (k == "sha256") {
      QUORB_ASSIGN_OR_RETURN(e.sha256, as_string(item));
    } else if (k == "size_bytes") {
      QUORB_ASSIGN_OR_RETURN(e.size_bytes, as_unsigned<std::uint64_t>(item, "u64"));
    } else if (k == "encoding") {
      QUORB_ASSIGN_OR_RETURN(std::string enc, as_string(item));
      if (enc == "identity") {
        e.encoding = MirrorEncoding::kIdentity;
      } else if (enc == "zstd") {
        e.encoding = MirrorEncoding::kZstd;
      } else {
        return std::unexpected(
            ReadFailure{"unknown variant `" + enc + "`, expected `identity` or `zstd`"});
      }
    } else if (k == "encoded_sha256") {
      if (!item.is_null()) {
        QUORB_ASSIGN_OR_RETURN(e.encoded_sha256, as_string(item));
      }
    } else if (k == "encoded_size_bytes") {
      if (!item.is_null()) {
        QUORB_ASSIGN_OR_RETURN(e.encoded_size_bytes, as_unsigned<std::uint64_t>(item, "u64"));
      }
    } else {
      return std::unexpected(ReadFailure{"unknown field `" + k + "`, expected " + one_of(kNames)});
    }
  }
  for (std::string_view required : {"query_time_utc", "source_url", "key", "sha256", "size_bytes"})
    if (!v.contains(required))
      return std::unexpected(ReadFailure{"missing field `" + std::string(required) + "`"});
  return e;
}

std::expected<SatelliteMirrorManifest, ReadFailure> read_document(const json& v) {
  static const std::vector<std::string_view> kNames = {"schema_version", "generated_at_utc",
                                                       "snapshots"};
  if (!v.is_object())
    return std::unexpected(
        ReadFailure{"invalid type: " + describe(v) + ", expected struct SatelliteMirrorManifest"});
  SatelliteMirrorManifest m;
  for (const auto& [k, item] : v.items()) {
    if (k == "schema_version") {
      QUORB_ASSIGN_OR_RETURN(m.schema_version, as_unsigned<std::uint32_t>(item, "u32"));
    } else if (k == "generated_at_utc") {
      QUORB_ASSIGN_OR_RETURN(m.generated_at_utc, as_string(item));
    } else if (k == "snapshots") {
      if (!item.is_array())
        return std::unexpected(
            ReadFailure{"invalid type: " + describe(item) + ", expected a sequence"});
      for (const json& entry : item) {
        QUORB_ASSIGN_OR_RETURN(SatelliteMirrorEntry e, read_entry(entry));
        m.snapshots.push_back(std::move(e));
      }
    } else {
      return std::unexpected(ReadFailure{"unknown field `" + k + "`, expected " + one_of(kNames)});
    }
  }
  for (std::string_view required : kNames)
    if (!v.contains(required))
      return std::unexpected(ReadFailure{"missing field `" + std::string(required) + "`"});
  return m;
}

bool lowercase_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::expected<UtcTimestamp, Error> SatelliteMirrorEntry::query_time() const {
  auto t = UtcTimestamp::parse(query_time_utc);
  if (!t)
    return std::unexpected(
        Error::invalid_mirror_manifest(key, "invalid query_time_utc: " + t.error().message()));
  return *t;
}

std::expected<SatelliteMirrorManifest, Error> SatelliteMirrorManifest::read(
    std::string_view body, const std::string& url) {
  // nlohmann keeps the last of repeated members; the callback notes the first repetition.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      const std::string k = parsed.get<std::string>();
      if (!open_objects.back().insert(k).second && !duplicate) duplicate = k;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), note);
  } catch (const json::exception& e) {
    std::string text = quorb_base::json_library_text(e.what());
    if (const auto close = text.find("] ");
        text.starts_with("[json.exception") && close != std::string::npos)
      text = text.substr(close + 2);
    return std::unexpected(Error::invalid_mirror_manifest(url, text));
  }
  if (duplicate)
    return std::unexpected(
        Error::invalid_mirror_manifest(url, "duplicate field `" + *duplicate + "`"));
  auto m = read_document(doc);
  if (!m) return std::unexpected(Error::invalid_mirror_manifest(url, m.error().text));
  return std::move(*m);
}

std::expected<void, Error> SatelliteMirrorManifest::validate(const std::string& label) const {
  auto fail = [&](std::string reason) {
    return std::unexpected(Error::invalid_mirror_manifest(label, std::move(reason)));
  };
  if (schema_version != 1)
    return fail("unsupported schema_version " + std::to_string(schema_version) + "; expected 1");
  if (auto g = UtcTimestamp::parse(generated_at_utc); !g)
    return fail("invalid generated_at_utc: " + g.error().message());
  const std::string max = std::to_string(kMaxArtifactBytes);
  std::optional<double> previous;
  for (const SatelliteMirrorEntry& e : snapshots) {
    QUORB_ASSIGN_OR_RETURN(UtcTimestamp q, e.query_time());
    if (previous && !(q.unix_seconds() > *previous))
      return fail("snapshots must be strictly ordered by unique query time");
    previous = q.unix_seconds();
    const std::string& E = e.query_time_utc;
    if (e.source_url.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
      return fail(E + " has an empty source_url");
    if (!lowercase_sha256(e.sha256)) return fail(E + " has an invalid lowercase SHA-256");
    const std::string expected_key = "artifacts/" + e.sha256 + "/satellites.tle" +
                                     (e.encoding == MirrorEncoding::kZstd ? ".zst" : "");
    if (e.key != expected_key) return fail(E + " must use content-addressed key " + expected_key);
    if (e.size_bytes == 0 || e.size_bytes > kMaxArtifactBytes)
      return fail(E + " has invalid size " + std::to_string(e.size_bytes) + " (maximum " + max +
                  ")");
    if (e.encoding == MirrorEncoding::kZstd) {
      if (!e.encoded_sha256) return fail(E + " is zstd-encoded but has no encoded_sha256");
      if (!lowercase_sha256(*e.encoded_sha256))
        return fail(E + " has an invalid lowercase encoded SHA-256");
      if (!e.encoded_size_bytes || *e.encoded_size_bytes == 0 ||
          *e.encoded_size_bytes > kMaxArtifactBytes)
        return fail(E + " has an invalid encoded_size_bytes (maximum " + max + ")");
    } else if (e.encoded_sha256 || e.encoded_size_bytes) {
      return fail(E + " is identity-encoded but declares encoded_* fields");
    }
  }
  return {};
}

std::expected<const SatelliteMirrorEntry*, Error> SatelliteMirrorManifest::nearest(
    UtcTimestamp t, double max_distance_s) const {
  const SatelliteMirrorEntry* best = nullptr;
  double best_distance = 0;
  for (const SatelliteMirrorEntry& e : snapshots) {
    QUORB_ASSIGN_OR_RETURN(UtcTimestamp q, e.query_time());
    const double d = std::fabs(q.unix_seconds() - t.unix_seconds());
    if (!(d <= max_distance_s)) continue;
    if (!best || d <= best_distance) {
      best = &e;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace quorb_satellites::mirror
