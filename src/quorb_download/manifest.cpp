// Reading and validating the catalog bundle manifest, and planning a request from it.
#include "quorb_download/manifest.hpp"

#include <algorithm>

#include "quorb_base/expected.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_json/fields.hpp"
#include "quorb_json/reader.hpp"

namespace quorb_download::manifest {
namespace {

using quorb_json::ReadError;
using quorb_json::Value;

// The version is only matched on these prefixes. The suffix can be anything, even empty, so
// "catalog-bundle-v4-" is accepted.
constexpr std::string_view kV2Prefix = "catalog-bundle-v2-";
constexpr std::string_view kV4Prefix = "catalog-bundle-v4-";

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error::invalid_manifest(std::move(message)));
}

// Requires exactly 64 characters, all 0-9 or a-f. Uppercase digits or 63 characters are refused.
bool is_lower_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Requires a non-empty string of lowercase letters, digits and '-'. "zstd" and "br-2" pass, "Zstd"
// does not.
bool is_valid_encoding(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Joins the names with ", " in the container's order. For a std::set that order is byte-wise
// ascending.
std::string joined(const auto& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Field readers of the entry tables.
std::expected<void, ReadError> read_text(const Value& v, std::string& out) {
  QUORB_ASSIGN_OR_RETURN(out, quorb_json::read_string(v));
  return {};
}
std::expected<void, ReadError> read_bytes(const Value& v, std::uint64_t& out) {
  QUORB_ASSIGN_OR_RETURN(out, quorb_json::read_u64(v));
  return {};
}

// The member pointer is a template argument, so each string field gets its own plain function that
// fits the Field table.
template <typename T, std::string T::*member>
std::expected<void, ReadError> text_field(const Value& v, T& out) {
  return read_text(v, out.*member);
}
// Both entry types have a bytes member, so one template serves both tables.
template <typename T>
std::expected<void, ReadError> bytes_field(const Value& v, T& out) {
  return read_bytes(v, out.bytes);
}
// The table marks "key" as the only file field that is not required. An explicit JSON null is also
// taken as no key.
std::expected<void, ReadError> optional_key(const Value& v, ManifestFile& out) {
  if (v.kind == Value::Kind::kNull) {
    out.key.reset();
    return {};
  }
  auto s = quorb_json::read_string(v);
  // Replaces the string reader's error so that the message names both accepted types.
  if (!s) return std::unexpected(quorb_json::invalid_type(v, "a string or null"));
  out.key = std::move(*s);
  return {};
}

// The order of the rows is the positional order of the array form: name, key, bytes, sha256. An
// entry written as an array must have all four elements.
constexpr quorb_json::Field<ManifestFile> kFileFields[] = {
    {"name", true, text_field<ManifestFile, &ManifestFile::name>},
    {"key", false, optional_key},
    {"bytes", true, bytes_field<ManifestFile>},
    {"sha256", true, text_field<ManifestFile, &ManifestFile::sha256>},
};
constexpr quorb_json::Field<ManifestTransport> kTransportFields[] = {
    {"name", true, text_field<ManifestTransport, &ManifestTransport::name>},
    {"encoding", true, text_field<ManifestTransport, &ManifestTransport::encoding>},
    {"key", true, text_field<ManifestTransport, &ManifestTransport::key>},
    {"bytes", true, bytes_field<ManifestTransport>},
    {"sha256", true, text_field<ManifestTransport, &ManifestTransport::sha256>},
};

// Reads an array of records. Unknown object keys are skipped, and an array-form record must have
// every element. The first bad item ends the read with its error.
template <typename T>
std::expected<std::vector<T>, ReadError> read_entries(
    const Value& v, std::string_view record, std::span<const quorb_json::Field<T>> fields) {
  if (v.kind != Value::Kind::kArray)
    return std::unexpected(quorb_json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    T entry;
    QUORB_TRY(quorb_json::read_record(item, record, fields, quorb_json::UnknownKeys::kSkip,
                                      quorb_json::ArrayForm::kAllElements, entry));
    out.push_back(std::move(entry));
  }
  return out;
}

// The document shape: "transports" read where it stands, "version" and "files" after the
// object is closed, other members skipped.
std::expected<BundleManifest, ReadError> read_document(const Value& root) {
  // The expected type is named as the document struct, which is the text the JSON-layer errors
  // show.
  if (root.kind != Value::Kind::kObject)
    return std::unexpected(quorb_json::invalid_type(root, "struct BundleManifestDocument"));
  const Value* version = nullptr;
  const Value* files = nullptr;
  bool have_transports = false;
  BundleManifest out;
  // This is one pass in document order. "transports" is read at once, so its type error wins over
  // a bad version that appears earlier. "version" and "files" are only remembered as pointers.
  for (const auto& m : root.members) {
    const bool is_version = m.key == "version";
    const bool is_files = m.key == "files";
    const bool is_transports = m.key == "transports";
    if (!is_version && !is_files && !is_transports) continue;
    // Duplicates are detected only for the three known members. Repeated unknown members are
    // skipped like any other unknown member.
    if ((is_version && version) || (is_files && files) || (is_transports && have_transports))
      return std::unexpected(ReadError{"duplicate field `" + m.key + "`", m.at});
    if (is_version) version = &m.value;
    if (is_files) files = &m.value;
    if (is_transports) {
      have_transports = true;
      QUORB_ASSIGN_OR_RETURN(out.transports, read_entries<ManifestTransport>(
                                                 m.value, "ManifestTransport", kTransportFields));
    }
  }
  // Missing-field errors carry the object's own position. For {"files": []} the tests expect
  // column 13, which is the closing brace.
  if (!version) return std::unexpected(ReadError{"missing field `version`", root.at});
  if (!files) return std::unexpected(ReadError{"missing field `files`", root.at});
  // "version" is read before "files", so a version that is not a string is reported before a bad
  // file entry.
  QUORB_ASSIGN_OR_RETURN(out.version, quorb_json::read_string(*version));
  QUORB_ASSIGN_OR_RETURN(out.files,
                         read_entries<ManifestFile>(*files, "ManifestFile", kFileFields));
  return out;
}

// Where the first JSON value of `text`, which begins at `i`, ends; for text whose first value
// the reader found complete.
std::size_t value_end(std::string_view text, std::size_t i) {
  // depth counts open brackets. Strings are skipped whole, so brackets inside them are not
  // counted.
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      // A string at depth 0 is the whole value. The min keeps the result in range for an
      // unterminated string.
      if (depth == 0) return std::min(i + 1, text.size());
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Closing at depth 1 closes the outermost container. For {"a":[1]} x, the depth goes 1, 2,
      // back to 1 at ']', and '}' returns 9.
      if (depth <= 1) return i + 1;
      --depth;
    } else if (depth == 0) {  // a number or a literal
      // A top-level number or literal ends at the first delimiter: "true x" gives 4.
      return std::min(text.find_first_of(" \t\r\n,:[]{}\"", i), text.size());
    }
  }
  return text.size();
}

// The reader's position (1-based line, byte column) of the byte at `offset`.
quorb_json::Position position_at(std::string_view text, std::size_t offset) {
  quorb_json::Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  p.column = offset - line_start + 1;
  return p;
}

// The parsed document, with the fault of what follows it when anything does: the document's
// shape is judged before its trailing characters.
struct Parsed {
  Value root;
  std::optional<ReadError> trailing;
};

std::expected<Parsed, ReadError> parse_json(std::string_view bytes) {
  const auto first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    std::size_t line = 1, column = 0;
    for (char c : bytes) {
      if (c == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return std::unexpected(ReadError{"EOF while parsing a value", {line, column}});
  }
  // A full parse that succeeds means nothing follows the value.
  auto v = quorb_json::parse(bytes);
  if (v) return Parsed{std::move(*v), std::nullopt};
  // Only the reader's "expected end of input" text marks a complete first value followed by more
  // input. Any other syntax error is returned unchanged.
  if (v.error().text.find("expected end of input") == std::string::npos)
    return std::unexpected(v.error());
  // The first value is complete: it is read, and the first character after it is the fault.
  const std::size_t end = value_end(bytes, first);
  // stray is the first non-whitespace byte after the value, or the end of the input.
  const std::size_t stray = std::min(bytes.find_first_not_of(" \t\r\n", end), bytes.size());
  // The value alone is parsed again, so the caller can judge the document's shape before the
  // trailing fault. If that parse fails, the original position is kept.
  auto value = quorb_json::parse(bytes.substr(0, end));
  if (!value) return std::unexpected(ReadError{"trailing characters", v.error().at});
  // The trailing fault is kept aside. parse reports it only after read_document succeeds, so
  // {"files": []} x reports the missing version.
  return Parsed{std::move(*value), ReadError{"trailing characters", position_at(bytes, stray)}};
}

std::expected<void, Error> check_transports(const BundleManifest& m) {
  // Keyed by name and encoding, so a file may have several encodings but only one transport per
  // encoding.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& t : m.transports) {
    QUORB_TRY(validate_file_name(t.name));
    const bool known = std::any_of(m.files.begin(), m.files.end(),
                                   [&](const ManifestFile& f) { return f.name == t.name; });
    // The name has already passed validate_file_name, so an unsafe name is reported before an
    // unknown one.
    if (!known) return invalid("alternate transport references unknown file " + t.name);
    if (!is_valid_encoding(t.encoding))
      return invalid(t.name + " has an invalid transport encoding " + quote_text(t.encoding));
    // The duplicate check comes before the size and digest checks, so a second zstd copy with 0
    // bytes and a bad digest is reported as a duplicate.
    if (!seen.insert({t.name, t.encoding}).second)
      return invalid(t.name + " has duplicate " + t.encoding + " transports");
    if (t.bytes == 0) return invalid(t.name + " " + t.encoding + " transport is empty");
    if (!is_lower_hex_digest(t.sha256))
      return invalid(t.name + " " + t.encoding + " transport has an invalid lowercase SHA-256");
    // The key must lie in the directory named by the transport's own digest, not the file's
    // digest.
    const std::string prefix = "artifacts/" + t.sha256 + "/";
    if (!t.key.starts_with(prefix))
      return invalid(t.name + " " + t.encoding + " transport must use an immutable key below " +
                     prefix);
    const std::string_view rest = std::string_view(t.key).substr(prefix.size());
    // What follows the prefix must be a single accepted name with no further '/';
    // "x/objects.bin.zst" is refused.
    QUORB_TRY(validate_file_name(rest));
    // Only zstd fixes the file name, which must be the name plus ".zst". Other encodings may use
    // any accepted name.
    if (t.encoding == "zstd" && rest != t.name + ".zst")
      return invalid(t.name + " zstd transport must use filename " + t.name + ".zst");
  }
  return {};
}

}  // namespace

const std::set<std::string>& CatalogSet::names() const noexcept {
  static const std::set<std::string> kNone;
  // A function-local static empty set gives All a reference that stays valid for the life of the
  // program.
  return names_ ? *names_ : kNone;
}

CatalogSet CatalogSet::with(CatalogSet set, CatalogDataset dataset) {
  // All is returned unchanged. A name already in the set is not added twice.
  if (set.names_) set.names_->insert(std::string(file_name(dataset)));
  return set;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const quorb_base::Utf8Char ch = quorb_base::decode_utf8(text, i);
    const std::string_view raw = text.substr(i, ch.length);
    i += ch.length;
    switch (ch.code) {
      case '\\':
        out += "\\\\";
        // continue moves on to the next character, skipping the control and copy steps below.
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    const char32_t c = ch.code;
    // Covers the C0 controls, DEL and the C1 controls U+0080 to U+009F.
    const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
    if (control) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string digits;
      // Hex digits without leading zeros, built from the low end. 0x1f gives "1f" and 0x1 gives
      // "1". The loop runs at least once.
      for (char32_t v = c; v != 0 || digits.empty(); v >>= 4)
        digits.insert(digits.begin(), kHex[v & 0xf]);
      out += "\\u{" + digits + "}";
    } else {
      out += raw;
    }
  }
  return out + "\"";
}

// The check works on bytes, so names with multibyte UTF-8 characters pass. The control-byte rule
// catches only bytes below 0x20 and 0x7F.
std::expected<void, Error> validate_file_name(std::string_view name) {
  const bool unsafe = name.empty() || name == "." || name == ".." ||
                      name.find_first_of("/\\") != std::string_view::npos ||
                      std::any_of(name.begin(), name.end(), [](char c) {
                        const auto b = static_cast<unsigned char>(c);
                        return b < 0x20 || b == 0x7f;
                      });
  if (unsafe) return invalid("unsafe artifact filename: " + quote_text(name));
  return {};
}

int BundleManifest::version_number() const noexcept {
  if (version.starts_with(kV2Prefix)) return 2;
  if (version.starts_with(kV4Prefix)) return 4;
  return 0;
}

// The version is checked first. Then each file is checked in turn: name, size, digest, key and
// duplicate. The completeness check against STANDARD_DATASETS comes last.
std::expected<void, Error> BundleManifest::validate() const {
  const int number = version_number();
  if (number == 0)
    return invalid("unsupported version " + version +
                   "; expected catalog-bundle-v2-* or catalog-bundle-v4-*");
  // string_views into files are valid here because files does not change during this const call.
  std::set<std::string_view> names;
  for (const auto& f : files) {
    QUORB_TRY(validate_file_name(f.name));
    if (f.bytes == 0) return invalid(f.name + " is empty");
    if (!is_lower_hex_digest(f.sha256))
      return invalid(f.name + " has an invalid lowercase SHA-256");
    if (number == 2) {
      if (f.key) return invalid("legacy v2 artifact " + f.name + " must not define a key");
    } else {
      // A v4 key must be exactly artifacts/<sha256>/<name>, so the key follows from the file's
      // digest and name.
      const std::string expected = "artifacts/" + f.sha256 + "/" + f.name;
      if (!f.key || *f.key != expected)
        return invalid("v4 artifact " + f.name + " must use immutable key " + expected);
    }
    // The duplicate check comes after the key check, so a second copy with a wrong key reports the
    // key.
    if (!names.insert(f.name).second) return invalid("duplicate file: " + f.name);
  }
  std::vector<std::string_view> missing;
  // Missing names are listed in STANDARD_DATASETS order.
  for (std::string_view s : STANDARD_DATASETS)
    if (!names.contains(s)) missing.push_back(s);
  if (!missing.empty())
    return invalid("catalog bundle v" + std::to_string(number) +
                   " is incomplete; missing: " + joined(missing));
  return {};
}

std::expected<std::vector<ManifestFile>, Error> BundleManifest::plan(const CatalogSet& set) const {
  // BundleManifest is a public struct that callers can build or change, so plan checks it again.
  QUORB_TRY(validate());
  std::set<std::string> offered;
  for (const auto& f : files) offered.insert(f.name);
  // Every requested name must be offered. Missing names are listed in set order, and offered names
  // in sorted order, including extra files.
  if (!set.is_all()) {
    std::vector<std::string> missing;
    for (const auto& n : set.names())
      if (!offered.contains(n)) missing.push_back(n);
    if (!missing.empty())
      return invalid("requested file(s) unavailable: " + joined(missing) +
                     "; the manifest offers: " + joined(offered));
  }
  std::vector<ManifestFile> out;
  for (const auto& f : files) {
    // All selects only the standard datasets, so extra files are skipped. In both branches the
    // output keeps document order.
    const bool wanted = set.is_all() ? std::find(STANDARD_DATASETS.begin(), STANDARD_DATASETS.end(),
                                                 f.name) != STANDARD_DATASETS.end()
                                     : set.names().contains(f.name);
    if (wanted) out.push_back(f);
  }
  // This happens for a Named set with no names, because it passes the missing-name check.
  if (out.empty()) return invalid("nothing matched the requested set");
  return out;
}

std::expected<BundleManifest, Error> BundleManifestDocument::parse(std::string_view bytes) {
  // Both syntax and shape faults become ManifestJson errors. Rule faults later become
  // InvalidManifest errors.
  const auto json_error = [](const ReadError& e) { return Error::manifest_json(e.message()); };
  QUORB_ASSIGN_OR_RETURN_MAPPED(Parsed parsed, parse_json(bytes), json_error);
  QUORB_ASSIGN_OR_RETURN_MAPPED(BundleManifest manifest, read_document(parsed.root), json_error);
  // The trailing fault is reported only now, after the shape is known to be good.
  if (parsed.trailing) return std::unexpected(json_error(*parsed.trailing));
  QUORB_TRY(manifest.validate());
  // This check comes after validate, so a bad v2 file list is reported before the transports are
  // refused.
  if (manifest.version_number() == 2 && !manifest.transports.empty())
    return invalid("legacy v2 manifests must not define alternate transports");
  QUORB_TRY(check_transports(manifest));
  return manifest;
}

}  // namespace quorb_download::manifest
