// Reader of the object-distance file and the identity of object catalogs.
#include "quorb/catalog/distances.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "quorb/objects/internal/objects_bytes.hpp"
#include "quorb_base/compact.hpp"
#include "quorb_base/digest.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::catalog::distances {

using quorb_base::IoError;

namespace {

// An offset of all ones marks an entry with no note; parse skips its bounds check and record
// leaves that note empty.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// Entry layout: ID offset at 0, distance at 4, lower at 8, upper at 12, the two note offsets at 16
// and 20, then source, method and basis bytes at 24, 25 and 26.
constexpr std::size_t kEntrySize = 28;

IoError invalid(std::string text) {
  return IoError::invalid_data(std::move(text));
}

// Reads fields front to back; every shortfall is the same truncation error.
class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}

  [[nodiscard]] std::expected<std::span<const std::byte>, IoError> take(std::uint64_t n) {
    // checked_add keeps pos + n from wrapping, so a huge length read from the file is reported as
    // truncation; a failed take leaves the position unchanged.
    const auto end = internal::checked_add(pos_, n);
    if (!end || *end > bytes_.size()) return std::unexpected(invalid("distance file is truncated"));
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ = static_cast<std::size_t>(*end);
    return out;
  }

  [[nodiscard]] std::expected<std::string, IoError> str() {
    // A string is a 2-byte length then that many bytes, so at most 65535, and must be UTF-8.
    QUORB_ASSIGN_OR_RETURN(const auto len, take(2));
    QUORB_ASSIGN_OR_RETURN(const auto body, take(internal::load_u16(len.data())));
    const std::string_view s(reinterpret_cast<const char*>(body.data()), body.size());
    if (!quorb_base::is_valid_utf8(s)) {
      return std::unexpected(invalid("distance file string is not UTF-8"));
    }
    return std::string(s);
  }

  [[nodiscard]] std::expected<float, IoError> f32() {
    QUORB_ASSIGN_OR_RETURN(const auto b, take(4));
    return internal::load_f32(b.data());
  }

  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_;
};

// The counted text at `offset` of the string table, when it lies inside and is UTF-8.
std::optional<std::string_view> table_str(std::span<const std::byte> table, std::uint32_t offset) {
  // The sums are done in 64 bits, so an offset near the top of uint32 cannot wrap; in a 5-byte
  // table, offset 3 gives start 5, the length is read from bytes 3 and 4, and any length above 0
  // runs past the end.
  const std::uint64_t start = std::uint64_t{offset} + 2;
  if (start > table.size()) return std::nullopt;
  const std::uint64_t length = internal::load_u16(table.data() + offset);
  if (start + length > table.size()) return std::nullopt;
  const std::string_view s(reinterpret_cast<const char*>(table.data() + start),
                           static_cast<std::size_t>(length));
  if (!quorb_base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

struct TypicalDistance {
  std::uint8_t kind;
  double typical;
  double lower;
  double upper;
};

// Fallback distances per object kind, used by estimate when no entry matches; a kind not listed
// gets no estimate.
constexpr TypicalDistance kTypical[] = {
    {0, 167000000, 78000000, 290000000},
    {1, 1780, 910, 3130},
    {2, 8300, 5300, 14200},
    {3, 1140, 290, 3100},
    {4, 2630, 1200, 4610},
    {5, 2690, 1020, 5090},
    {6, 4500, 1820, 9550},
    {7, 200, 140, 590},
    {8, 1820, 490, 3120},
    {11, 1400, 860, 2000},
};

std::optional<double> finite(float v) {
  // A NaN or infinite bound in the file becomes an absent bound.
  if (!std::isfinite(v)) return std::nullopt;
  return static_cast<double>(v);
}

}  // namespace

std::string CatalogMismatch::message() const {
  return "the object distance file was built for object catalog " + expected +
         ", but this object catalog is " + found +
         "; object IDs change between catalog builds, so use the distance file published with "
         "this objects.bin (or rebuild the distance file against this object catalog)";
}

std::string CatalogMismatch::debug() const {
  return "CatalogMismatch { expected: \"" + expected + "\", found: \"" + found + "\" }";
}

std::array<std::uint8_t, 32> catalog_identity(const objects::ObjectCatalog& catalog) {
  // A catalog that is neither mapped version must hold ObjectCatalogData, or std::get throws.
  const auto& backing = catalog.backing();
  if (const auto* v4 = std::get_if<object_catalog_v4::MappedObjectCatalog>(&backing)) {
    return v4->canonical_digest();
  }
  if (const auto* v3 = std::get_if<object_catalog_v3::MappedObjectCatalog>(&backing)) {
    return quorb_base::sha256(v3->section_bytes());
  }
  const auto& data = std::get<objects::ObjectCatalogData>(backing);
  // For in-memory data the hash covers each object's canonical encoding prefixed by its length as
  // 8 little-endian bytes, so object boundaries are part of the identity.
  quorb_base::Digest digest(quorb_base::DigestAlgorithm::kSha256);
  quorb_base::compact::Writer encoding;
  for (const objects::SkyObject& o : data.objects) {
    encoding.clear();
    objects::encode_canonical(o, encoding);
    std::uint8_t length[8];
    const std::uint64_t n = encoding.bytes().size();
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    digest.update(std::as_bytes(std::span(length)));
    digest.update(encoding.bytes());
  }
  const std::vector<std::uint8_t> sum = digest.finish();
  std::array<std::uint8_t, 32> out{};
  // SHA-256 gives 32 bytes, which fill the array.
  std::copy(sum.begin(), sum.end(), out.begin());
  return out;
}

std::expected<ObjectDistances, IoError> ObjectDistances::open(
    const std::filesystem::path& path, const objects::ObjectCatalog& catalog) {
  // A deleter type rather than decltype(&std::fclose), whose attributes g++ 14 warns it drops.
  struct Close {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(IoError::from_errno());
  std::vector<std::byte> bytes;
  std::byte buffer[65536];
  // Reads in 64 KiB chunks; a short read means end of file or an error, and ferror below tells
  // them apart.
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get()) != 0) return std::unexpected(IoError::from_errno());
  // A file opens only when it parses and its digest matches this catalog, so a file for another
  // catalog build fails here.
  QUORB_ASSIGN_OR_RETURN(auto distances, parse(std::move(bytes)));
  QUORB_TRY(distances.check_catalog(catalog));
  return distances;
}

std::expected<ObjectDistances, IoError> ObjectDistances::parse(std::vector<std::byte> bytes) {
  // Header: magic, entry count as u32 at 8, source count as one byte at 12, string table length as
  // u32 at 16; the body starts at 20 with a 32-byte catalog digest, the catalog name, each
  // source's strings, the entries and the string table, which must end the file exactly.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "QUORBDS1", 8) != 0) {
    return std::unexpected(invalid("not a QUORBDS1 object distance file"));
  }
  if (bytes.size() < 20) return std::unexpected(invalid("distance file is truncated"));
  const std::uint32_t n = internal::load_u32(bytes.data() + 8);
  const std::uint8_t s = static_cast<std::uint8_t>(bytes[12]);
  const std::uint32_t t = internal::load_u32(bytes.data() + 16);

  ObjectDistances out;
  Cursor cursor(bytes, 20);
  QUORB_ASSIGN_OR_RETURN(const auto digest, cursor.take(32));
  std::memcpy(out.digest_.data(), digest.data(), 32);
  QUORB_ASSIGN_OR_RETURN(out.catalog_name_, cursor.str());
  for (std::uint32_t i = 0; i < s; ++i) {
    DistanceSource source;
    for (std::string& text : source.texts) {
      QUORB_ASSIGN_OR_RETURN(text, cursor.str());
    }
    out.sources_.push_back(std::move(source));
  }
  // n is widened to 64 bits before multiplying by 28, so a large count cannot wrap, and take
  // rejects a size past the end.
  QUORB_ASSIGN_OR_RETURN(const auto entry_bytes, cursor.take(std::uint64_t{n} * kEntrySize));
  QUORB_ASSIGN_OR_RETURN(const auto table, cursor.take(t));
  if (cursor.position() != bytes.size()) {
    return std::unexpected(invalid("distance file has trailing bytes"));
  }

  // IDs must rise strictly, which the binary search in get needs and which also forbids
  // duplicates.
  std::optional<std::string_view> previous;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::byte* p = entry_bytes.data() + std::size_t{i} * kEntrySize;
    RawEntry e;
    e.id = internal::load_u32(p);
    e.distance = internal::load_f32(p + 4);
    e.lower = internal::load_f32(p + 8);
    e.upper = internal::load_f32(p + 12);
    e.first_note = internal::load_u32(p + 16);
    e.second_note = internal::load_u32(p + 20);
    e.source = static_cast<std::uint8_t>(p[24]);
    e.method = static_cast<std::uint8_t>(p[25]);
    e.basis = static_cast<std::uint8_t>(p[26]);

    const auto id = table_str(table, e.id);
    if (!id) return std::unexpected(invalid("distance entry ID lies outside the string table"));
    // string_view compares bytewise, so the order is by raw UTF-8 bytes.
    if (previous && !(*previous < *id)) {
      return std::unexpected(invalid("distance entries are not sorted by unique ID"));
    }
    previous = id;
    for (const std::uint32_t note : {e.first_note, e.second_note}) {
      if (note != kNone && !table_str(table, note)) {
        return std::unexpected(invalid("distance entry string lies outside the table"));
      }
    }
    // Bit patterns 1 to 0x7F7FFFFF are exactly the positive finite floats, from the smallest
    // subnormal to the largest value; zero, negatives (sign bit set), infinity and NaN fall
    // outside.
    const auto bits = std::bit_cast<std::uint32_t>(e.distance);
    if (bits < 1 || bits > 0x7F7FFFFF) {
      return std::unexpected(invalid("distance for " + std::string(*id) + " is not positive"));
    }
    // Entries may name only sources read above; method is not checked here, and record maps values
    // outside 1 to 10 to 0.
    if (e.source >= s) {
      return std::unexpected(
          invalid("distance for " + std::string(*id) + " names an unknown source"));
    }
    if (e.basis >= 4) {
      return std::unexpected(invalid("distance for " + std::string(*id) + " has an unknown basis"));
    }
    out.entries_.push_back(e);
  }
  // The table is kept only once every entry passes; record and get read IDs and notes from this
  // copy.
  out.table_.assign(table.begin(), table.end());
  return out;
}

std::expected<void, IoError> ObjectDistances::check_catalog(
    const objects::ObjectCatalog& catalog) const {
  const auto identity = catalog_identity(catalog);
  // The mismatch message carries both digests in lowercase hex, the file's first.
  if (identity == digest_) return {};
  return std::unexpected(invalid(
      CatalogMismatch{quorb_base::lowercase_hex(digest_), quorb_base::lowercase_hex(identity)}
          .message()));
}

DistanceRecord ObjectDistances::record(const RawEntry& e) const {
  // A missing ID string becomes an empty view; source points into this object's sources_, so it
  // stays valid only while this ObjectDistances lives.
  DistanceRecord r;
  r.lower = finite(e.lower);
  r.upper = finite(e.upper);
  r.id = table_str(table_, e.id).value_or(std::string_view());
  r.distance = static_cast<double>(e.distance);
  if (e.source < sources_.size()) r.source = &sources_[e.source];
  if (e.first_note != kNone) r.first_note = table_str(table_, e.first_note);
  if (e.second_note != kNone) r.second_note = table_str(table_, e.second_note);
  r.basis = e.basis;
  r.method = e.method >= 1 && e.method <= 10 ? e.method : 0;
  return r;
}

std::optional<DistanceRecord> ObjectDistances::get(std::string_view id) const {
  if (entries_.empty()) return std::nullopt;
  const auto key = [&](const RawEntry& e) {
    return table_str(table_, e.id).value_or(std::string_view());
  };
  // The first entry greater than `id`; the one before it is the last not greater.
  std::size_t lo = 0;
  std::size_t hi = entries_.size();
  // Finds the first entry whose ID is greater than id: with IDs A, C, E, looking up C ends at lo =
  // 2 and entry 1 matches; looking up B ends at lo = 1, and entry A differs, so nothing is found.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (key(entries_[mid]) <= id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo of 0 means every ID is greater than id.
  if (lo == 0) return std::nullopt;
  const RawEntry& e = entries_[lo - 1];
  if (key(e) != id) return std::nullopt;
  return record(e);
}

std::optional<DistanceRecord> ObjectDistances::estimate(const objects::SkyObject& object) const {
  const auto& meta = object.metadata;
  // The object's ID is tried first, then each alias in order; empty names are not looked up.
  if (!meta.id.empty()) {
    if (auto r = get(meta.id)) return r;
  }
  for (const std::string& alias : meta.aliases) {
    if (alias.empty()) continue;
    if (auto r = get(alias)) return r;
  }
  // Without a match, the first row for the object's kind gives a typical distance and range,
  // tagged kKindDefaultBasis with method 0 and no source set here.
  for (const TypicalDistance& t : kTypical) {
    if (t.kind != object.kind) continue;
    DistanceRecord r;
    r.lower = t.lower;
    r.upper = t.upper;
    r.id = meta.id;
    r.distance = t.typical;
    r.basis = kKindDefaultBasis;
    r.method = 0;
    return r;
  }
  return std::nullopt;
}

}  // namespace quorb::catalog::distances
