// Opening object catalog files by their magic, the legacy stream, and geometry lookups.
#include "quorb/objects/objects.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "quorb/objects/internal/objects_bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/mapped_file.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::objects {

// Builds one detail record per object in the same order, so `details[i]` belongs to `objects[i]`.
// An object with an empty id gets an ordinal record id: the third object becomes
// "legacy:ordinal:2". The details are built while `o` still refers into `objects`, before the
// vector is moved into `data`.
ObjectCatalogData ObjectCatalogData::from_objects(std::vector<SkyObject> objects) {
  ObjectCatalogData data;
  data.details.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const SkyObject& o = objects[i];
    std::string record_id =
        o.metadata.id.empty() ? "legacy:ordinal:" + std::to_string(i) : o.metadata.id;
    data.details.push_back(ObjectDetails::from_canonical_with_record_id(o, std::move(record_id)));
  }
  data.objects = std::move(objects);
  return data;
}

namespace {

// Deleter for `unique_ptr`, so the file is closed on every early return from `open`.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A buffered stream that reads exact byte counts.
class Stream {
 public:
  explicit Stream(std::FILE* f) : f_(f) {}

  // A zero-length read succeeds without touching the stream. A short read is an I/O error when
  // `ferror` is set, otherwise an unexpected end of file.
  [[nodiscard]] std::expected<void, IoError> read(void* out, std::size_t n) {
    if (n == 0) return {};
    if (std::fread(out, 1, n, f_) == n) return {};
    if (std::ferror(f_) != 0) return std::unexpected(IoError::from_errno());
    return std::unexpected(IoError::unexpected_eof());
  }

  template <typename T>
  [[nodiscard]] std::expected<T, IoError> number() {
    std::byte b[sizeof(T)];
    QUORB_TRY(read(b, sizeof(T)));
    if constexpr (std::is_same_v<T, float>) {
      return internal::load_f32(b);
    } else if constexpr (std::is_same_v<T, double>) {
      return internal::load_f64(b);
    } else {
      return internal::load_le<T>(b);
    }
  }

  // A u16 length, then exactly that many bytes of UTF-8.
  [[nodiscard]] std::expected<std::string, IoError> read_string() {
    // A u16 prefix caps a string at 65535 bytes. The whole string is read before its UTF-8 is
    // checked.
    QUORB_ASSIGN_OR_RETURN(const std::uint16_t length, number<std::uint16_t>());
    std::string s(length, '\0');
    QUORB_TRY(read(s.data(), length));
    if (!quorb_base::is_valid_utf8(s)) {
      return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
    }
    return s;
  }

 private:
  std::FILE* f_;
};

// The smallest legacy record: kind 1 + ra 8 + dec 8 + four floats 16 + two empty-string length
// prefixes 4 = 37 bytes.
constexpr std::uint64_t kLegacyMinRecord = 37;

std::expected<std::vector<SkyObject>, IoError> read_legacy(Stream& in, std::uint64_t file_length) {
  QUORB_ASSIGN_OR_RETURN(const std::uint32_t count, in.number<std::uint32_t>());
  // Subtracts the 8-byte magic and the 4-byte count, then bounds `count` before reading any
  // record. An 86-byte file allows (86 - 12) / 37 = 2 records, so a count of 3 fails at once.
  const std::uint64_t room = file_length > 12 ? (file_length - 12) / kLegacyMinRecord : 0;
  if (count > room) {
    return std::unexpected(IoError::invalid_data("object count cannot fit in the catalog file"));
  }
  std::vector<SkyObject> objects;
  for (std::uint32_t i = 0; i < count; ++i) {
    SkyObject o;
    QUORB_ASSIGN_OR_RETURN(const std::uint8_t kind, in.number<std::uint8_t>());
    // Kind values above 13 are stored as 12.
    o.kind = kind > 13 ? 12 : kind;
    QUORB_ASSIGN_OR_RETURN(o.ra, in.number<double>());
    QUORB_ASSIGN_OR_RETURN(o.dec, in.number<double>());
    QUORB_ASSIGN_OR_RETURN(const float magnitude, in.number<float>());
    QUORB_ASSIGN_OR_RETURN(const float major, in.number<float>());
    QUORB_ASSIGN_OR_RETURN(const float minor, in.number<float>());
    QUORB_ASSIGN_OR_RETURN(const float angle, in.number<float>());
    // NaN marks an absent magnitude or angle. An axis counts only when positive, and a NaN axis
    // fails `> 0` too, so it is also absent.
    if (!std::isnan(magnitude)) o.magnitude = magnitude;
    if (major > 0.0F) o.major_axis_arcmin = major;
    if (minor > 0.0F) o.minor_axis_arcmin = minor;
    if (!std::isnan(angle)) o.position_angle_deg = angle;
    QUORB_ASSIGN_OR_RETURN(o.name, in.read_string());
    QUORB_ASSIGN_OR_RETURN(o.common_name, in.read_string());
    objects.push_back(std::move(o));
  }
  return objects;
}

}  // namespace

// Chooses the reader by the 8-byte magic. Legacy files are streamed, while v3 and v4 files are
// memory mapped from the path, and v3 is given the whole file. `fstat` supplies the file length
// that bounds the legacy object count.
std::expected<ObjectCatalog, IoError> ObjectCatalog::open(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(IoError::from_errno());
  struct stat st {};
  if (::fstat(fileno(file.get()), &st) != 0) return std::unexpected(IoError::from_errno());
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  Stream in(file.get());
  char magic[8];
  QUORB_TRY(in.read(magic, 8));

  if (std::memcmp(magic, "QUORBOB1", 8) == 0) {
    QUORB_ASSIGN_OR_RETURN(auto objects, read_legacy(in, static_cast<std::uint64_t>(st.st_size)));
    return ObjectCatalog(ObjectCatalogData::from_objects(std::move(objects)));
  }
  if (std::memcmp(magic, "QUORBOB3", 8) == 0) {
    QUORB_ASSIGN_OR_RETURN(auto map, quorb_base::MappedFile::open(path));
    const std::uint64_t size = map->size();
    QUORB_ASSIGN_OR_RETURN(
        auto v3, object_catalog_v3::MappedObjectCatalog::from_mmap(std::move(map), 0, size));
    return ObjectCatalog(std::move(v3));
  }
  // The 8-byte compare includes the embedded zero byte as the magic's last byte.
  if (std::memcmp(magic, "QUORBOB\0", 8) == 0) {
    QUORB_ASSIGN_OR_RETURN(auto map, quorb_base::MappedFile::open(path));
    QUORB_ASSIGN_OR_RETURN(auto v4,
                           object_catalog_v4::MappedObjectCatalog::from_mmap(std::move(map)));
    return ObjectCatalog(std::move(v4));
  }
  return std::unexpected(IoError::invalid_data("not a quorb object catalog"));
}

// v4 exposes its canonical v3 section, so v3 queries work on both. Legacy data has no mapping and
// gives null.
const object_catalog_v3::MappedObjectCatalog* ObjectCatalog::mapped() const noexcept {
  if (const auto* v3 = std::get_if<object_catalog_v3::MappedObjectCatalog>(&backing_)) return v3;
  if (const auto* v4 = std::get_if<object_catalog_v4::MappedObjectCatalog>(&backing_)) {
    return &v4->canonical();
  }
  return nullptr;
}

// Finds the geometries for an exact record id, and returns an empty list when no object matches.
// Legacy data is searched linearly through the parallel vectors. v3 looks the id up as a name and
// derives geometries from the canonical object.
std::expected<std::vector<ObjectGeometry>, IoError> ObjectCatalog::geometries(
    std::string_view record_id) const {
  if (const auto* data = std::get_if<ObjectCatalogData>(&backing_)) {
    for (std::size_t i = 0; i < data->objects.size(); ++i) {
      if (data->objects[i].metadata.id == record_id) return data->details[i].geometries;
    }
    return std::vector<ObjectGeometry>{};
  }
  if (const auto* v3 = std::get_if<object_catalog_v3::MappedObjectCatalog>(&backing_)) {
    QUORB_ASSIGN_OR_RETURN(const auto matches, v3->lookup_name(record_id));
    for (const ObjectNameMatch& m : matches) {
      if (m.object.metadata.id == record_id) {
        return ObjectDetails::from_canonical_with_record_id(m.object, std::string(record_id))
            .geometries;
      }
    }
    return std::vector<ObjectGeometry>{};
  }
  const auto& v4 = std::get<object_catalog_v4::MappedObjectCatalog>(backing_);
  const auto& canonical = v4.canonical();
  // v4 walks the name index from the lower bound of the normalized key and stops at the first
  // entry whose stored key differs. An empty key cannot match.
  const std::string key = object_catalog_v3::normalize_name(record_id);
  if (key.empty()) return std::vector<ObjectGeometry>{};
  QUORB_ASSIGN_OR_RETURN(const std::uint32_t start, canonical.lower_bound_name(key));
  std::optional<std::uint32_t> previous;
  for (std::uint32_t i = start; i < canonical.name_count(); ++i) {
    QUORB_ASSIGN_OR_RETURN(const auto entry, canonical.name_entry(i));
    QUORB_ASSIGN_OR_RETURN(const auto stored,
                           canonical.string_from_ref(entry.key_offset, entry.key_length));
    if (stored != key) break;
    // Skips an entry for the object just checked, so the same object is not decoded twice. Only
    // adjacent repeats are skipped.
    if (previous == entry.object) continue;
    previous = entry.object;
    QUORB_ASSIGN_OR_RETURN(const auto object, canonical.object(entry.object));
    if (object.metadata.id != record_id) continue;
    QUORB_ASSIGN_OR_RETURN(auto details, v4.details(entry.object));
    // A container without detail sections gives an empty list, not an error.
    if (!details) return std::vector<ObjectGeometry>{};
    return std::move(details->geometries);
  }
  return std::vector<ObjectGeometry>{};
}

}  // namespace quorb::objects
