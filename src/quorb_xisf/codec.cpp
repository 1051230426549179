// Block descriptors, checksums, decompression, byte shuffling and exact-length reads.
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "quorb_base/digest.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/text.hpp"
#include "quorb_xisf/block.hpp"
#include "quorb_xisf/internal/file.hpp"
#include "quorb_xisf/internal/text.hpp"

namespace quorb_xisf {

using internal::debug_quoted;
using internal::trim;

// Maps each codec to the name used in messages. A value outside the four enumerators yields an
// empty view.
std::string_view codec_name(CompressionCodec codec) noexcept {
  switch (codec) {
    case CompressionCodec::kZlib:
      return "Zlib";
    case CompressionCodec::kLz4:
      return "Lz4";
    case CompressionCodec::kLz4Hc:
      return "Lz4Hc";
    case CompressionCodec::kZstd:
      return "Zstd";
  }
  return "";
}

namespace {

// Looks up `key` in `a` first and only then in `b`, so an attribute present in both maps takes its
// value from `a`. The returned pointer refers into the map and stays valid only while that map is
// unchanged.
const std::string* lookup(const AttributeMap& a, const AttributeMap& b, std::string_view key) {
  if (const auto it = a.find(key); it != a.end()) return &it->second;
  if (const auto it = b.find(key); it != b.end()) return &it->second;
  return nullptr;
}

// Keeps empty pieces: "a::b" splits into "a", "", "b", and an empty input yields one empty piece,
// so callers always get at least one element. The views point into `s`, which must outlive the
// result.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Accepts "codec:size" or "codec+sh:size:itemsize". For "zlib+sh:4096:2" the word becomes "zlib",
// shuffled is set, uncompressed_size is 4096 and shuffle_item_size is 2. Only the codec word is
// trimmed; the numeric fields go to parse_u64 as they stand.
std::expected<CompressionInfo, XisfError> parse_compression(std::string_view value) {
  const auto fields = split(value, ':');
  if (fields.size() < 2 || fields.size() > 3)
    return std::unexpected(
        XisfError::malformed("invalid compression descriptor " + debug_quoted(value)));
  std::string_view word = trim(fields[0]);
  bool shuffled = false;
  // A bare "+sh" leaves an empty word, which falls through to the unsupported-codec error.
  if (word.size() >= 3 && word.ends_with("+sh")) {
    shuffled = true;
    word.remove_suffix(3);
  }
  CompressionInfo info;
  if (word == "zlib")
    info.codec = CompressionCodec::kZlib;
  else if (word == "lz4")
    info.codec = CompressionCodec::kLz4;
  else if (word == "lz4hc")
    info.codec = CompressionCodec::kLz4Hc;
  else if (word == "zstd")
    info.codec = CompressionCodec::kZstd;
  else
    return std::unexpected(XisfError::unsupported("compression codec " + debug_quoted(word)));
  QUORB_ASSIGN_OR_RETURN(info.uncompressed_size, parse_u64(fields[1]));
  // The field count is checked only after the codec and size have parsed, so "zlib:x:1" reports
  // the bad size rather than the extra field.
  if (shuffled) {
    if (fields.size() != 3)
      return std::unexpected(
          XisfError::malformed("missing shuffle item size in " + debug_quoted(value)));
    QUORB_ASSIGN_OR_RETURN(info.shuffle_item_size, parse_u64(fields[2]));
  } else if (fields.size() != 2) {
    return std::unexpected(
        XisfError::malformed("unexpected compression parameter in " + debug_quoted(value)));
  }
  return info;
}

// Parses "c,u:c,u..." pairs and appends each to info.subblocks. The compressed sizes must total
// `stored` and the uncompressed sizes must total `size`; for "10,40:6,20" with stored 16 and size
// 60, both sums match.
std::expected<void, XisfError> read_subblocks(CompressionInfo& info, std::string_view value,
                                              std::uint64_t stored, std::uint64_t size) {
  std::uint64_t compressed_sum = 0, uncompressed_sum = 0;
  bool overflow = false;
  for (const auto piece : split(value, ':')) {
    const auto comma = piece.find(',');
    if (comma == std::string_view::npos)
      return std::unexpected(
          XisfError::malformed("invalid compression subblocks " + debug_quoted(value)));
    QUORB_ASSIGN_OR_RETURN(const std::uint64_t c, parse_u64(piece.substr(0, comma)));
    QUORB_ASSIGN_OR_RETURN(const std::uint64_t u, parse_u64(piece.substr(comma + 1)));
    info.subblocks.emplace_back(c, u);
    const auto cs = quorb_base::limits::checked_add(compressed_sum, c);
    const auto us = quorb_base::limits::checked_add(uncompressed_sum, u);
    // Once either sum overflows, the flag stays set. Resetting the running sum to zero only keeps
    // later additions defined; the check after the loop still fails.
    overflow = overflow || !cs || !us;
    compressed_sum = cs.value_or(0);
    uncompressed_sum = us.value_or(0);
  }
  // On failure, info.subblocks already holds the pieces parsed before the error.
  if (overflow || compressed_sum != stored || uncompressed_sum != size)
    return std::unexpected(XisfError::malformed(
        "subblocks hold " + std::to_string(compressed_sum) + " compressed and " +
        std::to_string(uncompressed_sum) + " uncompressed bytes; the block holds " +
        std::to_string(stored) + " and should expand to " + std::to_string(size)));
  return {};
}

std::string decompressed_mismatch(std::uint64_t got, std::uint64_t want) {
  return "decompressed " + std::to_string(got) + " bytes; expected " + std::to_string(want);
}

XisfError allocation_failed() {
  return XisfError::malformed("decompression allocation failed");
}

// Most bytes a codec can produce from `stored` compressed bytes. Declared sizes beyond it can
// never be reached, so buffers are never reserved past it.
std::uint64_t max_expansion(CompressionCodec codec, std::uint64_t stored) noexcept {
  std::uint64_t ratio = 0, slack = 0;
  switch (codec) {
    case CompressionCodec::kZlib:
      ratio = 1032, slack = 1024;  // deflate's largest ratio
      break;
    case CompressionCodec::kLz4:
    case CompressionCodec::kLz4Hc:
      ratio = 256, slack = 1024;  // each length byte of 255 adds 255 output bytes
      break;
    case CompressionCodec::kZstd:
      ratio = 32768, slack = 131072;  // a 4-byte RLE block expands to 128 KiB
      break;
  }
  // Example: 10 stored zlib bytes give 10 × 1032 + 1024 = 11344. An overflow in either step
  // saturates to UINT64_MAX, which places no cap.
  const auto r = quorb_base::limits::checked_mul(stored, ratio);
  const auto s = r ? quorb_base::limits::checked_add(*r, slack) : std::nullopt;
  return s.value_or(UINT64_MAX);
}

// Refuses counts above SIZE_MAX / 2 outright and turns allocation and length exceptions into
// false, so a huge declared size becomes an error return rather than an exception. Only capacity
// changes; the vector stays empty.
bool try_reserve(Bytes& bytes, std::uint64_t n) {
  if (n > SIZE_MAX / 2) return false;
  try {
    bytes.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Grows `out` as decoded data arrive; never past `limit` bytes.
bool append_limited(Bytes& out, const std::uint8_t* data, std::size_t n, std::uint64_t limit) {
  // Bytes past the limit are dropped and the call still returns true, so callers detect overshoot
  // by comparing the final size. With limit 101, 100 bytes held and 64 arriving, only one byte is
  // appended.
  const std::uint64_t room = limit > out.size() ? limit - out.size() : 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
  try {
    out.insert(out.end(), data, data + take);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Streams the deflate data through a 64 KiB buffer into `out`. It stops at the end of the stream,
// at a decoder error, or once output passes the declared size.
std::expected<Bytes, XisfError> inflate_piece(const Bytes& in, std::uint64_t uncompressed) {
  // One byte beyond the declared size is allowed, so an overlong stream shows up as a size
  // mismatch instead of being cut off silently. For example, declared 100 with 150 produced leaves
  // 101 bytes and fails below.
  const std::uint64_t limit = uncompressed + (uncompressed < UINT64_MAX ? 1 : 0);
  Bytes out;
  // The reservation is capped by what the input could expand to, so a large declared size on a
  // short input reserves no memory it could never fill.
  if (!try_reserve(out, std::min(uncompressed, max_expansion(CompressionCodec::kZlib, in.size()))))
    return std::unexpected(allocation_failed());
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    return std::unexpected(XisfError::io_text("zlib initialisation failed"));
  // Ties inflateEnd to every return path that follows a successful init.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::size_t offset = 0;
  while (out.size() < limit) {
    // avail_in is a uInt, so input is handed over at most 1 GiB per call. The offset then advances
    // by exactly what inflate consumed.
    const std::size_t feed = std::min<std::size_t>(in.size() - offset, 1u << 30);
    zs.next_in = const_cast<Bytef*>(in.data() + offset);
    zs.avail_in = static_cast<uInt>(feed);
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = ::inflate(&zs, Z_NO_FLUSH);
    offset += feed - zs.avail_in;
    const std::size_t produced = chunk.size() - zs.avail_out;
    if (!append_limited(out, chunk.data(), produced, limit))
      return std::unexpected(allocation_failed());
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with nothing produced means no progress is possible, which here means the input
    // ended before the stream did.
    if (rc == Z_BUF_ERROR && produced == 0) {
      return std::unexpected(XisfError::io_text("corrupt deflate stream: unexpected end of data"));
    }
    // Z_BUF_ERROR with output produced only means the chunk filled up, so the loop continues.
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return std::unexpected(XisfError::io_text(std::string("corrupt deflate stream: ") +
                                                (zs.msg ? zs.msg : "decoding failed")));
  }
  if (out.size() != uncompressed)
    return std::unexpected(XisfError::malformed(decompressed_mismatch(out.size(), uncompressed)));
  return out;
}

// Feeds the whole input to a zstd decoding stream and collects output chunk by chunk. It uses the
// same one-byte allowance over the declared size as inflate_piece.
std::expected<Bytes, XisfError> unzstd_piece(const Bytes& in, std::uint64_t uncompressed) {
  const std::uint64_t limit = uncompressed + (uncompressed < UINT64_MAX ? 1 : 0);
  Bytes out;
  if (!try_reserve(out, std::min(uncompressed, max_expansion(CompressionCodec::kZstd, in.size()))))
    return std::unexpected(allocation_failed());
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(),
                                                                   ZSTD_freeDStream);
  if (!ds) return std::unexpected(allocation_failed());
  ZSTD_initDStream(ds.get());
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  // Starts non-zero so the first pass always calls the decoder, even for empty input. A return of
  // zero from ZSTD_decompressStream means a frame is complete and fully flushed.
  std::size_t last = 1;
  while (out.size() < limit) {
    // Stops only when all input is consumed and the last frame has finished. Input left after a
    // finished frame keeps decoding as further frames.
    if (input.pos == input.size && last == 0) break;
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    const std::size_t before = input.pos;
    last = ZSTD_decompressStream(ds.get(), &output, &input);
    if (ZSTD_isError(last))
      return std::unexpected(
          XisfError::malformed(std::string("invalid zstd stream: ") + ZSTD_getErrorName(last)));
    if (!append_limited(out, chunk.data(), output.pos, limit))
      return std::unexpected(allocation_failed());
    // A call that neither read nor wrote anything cannot make further progress. That is accepted
    // only at a frame boundary.
    if (output.pos == 0 && input.pos == before) {
      if (last != 0)
        return std::unexpected(XisfError::malformed("invalid zstd stream: incomplete frame"));
      break;
    }
  }
  if (out.size() != uncompressed)
    return std::unexpected(XisfError::malformed(decompressed_mismatch(out.size(), uncompressed)));
  return out;
}

// Decodes the piece as one LZ4 block into a buffer of exactly min(declared size, reachable
// expansion) bytes. Data that would overrun that buffer makes LZ4_decompress_safe return a
// negative value.
std::expected<Bytes, XisfError> unlz4_piece(const Bytes& in, std::uint64_t uncompressed) {
  const std::uint64_t room =
      std::min(uncompressed, max_expansion(CompressionCodec::kLz4, in.size()));
  // The LZ4 call takes int sizes, so larger inputs or outputs are refused before any conversion.
  if (in.size() > static_cast<std::size_t>(INT32_MAX) ||
      room > static_cast<std::uint64_t>(INT32_MAX))
    return std::unexpected(XisfError::malformed("invalid LZ4 block: block is too large"));
  Bytes out;
  try {
    out.assign(static_cast<std::size_t>(room), 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_failed());
  }
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size()), static_cast<int>(room));
  if (n < 0)
    return std::unexpected(
        XisfError::malformed("invalid LZ4 block: malformed data or output larger than " +
                             std::to_string(room) + " bytes"));
  // n never exceeds room, and room never exceeds the declared size. Passing this check therefore
  // means n equals both and `out` is completely filled.
  if (static_cast<std::uint64_t>(n) < uncompressed)
    return std::unexpected(XisfError::malformed(decompressed_mismatch(n, uncompressed)));
  return out;
}

}  // namespace

// Builds a DataBlock from the attribute maps, with `a` taking precedence over `b`. The size comes
// from the stored length, or from the declared uncompressed size when the block is compressed.
// When `expected` is given, it must equal that size. The checksum text is kept trimmed for
// verify_checksum.
std::expected<DataBlock, XisfError> finish_block(BlockLocation location, std::optional<Bytes> bytes,
                                                 const AttributeMap& a, const AttributeMap& b,
                                                 std::optional<std::uint64_t> expected) {
  DataBlock block;
  // When "byteOrder" is absent, big_endian keeps DataBlock's default. Only "big" and "little" are
  // accepted, after trimming.
  if (const std::string* order = lookup(a, b, "byteOrder")) {
    const std::string_view v = trim(*order);
    if (v == "big")
      block.big_endian = true;
    else if (v != "little")
      return std::unexpected(XisfError::malformed("invalid byte order " + debug_quoted(v)));
  }
  const std::uint64_t stored = stored_size(location);
  if (const std::string* c = lookup(a, b, "compression")) {
    QUORB_ASSIGN_OR_RETURN(block.compression, parse_compression(trim(*c)));
  }
  if (!block.compression) {
    // Without compression, the stored length is the data length, so it alone must match.
    if (expected && stored != *expected)
      return std::unexpected(XisfError::malformed("data block size " + std::to_string(stored) +
                                                  " does not match the expected " +
                                                  std::to_string(*expected)));
    block.size = stored;
  } else {
    block.size = block.compression->uncompressed_size;
    if (expected && block.size != *expected)
      return std::unexpected(
          XisfError::malformed("declared uncompressed size " + std::to_string(block.size) +
                               " does not match the expected " + std::to_string(*expected)));
    // Subblocks are read only for compressed blocks. A "subblocks" attribute on an uncompressed
    // block is ignored.
    if (const std::string* sb = lookup(a, b, "subblocks"))
      QUORB_TRY(read_subblocks(*block.compression, trim(*sb), stored, block.size));
    // This runs after the subblock totals are checked, so a block failing both checks reports the
    // subblock error.
    if (block.compression->shuffle_item_size == std::uint64_t{0})
      return std::unexpected(XisfError::malformed("shuffle item size is zero"));
  }
  if (const std::string* sum = lookup(a, b, "checksum")) block.checksum = std::string(trim(*sum));
  block.location = std::move(location);
  block.bytes = std::move(bytes);
  return block;
}

// Hyphenated and unhyphenated spellings are accepted for the SHA-1 and SHA-2 kinds. The reader is
// drained to its end, 1 MiB at a time, so the digest covers every byte it yields from its current
// position. Only the text after the first colon is compared.
std::expected<void, XisfError> verify_checksum(std::string_view checksum,
                                               internal::ByteReader& reader) {
  const auto colon = checksum.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(XisfError::malformed("invalid checksum " + debug_quoted(checksum)));
  const std::string_view algorithm = trim(checksum.substr(0, colon));
  using quorb_base::DigestAlgorithm;
  DigestAlgorithm kind;
  if (algorithm == "sha1" || algorithm == "sha-1")
    kind = DigestAlgorithm::kSha1;
  else if (algorithm == "sha256" || algorithm == "sha-256")
    kind = DigestAlgorithm::kSha256;
  else if (algorithm == "sha512" || algorithm == "sha-512")
    kind = DigestAlgorithm::kSha512;
  else if (algorithm == "sha3-256")
    kind = DigestAlgorithm::kSha3_256;
  else if (algorithm == "sha3-512")
    kind = DigestAlgorithm::kSha3_512;
  else
    return std::unexpected(XisfError::unsupported("checksum algorithm " + debug_quoted(algorithm)));
  quorb_base::Digest digest(kind);
  std::vector<std::uint8_t> buffer(1 << 20);
  while (true) {
    QUORB_ASSIGN_OR_RETURN(const std::size_t n, reader.read(buffer));
    if (n == 0) break;
    digest.update(std::as_bytes(std::span(buffer).first(n)));
  }
  const std::string computed = digest.finish_hex();
  const std::string_view declared = trim(checksum.substr(colon + 1));
  // The declared digest is lowercased before it is compared with the text finish_hex returns, so
  // the attribute's hex case does not matter as long as finish_hex yields lower case.
  if (quorb_base::to_ascii_lower(declared) != computed)
    return std::unexpected(XisfError::malformed("checksum mismatch: expected " +
                                                std::string(declared) + ", got " + computed));
  return {};
}

// Reads each piece's compressed bytes from `reader` in order, decodes them with the block's codec
// and appends the result. A block without subblocks is treated as one piece of `stored` compressed
// bytes expanding to block.size.
std::expected<Bytes, XisfError> decompress(internal::ByteReader& reader, const DataBlock& block,
                                           const CompressionInfo& info) {
  const std::uint64_t stored = stored_size(block.location);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces = info.subblocks;
  if (pieces.empty()) pieces.emplace_back(stored, block.size);
  // Sums, for each piece, the smaller of its declared size and what its compressed bytes could
  // expand to, saturating at UINT64_MAX. The output reservation then takes the smaller of that
  // total and block.size.
  std::uint64_t reachable = 0;
  for (const auto& [c, u] : pieces)
    reachable =
        quorb_base::limits::checked_add(reachable, std::min(u, max_expansion(info.codec, c)))
            .value_or(UINT64_MAX);
  Bytes out;
  if (!try_reserve(out, std::min(block.size, reachable)))
    return std::unexpected(allocation_failed());
  for (const auto& [compressed, uncompressed] : pieces) {
    // The stored bytes of a piece are read as they arrive, so an absurd size costs no memory.
    Bytes in;
    if (!try_reserve(in, std::min<std::uint64_t>(compressed, 1 << 20)))
      return std::unexpected(allocation_failed());
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(compressed, 1 << 20)));
    // Each read asks for at most 1 MiB and never more than the piece still needs, so the reader is
    // left exactly at the start of the next piece.
    while (in.size() < compressed) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(compressed - in.size(), chunk.size()));
      QUORB_ASSIGN_OR_RETURN(const std::size_t n, reader.read(std::span(chunk).first(want)));
      // A zero-length read before the piece is complete means the source ended early.
      if (n == 0)
        return std::unexpected(XisfError::malformed("compressed data block is truncated"));
      if (!append_limited(in, chunk.data(), n, compressed))
        return std::unexpected(allocation_failed());
    }
    Bytes piece;
    switch (info.codec) {
      // Lz4Hc differs only when compressing; both are decoded as ordinary LZ4 blocks.
      case CompressionCodec::kLz4:
      case CompressionCodec::kLz4Hc: {
        QUORB_ASSIGN_OR_RETURN(piece, unlz4_piece(in, uncompressed));
        break;
      }
      case CompressionCodec::kZlib: {
        QUORB_ASSIGN_OR_RETURN(piece, inflate_piece(in, uncompressed));
        break;
      }
      case CompressionCodec::kZstd: {
        QUORB_ASSIGN_OR_RETURN(piece, unzstd_piece(in, uncompressed));
        break;
      }
    }
    // Each piece has already been checked to decode to exactly its declared size.
    if (!append_limited(out, piece.data(), piece.size(), UINT64_MAX))
      return std::unexpected(allocation_failed());
  }
  if (out.size() != block.size)
    return std::unexpected(XisfError::malformed(decompressed_mismatch(out.size(), block.size)));
  return out;
}

// Reverses byte shuffling. The input holds plane k, made of byte k of every item, as `count`
// consecutive bytes, and item i's byte k is taken from plane k at index i. With item size 2, the
// input p0 p1 p2 q0 q1 q2 becomes p0 q0 p1 q1 p2 q2.
Bytes unshuffle(std::span<const std::uint8_t> bytes, std::uint64_t item_size) {
  const std::size_t n = bytes.size();
  // An item size of zero is treated as one, which leaves the data unchanged.
  const std::size_t s = static_cast<std::size_t>(std::max<std::uint64_t>(item_size, 1));
  // Starting from a copy keeps in place the n % s trailing bytes that do not fill a whole item.
  // Input shorter than one item is returned as it is.
  Bytes out(bytes.begin(), bytes.end());
  const std::size_t count = n / s;
  if (count == 0) return out;
  for (std::size_t k = 0; k < s; ++k) {
    const std::uint8_t* plane = bytes.data() + k * count;
    for (std::size_t i = 0; i < count; ++i) out[i * s + k] = plane[i];
  }
  return out;
}

// Reads everything the reader yields, 1 MiB at a time, and succeeds only if that is exactly `size`
// bytes. The full size is reserved up front, so a size beyond SIZE_MAX / 2 fails before any read.
std::expected<Bytes, XisfError> read_block_bytes(internal::ByteReader& reader, std::uint64_t size) {
  Bytes out;
  if (!try_reserve(out, size))
    return std::unexpected(XisfError::malformed("data block allocation failed"));
  std::vector<std::uint8_t> chunk(1 << 20);
  while (true) {
    QUORB_ASSIGN_OR_RETURN(const std::size_t n, reader.read(chunk));
    if (n == 0) break;
    if (!append_limited(out, chunk.data(), n, UINT64_MAX))
      return std::unexpected(XisfError::malformed("data block allocation failed"));
  }
  // Too few and too many bytes both fail here, using the same message wording as decompression.
  if (out.size() != size)
    return std::unexpected(XisfError::malformed(decompressed_mismatch(out.size(), size)));
  return out;
}

}  // namespace quorb_xisf
