// Reader of the mapped v3 object section and the designation key function.
#include "quorb/objects/object_catalog_v3.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorb/objects/internal/objects_bytes.hpp"
#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::object_catalog_v3 {

using internal::checked_add;
using internal::checked_mul;
using internal::load_f32;
using internal::load_f64;
using internal::load_u16;
using internal::load_u32;
using internal::load_u64;

namespace {

// Record layout as object() reads it: a kind byte, three zero bytes, RA and Dec as f64, four f32
// sizes, four 6-byte string refs and four 6-byte list refs.
constexpr std::uint64_t kObjectRecordSize = 84;
using quorb_base::kDegToRad;
using quorb_base::kRadToDeg;

IoError invalid(const char* text) {
  return IoError::invalid_data(text);
}

// Rounds up to a multiple of 8: 300 becomes 304, and 304 stays 304.
constexpr std::uint64_t align8(std::uint64_t v) noexcept {
  return (v + 7) & ~std::uint64_t{7};
}

// A stored NaN marks an absent value.
std::optional<float> unless_nan(float v) {
  if (std::isnan(v)) return std::nullopt;
  return v;
}

// Kinds above 13 are read as 12, and 0..13 pass unchanged.
std::uint8_t stored_kind(std::uint8_t kind) {
  return kind > 13 ? 12 : kind;
}

}  // namespace

// Splits declination into `bands` equal bands of height h degrees. Each band gets the fewest tiles
// whose RA width times cos(centre) is at most h, and never fewer than one. With 180 bands, the
// band centred at −89.5° has cos ≈ 0.0087, and 0.0087 × 360 ≈ 3.14 gives 4 tiles; the band at 0.5°
// gets 360. Tiles are numbered band by band, so firsts_ holds running sums of the counts and
// n_tiles_ their total.
Grid::Grid(std::uint32_t bands) {
  const double h = 180.0 / static_cast<double>(bands);
  firsts_.resize(bands);
  counts_.resize(bands);
  std::uint32_t first = 0;
  for (std::uint32_t i = 0; i < bands; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * h - 90.0;
    const double c = std::max(std::cos(centre * kDegToRad), 1e-6);
    const auto count =
        std::max(quorb_base::saturating_cast<std::uint32_t>(std::ceil(c * 360.0 / h)), 1U);
    firsts_[i] = first;
    counts_[i] = count;
    first += count;
  }
  n_tiles_ = first;
}

std::expected<MappedObjectCatalog, IoError> MappedObjectCatalog::from_mmap(
    std::shared_ptr<const quorb_base::MappedFile> map, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t map_size = map->size();
  // Testing length against map_size − offset, after offset ≤ map_size, avoids computing offset +
  // length, which could overflow.
  if (offset > map_size || length > map_size - offset) {
    return std::unexpected(invalid("v3 object catalog section is out of bounds"));
  }
  const std::byte* h = map->bytes().data() + offset;
  // The magic bytes are compared only after length ≥ kHeaderSize, so the header reads below stay
  // inside the section.
  if (length < kHeaderSize || std::memcmp(h, "QUORBOB3", 8) != 0) {
    return std::unexpected(invalid("not a quorb v3 object catalog"));
  }
  const std::uint32_t bands = load_u32(h + 12);
  // Offset 8 must hold the header size itself, and offset 12 a band count in 1..kMaxBands.
  if (load_u32(h + 8) != kHeaderSize || bands < 1 || bands > kMaxBands) {
    return std::unexpected(invalid("invalid object catalog header"));
  }
  // The counts are 32-bit fields widened so the offset arithmetic below runs in 64 bits. Only the
  // string table length is stored as 64-bit.
  const std::uint64_t objects = load_u32(h + 16);
  const std::uint64_t tiles = load_u32(h + 20);
  const std::uint64_t candidates = load_u32(h + 24);
  const std::uint64_t names = load_u32(h + 28);
  const std::uint64_t refs = load_u32(h + 32);
  const std::uint64_t strings = load_u64(h + 40);

  // Every count is at most 2^32 and every record at most 84 bytes, so only the final addition
  // of the 64-bit string table length can overflow.
  const std::uint64_t tiles_offset = align8(kHeaderSize + kObjectRecordSize * objects);
  const std::uint64_t candidates_offset = tiles_offset + 8 * tiles;
  const std::uint64_t names_offset = align8(candidates_offset + 4 * candidates);
  const std::uint64_t refs_offset = names_offset + 16 * names;
  const std::uint64_t strings_offset = align8(refs_offset + 6 * refs);
  const auto total = checked_add(strings_offset, strings);
  // An overflowing total is reported as invalid input rather than invalid data.
  if (!total) {
    return std::unexpected(IoError::invalid_input("object catalog is too large for the v3 format"));
  }
  // The offsets stored at 48 through 96 must equal the ones computed from the counts, and the
  // stored end must equal the section length. This way every later table read lands where the
  // layout puts it.
  if (load_u64(h + 48) != kHeaderSize || load_u64(h + 56) != tiles_offset ||
      load_u64(h + 64) != candidates_offset || load_u64(h + 72) != names_offset ||
      load_u64(h + 80) != refs_offset || load_u64(h + 88) != strings_offset ||
      load_u64(h + 96) != *total || *total != length) {
    return std::unexpected(invalid("object catalog section bounds are inconsistent"));
  }

  MappedObjectCatalog catalog(bands);
  // The grid depends only on the band count. The stored tile table must have exactly its tile
  // count, since candidates() turns grid positions into tile indices.
  if (catalog.grid_.n_tiles() != tiles) {
    return std::unexpected(invalid("object catalog tile count is inconsistent"));
  }
  catalog.map_ = std::move(map);
  catalog.section_offset_ = offset;
  catalog.section_length_ = length;
  // These narrowing casts lose nothing, because each value was read from a 32-bit field.
  catalog.objects_ = static_cast<std::uint32_t>(objects);
  catalog.tiles_ = static_cast<std::uint32_t>(tiles);
  catalog.candidates_ = static_cast<std::uint32_t>(candidates);
  catalog.names_ = static_cast<std::uint32_t>(names);
  catalog.string_refs_ = static_cast<std::uint32_t>(refs);
  catalog.string_table_length_ = strings;
  catalog.objects_offset_ = kHeaderSize;
  catalog.tiles_offset_ = tiles_offset;
  catalog.candidates_offset_ = candidates_offset;
  catalog.names_offset_ = names_offset;
  catalog.string_refs_offset_ = refs_offset;
  catalog.string_table_offset_ = strings_offset;
  return catalog;
}

std::span<const std::byte> MappedObjectCatalog::section_bytes() const noexcept {
  return map_->bytes().subspan(static_cast<std::size_t>(section_offset_),
                               static_cast<std::size_t>(section_length_));
}

std::expected<const std::byte*, IoError> MappedObjectCatalog::at(std::uint64_t table_offset,
                                                                 std::uint64_t index,
                                                                 std::uint64_t record_size) const {
  // Computes table_offset + index × record_size and its end, checking for overflow at each step.
  // For example, index 3 of 8-byte records at table offset 100 spans 124..132, which must fit in
  // section_length_. Offsets are relative to the section; the returned pointer adds
  // section_offset_.
  const auto rel = checked_mul(index, record_size);
  const auto pos = rel ? checked_add(table_offset, *rel) : std::nullopt;
  const auto end = pos ? checked_add(*pos, record_size) : std::nullopt;
  if (!end) return std::unexpected(invalid("object catalog offset overflow"));
  if (*end > section_length_) return std::unexpected(invalid("truncated object catalog"));
  return map_->bytes().data() + section_offset_ + *pos;
}

std::expected<std::string_view, IoError> MappedObjectCatalog::string_from_ref(
    std::uint32_t offset, std::uint16_t length) const {
  // Bounds are relative to the string table, with a subtraction instead of offset + length. The
  // view points into the mapped bytes without copying and is refused unless it is valid UTF-8.
  if (offset > string_table_length_ || length > string_table_length_ - offset) {
    return std::unexpected(invalid("object string reference is out of bounds"));
  }
  const std::byte* p = map_->bytes().data() + section_offset_ + string_table_offset_ + offset;
  const std::string_view s(reinterpret_cast<const char*>(p), length);
  if (!quorb_base::is_valid_utf8(s)) return std::unexpected(invalid("object string is not UTF-8"));
  return s;
}

std::expected<std::vector<std::string>, IoError> MappedObjectCatalog::string_list(
    std::uint32_t first, std::uint16_t count) const {
  // first + count is formed in 64 bits, so a first near 2^32 cannot wrap.
  if (std::uint64_t{first} + count > string_refs_) {
    return std::unexpected(invalid("object string list is out of bounds"));
  }
  std::vector<std::string> out;
  for (std::uint64_t j = first; j < std::uint64_t{first} + count; ++j) {
    if (j >= string_refs_)
      return std::unexpected(invalid("object list string index is out of bounds"));
    // Each ref is 6 bytes, a u32 offset and a u16 length into the string table. Each string is
    // copied into the result.
    QUORB_ASSIGN_OR_RETURN(const std::byte* p, at(string_refs_offset_, j, 6));
    QUORB_ASSIGN_OR_RETURN(const std::string_view s, string_from_ref(load_u32(p), load_u16(p + 4)));
    out.emplace_back(s);
  }
  return out;
}

std::expected<objects::SkyObject, IoError> MappedObjectCatalog::object(std::uint32_t i) const {
  if (i >= objects_) return std::unexpected(invalid("object record index is out of bounds"));
  QUORB_ASSIGN_OR_RETURN(const std::byte* r, at(objects_offset_, i, kObjectRecordSize));
  // A record with any of bytes 1–3 set is refused rather than read.
  if (r[1] != std::byte{0} || r[2] != std::byte{0} || r[3] != std::byte{0}) {
    return std::unexpected(invalid("object record reserved bytes are nonzero"));
  }
  objects::SkyObject o;
  o.kind = stored_kind(static_cast<std::uint8_t>(r[0]));
  o.ra = load_f64(r + 4);
  o.dec = load_f64(r + 12);
  o.magnitude = unless_nan(load_f32(r + 20));
  o.major_axis_arcmin = unless_nan(load_f32(r + 24));
  o.minor_axis_arcmin = unless_nan(load_f32(r + 28));
  o.position_angle_deg = unless_nan(load_f32(r + 32));

  // The refs at 36, 42, 48 and 54 fill the name, common name, id and source, in that order.
  std::string* texts[] = {&o.name, &o.common_name, &o.metadata.id, &o.metadata.source};
  for (int k = 0; k < 4; ++k) {
    const std::byte* ref = r + 36 + 6 * k;
    QUORB_ASSIGN_OR_RETURN(const std::string_view s,
                           string_from_ref(load_u32(ref), load_u16(ref + 4)));
    texts[k]->assign(s);
  }
  // The list refs at 60, 66, 72 and 78 each hold a u32 first index and a u16 count into the string
  // refs table. The last one ends at byte 84.
  std::vector<std::string>* lists[] = {&o.metadata.alternate_names, &o.metadata.related_ids,
                                       &o.metadata.aliases, &o.metadata.extra_texts};
  for (int k = 0; k < 4; ++k) {
    const std::byte* ref = r + 60 + 6 * k;
    QUORB_ASSIGN_OR_RETURN(*lists[k], string_list(load_u32(ref), load_u16(ref + 4)));
  }
  return o;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, IoError> MappedObjectCatalog::tile_range(
    std::uint32_t t) const {
  if (t >= tiles_) return std::unexpected(invalid("object tile index is out of bounds"));
  QUORB_ASSIGN_OR_RETURN(const std::byte* p, at(tiles_offset_, t, 8));
  const std::uint32_t first = load_u32(p);
  const std::uint32_t count = load_u32(p + 4);
  // A tile entry is a u32 first candidate and a u32 count. The range must lie inside the candidate
  // table, checked without adding the two.
  if (first > candidates_ || count > candidates_ - first) {
    return std::unexpected(invalid("object tile candidate range is out of bounds"));
  }
  return std::pair{first, count};
}

std::expected<std::vector<std::uint32_t>, IoError> MappedObjectCatalog::candidates(
    double ra_deg, double dec_deg, double radius_deg) const {
  // Tile indices are collected first; their candidate lists are read afterwards.
  std::vector<std::uint32_t> tiles;
  // A radius of 180° or more covers the sphere, so every tile is taken.
  if (radius_deg >= 180.0) {
    for (std::uint32_t t = 0; t < tiles_; ++t) tiles.push_back(t);
  } else {
    const auto bands = static_cast<std::int64_t>(grid_.bands());
    // Maps a declination to its band, clamped so −90 goes to band 0 and +90 to the last band
    // instead of one past it.
    const auto band_of = [&](double d) {
      const double v = std::floor((d + 90.0) / 180.0 * static_cast<double>(bands));
      return std::clamp(quorb_base::saturating_cast<std::int64_t>(v), std::int64_t{0}, bands - 1);
    };
    const std::int64_t lo = band_of(std::max(dec_deg - radius_deg, -90.0));
    const std::int64_t hi = band_of(std::min(dec_deg + radius_deg, 90.0));
    // Half of the RA span the circle covers at dec_deg, asin(sin r / cos dec). For example, dec 0
    // with radius 1 gives 1°. When the circle reaches a pole every RA is inside, so the span stays
    // 180.
    double half_width = 180.0;
    if (!(std::abs(dec_deg) + radius_deg >= 90.0)) {
      const double s = std::sin(radius_deg * kDegToRad) / std::cos(dec_deg * kDegToRad);
      half_width = std::abs(std::asin(std::clamp(s, -1.0, 1.0)) * kRadToDeg);
    }
    for (std::int64_t j = lo; j <= hi; ++j) {
      const auto band = static_cast<std::uint32_t>(j);
      const std::uint32_t first = grid_.band_first(band);
      const std::uint64_t m = grid_.band_tiles(band);
      const auto all = [&] {
        for (std::uint64_t k = 0; k < m; ++k)
          tiles.push_back(static_cast<std::uint32_t>(first + k));
      };
      if (half_width >= 180.0) {
        all();
        continue;
      }
      // The run starts at the tile holding ra − half_width and covers ceil(2 · half_width / w) + 1
      // tiles, wrapping through % m. For example, RA 10, half width 1 and m 360 give w = 1, start
      // tile 9 and k = 3, so tiles 9, 10 and 11.
      const double a = quorb_base::wrap_degrees(ra_deg - half_width);
      const double w = 360.0 / static_cast<double>(m);
      const std::uint64_t k0 = quorb_base::saturating_cast<std::uint32_t>(
                                   std::floor(std::clamp(a / w, 0.0, 4294967295.0))) %
                               m;
      const std::uint64_t k = std::uint64_t{quorb_base::saturating_cast<std::uint32_t>(
                                  std::ceil(2.0 * half_width / w))} +
                              1;
      // A run as long as the band would wrap onto tiles already pushed, so the whole band is taken
      // once instead.
      if (k >= m) {
        all();
        continue;
      }
      for (std::uint64_t c = 0; c < k; ++c) {
        tiles.push_back(static_cast<std::uint32_t>(first + (k0 + c) % m));
      }
    }
  }

  std::vector<std::uint32_t> out;
  std::vector<bool> seen;
  // An object listed in several tiles is kept only at its first appearance. The output follows
  // that first-seen order and is not sorted.
  for (const std::uint32_t t : tiles) {
    QUORB_ASSIGN_OR_RETURN(const auto range, tile_range(t));
    for (std::uint64_t c = range.first; c < std::uint64_t{range.first} + range.second; ++c) {
      // Each candidate entry is a 4-byte object index, checked against the object count.
      QUORB_ASSIGN_OR_RETURN(const std::byte* p, at(candidates_offset_, c, 4));
      const std::uint32_t index = load_u32(p);
      if (index >= objects_) {
        return std::unexpected(invalid("object tile candidate is out of bounds"));
      }
      // The bitmap of objects_ entries is allocated only once a first candidate appears, so a
      // query that finds none never allocates it.
      if (seen.empty()) seen.assign(objects_, false);
      if (seen[index]) continue;
      seen[index] = true;
      out.push_back(index);
    }
  }
  return out;
}

std::expected<NameEntry, IoError> MappedObjectCatalog::name_entry(std::uint32_t i) const {
  if (i >= names_) return std::unexpected(invalid("object name index is out of bounds"));
  // A 16-byte entry: the key ref (u32 + u16) at 0, the display-name ref at 6 and the object index
  // at 12.
  QUORB_ASSIGN_OR_RETURN(const std::byte* p, at(names_offset_, i, 16));
  return NameEntry{load_u32(p), load_u16(p + 4), load_u32(p + 6), load_u16(p + 10),
                   load_u32(p + 12)};
}

std::expected<std::uint32_t, IoError> MappedObjectCatalog::lower_bound_name(
    std::string_view key) const {
  // Binary search for the first entry whose key is not less than `key`. This requires the entries
  // to be sorted by key bytes. It returns names_ when every key is smaller. For example, keys A,
  // B, B, C with query B give 1.
  std::uint32_t lo = 0;
  std::uint32_t hi = names_;
  while (lo < hi) {
    // Written as lo + (hi − lo) / 2 so the sum cannot overflow uint32.
    const std::uint32_t mid = lo + (hi - lo) / 2;
    QUORB_ASSIGN_OR_RETURN(const NameEntry entry, name_entry(mid));
    QUORB_ASSIGN_OR_RETURN(const std::string_view stored,
                           string_from_ref(entry.key_offset, entry.key_length));
    // std::string_view compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    if (stored < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::expected<std::vector<objects::ObjectNameMatch>, IoError> MappedObjectCatalog::lookup_name(
    std::string_view query) const {
  std::vector<objects::ObjectNameMatch> out;
  // The query goes through the same normalization, so a match needs the stored keys in that
  // normalized form.
  const std::string key = normalize_name(query);
  // A query with no letters or digits returns no matches without touching the catalog.
  if (key.empty()) return out;
  QUORB_ASSIGN_OR_RETURN(const std::uint32_t start, lower_bound_name(key));
  for (std::uint32_t i = start; i < names_; ++i) {
    QUORB_ASSIGN_OR_RETURN(const NameEntry entry, name_entry(i));
    QUORB_ASSIGN_OR_RETURN(const std::string_view stored,
                           string_from_ref(entry.key_offset, entry.key_length));
    // With sorted keys, equal keys are adjacent, so the scan stops at the first different one.
    // Every entry sharing the key is returned, each with its object and its own display name.
    if (stored != key) break;
    QUORB_ASSIGN_OR_RETURN(objects::SkyObject o, object(entry.object));
    QUORB_ASSIGN_OR_RETURN(const std::string_view display,
                           string_from_ref(entry.name_offset, entry.name_length));
    out.push_back(objects::ObjectNameMatch{std::move(o), std::string(display)});
  }
  return out;
}

namespace {

bool is_alphanumeric(UChar32 c) {
  // True for the ICU Alphabetic property, or for the decimal digit, letter number and other number
  // categories.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Appends the full upper-case mapping of `c` in UTF-8.
void append_upper(UChar32 c, std::string& out) {
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  // The full mapping with the root locale can lengthen the text, as ß becomes SS, so the buffer
  // holds up to 8 UTF-16 units. On failure, or when the result needs more, the original character
  // is appended unchanged.
  const int32_t n = u_strToUpper(upper, 8, in, in_len, "", &status);
  const UChar* src = upper;
  int32_t src_len = n;
  if (U_FAILURE(status) || n > 8) {
    src = in;
    src_len = in_len;
  }
  for (int32_t i = 0; i < src_len;) {
    UChar32 u;
    // Each code point of the mapped text is written as 1 to 4 UTF-8 bytes.
    U16_NEXT(src, i, src_len, u);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buf), len, u);
    out.append(buf, static_cast<std::size_t>(len));
  }
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Builds a comparison key that keeps only letters and digits, upper-cased, and drops the leading
// zeros of the first run of ASCII digits. "ngc 0224" becomes NGC0224 and then NGC224; "M 001a"
// gives M1A, "IC 000" gives IC0, and "orion" gives ORION.
std::string normalize_name(std::string_view text) {
  std::string k;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT yields a negative value for ill-formed bytes, which are skipped.
    if (c < 0) continue;
    // In ASCII, spaces and punctuation are dropped, so "NGC 224" and "ngc-224" give the same key.
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        k.push_back(quorb_base::ascii_upper(static_cast<char>(c)));
      continue;
    }
    if (is_alphanumeric(c)) append_upper(c, k);
  }
  if (k.empty()) return k;

  std::size_t run_start;
  // For SH2 the digit run starts after the prefix, so its 2 is not part of the run: "Sh2-0155"
  // becomes SH20155 and then SH2155.
  if (k.starts_with("SH2")) {
    if (k.size() == 3) return k;
    run_start = 3;
  } else {
    run_start = 0;
    while (run_start < k.size() && !is_ascii_digit(k[run_start])) ++run_start;
    // A key with no digits is returned as it is.
    if (run_start == k.size()) return k;
  }
  std::size_t run_end = run_start;
  while (run_end < k.size() && is_ascii_digit(k[run_end])) ++run_end;
  std::size_t first_nonzero = run_start;
  while (first_nonzero < run_end && k[first_nonzero] == '0') ++first_nonzero;
  std::string out = k.substr(0, run_start);
  // An all-zero run shrinks to a single 0.
  if (first_nonzero == run_end) {
    out.push_back('0');
  } else {
    out.append(k, first_nonzero, run_end - first_nonzero);
  }
  // Everything after the first run is kept as it is, later digits included: "NGC 01 02" merges to
  // NGC0102 and becomes NGC102.
  out.append(k, run_end, std::string::npos);
  return out;
}

}  // namespace quorb::object_catalog_v3
