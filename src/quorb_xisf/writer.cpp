// The float XISF writer: checks, block preparation (compression, shuffling, digests), header
// rendering with the attachment position, and the replacing write.
#include "quorb_xisf/writer.hpp"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "quorb_base/atomic_file.hpp"
#include "quorb_base/digest.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/input_limits.hpp"

namespace quorb_xisf::writer {
namespace {

using quorb_base::ByteSink;
using quorb_fits::HeaderValue;

// Size of the pieces for_each_staged hands to its callback; a piece is flushed once it reaches 1
// MiB.
constexpr std::size_t kStaging = 1 << 20;
// Compression input is cut into 1 GiB pieces, and more than one piece adds a subblocks attribute.
constexpr std::uint64_t kSubBlock = 1ull << 30;
// The header area is padded so the attachment starts on a 4096-byte boundary, the value the
// XISF:BlockAlignmentSize property states.
constexpr std::uint64_t kAlignment = 4096;
constexpr std::uint64_t kMaxHeader = 16ull << 20;

// Maps a std::error_code into XisfError for the _MAPPED macros.
XisfError io(std::error_code code) {
  return XisfError::io(code);
}

// A keyword in quoted form: double quotes, backslash escapes for quotes, backslashes and
// control characters.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Keywords the writer controls itself. These are the fixed names plus NAXIS followed by one or
// more digits; NAXISA is not managed, and bare NAXIS matches the list.
bool is_managed(std::string_view k) {
  static constexpr std::string_view kManaged[] = {"SIMPLE", "BITPIX", "NAXIS",   "EXTEND",
                                                  "END",    "BSCALE", "BZERO",   "PCOUNT",
                                                  "GCOUNT", "GROUPS", "DATASUM", "CHECKSUM"};
  if (std::find(std::begin(kManaged), std::end(kManaged), k) != std::end(kManaged)) return true;
  return k.size() > 5 && k.substr(0, 5) == "NAXIS" &&
         std::all_of(k.begin() + 5, k.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The FITS writer's value text: T/F, a decimal integer, 12 digits after the point with an
// upper-case E and a plain exponent, a quoted string with doubled apostrophes, raw as it is.
std::string value_text(const HeaderValue& v) {
  // For example, integer 42 gives "42" and the string O'Neil gives 'O''Neil'.
  switch (v.kind()) {
    case HeaderValue::Kind::kLogical:
      return v.logical_value() ? "T" : "F";
    case HeaderValue::Kind::kInteger:
      return std::to_string(v.integer_value());
    case HeaderValue::Kind::kFloat:
      return quorb_base::format_scientific(v.float_value(), 12);
    case HeaderValue::Kind::kString: {
      std::string out = "'";
      for (const char c : v.text()) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    }
    case HeaderValue::Kind::kRaw:
      return v.text();
  }
  // Reached only for a kind value outside the enumerators.
  return v.text();
}

// Raw tabs and newlines inside XML attribute values are normalised to spaces by parsers, so they
// are escaped only when `attribute` is set. Carriage returns are always escaped because parsers
// turn them into line feeds in content too.
std::string escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += "\xEF\xBF\xBD";  // U+FFFD: XML 1.0 has no way to write these
        } else {
          out += ch;
        }
    }
  }
  return out;
}

/// Calls fn(span of little-endian bytes) for the samples plane after plane, in 1 MiB pieces.
template <typename Fn>
std::expected<void, XisfError> for_each_staged(const F32Pixels& pixels, Fn&& fn) {
  const std::span<const float> s = pixels.samples();
  // Reordering happens only for three interleaved channels; any other layout is written in stored
  // order.
  const bool interleaved =
      pixels.channels() == 3 && pixels.order() == quorb_base::ChannelOrder::kInterleaved;
  // For interleaved RGB, pass 0 takes indices 0, 3, 6 and so on, pass 1 takes 1, 4, 7 and so on.
  // The output is therefore R, then G, then B, matching the pixelStorage="Planar" that render_xml
  // declares.
  const std::size_t passes = interleaved ? 3 : 1, step = interleaved ? 3 : 1;
  std::vector<std::byte> staging;
  staging.reserve(kStaging);
  for (std::size_t pass = 0; pass < passes; ++pass) {
    for (std::size_t i = pass; i < s.size(); i += step) {
      std::uint32_t bits = std::bit_cast<std::uint32_t>(s[i]);
      // Each sample is emitted little-endian, so the bits are swapped on a big-endian host.
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
      const auto* b = reinterpret_cast<const std::byte*>(&bits);
      staging.insert(staging.end(), b, b + 4);
      if (staging.size() >= kStaging) {
        QUORB_TRY(fn(std::span<const std::byte>(staging)));
        staging.clear();
      }
    }
    // This flush can hand over an empty span, for an empty image or when the last flush emptied
    // the buffer; write_samples ignores empty spans.
    QUORB_TRY(fn(std::span<const std::byte>(staging)));
    staging.clear();
  }
  return {};
}

// Any value other than the first four algorithms maps to SHA3-512.
quorb_base::Digest digest_of(ChecksumAlgorithm a) {
  using quorb_base::DigestAlgorithm;
  return quorb_base::Digest(a == ChecksumAlgorithm::kSha1       ? DigestAlgorithm::kSha1
                            : a == ChecksumAlgorithm::kSha256   ? DigestAlgorithm::kSha256
                            : a == ChecksumAlgorithm::kSha512   ? DigestAlgorithm::kSha512
                            : a == ChecksumAlgorithm::kSha3_256 ? DigestAlgorithm::kSha3_256
                                                                : DigestAlgorithm::kSha3_512);
}

std::expected<std::vector<std::byte>, XisfError> compress_piece(std::span<const std::byte> raw,
                                                                CompressionCodec codec, int level) {
  std::vector<std::byte> out;
  if (codec == CompressionCodec::kZlib) {
    // compressBound gives the worst-case size, and compress2 overwrites `size` with the bytes
    // actually written.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    out.resize(size);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  level) != Z_OK)
      return std::unexpected(XisfError::io_text("zlib compression failed"));
    out.resize(size);
  } else if (codec == CompressionCodec::kLz4) {
    const int bound = LZ4_compressBound(static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(bound));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                       reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(raw.size()), bound);
    // LZ4 also returns 0 for empty input, so zero counts as failure only when there was input.
    if (n <= 0 && !raw.empty())
      return std::unexpected(XisfError::io_text("LZ4 compression failed"));
    out.resize(static_cast<std::size_t>(n));
  } else {
    out.resize(ZSTD_compressBound(raw.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
    // zstd reports errors through its size result, and the library's error name becomes the
    // message.
    if (ZSTD_isError(n)) return std::unexpected(XisfError::io_text(ZSTD_getErrorName(n)));
    out.resize(n);
  }
  return out;
}

std::string codec_word_of(CompressionCodec codec) {
  switch (codec) {
    case CompressionCodec::kZlib:
      return "zlib";
    case CompressionCodec::kLz4:
      return "lz4";
    case CompressionCodec::kLz4Hc:
      return "lz4hc";
    case CompressionCodec::kZstd:
      return "zstd";
  }
  // Reached only for a value outside the enumerators.
  return "zlib";
}

}  // namespace

// These words appear in the checksum attribute and in the XISF:ChecksumAlgorithms property.
std::string_view checksum_word(ChecksumAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case ChecksumAlgorithm::kSha1:
      return "sha-1";
    case ChecksumAlgorithm::kSha256:
      return "sha-256";
    case ChecksumAlgorithm::kSha512:
      return "sha-512";
    case ChecksumAlgorithm::kSha3_256:
      return "sha3-256";
    case ChecksumAlgorithm::kSha3_512:
      return "sha3-512";
  }
  return "sha-1";
}

std::expected<void, XisfError> validate_image(std::size_t width, std::size_t height,
                                              std::size_t planes, std::size_t sample_count,
                                              std::span<const WriteHeaderCard> cards) {
  // The geometry checks are delegated to the FITS writer with no cards, and its error detail is
  // rewrapped as a malformed-XISF error.
  if (auto geometry = quorb_fits::writer::validate_image(width, height, planes, sample_count, {});
      !geometry)
    return std::unexpected(XisfError::malformed(geometry.error().detail()));
  std::set<std::string> seen;
  for (const WriteHeaderCard& card : cards) {
    const std::string& k = card.keyword;
    // A keyword has 1 to 8 characters from A–Z, 0–9, underscore and hyphen; lower case is
    // rejected, not converted.
    const bool valid = !k.empty() && k.size() <= 8 && std::all_of(k.begin(), k.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!valid)
      return std::unexpected(XisfError::malformed("invalid FITS keyword " + debug_quoted(k)));
    if (is_managed(k))
      return std::unexpected(XisfError::malformed(k + " is managed by the XISF writer"));
    // HISTORY and COMMENT may repeat, but any other keyword seen twice is rejected.
    if (k != "HISTORY" && k != "COMMENT" && !seen.insert(k).second)
      return std::unexpected(XisfError::malformed("duplicate FITS header " + k));
    if (card.value.is_float() && !std::isfinite(card.value.float_value()))
      return std::unexpected(XisfError::malformed("non-finite FITS header " + k));
  }
  return {};
}

std::expected<void, XisfError> validate_options(const XisfWriteOptions& options) {
  if (options.bounds) {
    const auto [lo, hi] = *options.bounds;
    // Bounds must be finite and strictly increasing, so 1:1 or 2:1 is rejected.
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi))
      return std::unexpected(XisfError::malformed("bounds " + quorb_base::format_float(lo) + ":" +
                                                  quorb_base::format_float(hi) +
                                                  " do not describe a range"));
  }
  if (options.compression) {
    const XisfCompression& c = *options.compression;
    if (c.codec == CompressionCodec::kLz4Hc)
      return std::unexpected(
          XisfError::unsupported("LZ4HC compression is not available for writing"));
    // The level is checked only when one is given: 0–9 for zlib and 1–22 for zstd. Any explicit
    // level for LZ4 is rejected because its branch yields false.
    if (c.level) {
      const int l = *c.level;
      const bool ok = c.codec == CompressionCodec::kZlib   ? l >= 0 && l <= 9
                      : c.codec == CompressionCodec::kZstd ? l >= 1 && l <= 22
                                                           : false;
      if (!ok) {
        const char* name = c.codec == CompressionCodec::kZlib   ? "Zlib"
                           : c.codec == CompressionCodec::kZstd ? "Zstd"
                                                                : "Lz4";
        return std::unexpected(XisfError::malformed("compression level " + std::to_string(l) +
                                                    " is outside the range of " + name));
      }
    }
  }
  return {};
}

std::expected<PreparedBlock, XisfError> prepare_block(const F32Pixels& pixels,
                                                      const XisfWriteOptions& options) {
  PreparedBlock block;
  // Each Float32 sample takes 4 bytes; a 2×2×1 image gives 16.
  const std::uint64_t raw_size = std::uint64_t{pixels.samples().size()} * 4;
  block.stored_size = raw_size;
  // Without compression, `stored` stays empty and the samples are streamed at write time. The
  // checksum uses a separate pass over the same byte order write_samples produces, so the digest
  // matches the bytes on disk.
  if (!options.compression) {
    if (options.checksum) {
      quorb_base::Digest digest = digest_of(*options.checksum);
      QUORB_TRY(for_each_staged(pixels, [&](std::span<const std::byte> b) {
        digest.update(b);
        return std::expected<void, XisfError>{};
      }));
      block.checksum = options.checksum;
      block.attributes = " checksum=\"" + std::string(checksum_word(*options.checksum)) + ":" +
                         digest.finish_hex() + "\"";
    }
    return block;
  }
  const XisfCompression& c = *options.compression;
  std::vector<std::byte> raw;
  raw.reserve(raw_size);
  QUORB_TRY(for_each_staged(pixels, [&](std::span<const std::byte> b) {
    raw.insert(raw.end(), b.begin(), b.end());
    return std::expected<void, XisfError>{};
  }));
  std::vector<std::byte> input = raw;
  // Byte b of item i moves to b·items + i. With two items, r0…r7 becomes r0 r4 r1 r5 r2 r6 r3 r7,
  // grouping all first bytes, then all second bytes, and so on.
  if (c.shuffle) {
    const std::size_t items = raw.size() / 4;
    for (std::size_t i = 0; i < items; ++i)
      for (std::size_t b = 0; b < 4; ++b) input[b * items + i] = raw[i * 4 + b];
  }
  // The level range is used only to map the level onto the XISF:CompressionLevel property; the
  // default is 3 for zstd and 6 otherwise.
  const int lmin = c.codec == CompressionCodec::kZstd ? 1 : 0;
  const int lmax = c.codec == CompressionCodec::kZstd ? 22 : 9;
  const int level = c.level.value_or(c.codec == CompressionCodec::kZstd ? 3 : 6);
  std::vector<std::byte> packed;
  std::string subblocks;
  std::size_t pieces = 0;
  // The extra condition lets empty input pass once to compress an empty piece, and the break below
  // then ends the loop.
  for (std::uint64_t at = 0; at < input.size() || (at == 0 && input.empty()); at += kSubBlock) {
    // The last piece may be shorter; 2.5 GiB splits into 1 GiB, 1 GiB and 0.5 GiB.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kSubBlock, input.size() - at));
    QUORB_ASSIGN_OR_RETURN(auto piece,
                           compress_piece(std::span(input).subspan(at, n), c.codec, level));
    if (pieces++) subblocks += ":";
    // Each subblocks entry is compressed size,uncompressed size, and entries are joined by colons.
    subblocks += std::to_string(piece.size()) + "," + std::to_string(n);
    packed.insert(packed.end(), piece.begin(), piece.end());
    if (input.empty()) break;
  }
  // When compression does not shrink the data, the unshuffled raw bytes are stored without
  // compression attributes, but still written from memory.
  if (packed.size() >= raw.size()) {
    block.stored = std::move(raw);
  } else {
    const std::string word = codec_word_of(c.codec) + (c.shuffle ? "+sh" : "");
    block.attributes =
        " compression=\"" + word + ":" + std::to_string(raw_size) + (c.shuffle ? ":4" : "") + "\"";
    if (pieces > 1) block.attributes += " subblocks=\"" + subblocks + "\"";
    block.codec_word = word;
    if (c.codec != CompressionCodec::kLz4)
      block.level_value = ((level - lmin) * 99 + (lmax - lmin) / 2) / (lmax - lmin) + 1;
    block.stored = std::move(packed);
  }
  block.stored_size = block.stored->size();
  // In this path the digest covers the stored bytes, whether they are compressed or the raw
  // fallback.
  if (options.checksum) {
    quorb_base::Digest digest = digest_of(*options.checksum);
    digest.update(*block.stored);
    block.checksum = options.checksum;
    block.attributes += " checksum=\"" + std::string(checksum_word(*options.checksum)) + ":" +
                        digest.finish_hex() + "\"";
  }
  return block;
}

std::pair<double, double> sample_bounds(std::span<const float> samples) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  bool any = false;
  for (const float v : samples) {
    // NaN and infinite samples do not affect the range.
    if (!std::isfinite(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // With no finite sample the bounds default to 0:1.
  if (!any) return {0.0, 1.0};
  if (hi > lo) return {lo, hi};
  // In single precision v + 1 rounds back to v from 2^24 on; double precision never does here.
  return {lo, static_cast<double>(lo) + 1.0};
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Times before the epoch are clamped to the epoch, and the text has whole-second UTC resolution.
  const std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];  // room for any int the compiler cannot rule out
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string escape_attribute(std::string_view text) {
  return escape(text, true);
}

std::string escape_content(std::string_view text) {
  return escape(text, false);
}

// The header is built as a single line. `position` is the attachment offset, which depends on the
// header's own length, so the caller renders it until the offset is stable.
std::string render_xml(const F32Pixels& pixels, std::span<const WriteHeaderCard> cards,
                       std::pair<double, double> bounds, std::uint64_t position,
                       const PreparedBlock& block, const std::string& creation_time) {
  const std::size_t width = pixels.width();
  const std::size_t height = pixels.height();
  const std::size_t channels = pixels.channels();
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  x += "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xsi:schemaLocation=\"http://www.pixinsight.com/xisf "
       "http://pixinsight.com/xsd/xisf-1.0.xsd\">";
  x += "<Image geometry=\"" + std::to_string(width) + ":" + std::to_string(height) + ":" +
       std::to_string(channels) + "\" sampleFormat=\"Float32\" bounds=\"" +
       quorb_base::format_float(bounds.first) + ":" + quorb_base::format_float(bounds.second) +
       "\" colorSpace=\"" + (channels == 1 ? "Gray" : "RGB") +
       "\" pixelStorage=\"Planar\" location=\"attachment:" + std::to_string(position) + ":" +
       std::to_string(block.stored_size) + "\"" + block.attributes + ">";
  // The keyword, the FITS value text and the comment are each attribute-escaped.
  for (const WriteHeaderCard& card : cards)
    x += "<FITSKeyword name=\"" + escape_attribute(card.keyword) + "\" value=\"" +
         escape_attribute(value_text(card.value)) + "\" comment=\"" +
         escape_attribute(card.comment) + "\"/>";
  x += "</Image><Metadata>";
  x += "<Property id=\"XISF:CreationTime\" type=\"TimePoint\" value=\"" +
       escape_attribute(creation_time) + "\"/>";
  x += "<Property id=\"XISF:CreatorApplication\" type=\"String\">quorb-xisf 0.4.0</Property>";
  x += "<Property id=\"XISF:CreatorOS\" type=\"String\">Linux</Property>";
  x += "<Property id=\"XISF:BlockAlignmentSize\" type=\"UInt16\" value=\"4096\"/>";
  if (block.codec_word)
    x += "<Property id=\"XISF:CompressionCodecs\" type=\"String\">" +
         escape_content(*block.codec_word) + "</Property>";
  if (block.level_value)
    x += "<Property id=\"XISF:CompressionLevel\" type=\"Int32\" value=\"" +
         std::to_string(*block.level_value) + "\"/>";
  if (block.checksum)
    x += "<Property id=\"XISF:ChecksumAlgorithms\" type=\"String\">" +
         std::string(checksum_word(*block.checksum)) + "</Property>";
  x += "</Metadata></xisf>";
  return x;
}

std::expected<void, XisfError> write_samples(ByteSink& sink, const F32Pixels& pixels) {
  return for_each_staged(pixels,
                         [&](std::span<const std::byte> b) -> std::expected<void, XisfError> {
                           // Skips the empty spans for_each_staged may pass.
                           if (b.empty()) return {};
                           QUORB_TRY_MAPPED(sink.write(b), io);
                           return {};
                         });
}

std::expected<void, XisfError> write_f32_image_with_options(const std::filesystem::path& path,
                                                            const F32Pixels& pixels,
                                                            std::span<const WriteHeaderCard> cards,
                                                            const XisfWriteOptions& options) {
  const std::size_t width = pixels.width();
  const std::size_t height = pixels.height();
  const std::size_t planes = pixels.channels();
  const std::size_t count = pixels.samples().size();
  QUORB_TRY(writer::validate_image(width, height, planes, count, cards));
  QUORB_TRY(validate_options(options));
  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_base::ReplacingFile file,
                                quorb_base::ReplacingFile::create(path), io);
  QUORB_TRY(writer::validate_image(width, height, planes, count, cards));
  QUORB_TRY(validate_options(options));
  QUORB_ASSIGN_OR_RETURN(PreparedBlock block, prepare_block(pixels, options));
  const auto bounds = options.bounds ? *options.bounds : sample_bounds(pixels.samples());
  // One timestamp is used for every render, so renders can differ only in the position digits.
  const std::string now = utc_timestamp(std::chrono::system_clock::now());
  // Starts at 4096, renders, and rounds 16 + header length up to 4096. A 5000-byte header gives
  // 8192, so the header is re-rendered with 8192; if it stays within 8176 bytes the position holds
  // and the loop ends.
  std::uint64_t position = kAlignment;
  std::string header;
  for (;;) {
    header = render_xml(pixels, cards, bounds, position, block, now);
    const std::uint64_t needed =
        *quorb_base::limits::checked_round_up(16 + header.size(), kAlignment);
    if (needed == position) break;
    position = needed;
  }
  // The length covers the XML plus its padding; position 8192 gives 8176.
  const std::uint64_t header_length = position - 16;
  // The same 16 MiB ceiling the reader accepts.
  if (header_length > kMaxHeader)
    return std::unexpected(XisfError::malformed(
        "XML header length " + std::to_string(header_length) + " is outside the supported range"));
  std::array<std::byte, 16> preamble{};
  std::memcpy(preamble.data(), "XISF0100", 8);
  // The length is written little-endian byte by byte whatever the host order. Four bytes are
  // enough after the 16 MiB check.
  for (int i = 0; i < 4; ++i)
    preamble[8 + i] = static_cast<std::byte>((header_length >> (8 * i)) & 0xFF);
  const auto put = [&](std::span<const std::byte> b) -> std::expected<void, XisfError> {
    QUORB_TRY_MAPPED(file.write(b), io);
    return {};
  };
  QUORB_TRY(put(preamble));
  QUORB_TRY(put(std::as_bytes(std::span(header))));
  // Spaces fill the gap so the attachment begins exactly at `position`; whitespace after the root
  // element is allowed in XML.
  const std::string spaces(header_length - header.size(), ' ');
  QUORB_TRY(put(std::as_bytes(std::span(spaces))));
  // Compressed or raw-fallback bytes are written from memory, and otherwise the samples are
  // streamed from the pixels.
  if (block.stored) {
    QUORB_TRY(put(*block.stored));
  } else {
    QUORB_TRY(write_samples(file, pixels));
  }
  QUORB_TRY_MAPPED(file.commit(), io);
  return {};
}

}  // namespace quorb_xisf::writer
