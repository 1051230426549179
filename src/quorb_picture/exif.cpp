// EXIF reader: container walks (JPEG segments, PNG and WebP chunks, HEIF boxes) and the TIFF
// IFD parser, every offset checked against the bytes that are really there.
#include "quorb_picture/exif.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quorb_base/bytes.hpp"
#include "quorb_base/input_limits.hpp"

namespace quorb_picture::exif {
namespace {

namespace limits = quorb_base::limits;

// The `#` flag prints the tag in hex with a "0x" prefix, so tag 0x8769 gives "field 0x8769 is too
// large". `snprintf` truncates anything longer than the 64-byte buffer.
std::string field_text(const char* before, std::uint16_t tag, const char* after) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%#x%s", before, static_cast<unsigned>(tag), after);
  return buf;
}

// Tags in IFD0 whose value is the offset of the Exif or GPS sub-IFD, relative to the TIFF header.
constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
// Type 13 marks an IFD offset. `type_size` stops at 12, so `read_ifd` sizes these entries like
// LONG.
constexpr std::uint16_t kIfdType = 13;
// An EXIF item of a HEIF file is read into memory; no camera writes one anywhere near this.
constexpr std::uint64_t kMaxHeifItem = 64ull << 20;

/// Random access to the bytes of a file or of a block in memory.
class Source {
 public:
  // The virtual destructor lets a `Source` be destroyed through the base type.
  virtual ~Source() = default;
  // Every read is bounded by this size before any byte is fetched.
  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;
  /// Reads exactly out.size() bytes at `offset`; false when they are not all there.
  [[nodiscard]] virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// Copies out.size() bytes from `from` at `offset`; false when they are not all there. Every
// copy of the reader goes through here: an empty copy touches no pointer (an empty vector's
// data() may be null, which memcpy must never see).
bool copy_from(std::span<const std::uint8_t> from, std::uint64_t offset,
               std::span<std::uint8_t> out) noexcept {
  // The span check refuses any copy that would end past `from.size()`, so no byte outside `from`
  // is ever read.
  if (!limits::span_within(offset, out.size(), from.size())) return false;
  if (!out.empty()) std::memcpy(out.data(), from.data() + offset, out.size());
  return true;
}

// Views bytes that it does not own, so the span must outlive every parse over it. `read_heif`
// keeps `item` alive for exactly that reason.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return copy_from(bytes_, offset, out);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Borrows the stream without closing it. The size is fixed by the caller, and each read seeks to
// its own offset, so no stream position carries over between reads.
class FileSource final : public Source {
 public:
  FileSource(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t size() const noexcept override { return size_; }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (!limits::span_within(offset, out.size(), size_)) return false;
    if (out.empty()) return true;
    // `fseeko` takes an `off_t`, so offsets beyond the range of `long` still work where `off_t` is
    // 64-bit.
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    // A short read, from end of file or an error, counts as failure and is not retried.
    return std::fread(out.data(), 1, out.size(), file_) == out.size();
  }

 private:
  std::FILE* file_;
  std::uint64_t size_;
};

// The byte order of a TIFF block is known only at run time.
std::uint16_t load16(const std::uint8_t* p, bool big) noexcept {
  return big ? quorb_base::load_be<std::uint16_t>(p) : quorb_base::load_le<std::uint16_t>(p);
}

// The 32-bit counterpart of `load16`, in the same run-time byte order.
std::uint32_t load32(const std::uint8_t* p, bool big) noexcept {
  return big ? quorb_base::load_be<std::uint32_t>(p) : quorb_base::load_le<std::uint32_t>(p);
}

// A big-endian unsigned field of n bytes (0 to 8): the HEIF item location sizes vary per file.
std::uint64_t load_be_bytes(const std::uint8_t* p, std::size_t n) noexcept {
  // The bytes are read most significant first; for example, 01 02 with n = 2 gives 258, and n = 0
  // gives 0. `Reader::take` refuses n > 8, because more bytes would shift out of the value.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Gives the byte size of one value for TIFF types 1 to 12; index 0 and every unknown type give 0.
// For example, type 5 (RATIONAL) gives 8, and `read_ifd` keeps zero-sized types without data.
std::uint32_t type_size(std::uint16_t type) noexcept {
  static constexpr std::array<std::uint32_t, 13> kSizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < kSizes.size() ? kSizes[type] : 0;
}

// Builds the kFailed outcome with exactly one reason, as `ReadResult` documents.
ReadResult failed(std::string text) {
  ReadResult r;
  r.status = Status::kFailed;
  r.errors.push_back(std::move(text));
  return r;
}

// Builds an outcome that carries no fields and no error texts.
ReadResult with_status(Status status) {
  ReadResult r;
  r.status = status;
  return r;
}

/// The TIFF structure of `length` bytes at `base` in `src`.
class TiffParser {
 public:
  // `base` and `length` delimit the TIFF block inside `src`, and every TIFF offset is taken
  // relative to `base`. `src` must outlive the parser.
  TiffParser(Source& src, std::uint64_t base, std::uint64_t length)
      : src_(src), base_(base), length_(length) {}

  // Reads the header, follows the Exif and GPS pointers of IFD0, then appends IFD0's own fields.
  // Sub-IFD fields therefore come first in `fields()`, which `Exif::find` does not mind because it
  // matches on the IFD as well. `result_` is moved out, so each parser yields one result.
  ReadResult parse() {
    std::array<std::uint8_t, 8> head{};
    // The 8-byte header holds the byte order mark, the number 42 and the offset of IFD0.
    if (length_ < head.size() || !read(0, head)) return failed("truncated TIFF header");
    if (head[0] == 'I' && head[1] == 'I') {
      big_ = false;
    } else if (head[0] == 'M' && head[1] == 'M') {
      big_ = true;
    } else {
      return failed("invalid TIFF byte order");
    }
    if (load16(head.data() + 2, big_) != 42) return failed("invalid TIFF magic number");
    const std::uint32_t ifd0 = load32(head.data() + 4, big_);
    std::vector<Field> primary;
    // A broken IFD0 fails the whole read. Broken sub-IFDs or entries only add error texts and end
    // in kPartial.
    if (auto error = read_ifd(ifd0, Ifd::kPrimary, primary)) return failed(std::move(*error));
    for (const Field& f : primary) {
      // Duplicates were dropped in `read_ifd`, so each pointer tag is followed at most once.
      if (f.tag == kExifPointer) follow(f, Ifd::kExif, "Exif");
      if (f.tag == kGpsPointer) follow(f, Ifd::kGps, "GPS");
    }
    for (Field& f : primary) result_.exif.add(std::move(f));
    result_.status = result_.errors.empty() ? Status::kOk : Status::kPartial;
    return std::move(result_);
  }

 private:
  // The offset is checked against the block length before `base_` is added. A TIFF offset can
  // therefore never reach bytes outside the block, such as JPEG data after the APP1 segment.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!limits::span_within(offset, out.size(), length_)) return false;
    return src_.read_at(base_ + offset, out);
  }

  // A pointer of type LONG or IFD with count ≥ 1 has at least 4 data bytes, as `read_ifd` sized
  // them. Any other shape is recorded as an invalid pointer, and the sub-IFD is skipped.
  void follow(const Field& pointer, Ifd ifd, const char* name) {
    std::optional<std::uint32_t> offset;
    if (pointer.count >= 1 && (pointer.is(FieldType::kLong) || pointer.type == kIfdType))
      offset = load32(pointer.data.data(), big_);
    if (!offset) {
      result_.errors.push_back(std::string("invalid ") + name + " IFD pointer");
      return;
    }
    std::vector<Field> fields;
    if (auto error = read_ifd(*offset, ifd, fields)) {
      result_.errors.push_back(std::move(*error));
      return;
    }
    for (Field& f : fields) result_.exif.add(std::move(f));
  }

  // Reads the entries of one IFD; a broken entry is recorded and skipped, a broken IFD is
  // the returned text.
  std::optional<std::string> read_ifd(std::uint32_t offset, Ifd ifd, std::vector<Field>& out) {
    std::array<std::uint8_t, 2> count_bytes{};
    if (!read(offset, count_bytes))
      return "IFD offset " + std::to_string(offset) + " is out of range";
    const std::uint16_t entries = load16(count_bytes.data(), big_);
    // Each entry is 12 bytes: tag (2), type (2), count (4) and an inline value or offset (4). With
    // at most 65535 entries, the table is at most 786,420 bytes.
    std::vector<std::uint8_t> table(std::size_t{entries} * 12);
    // The whole table is read in one go. The next-IFD offset after it is never read, so only the
    // first IFD of each chain is parsed.
    if (!read(std::uint64_t{offset} + 2, table)) return "truncated IFD";
    for (std::uint16_t e = 0; e < entries; ++e) {
      const std::uint8_t* p = table.data() + std::size_t{e} * 12;
      Field f;
      f.tag = load16(p, big_);
      f.ifd = ifd;
      f.type = load16(p + 2, big_);
      f.count = load32(p + 4, big_);
      f.big_endian = big_;
      const std::uint32_t unit = type_size(f.type == kIfdType ? 4 : f.type);
      // Unknown types are kept with their tag, type and count but no data, and the typed accessors
      // then return none.
      if (unit == 0) {
        out.push_back(std::move(f));
        continue;
      }
      // Guards against count × unit overflowing, and against values larger than the whole block.
      // For example, 0x40000000 RATIONALs would need 8 GiB, so they are refused before any
      // allocation.
      const auto bytes = limits::checked_mul(f.count, unit);
      if (!bytes || *bytes > length_) {
        result_.errors.push_back(field_text("field ", f.tag, " is too large"));
        continue;
      }
      f.data.resize(*bytes);
      // Values of 4 bytes or fewer sit inline, left-justified in the last 4 bytes of the entry.
      // For example, one SHORT copies 2 bytes. Larger values live at an offset relative to the
      // TIFF header.
      if (*bytes <= 4) {
        if (!copy_from(std::span(p + 8, 4), 0, f.data)) continue;
      } else if (!read(load32(p + 8, big_), f.data)) {
        result_.errors.push_back(field_text("value of field ", f.tag, " is out of range"));
        continue;
      }
      // Only the first entry of a tag within an IFD is kept, and later ones are dropped without an
      // error.
      const bool seen =
          std::any_of(out.begin(), out.end(), [&](const Field& g) { return g.tag == f.tag; });
      if (!seen) out.push_back(std::move(f));
    }
    return std::nullopt;
  }

  Source& src_;
  std::uint64_t base_;
  std::uint64_t length_;
  // `parse` sets this from the byte order mark before any multi-byte load.
  bool big_ = false;
  ReadResult result_;
};

// A TIFF block that may carry the "Exif\0\0" prefix of JPEG APP1 segments.
ReadResult parse_block_at(Source& src, std::uint64_t offset, std::uint64_t length) {
  // Accepts the block with or without the six-byte "Exif\0\0" prefix. When the prefix is absent,
  // the TIFF header starts at `offset`.
  std::array<std::uint8_t, 6> prefix{};
  if (length >= prefix.size() && src.read_at(offset, prefix) &&
      std::memcmp(prefix.data(), "Exif\0\0", 6) == 0) {
    offset += 6;
    length -= 6;
  }
  return TiffParser(src, offset, length).parse();
}

ReadResult read_jpeg(Source& src) {
  // Starts after the 2-byte SOI that `read_from_file` matched. `pos` grows by at least 1 on every
  // pass, so the walk ends at the end of the file or at a stopping marker.
  std::uint64_t pos = 2;
  for (;;) {
    std::array<std::uint8_t, 2> marker{};
    if (!src.read_at(pos, marker)) return failed("truncated JPEG file");
    if (marker[0] != 0xFF) return failed("invalid JPEG marker");
    if (marker[1] == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    pos += 2;
    const std::uint8_t m = marker[1];
    // The walk stops at EOI or SOS, so no EXIF is looked for in or after the scan data.
    if (m == 0xD9 || m == 0xDA) return with_status(Status::kNotFound);
    // RSTn and TEM markers carry no length field.
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;
    std::array<std::uint8_t, 2> len_bytes{};
    if (!src.read_at(pos, len_bytes)) return failed("truncated JPEG file");
    // The length counts its own 2 bytes but not the marker, so `pos + len` lands on the next
    // marker.
    const std::uint16_t len = quorb_base::load_be<std::uint16_t>(len_bytes.data());
    if (len < 2) return failed("invalid JPEG segment length");
    // A length of at least 8 leaves room for the length bytes and the 6-byte identifier. The TIFF
    // block is then len − 8 bytes starting at pos + 8; for example, len 4096 gives 4088 bytes.
    // Only the first APP1 with that identifier is parsed, and other APP1 segments are skipped.
    if (m == 0xE1 && len >= 8) {
      std::array<std::uint8_t, 6> id{};
      if (!src.read_at(pos + 2, id)) return failed("truncated JPEG file");
      if (std::memcmp(id.data(), "Exif\0\0", 6) == 0) {
        // The segment must lie inside the file, so a cut-off file reports truncation rather than a
        // TIFF error.
        if (!limits::span_within(pos + 2, len - 2u, src.size()))
          return failed("truncated JPEG file");
        return TiffParser(src, pos + 8, len - 8u).parse();
      }
    }
    pos += len;
  }
}

ReadResult read_png(Source& src) {
  // Chunks follow the 8-byte signature as length, type, data and CRC, so the next chunk starts at
  // pos + 12 + len. The length is widened to 64 bits, so this sum cannot wrap. CRCs are not
  // checked.
  std::uint64_t pos = 8;
  for (;;) {
    std::array<std::uint8_t, 8> head{};
    // Running off the end without an IEND chunk means not found, not failed.
    if (!src.read_at(pos, head)) return with_status(Status::kNotFound);
    const std::uint64_t len = quorb_base::load_be<std::uint32_t>(head.data());
    if (std::memcmp(head.data() + 4, "eXIf", 4) == 0) {
      if (!limits::span_within(pos + 8, len, src.size())) return failed("truncated PNG chunk");
      return parse_block_at(src, pos + 8, len);
    }
    if (std::memcmp(head.data() + 4, "IEND", 4) == 0) return with_status(Status::kNotFound);
    pos += 12 + len;
  }
}

ReadResult read_webp(Source& src) {
  // Chunks follow the 12-byte RIFF header as a type and a little-endian size. Data is padded to an
  // even length, so len 5 advances 8 + 5 + 1 = 14 bytes. `pos` grows by at least 8 each time, so
  // the walk ends at the end of the file.
  std::uint64_t pos = 12;
  for (;;) {
    std::array<std::uint8_t, 8> head{};
    if (!src.read_at(pos, head)) return with_status(Status::kNotFound);
    const std::uint64_t len = quorb_base::load_le<std::uint32_t>(head.data() + 4);
    if (std::memcmp(head.data(), "EXIF", 4) == 0) {
      if (!limits::span_within(pos + 8, len, src.size())) return failed("truncated WebP chunk");
      return parse_block_at(src, pos + 8, len);
    }
    pos += 8 + len + (len & 1);
  }
}

/// One ISO base media box: where its content starts and how long it is.
struct Box {
  std::array<char, 4> type{};
  std::uint64_t content = 0;
  std::uint64_t length = 0;
};

// Reads the box header at `pos` inside [.., end); none when it does not fit.
std::optional<Box> read_box(Source& src, std::uint64_t pos, std::uint64_t end) {
  std::array<std::uint8_t, 8> head{};
  // Testing `end < pos` first keeps `end - pos` from wrapping.
  if (end < pos || end - pos < head.size() || !src.read_at(pos, head)) return std::nullopt;
  Box box;
  std::copy_n(head.begin() + 4, 4, box.type.begin());
  std::uint64_t size = quorb_base::load_be<std::uint32_t>(head.data());
  std::uint64_t header = 8;
  // Size 1 means a 64-bit size follows the type, giving a 16-byte header. Size 0 means the box
  // runs to `end`.
  if (size == 1) {
    std::array<std::uint8_t, 8> large{};
    if (end - pos < 16 || !src.read_at(pos + 8, large)) return std::nullopt;
    size = quorb_base::load_be<std::uint64_t>(large.data());
    header = 16;
  } else if (size == 0) {
    size = end - pos;
  }
  // Refuses a box smaller than its own header or one running past `end`. This guarantees content +
  // length ≤ end, so callers can step to the next box without overflow.
  if (size < header || size > end - pos) return std::nullopt;
  box.content = pos + header;
  box.length = size - header;
  return box;
}

bool is_type(const Box& box, const char* type) {
  return std::memcmp(box.type.data(), type, 4) == 0;
}

// Finds the first child of the given type among the boxes in [pos, end).
std::optional<Box> find_box(Source& src, std::uint64_t pos, std::uint64_t end, const char* type,
                            bool& broken) {
  // Each box is at least 8 bytes, so the loop ends. `broken` is only ever set, never cleared, so
  // callers start it false.
  while (pos < end) {
    const auto box = read_box(src, pos, end);
    if (!box) {
      broken = true;
      return std::nullopt;
    }
    if (is_type(*box, type)) return box;
    pos = box->content + box->length;
  }
  return std::nullopt;
}

// `b` must point at 4 readable bytes.
bool is_heif_brand(const std::uint8_t* b) {
  static constexpr std::array<const char*, 10> kBrands = {"heic", "heix", "hevc", "hevx", "heim",
                                                          "heis", "mif1", "msf1", "avif", "avis"};
  return std::any_of(kBrands.begin(), kBrands.end(),
                     [&](const char* brand) { return std::memcmp(b, brand, 4) == 0; });
}

// The ftyp body holds the major brand (4 bytes), a minor version (4 bytes) and compatible brands
// from offset 8. The minor version is not checked, trailing bytes short of a whole brand are
// ignored, and bodies outside 8 to 4096 bytes are refused.
bool is_heif(Source& src) {
  const auto ftyp = read_box(src, 0, src.size());
  if (!ftyp || !is_type(*ftyp, "ftyp") || ftyp->length < 8 || ftyp->length > 4096) return false;
  std::vector<std::uint8_t> body(ftyp->length);
  if (!src.read_at(ftyp->content, body)) return false;
  if (is_heif_brand(body.data())) return true;
  for (std::size_t i = 8; i + 4 <= body.size(); i += 4)
    if (is_heif_brand(body.data() + i)) return true;
  return false;
}

/// A cursor over the bytes of one box read into memory.
class Reader {
 public:
  // `pos_` never exceeds the size, so `size() - pos_` cannot wrap. `take(0)` yields 0 without
  // moving, which lets iloc fields of size 0 read as 0.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> take(std::size_t n) {
    if (n > 8 || bytes_.size() - pos_ < n) return std::nullopt;
    const std::uint64_t v = load_be_bytes(bytes_.data() + pos_, n);
    pos_ += n;
    return v;
  }
  bool skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Refuses boxes over `kMaxHeifItem` before allocating for them.
std::optional<std::vector<std::uint8_t>> box_bytes(Source& src, const Box& box) {
  if (box.length > kMaxHeifItem) return std::nullopt;
  std::vector<std::uint8_t> bytes(box.length);
  if (!src.read_at(box.content, bytes)) return std::nullopt;
  return bytes;
}

// The item id of the first item of type Exif in an iinf box; none when there is none.
std::optional<std::uint32_t> exif_item_id(Source& src, const Box& iinf, bool& broken) {
  // iinf is a full box: version and flags take 4 bytes, then an entry count of 2 bytes for version
  // 0 and 4 otherwise. The count is skipped, and children are read up to the end of the box.
  std::array<std::uint8_t, 4> full{};
  if (iinf.length < 4 || !src.read_at(iinf.content, full)) {
    broken = true;
    return std::nullopt;
  }
  const std::uint64_t skip = full[0] == 0 ? 2 : 4;
  std::uint64_t pos = iinf.content + 4 + skip;
  const std::uint64_t end = iinf.content + iinf.length;
  while (pos < end) {
    const auto infe = read_box(src, pos, end);
    if (!infe) {
      broken = true;
      return std::nullopt;
    }
    // `pos` moves on before any `continue`, so an entry that is skipped still leads to the next
    // box.
    pos = infe->content + infe->length;
    if (!is_type(*infe, "infe")) continue;
    const auto bytes = box_bytes(src, *infe);
    if (!bytes) {
      broken = true;
      return std::nullopt;
    }
    Reader r(*bytes);
    const auto version = r.take(1);
    // infe versions 0 and 1 have no item type and are skipped. In version 2, bytes 4–5 hold the
    // id, 6–7 the protection index and 8–11 the type. Version 3 and later widen the id to 4 bytes.
    if (!version || !r.skip(3) || *version < 2) continue;
    const auto id = r.take(*version == 2 ? 2 : 4);
    if (!id || !r.skip(2) || bytes->size() - r.pos() < 4) continue;
    if (std::memcmp(bytes->data() + r.pos(), "Exif", 4) == 0)
      return static_cast<std::uint32_t>(*id);
  }
  return std::nullopt;
}

// A file range of the item; `offset` already includes the item's base offset.
struct Extent {
  std::uint64_t offset;
  std::uint64_t length;
};

// The file extents of item `id` from an iloc box; none when the item is not there or is not
// stored in the file itself.
std::optional<std::vector<Extent>> item_extents(Source& src, const Box& iloc, std::uint32_t id) {
  const auto bytes = box_bytes(src, iloc);
  if (!bytes) return std::nullopt;
  Reader r(*bytes);
  const auto version = r.take(1);
  // After the version and flags, 16 bits hold four 4-bit sizes: offset, length, base offset, and
  // then index (versions 1 and 2 only). For example, 0x4400 means 4-byte offsets and lengths, with
  // no base offset and no index. Sizes above 8 make `take` fail.
  const auto sizes = (version && r.skip(3)) ? r.take(2) : std::nullopt;
  if (!sizes || *version > 2) return std::nullopt;
  const std::size_t offset_size = (*sizes >> 12) & 15, length_size = (*sizes >> 8) & 15;
  const std::size_t base_size = (*sizes >> 4) & 15;
  const std::size_t index_size = *version >= 1 ? (*sizes & 15) : 0;
  // Item count and item id take 2 bytes in versions 0 and 1, and 4 bytes in version 2.
  const auto items = r.take(*version < 2 ? 2 : 4);
  if (!items) return std::nullopt;
  for (std::uint64_t i = 0; i < *items; ++i) {
    const auto item = r.take(*version < 2 ? 2 : 4);
    std::uint64_t method = 0;
    // The low 4 bits give the construction method. Only 0, data at file offsets, is accepted for
    // the wanted item.
    if (*version >= 1) {
      const auto m = r.take(2);
      if (!m) return std::nullopt;
      method = *m & 15;
    }
    // The 2 skipped bytes are the data reference index.
    const auto base = (item && r.skip(2)) ? r.take(base_size) : std::nullopt;
    const auto count = base ? r.take(2) : std::nullopt;
    if (!count) return std::nullopt;
    // Entries vary in length, so every item's extents must be parsed just to find where the next
    // entry starts.
    std::vector<Extent> extents;
    for (std::uint64_t e = 0; e < *count; ++e) {
      if (!r.skip(index_size)) return std::nullopt;
      const auto offset = r.take(offset_size);
      const auto length = offset ? r.take(length_size) : std::nullopt;
      if (!length) return std::nullopt;
      const auto start = limits::checked_add(*base, *offset);
      if (!start) return std::nullopt;
      extents.push_back({*start, *length});
    }
    // The first entry carrying `id` decides the outcome.
    if (*item == id) {
      if (method != 0) return std::nullopt;
      return extents;
    }
  }
  return std::nullopt;
}

// Finds the top-level meta box, then iinf and iloc inside it. It takes the EXIF item's id, joins
// the item's extents in memory and parses them as TIFF.
ReadResult read_heif(Source& src) {
  bool broken = false;
  const auto meta = find_box(src, 0, src.size(), "meta", broken);
  if (!meta) return broken ? failed("malformed HEIF box") : with_status(Status::kNotFound);
  // meta is a full box, so its 4 version and flag bytes come before the children.
  if (meta->length < 4) return failed("malformed HEIF box");
  const std::uint64_t first = meta->content + 4, end = meta->content + meta->length;
  const auto iinf = find_box(src, first, end, "iinf", broken);
  if (!iinf) return broken ? failed("malformed HEIF box") : with_status(Status::kNotFound);
  const auto id = exif_item_id(src, *iinf, broken);
  if (!id) return broken ? failed("malformed HEIF box") : with_status(Status::kNotFound);
  const auto iloc = find_box(src, first, end, "iloc", broken);
  // An EXIF item that is declared but has no iloc box is a failure rather than not found.
  if (!iloc) return failed("HEIF EXIF item has no location");
  const auto extents = item_extents(src, *iloc, *id);
  if (!extents) return failed("HEIF EXIF item has no usable location");
  std::vector<std::uint8_t> item;
  for (const Extent& e : *extents) {
    // The joined size is checked against the 64 MiB limit, and each extent against the file size,
    // before resizing. A bogus length therefore cannot force a large allocation.
    const auto total = limits::checked_add(item.size(), e.length);
    if (!total || *total > kMaxHeifItem || !limits::span_within(e.offset, e.length, src.size()))
      return failed("HEIF EXIF item is out of range");
    const std::size_t at = item.size();
    item.resize(*total);
    if (!src.read_at(e.offset, std::span(item).subspan(at))) return failed("truncated HEIF file");
  }
  if (item.size() < 4) return failed("HEIF EXIF item is too short");
  // The item starts with a big-endian offset to the TIFF header, counted from the end of those 4
  // bytes; for example, 6 skips an "Exif\0\0" prefix. The check against size − 4 keeps the subspan
  // in range.
  const std::uint64_t skip = quorb_base::load_be<std::uint32_t>(item.data());
  if (skip > item.size() - 4) return failed("HEIF EXIF item is too short");
  // `block` views `item`, which stays alive until the parse below returns.
  MemorySource block(std::span<const std::uint8_t>(item).subspan(4 + skip));
  return TiffParser(block, 0, block.size()).parse();
}

}  // namespace

// For fields built by `read_ifd`, `data` holds count × unit bytes, so i < count keeps every load
// in range. Signed and other types give none.
std::optional<std::uint32_t> Field::unsigned_at(std::size_t i) const noexcept {
  if (i >= count) return std::nullopt;
  if (is(FieldType::kByte)) return data[i];
  if (is(FieldType::kShort)) return load16(data.data() + 2 * i, big_endian);
  if (is(FieldType::kLong)) return load32(data.data() + 4 * i, big_endian);
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Field::rational_at(
    std::size_t i) const noexcept {
  if (i >= count || !is(FieldType::kRational)) return std::nullopt;
  return std::pair{load32(data.data() + 8 * i, big_endian),
                   load32(data.data() + 8 * i + 4, big_endian)};
}

std::optional<std::pair<std::int32_t, std::int32_t>> Field::srational_at(
    std::size_t i) const noexcept {
  if (i >= count || !is(FieldType::kSRational)) return std::nullopt;
  return std::pair{static_cast<std::int32_t>(load32(data.data() + 8 * i, big_endian)),
                   static_cast<std::int32_t>(load32(data.data() + 8 * i + 4, big_endian))};
}

// Stops at the first NUL, or takes everything when there is none; for example, "abc\0def\0" gives
// "abc".
std::optional<std::string_view> Field::first_ascii() const noexcept {
  if (!is(FieldType::kAscii) || data.empty()) return std::nullopt;
  const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  return all.substr(0, all.find('\0'));
}

// A linear search that returns the first match. The pointer stays valid only until `add` next
// grows `fields_`.
const Field* Exif::find(std::uint16_t tag, Ifd ifd) const noexcept {
  for (const Field& f : fields_)
    if (f.tag == tag && f.ifd == ifd) return &f;
  return nullptr;
}

// The block must begin at the TIFF header. No "Exif\0\0" prefix is stripped here, unlike in
// `parse_block_at`.
ReadResult parse_tiff_block(std::span<const std::uint8_t> block) {
  MemorySource src(block);
  return TiffParser(src, 0, block.size()).parse();
}

// Measures the size by seeking to the end and picks the kind from at most 16 leading bytes. The
// stream position afterwards is wherever the last read left it.
ReadResult read_from_file(std::FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return failed(std::strerror(errno));
  const off_t end = ftello(file);
  if (end < 0) return failed(std::strerror(errno));
  FileSource src(file, static_cast<std::uint64_t>(end));
  std::array<std::uint8_t, 16> magic{};
  // Files shorter than 16 bytes compare only the bytes they have. `starts` checks `have`, so zero
  // fill never matches a signature.
  const std::size_t have = std::min<std::uint64_t>(magic.size(), src.size());
  // A failed read with the stream's error flag set is a read error. Any other failed read counts
  // as an unknown kind.
  if (!src.read_at(0, std::span(magic).first(have))) {
    if (std::ferror(file)) return failed("read error");
    return with_status(Status::kUnknownFormat);
  }
  const auto starts = [&](const char* bytes, std::size_t n, std::size_t at = 0) {
    return have >= at + n && std::memcmp(magic.data() + at, bytes, n) == 0;
  };
  if (starts("\xFF\xD8", 2)) return read_jpeg(src);
  if (starts("\x89PNG\r\n\x1A\n", 8)) return read_png(src);
  // For a TIFF file, the file itself is the block, at offset 0.
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return TiffParser(src, 0, src.size()).parse();
  // "WEBP" sits at offset 8, after the 4-byte RIFF size.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return read_webp(src);
  // "ftyp" at offset 4 marks an ISO base media file. Only files with a HEIF brand are searched,
  // and all others are unknown formats.
  if (starts("ftyp", 4, 4) && is_heif(src)) return read_heif(src);
  return with_status(Status::kUnknownFormat);
}

}  // namespace quorb_picture::exif
