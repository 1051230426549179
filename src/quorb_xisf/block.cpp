// Data-block locations, text encodings and the XISB block index of distributed units.
#include "quorb_xisf/block.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <system_error>

#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_xisf/internal/block_reader.hpp"
#include "quorb_xisf/internal/file.hpp"
#include "quorb_xisf/internal/text.hpp"

namespace quorb_xisf {

using internal::debug_quoted;
using internal::trim;

// Reports how many bytes a block occupies where it is stored. Attachment and external locations
// carry a `size` field, while the other alternatives carry `length`. The `if constexpr` picks the
// member per variant type at compile time, so a new location type without either member would fail
// to compile.
std::uint64_t stored_size(const BlockLocation& location) noexcept {
  return std::visit(
      [](const auto& loc) -> std::uint64_t {
        using T = std::decay_t<decltype(loc)>;
        if constexpr (std::is_same_v<T, AttachmentLocation> || std::is_same_v<T, ExternalLocation>)
          return loc.size;
        else
          return loc.length;
      },
      location);
}

// Parses a trimmed decimal with an optional single leading '+' into 64 bits. Empty text, any
// non-digit or a value above 2^64-1 gives a malformed error that quotes the untrimmed input. For
// example " +42 " gives 42, while "18446744073709551616" fails at its last digit.
std::expected<std::uint64_t, XisfError> parse_u64(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::uint64_t value = 0;
  bool ok = !s.empty();
  for (const char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Multiplying and adding through checked helpers catches overflow digit by digit, so a long
    // digit string never wraps silently.
    const auto times = quorb_base::limits::checked_mul(value, 10);
    const auto plus = times ? quorb_base::limits::checked_add(*times, c - '0') : std::nullopt;
    if (!plus) {
      ok = false;
      break;
    }
    value = *plus;
  }
  if (!ok)
    return std::unexpected(XisfError::malformed("invalid unsigned integer " + debug_quoted(text)));
  return value;
}

namespace {

// These are the five blanks skipped inside encoded block text; vertical tab is not among them.
bool is_ascii_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Maps the standard Base64 alphabet to 0..63 and anything else, including '=' and URL-safe '-' or
// '_', to -1.
int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes Base64 by shifting in 6 bits per symbol and emitting a byte whenever 8 or more are
// pending. Blanks are skipped anywhere. Once an '=' is seen, any further symbol fails, but the
// number of '=' signs is not checked. For example "TWE=" gives T=19 and W=22, which emit 77 ('M');
// E=4 then emits 97 ('a'), and 2 spare bits are left and ignored.
std::expected<Bytes, XisfError> decode_base64(std::string_view text) {
  const auto bad = [] {
    return std::unexpected(XisfError::malformed("invalid Base64 data block"));
  };
  Bytes out;
  // Every 4 symbols yield at most 3 bytes, and the extra 3 covers a trailing partial group.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int nbits = 0;
  bool padded = false;
  for (const char c : text) {
    if (is_ascii_blank(c)) continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    if (padded) return bad();
    const int v = base64_value(c);
    if (v < 0) return bad();
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> nbits));
      // Masking keeps only the bits not yet emitted, so `bits` stays below 2^12 and cannot
      // overflow 32 bits.
      bits &= (1u << nbits) - 1;
    }
  }
  // Exactly 6 pending bits means the symbol count is 1 modulo 4, and one symbol cannot form a
  // byte. Counts of 2 or 3 modulo 4 leave 4 or 2 bits, which are dropped.
  if (nbits == 6) return bad();
  return out;
}

// Decodes Base16 two digits per byte, high nibble first, in either letter case. Blanks may appear
// even between the two digits of a byte, so "0a 1F" and "0 a1f" both give 0x0A 0x1F.
std::expected<Bytes, XisfError> decode_hex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (const char c : text) {
    if (is_ascii_blank(c)) continue;
    const int v = hex_value(c);
    if (v < 0) return std::unexpected(XisfError::malformed("invalid Base16 data block"));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A leftover high nibble means an odd digit count, which is rejected rather than padded.
  if (high >= 0) return std::unexpected(XisfError::malformed("invalid Base16 data block"));
  return out;
}

XisfError invalid_location(std::string_view l) {
  return XisfError::malformed("invalid data block location " + debug_quoted(l));
}

// Decodes a file URL's path part; none when a percent escape or the UTF-8 is bad.
std::optional<std::string> decode_url_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two following characters; "/a%2" fails here, while "/a%20b" decodes to "/a b".
    if (s.size() - i < 3) return std::nullopt;
    const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h << 4 | l);
    i += 2;
  }
  // UTF-8 is checked after unescaping, so escapes that together form one multi-byte character are
  // accepted.
  if (!quorb_base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The path an external location names.
std::expected<std::filesystem::path, XisfError> external_path(std::string_view l,
                                                              std::string_view inner, bool is_url,
                                                              const DistributedSource& source) {
  if (is_url) {
    const auto colon = inner.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon != 4 ||
        !internal::iequals_ascii(inner.substr(0, 4), "file"))
      return std::unexpected(XisfError::unsupported("remote data block " + debug_quoted(inner)));
    std::string_view rest = inner.substr(colon + 1);
    if (!rest.starts_with("//"))
      return std::unexpected(XisfError::malformed("invalid file URL " + debug_quoted(inner)));
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !internal::iequals_ascii(host, "localhost"))
      return std::unexpected(XisfError::unsupported("remote data block " + debug_quoted(inner)));
    const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    auto decoded = decode_url_path(path);
    if (!decoded)
      return std::unexpected(XisfError::malformed("invalid file URL " + debug_quoted(inner)));
    return std::filesystem::path(*decoded);
  }
  // A path form is either "@header_dir/" plus a name, with the 12-character prefix stripped and
  // the rest joined to the header's directory, or an absolute path starting with '/'; relative
  // paths are rejected.
  if (inner.empty()) return std::unexpected(invalid_location(l));
  if (inner.starts_with("@header_dir/")) return source.directory / inner.substr(12);
  if (!inner.starts_with('/')) return std::unexpected(invalid_location(l));
  return std::filesystem::path(inner);
}

// External blocks are read only from regular files inside the header's directory, so a header
// cannot make the reader open arbitrary files, devices or FIFOs.
std::expected<std::uint64_t, XisfError> check_external_file(const std::filesystem::path& path,
                                                            std::string_view l,
                                                            const DistributedSource& source) {
  std::error_code ec;
  // `status` follows symbolic links, so a link to a regular file passes this test and the
  // containment check below judges the link's target.
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(XisfError::io(ec));
  if (!std::filesystem::is_regular_file(status))
    return std::unexpected(XisfError::unsupported("external data block " + debug_quoted(l) +
                                                  " is not a regular file"));
  // Both paths are canonicalised, which resolves links and ".." segments, so the relative path
  // compares real locations. A link placed in the directory but pointing elsewhere therefore
  // yields a ".." first component and is refused.
  const auto target = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(XisfError::io(ec));
  const auto dir = std::filesystem::canonical(source.directory, ec);
  if (ec) return std::unexpected(XisfError::io(ec));
  const auto rel = target.lexically_relative(dir);
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
    return std::unexpected(XisfError::unsupported("external data block " + debug_quoted(l) +
                                                  " lies outside the header directory"));
  // The file size becomes the default block length, and it is the bound for index lookups.
  const auto size = std::filesystem::file_size(target, ec);
  if (ec) return std::unexpected(XisfError::io(ec));
  return size;
}

// Parses "path(...)" or "url(...)", optionally followed by ':' and a block id. Such locations are
// allowed only in distributed units. `rfind` takes the last ')', so the inner text may itself
// contain parentheses. The file is resolved and checked before the suffix is read.
std::expected<BlockLocation, XisfError> external_location(std::string_view l,
                                                          const BlockSource& source) {
  const bool is_url = l.starts_with("url(");
  if (l.size() < 4 || !(is_url || l.starts_with("path(")))
    return std::unexpected(invalid_location(l));
  const auto* distributed = std::get_if<DistributedSource>(&source);
  if (!distributed)
    return std::unexpected(XisfError::malformed("external data block " + debug_quoted(l) +
                                                " in a monolithic XISF file"));
  const auto close = l.rfind(')');
  if (close == std::string_view::npos || close < 4) return std::unexpected(invalid_location(l));
  const std::size_t open = is_url ? 4 : 5;
  if (close < open) return std::unexpected(invalid_location(l));
  const std::string_view suffix = trim(l.substr(close + 1));
  const std::string_view inner = trim(l.substr(open, close - open));
  QUORB_ASSIGN_OR_RETURN(auto path, external_path(l, inner, is_url, *distributed));
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t length, check_external_file(path, l, *distributed));
  // With no suffix the whole file is the block, starting at offset 0.
  if (suffix.empty()) return ExternalLocation{std::move(path), 0, length};
  if (suffix[0] != ':') return std::unexpected(invalid_location(l));
  const std::string_view id_text = trim(suffix.substr(1));
  std::uint64_t id = 0;
  bool ok = !id_text.empty();
  // The id is decimal, or hexadecimal after "0x" or "0X"; for example ":0x1F" gives 31 and ":31"
  // gives the same id. An empty id, a bare "0x", a wrong digit or overflow all fail.
  const bool hex = id_text.size() >= 2 && (id_text.starts_with("0x") || id_text.starts_with("0X"));
  const std::string_view digits = hex ? id_text.substr(2) : id_text;
  ok = !digits.empty();
  for (const char c : digits) {
    const int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    const auto times = quorb_base::limits::checked_mul(id, hex ? 16 : 10);
    const auto plus = (v >= 0 && times) ? quorb_base::limits::checked_add(*times, v) : std::nullopt;
    if (!plus) {
      ok = false;
      break;
    }
    id = *plus;
  }
  if (!ok) return std::unexpected(invalid_location(l));
  // With an id, the position and length come from the file's XISB block index rather than from the
  // whole file.
  QUORB_ASSIGN_OR_RETURN(const auto range, find_indexed_block(path, length, id));
  return ExternalLocation{std::move(path), range.first, range.second};
}

// Assembles a little-endian 64-bit value by reading from the most significant byte, p[7], down to
// p[0].
std::uint64_t le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The encoding name is trimmed but compared case-sensitively, so "Base64" is unsupported.
std::expected<Bytes, XisfError> decode_text_block(std::string_view text,
                                                  std::string_view encoding) {
  const std::string_view name = trim(encoding);
  if (name == "base64") return decode_base64(text);
  if (name == "hex") return decode_hex(text);
  return std::unexpected(XisfError::unsupported("data block encoding " + debug_quoted(name)));
}

// Searches an XISB file for block `id` and returns its position and length. The file must start
// with the 8-byte magic "XISB0100" within a 16-byte header, and the first index node sits at
// offset 16. Each node has a 16-byte header, holding a little-endian 32-bit element count at bytes
// 0..3 and the next node's offset at bytes 8..15, followed by 40-byte elements with id, position
// and length at offsets 0, 8 and 16. The first element that matches the id and has a nonzero
// position wins; a position of 0 marks an unused slot.
std::expected<std::pair<std::uint64_t, std::uint64_t>, XisfError> find_indexed_block(
    const std::filesystem::path& path, std::uint64_t file_length, std::uint64_t id) {
  const auto fail = [&](const std::string& text) {
    return std::unexpected(XisfError::malformed(path.string() + ": " + text));
  };
  QUORB_ASSIGN_OR_RETURN(const auto file, internal::File::open(path, true));
  std::array<std::uint8_t, 16> head{};
  QUORB_ASSIGN_OR_RETURN(const std::size_t got, file.read_at(0, head));
  if (got < 16 || std::memcmp(head.data(), "XISB0100", 8) != 0)
    return fail("not an XISF data blocks file");
  // Seeding the set with the first node's offset catches a chain that links back to the start.
  std::set<std::uint64_t> visited{16};
  std::uint64_t node = 16;
  // Elements are read 204 at a time through an 8160-byte buffer, so memory stays fixed whatever
  // count a node claims.
  constexpr std::size_t kChunkElements = 8192 / 40;
  std::vector<std::uint8_t> buffer(kChunkElements * 40);
  char hex_id[24];
  std::snprintf(hex_id, sizeof hex_id, "%#llx", static_cast<unsigned long long>(id));
  // "%#llx" prints 31 as "0x1f" but prints 0 as a bare "0", so zero is spelled out to keep
  // messages uniform.
  if (id == 0) std::snprintf(hex_id, sizeof hex_id, "0x0");
  while (true) {
    std::array<std::uint8_t, 16> header{};
    QUORB_ASSIGN_OR_RETURN(const std::size_t n, file.read_at(node, header));
    if (n < 16) return fail("the block index is truncated");
    std::uint32_t count = 0;
    for (int i = 3; i >= 0; --i) count = (count << 8) | header[i];
    const std::uint64_t next = le64(header.data() + 8);
    const auto body = quorb_base::limits::checked_mul(count, 40);
    const auto end = body ? quorb_base::limits::checked_add(node + 16, *body) : std::nullopt;
    // The node's whole element array must end within the file length. The `node + 16 < node` test
    // catches a wrapped offset before it is trusted.
    if (!end || node + 16 < node || *end > file_length) return fail("the block index is truncated");
    for (std::uint64_t done = 0; done < count;) {
      const std::uint64_t batch = std::min<std::uint64_t>(count - done, kChunkElements);
      const std::uint64_t bytes = batch * 40;
      QUORB_ASSIGN_OR_RETURN(
          const std::size_t r,
          file.read_at(node + 16 + done * 40,
                       std::span(buffer).first(static_cast<std::size_t>(bytes))));
      // A short read after the length check passed means the file changed or could not be read,
      // which is reported as an I/O error rather than as malformed data.
      if (r < bytes) return std::unexpected(XisfError::io_text("failed to fill whole buffer"));
      for (std::uint64_t k = 0; k < batch; ++k) {
        const std::uint8_t* e = buffer.data() + k * 40;
        const std::uint64_t ident = le64(e), position = le64(e + 8), length = le64(e + 16);
        if (position == 0 || ident != id) continue;
        const auto stop = quorb_base::limits::checked_add(position, length);
        // The matched range is bounds-checked against the file length before it is returned, with
        // overflow of position plus length counted as outside.
        if (!stop || *stop > file_length)
          return fail(std::string("block ") + hex_id + " is outside the file");
        return std::pair{position, length};
      }
      done += batch;
    }
    // An offset of 0 ends the chain, so an id found in no node is an error.
    if (next == 0) return fail(std::string("the block index has no block ") + hex_id);
    if (!visited.insert(next).second) return fail("the block index loops");
    node = next;
  }
}

// Turns a block's location attribute into a DataBlock. "inline:<encoding>" decodes the element's
// own text. "attachment:<position>:<size>" is allowed only in monolithic files and must lie
// between the data start and the file end. "embedded" decodes the Data child using that child's
// encoding. Inline and embedded blocks carry their bytes; attachment and external blocks carry
// none and are read later.
std::expected<DataBlock, XisfError> parse_block(const AttributeMap& attributes,
                                                std::string_view text,
                                                const XisfElement* data_child,
                                                const BlockSource& source,
                                                std::optional<std::uint64_t> expected) {
  const auto it = attributes.find("location");
  if (it == attributes.end())
    return std::unexpected(XisfError::malformed("data block has no location"));
  const std::string_view l = trim(it->second);
  const auto colon = l.find(':');
  // Any other colon-bearing location, such as "url(file:...)", skips both prefixes and falls
  // through to the external parser below.
  if (colon != std::string_view::npos) {
    const std::string_view prefix = l.substr(0, colon);
    if (prefix == "inline") {
      QUORB_ASSIGN_OR_RETURN(auto bytes, decode_text_block(text, l.substr(colon + 1)));
      const InlineLocation loc{bytes.size()};
      return finish_block(loc, std::move(bytes), attributes, attributes, expected);
    }
    if (prefix == "attachment") {
      const auto* mono = std::get_if<MonolithicSource>(&source);
      if (!mono)
        return std::unexpected(XisfError::malformed("attached data block in an XISF header file"));
      const std::string_view rest = l.substr(colon + 1);
      const auto second = rest.find(':');
      if (second == std::string_view::npos)
        return std::unexpected(
            XisfError::malformed("invalid attachment location " + debug_quoted(l)));
      QUORB_ASSIGN_OR_RETURN(const std::uint64_t position, parse_u64(rest.substr(0, second)));
      QUORB_ASSIGN_OR_RETURN(const std::uint64_t size, parse_u64(rest.substr(second + 1)));
      const auto end = quorb_base::limits::checked_add(position, size);
      if (!end) return std::unexpected(XisfError::malformed("attachment range overflows"));
      // Requiring position ≥ data_start keeps an attachment out of the header region that precedes
      // the data.
      if (position < mono->data_start || *end > mono->file_length)
        return std::unexpected(XisfError::malformed("attachment " + std::to_string(position) + ":" +
                                                    std::to_string(size) + " is outside the file"));
      return finish_block(AttachmentLocation{position, size}, std::nullopt, attributes, attributes,
                          expected);
    }
  } else if (l == "embedded") {
    if (!data_child)
      return std::unexpected(XisfError::malformed("embedded block has no Data element"));
    const std::string* encoding = data_child->attribute("encoding");
    if (!encoding) return std::unexpected(XisfError::malformed("Data is missing encoding"));
    QUORB_ASSIGN_OR_RETURN(auto bytes, decode_text_block(data_child->text, *encoding));
    const EmbeddedLocation loc{bytes.size()};
    // For embedded blocks the Data child's attributes are passed first, ahead of the outer
    // element's.
    return finish_block(loc, std::move(bytes), data_child->attributes, attributes, expected);
  }
  QUORB_ASSIGN_OR_RETURN(auto location, external_location(l, source));
  return finish_block(std::move(location), std::nullopt, attributes, attributes, expected);
}

namespace internal {

// Returns a reader positioned over the block's bytes. An attachment reads a range of the caller's
// `unit`, which must stay open while the reader is used; a null unit means a header file and is
// rejected. An external block opens its own file, and that file is kept in `opened.external` so
// the range reader's reference stays valid. Inline and embedded blocks are read from
// `block.bytes`, so `block` must outlive the reader.
std::expected<OpenedBlock, XisfError> open_block(const DataBlock& block, const File* unit) {
  OpenedBlock opened;
  if (const auto* a = std::get_if<AttachmentLocation>(&block.location)) {
    if (!unit)
      return std::unexpected(XisfError::malformed("attached data block in an XISF header file"));
    opened.reader = std::make_unique<FileRangeReader>(*unit, a->position, a->size);
  } else if (const auto* e = std::get_if<ExternalLocation>(&block.location)) {
    QUORB_ASSIGN_OR_RETURN(auto file, File::open(e->path, true));
    opened.external = std::make_unique<File>(std::move(file));
    opened.reader = std::make_unique<FileRangeReader>(*opened.external, e->position, e->size);
  } else {
    // A static empty buffer gives blocks without bytes a reference that does not dangle.
    static const Bytes kEmpty;
    opened.reader = std::make_unique<MemoryReader>(block.bytes ? *block.bytes : kEmpty);
  }
  return opened;
}

}  // namespace internal

// Produces the decoded bytes of a property's data block, along with its big-endian flag. Bytes
// come from a previously loaded block, or from inline or embedded text; a location of any other
// kind that was not loaded fails. The location attribute is required even when the bytes are
// already loaded.
std::expected<std::pair<Bytes, bool>, XisfError> element_block_bytes(
    const XisfElement& element, std::optional<std::uint64_t> expected) {
  const std::string* raw = element.attribute("location");
  if (!raw) return std::unexpected(XisfError::malformed("data block has no location"));
  const std::string_view l = trim(*raw);
  static const AttributeMap kNone;
  Bytes bytes;
  const AttributeMap* first = &kNone;
  if (element.loaded_block) {
    bytes = *element.loaded_block;
  } else if (l.starts_with("inline:")) {
    QUORB_ASSIGN_OR_RETURN(bytes, decode_text_block(element.text, l.substr(7)));
  } else if (l == "embedded") {
    const XisfElement* data = nullptr;
    for (const auto& child : element.children)
      if (child.local_name() == "Data") {
        data = &child;
        break;
      }
    if (!data) return std::unexpected(XisfError::malformed("embedded block has no Data element"));
    const std::string* encoding = data->attribute("encoding");
    if (!encoding) return std::unexpected(XisfError::malformed("Data element has no encoding"));
    QUORB_ASSIGN_OR_RETURN(bytes, decode_text_block(data->text, *encoding));
    first = &data->attributes;
  } else {
    return std::unexpected(
        XisfError::malformed("data block " + debug_quoted(l) + " was not loaded"));
  }
  const InlineLocation loc{bytes.size()};
  QUORB_ASSIGN_OR_RETURN(auto block,
                         finish_block(loc, std::move(bytes), *first, element.attributes, expected));
  // The size limit is applied to the size reported by `finish_block`, before any checksum or
  // decompression work.
  if (block.size > kMaxPropertyBlockBytes)
    return std::unexpected(XisfError::malformed(
        "property data block of " + std::to_string(block.size) + " bytes is too large"));
  // The checksum gets its own reader, so decoding below starts from a fresh reader at the
  // beginning of the stored bytes.
  internal::MemoryReader verify(*block.bytes);
  if (block.checksum) QUORB_TRY(verify_checksum(*block.checksum, verify));
  internal::MemoryReader reader(*block.bytes);
  Bytes out;
  if (block.compression) {
    QUORB_ASSIGN_OR_RETURN(out, decompress(reader, block, *block.compression));
    // Unshuffling runs after decompression and uses the item size recorded with the compression
    // settings.
    if (block.compression->shuffle_item_size)
      out = unshuffle(out, *block.compression->shuffle_item_size);
  } else {
    QUORB_ASSIGN_OR_RETURN(out, read_block_bytes(reader, block.size));
  }
  return std::pair{std::move(out), block.big_endian};
}

}  // namespace quorb_xisf
