// Reader of the v4 object catalog container and of its detail records.
#include "quorb/objects/object_catalog_v4.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "quorb/objects/internal/objects_bytes.hpp"
#include "quorb_base/compact.hpp"
#include "quorb_base/expected.hpp"

namespace quorb::object_catalog_v4 {

using internal::checked_add;
using internal::load_u16;
using internal::load_u32;
using internal::load_u64;
using quorb_base::compact::DecodeError;
using quorb_base::compact::Reader;

namespace {

// Every format error in this file is reported as invalid data with a fixed message.
IoError invalid(const char* text) {
  return IoError::invalid_data(text);
}

// Pairs a section tag with the one schema version this reader accepts for it.
struct KnownSection {
  std::string_view tag;
  std::uint16_t schema;
};

// Only these tags are treated as known. Any other tag is unknown and is accepted only when its
// entry is not required.
constexpr KnownSection kKnown[] = {
    {"CANONICAL_V3", 3},     {"DETAIL_INDEX", 1},    {"DETAIL_DATA", 1},
    {"OUTLINE_VERTICES", 1}, {"PROVENANCE_JSON", 1}, {"CAPABILITIES", 1},
};

// Tags are 16 raw bytes. The name must match byte for byte, and every byte after it must be zero;
// for example, "DETAIL_DATA" needs bytes 11 to 15 to be zero. A name longer than 16 bytes never
// matches.
bool tag_equals(const std::array<std::uint8_t, 16>& tag, std::string_view name) noexcept {
  if (name.size() > 16) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const auto want = i < name.size() ? static_cast<std::uint8_t>(name[i]) : std::uint8_t{0};
    if (tag[i] != want) return false;
  }
  return true;
}

bool all_zero(const std::byte* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::byte b) { return b == std::byte{0}; });
}

}  // namespace

bool SectionEntry::has_tag(std::string_view name) const noexcept {
  return tag_equals(tag, name);
}

// Directory entries follow the header back to back. Within an entry, the tag is at 0, versions at
// 16 and 18, flags at 20, instance at 28, offset, length and item count as u64 at 32 to 48, the
// u32 record size at 56 and a 32-byte digest at 64. Bytes 24 and 60 are reserved.
std::expected<SectionEntry, IoError> read_directory_entry(std::span<const std::byte> bytes,
                                                          std::uint32_t position, bool strict) {
  // The position is widened to 64 bits before multiplying, so a large index cannot wrap a 32-bit
  // product.
  const std::uint64_t start = kHeaderSize + kEntrySize * std::uint64_t{position};
  // Comparing start with the size before subtracting keeps the subtraction from underflowing.
  if (start > bytes.size() || bytes.size() - start < kEntrySize) {
    return std::unexpected(invalid("truncated object section directory entry"));
  }
  const std::byte* e = bytes.data() + start;
  // Reserved fields are checked only in strict mode, which the caller uses for container revision
  // 0.
  if (strict && (!all_zero(e + 24, 4) || !all_zero(e + 60, 4))) {
    return std::unexpected(invalid("object section reserved fields are nonzero"));
  }
  SectionEntry entry;
  std::memcpy(entry.tag.data(), e, 16);
  entry.schema_version = load_u16(e + 16);
  entry.schema_revision = load_u16(e + 18);
  entry.flags = load_u32(e + 20);
  entry.instance = load_u32(e + 28);
  entry.offset = load_u64(e + 32);
  entry.length = load_u64(e + 40);
  entry.item_count = load_u64(e + 48);
  entry.record_size = load_u32(e + 56);
  std::memcpy(entry.digest.data(), e + 64, 32);
  return entry;
}

bool is_known_section(const std::array<std::uint8_t, 16>& tag) noexcept {
  return std::any_of(std::begin(kKnown), std::end(kKnown),
                     [&](const KnownSection& k) { return tag_equals(tag, k.tag); });
}

// Only the schema version of known tags is checked; the revision and unknown tags pass.
std::expected<void, IoError> validate_known_schema(const SectionEntry& entry) {
  for (const KnownSection& k : kKnown) {
    if (entry.has_tag(k.tag) && entry.schema_version != k.schema) {
      return std::unexpected(invalid("unsupported object section schema"));
    }
  }
  return {};
}

// Gives the index of the single entry with `tag`, or nullopt if there is none. Two instances are
// an error even though their instance numbers differ and so passed the duplicate check.
std::expected<std::optional<std::size_t>, IoError> unique_section(
    std::span<const SectionEntry> entries, std::string_view tag) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].has_tag(tag)) continue;
    if (found) return std::unexpected(invalid("multiple instances of a singleton object section"));
    found = i;
  }
  return found;
}

std::expected<MappedObjectCatalog, IoError> MappedObjectCatalog::open(
    const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN(auto map, quorb_base::MappedFile::open(path));
  return from_mmap(std::move(map));
}

// Checks the container header, reads and screens the directory, then checks that section ranges do
// not overlap. It then opens the required canonical v3 section and checks the shape of each
// optional section before building the catalog.
std::expected<MappedObjectCatalog, IoError> MappedObjectCatalog::from_mmap(
    std::shared_ptr<const quorb_base::MappedFile> map) {
  const std::span<const std::byte> bytes = map->bytes();
  const std::uint64_t file_length = bytes.size();
  // The length check comes first, so the magic and the header fields read below lie inside the
  // map.
  if (file_length < kHeaderSize || std::memcmp(bytes.data(), "QUORBOB\0", 8) != 0) {
    return std::unexpected(invalid("not a quorb v4 object catalog"));
  }
  const std::byte* h = bytes.data();
  const std::uint16_t revision = load_u16(h + 10);
  const std::uint32_t n = load_u32(h + 24);
  // Besides the version and sizes, the u64 at 32 must equal the real file length, and revision 0
  // also needs reserved bytes 40 to 63 to be zero.
  if (load_u16(h + 8) != 1 || load_u32(h + 12) != kHeaderSize || load_u64(h + 16) != kHeaderSize ||
      load_u32(h + 28) != kEntrySize || load_u64(h + 32) != file_length ||
      (revision == 0 && !all_zero(h + 40, 24))) {
    return std::unexpected(invalid("unsupported or invalid object container header"));
  }
  // The directory must fit inside the file before any entry is read. Each entry read also checks
  // its own bounds.
  const std::uint64_t directory_end = kHeaderSize + kEntrySize * std::uint64_t{n};
  if (directory_end > file_length) {
    return std::unexpected(invalid("truncated object section directory"));
  }

  std::vector<SectionEntry> entries;
  // Each (tag, instance) pair may appear only once; the same tag with another instance number
  // passes here.
  std::set<std::pair<std::array<std::uint8_t, 16>, std::uint32_t>> seen;
  std::size_t unknown = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    QUORB_ASSIGN_OR_RETURN(const SectionEntry entry, read_directory_entry(bytes, i, revision == 0));
    if (!seen.emplace(entry.tag, entry.instance).second) {
      return std::unexpected(invalid("duplicate object section instance"));
    }
    // Known sections must have their supported schema, unknown required sections refuse the whole
    // file, and unknown optional sections are counted and kept.
    if (is_known_section(entry.tag)) {
      QUORB_TRY(validate_known_schema(entry));
    } else if (entry.required()) {
      return std::unexpected(invalid("object catalog requires an unknown section capability"));
    } else {
      ++unknown;
    }
    entries.push_back(entry);
  }

  // Each range must not overflow, must start after the directory on an 8-byte boundary, and must
  // end inside the file. After sorting by offset, comparing neighbours finds any overlap: for
  // example, [104, 200) and [192, 300) fail because 192 < 200. Empty ranges at the same offset
  // pass.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const SectionEntry& e : entries) {
    const auto end = checked_add(e.offset, e.length);
    if (!end) return std::unexpected(invalid("object section range overflow"));
    if (e.offset < directory_end || e.offset % 8 != 0 || *end > file_length) {
      return std::unexpected(invalid("object section is out of bounds or unaligned"));
    }
    ranges.emplace_back(e.offset, *end);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return std::unexpected(invalid("object catalog sections overlap"));
    }
  }

  // The canonical section must exist exactly once and be required. It is opened as a v3 section at
  // its own offset and length in the same map.
  QUORB_ASSIGN_OR_RETURN(const std::optional<std::size_t> canonical_at,
                         unique_section(entries, "CANONICAL_V3"));
  if (!canonical_at)
    return std::unexpected(invalid("object catalog has no canonical query section"));
  const SectionEntry& canonical_entry = entries[*canonical_at];
  if (!canonical_entry.required()) {
    return std::unexpected(invalid("canonical object section must be required"));
  }
  // `map` is passed by value here, so the v3 section holds its own copy of the pointer, and the
  // later move into the catalog leaves both holding the mapping.
  QUORB_ASSIGN_OR_RETURN(auto canonical, object_catalog_v3::MappedObjectCatalog::from_mmap(
                                             map, canonical_entry.offset, canonical_entry.length));
  const std::uint64_t object_count = canonical.object_count();
  // The directory's item count must agree with the object count in the v3 header.
  if (canonical_entry.item_count != object_count) {
    return std::unexpected(invalid("canonical object count is inconsistent"));
  }

  QUORB_ASSIGN_OR_RETURN(const std::optional<std::size_t> detail_index,
                         unique_section(entries, "DETAIL_INDEX"));
  QUORB_ASSIGN_OR_RETURN(const std::optional<std::size_t> detail_data,
                         unique_section(entries, "DETAIL_DATA"));
  // The two detail sections only make sense together, so one without the other is refused.
  if (detail_index.has_value() != detail_data.has_value()) {
    return std::unexpected(invalid("object detail sections are incomplete"));
  }
  if (detail_index) {
    const SectionEntry& e = entries[*detail_index];
    // The index has one 16-byte record per canonical object. The object count is below 2^32, so 16
    // times it cannot overflow.
    if (e.item_count != object_count || e.record_size != 16 || e.length != 16 * object_count) {
      return std::unexpected(invalid("object detail index shape is inconsistent"));
    }
  }
  QUORB_ASSIGN_OR_RETURN(const std::optional<std::size_t> provenance,
                         unique_section(entries, "PROVENANCE_JSON"));
  QUORB_ASSIGN_OR_RETURN(const std::optional<std::size_t> outline,
                         unique_section(entries, "OUTLINE_VERTICES"));
  if (outline) {
    const SectionEntry& e = entries[*outline];
    // Outline vertices are 16 bytes each. The multiplication is checked, so a huge item count
    // cannot wrap into a matching length.
    const auto want = internal::checked_mul(e.item_count, 16);
    if (e.record_size != 16 || !want || e.length != *want) {
      return std::unexpected(invalid("outline vertex section shape is inconsistent"));
    }
  }
  QUORB_ASSIGN_OR_RETURN(const std::optional<std::size_t> capabilities_at,
                         unique_section(entries, "CAPABILITIES"));
  std::uint64_t capabilities = 0;
  if (capabilities_at) {
    const SectionEntry& e = entries[*capabilities_at];
    // Capabilities are a single 8-byte record, read as one u64. When the section is absent the
    // value stays 0.
    if (e.length != 8 || e.item_count != 1 || e.record_size != 8) {
      return std::unexpected(invalid("object capabilities section is invalid"));
    }
    const auto end = checked_add(e.offset, 8);
    if (!end || *end > file_length) return std::unexpected(invalid("truncated object catalog"));
    capabilities = load_u64(bytes.data() + e.offset);
  }

  // Fields are filled only after every check has passed, so a returned catalog always has its
  // canonical section and consistent optional sections.
  MappedObjectCatalog catalog(std::move(canonical));
  catalog.map_ = std::move(map);
  catalog.entries_ = std::move(entries);
  catalog.canonical_index_ = *canonical_at;
  catalog.detail_index_ = detail_index;
  catalog.detail_data_ = detail_data;
  catalog.provenance_ = provenance;
  catalog.outline_vertices_ = outline;
  catalog.capabilities_ = capabilities;
  catalog.unknown_ = unknown;
  return catalog;
}

// `index` must be a directory position. The range was checked against the file length at open, so
// the subspan lies inside the map.
std::span<const std::byte> MappedObjectCatalog::section(std::size_t index) const {
  const SectionEntry& e = entries_[index];
  return map_->bytes().subspan(static_cast<std::size_t>(e.offset),
                               static_cast<std::size_t>(e.length));
}

// Gives nullopt when the file has no provenance section.
std::optional<std::span<const std::byte>> MappedObjectCatalog::provenance_json() const {
  if (!provenance_) return std::nullopt;
  return section(*provenance_);
}

namespace {

// A contour as stored: a vertex range of the outline section, resolved after decoding.
struct PendingContour {
  // Points at a contour inside the details being decoded. It stays usable only while those details
  // are moved and not copied or resized, until its vertices are filled in.
  objects::ObjectContour* target;
  std::uint64_t first_vertex;
  std::uint32_t vertex_count;
};

// Decodes one detail record front to back with a compact Reader. The field order is fixed, and any
// read failure stops the decode with that error.
class DetailDecoder {
 public:
  explicit DetailDecoder(std::span<const std::byte> bytes) : r_(bytes) {}

  // The record is read in order: the id, then sources with their embedded object and properties,
  // then relations, selections and geometries, each list preceded by its count. Contour vertex
  // ranges are handed back through `pending`.
  std::expected<objects::ObjectDetails, DecodeError> details(std::vector<PendingContour>& pending) {
    objects::ObjectDetails d;
    QUORB_ASSIGN_OR_RETURN(d.id, r_.text());
    QUORB_ASSIGN_OR_RETURN(const std::uint64_t n_sources, r_.count());
    for (std::uint64_t i = 0; i < n_sources; ++i) {
      objects::ObjectSourceRecord s;
      QUORB_ASSIGN_OR_RETURN(s.record_id, r_.text());
      QUORB_ASSIGN_OR_RETURN(s.source, r_.text());
      QUORB_ASSIGN_OR_RETURN(s.object, object());
      QUORB_ASSIGN_OR_RETURN(const std::uint64_t n_props, r_.count());
      for (std::uint64_t j = 0; j < n_props; ++j) {
        objects::ObjectProperty p;
        QUORB_ASSIGN_OR_RETURN(p.key, r_.text());
        QUORB_ASSIGN_OR_RETURN(p.value, r_.text());
        QUORB_ASSIGN_OR_RETURN(p.note, optional_text());
        s.properties.push_back(std::move(p));
      }
      d.sources.push_back(std::move(s));
    }
    QUORB_ASSIGN_OR_RETURN(const std::uint64_t n_relations, r_.count());
    for (std::uint64_t i = 0; i < n_relations; ++i) {
      objects::ObjectRelation rel;
      QUORB_ASSIGN_OR_RETURN(rel.kind, code(5));
      QUORB_ASSIGN_OR_RETURN(rel.related_id, r_.text());
      QUORB_ASSIGN_OR_RETURN(rel.record_id, r_.text());
      QUORB_ASSIGN_OR_RETURN(rel.note, r_.text());
      d.relations.push_back(std::move(rel));
    }
    QUORB_ASSIGN_OR_RETURN(const std::uint64_t n_selections, r_.count());
    for (std::uint64_t i = 0; i < n_selections; ++i) {
      objects::ObjectSelection sel;
      QUORB_ASSIGN_OR_RETURN(sel.kind, code(5));
      QUORB_ASSIGN_OR_RETURN(sel.record_id, optional_text());
      QUORB_ASSIGN_OR_RETURN(sel.geometry_id, optional_text());
      QUORB_ASSIGN_OR_RETURN(sel.label, r_.text());
      d.selections.push_back(std::move(sel));
    }
    QUORB_ASSIGN_OR_RETURN(const std::uint64_t n_geometries, r_.count());
    for (std::uint64_t i = 0; i < n_geometries; ++i) {
      objects::ObjectGeometry g;
      QUORB_ASSIGN_OR_RETURN(g.id, r_.text());
      QUORB_ASSIGN_OR_RETURN(g.record_id, r_.text());
      QUORB_ASSIGN_OR_RETURN(g.kind, code(5));
      QUORB_ASSIGN_OR_RETURN(g.subkind, code(4));
      QUORB_ASSIGN_OR_RETURN(g.label, r_.text());
      QUORB_ASSIGN_OR_RETURN(g.note, r_.text());
      // Shape 0 is a point, 1 is an ellipse, and any other code read here is contours.
      QUORB_ASSIGN_OR_RETURN(const std::uint8_t shape, code(3));
      if (shape == 0) {
        objects::Point p;
        QUORB_ASSIGN_OR_RETURN(p.ra, r_.f64());
        QUORB_ASSIGN_OR_RETURN(p.dec, r_.f64());
        g.shape = p;
      } else if (shape == 1) {
        objects::Ellipse e;
        QUORB_ASSIGN_OR_RETURN(e.ra, r_.f64());
        QUORB_ASSIGN_OR_RETURN(e.dec, r_.f64());
        QUORB_ASSIGN_OR_RETURN(e.major_axis_arcmin, r_.f32());
        QUORB_TRY(optional_f32(e.minor_axis_arcmin));
        QUORB_TRY(optional_f32(e.position_angle_deg));
        g.shape = e;
      } else {
        objects::Contours c;
        QUORB_ASSIGN_OR_RETURN(c.label, optional_text());
        QUORB_ASSIGN_OR_RETURN(const std::uint64_t n_contours, r_.count());
        // Only each contour's closed flag and vertex range are stored in the record. The vertices
        // themselves come from the outline section afterwards.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> ranges;
        for (std::uint64_t j = 0; j < n_contours; ++j) {
          objects::ObjectContour contour;
          QUORB_ASSIGN_OR_RETURN(contour.closed, r_.boolean());
          QUORB_ASSIGN_OR_RETURN(const std::uint64_t first, r_.u64());
          QUORB_ASSIGN_OR_RETURN(const std::uint32_t count, r_.u32());
          c.contours.push_back(std::move(contour));
          ranges.emplace_back(first, count);
        }
        g.shape = std::move(c);
        // Remembers the geometry's index, not a pointer, because later push_backs on d.geometries
        // can reallocate it.
        geometry_ranges_.emplace_back(i, std::move(ranges));
      }
      d.geometries.push_back(std::move(g));
    }
    // Contour addresses are taken only after every geometry is in place, so no later growth can
    // invalidate them.
    for (auto& [geometry, ranges] : geometry_ranges_) {
      auto& contours = std::get<objects::Contours>(d.geometries[geometry].shape).contours;
      for (std::size_t j = 0; j < ranges.size(); ++j) {
        pending.push_back(PendingContour{&contours[j], ranges[j].first, ranges[j].second});
      }
    }
    return d;
  }

 private:
  // Reads a full SkyObject in its fixed field order, with absent floats coded by an option tag.
  std::expected<objects::SkyObject, DecodeError> object() {
    objects::SkyObject o;
    QUORB_ASSIGN_OR_RETURN(o.kind, code(objects::kObjectKindCount));
    QUORB_ASSIGN_OR_RETURN(o.ra, r_.f64());
    QUORB_ASSIGN_OR_RETURN(o.dec, r_.f64());
    QUORB_TRY(optional_f32(o.magnitude));
    QUORB_TRY(optional_f32(o.major_axis_arcmin));
    QUORB_TRY(optional_f32(o.minor_axis_arcmin));
    QUORB_TRY(optional_f32(o.position_angle_deg));
    QUORB_ASSIGN_OR_RETURN(o.name, r_.text());
    QUORB_ASSIGN_OR_RETURN(o.common_name, r_.text());
    QUORB_ASSIGN_OR_RETURN(o.metadata.id, r_.text());
    QUORB_ASSIGN_OR_RETURN(o.metadata.source, r_.text());
    QUORB_ASSIGN_OR_RETURN(o.metadata.alternate_names, texts());
    QUORB_ASSIGN_OR_RETURN(o.metadata.related_ids, texts());
    QUORB_ASSIGN_OR_RETURN(o.metadata.aliases, texts());
    QUORB_ASSIGN_OR_RETURN(o.metadata.extra_texts, texts());
    return o;
  }

  std::expected<std::uint8_t, DecodeError> code(std::uint32_t values) {
    QUORB_ASSIGN_OR_RETURN(const std::uint32_t v, r_.code(values));
    return static_cast<std::uint8_t>(v);
  }

  // Fills `out` through a reference: an expected<optional<float>> return trips g++ 12's
  // maybe-uninitialized analysis.
  std::expected<void, DecodeError> optional_f32(std::optional<float>& out) {
    // A failed tag read leaves `out` as it was. Once the tag reads, `out` is cleared, so an absent
    // value ends as nullopt.
    QUORB_ASSIGN_OR_RETURN(const bool present, r_.option_tag());
    out.reset();
    if (!present) return {};
    QUORB_ASSIGN_OR_RETURN(const float v, r_.f32());
    out = v;
    return {};
  }

  // An option tag, then the text only when it is present.
  std::expected<std::optional<std::string>, DecodeError> optional_text() {
    QUORB_ASSIGN_OR_RETURN(const bool present, r_.option_tag());
    if (!present) return std::optional<std::string>();
    QUORB_ASSIGN_OR_RETURN(std::string v, r_.text());
    return std::optional<std::string>(std::move(v));
  }

  // A count followed by that many texts.
  std::expected<std::vector<std::string>, DecodeError> texts() {
    QUORB_ASSIGN_OR_RETURN(const std::uint64_t n, r_.count());
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < n; ++i) {
      QUORB_ASSIGN_OR_RETURN(std::string s, r_.text());
      out.push_back(std::move(s));
    }
    return out;
  }

  Reader r_;
  // For each contours geometry, its index in d.geometries with the (first vertex, vertex count) of
  // each of its contours.
  std::vector<std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>>>
      geometry_ranges_;
};

}  // namespace

// Returns an empty optional, not an error, when the catalog has no detail sections. Each index
// record is 16 bytes: a u64 offset into the detail data, a u32 length, and 4 reserved bytes that
// must be zero under schema revision 0.
std::expected<std::optional<objects::ObjectDetails>, IoError> MappedObjectCatalog::details(
    std::uint32_t i) const {
  if (!detail_index_ || !detail_data_) return std::optional<objects::ObjectDetails>();
  if (i >= canonical_.object_count()) {
    return std::unexpected(invalid("object detail index is out of bounds"));
  }
  const SectionEntry& index = entries_[*detail_index_];
  // Both additions are checked. For i = 3 the record spans index.offset + 48 to + 64.
  const auto pos = checked_add(index.offset, 16 * std::uint64_t{i});
  const auto end = pos ? checked_add(*pos, 16) : std::nullopt;
  if (!end || *end > map_->size()) return std::unexpected(invalid("truncated object catalog"));
  const std::byte* rec = map_->bytes().data() + *pos;
  if (index.schema_revision == 0 && !all_zero(rec + 12, 4)) {
    return std::unexpected(invalid("object detail range is invalid"));
  }
  const std::uint64_t offset = load_u64(rec);
  const std::uint64_t length = load_u32(rec + 8);
  const std::span<const std::byte> data = section(*detail_data_);
  // Once offset is known not to exceed the size, the subtraction cannot underflow, so the length
  // test cannot be fooled by wrapping.
  if (offset > data.size() || length > data.size() - offset) {
    return std::unexpected(invalid("object detail range is invalid"));
  }

  std::vector<PendingContour> pending;
  DetailDecoder decoder(
      data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  // Decode errors become invalid-data IoErrors that carry the decoder's message.
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      objects::ObjectDetails decoded, decoder.details(pending),
      [](const DecodeError& e) { return IoError::invalid_data(e.message()); });

  // Without an outline section the span is empty, so only empty contours starting at vertex 0 pass
  // the bounds check below.
  const std::span<const std::byte> vertices =
      outline_vertices_ ? section(*outline_vertices_) : std::span<const std::byte>();
  for (const PendingContour& c : pending) {
    // Keeping first_vertex below 2^60 makes first_vertex * 16 fit in 64 bits; vertex_count is
    // 32-bit, so its product always fits.
    if (c.first_vertex >= (std::uint64_t{1} << 60)) {
      return std::unexpected(invalid("outline vertex offset overflow"));
    }
    const std::uint64_t start = c.first_vertex * 16;
    const std::uint64_t bytes = std::uint64_t{c.vertex_count} * 16;
    if (start > vertices.size() || bytes > vertices.size() - start) {
      return std::unexpected(invalid("outline vertex range is out of bounds"));
    }
    // Each vertex is two consecutive f64 values, appended in stored order to the contour that
    // `target` points at.
    for (std::uint64_t v = 0; v < c.vertex_count; ++v) {
      const std::byte* p = vertices.data() + start + 16 * v;
      c.target->vertices.push_back({internal::load_f64(p), internal::load_f64(p + 8)});
    }
  }
  return std::optional<objects::ObjectDetails>(std::move(decoded));
}

}  // namespace quorb::object_catalog_v4
