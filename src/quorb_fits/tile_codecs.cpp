// Codecs of tile-compressed images.
#include "quorb_fits/tile_codecs.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_fits/internal/buffers.hpp"

namespace quorb_fits::compressed {
namespace {

using quorb_base::load_be;

template <typename Out, typename Fn>
std::vector<Out> convert_each(std::span<const std::byte> bytes, std::size_t n, std::size_t width,
                              Fn fn) {
  std::vector<Out> out(n);
  const std::byte* p = bytes.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = fn(p + i * width);
  return out;
}

FitsError rice_ends_early() {
  return FitsError::malformed("Rice tile ends early");
}
FitsError plio_ends_early() {
  return FitsError::malformed("PLIO line list ends early");
}

// Word `number` (1-based) of a line list, as a signed 16-bit value.
std::int64_t plio_word(std::span<const std::byte> words, std::size_t number) noexcept {
  // The number is 1-based, so word 1 starts at byte 0. The cast to int16 sign-extends, so the
  // bytes FF 9C read as −100. Callers keep number between 1 and words.size() / 2.
  return static_cast<std::int16_t>(load_be<std::uint16_t>(words.data() + (number - 1) * 2));
}

// The list length and the word number of the first instruction; none when the header is cut.
struct PlioHeader {
  std::int64_t length;
  std::int64_t first;
};
// Example: for the words {0, 7, −100, 10, 0, …}, word 3 is not positive, so the long form applies.
// The length is 0 × 32768 + 10 = 10, and instructions start at word 7 + 1 = 8. An odd trailing
// byte is not counted as a word.
std::optional<PlioHeader> plio_header(std::span<const std::byte> words) noexcept {
  const std::size_t n = words.size() / 2;
  if (n < 3) return std::nullopt;
  if (plio_word(words, 3) > 0) return PlioHeader{plio_word(words, 3), 4};
  if (n < 5) return std::nullopt;
  return PlioHeader{plio_word(words, 5) * 32768 + plio_word(words, 4), plio_word(words, 2) + 1};
}

// Most significant bit first, over a 64-bit buffer refilled a byte at a time. The valid bits
// sit at the top of `buf_`; the bits below them are zero.
class BitReader {
 public:
  // Nothing is loaded here; the first read or zero_run fills the buffer.
  explicit BitReader(std::span<const std::byte> bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  // Reads `k` bits (0 to 32); false when the data ends first.
  [[nodiscard]] bool read(int k, std::uint32_t& out) noexcept {
    // k = 0 is handled on its own because buf_ >> 64 is undefined in C++. Rice split blocks with
    // fs = 0 read zero bits on every pixel.
    if (k == 0) {
      out = 0;
      return true;
    }
    // refill tops the buffer up to at least 57 bits while bytes remain. Since k is at most 32, the
    // check after it fails only once the data is exhausted.
    if (n_ < k) {
      refill();
      if (n_ < k) return false;
    }
    // The top k bits are the value; for k = 3 and a buffer starting 101…, out is 5. Shifting left
    // drops them and keeps the zero bits below.
    out = static_cast<std::uint32_t>(buf_ >> (64 - k));
    buf_ <<= k;
    n_ -= k;
    return true;
  }

  // Counts 0 bits up to and including the next 1 bit; false when the data ends first.
  [[nodiscard]] bool zero_run(std::uint64_t& zeros) noexcept {
    zeros = 0;
    for (;;) {
      // The bits below the valid ones are zero, so a nonzero buffer holds a 1 among its valid
      // bits. __builtin_clzll is undefined on zero. The shift is split because z can be 63, and a
      // single shift by 64 would be undefined.
      if (buf_ != 0) {
        const int z = __builtin_clzll(buf_);
        zeros += static_cast<std::uint64_t>(z);
        buf_ <<= z;
        buf_ <<= 1;
        n_ -= z + 1;
        return true;
      }
      // Every valid bit is 0: they are counted and dropped, and the run continues after a refill.
      // This lets runs longer than 64 bits add up across refills.
      zeros += static_cast<std::uint64_t>(n_);
      n_ = 0;
      if (p_ == end_) return false;
      refill();
    }
  }

 private:
  // Each byte goes just below the valid bits; with n_ = 5 it is shifted left by 51. Loading stops
  // past 56 bits because another byte would no longer fit in 64.
  void refill() noexcept {
    while (n_ <= 56 && p_ != end_) {
      buf_ |= static_cast<std::uint64_t>(*p_++) << (56 - n_);
      n_ += 8;
    }
  }

  // p_ is the next unread byte and end_ is one past the last byte.
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t buf_ = 0;
  // n_ is the number of valid bits at the top of buf_, from 0 to 64.
  int n_ = 0;
};

// A block opens with a fs_bits-wide code. Code 0 repeats the running value over the whole block.
// Code fs_max + 1 means a block of raw value_bits-wide differences. Any other code c splits each
// difference with fs = c − 1 low bits.
struct RiceParams {
  int fs_bits;
  int fs_max;
  int value_bits;
};

// Any bytes_per_pixel other than 1 and 2 gets the 32-bit parameters.
RiceParams rice_params(std::uint64_t bytes_per_pixel) noexcept {
  if (bytes_per_pixel == 1) return {3, 6, 8};
  if (bytes_per_pixel == 2) return {4, 14, 16};
  return {5, 25, 32};
}

// The running value is reread in the sample type: 1-byte samples are unsigned, and 2- and 4-byte
// samples are signed. For example, 0xFFFF at 2 bytes gives −1.
std::int64_t rice_sample(std::uint32_t v, std::uint64_t bytes_per_pixel) noexcept {
  if (bytes_per_pixel == 1) return static_cast<std::uint8_t>(v);
  if (bytes_per_pixel == 2) return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
  return static_cast<std::int32_t>(v);
}

// zlib's own message is preferred; the code-based text is used only when the stream has none.
std::string zlib_text(int code, const z_stream& stream) {
  if (stream.msg != nullptr) return stream.msg;
  switch (code) {
    case Z_BUF_ERROR:
      return "unexpected end of stream";
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_NEED_DICT:
      return "stream needs a preset dictionary";
    default:
      return "corrupt stream (code " + std::to_string(code) + ")";
  }
}

// The seed starts at 1.0, and each entry is the seed after one more step, divided by 2^31 − 1. The
// first entry is therefore 16807 / (2^31 − 1).
std::array<float, kRandomCount> build_sequence() {
  std::array<float, kRandomCount> seq{};
  double seed = 1.0;
  for (float& v : seq) {
    seed = next_random_seed(seed);
    v = static_cast<float>(seed / 2147483647.0);
  }
  return seq;
}

}  // namespace

std::size_t sample_count(const TileSamples& samples) noexcept {
  return std::visit([](const auto& v) { return v.size(); }, samples);
}

std::expected<std::vector<std::byte>, FitsError> inflate(std::span<const std::byte> bytes,
                                                         std::uint64_t pixel_count) {
  // For 100 pixels the cap is 801 bytes. An overflow in either step leaves the output unlimited.
  const std::uint64_t cap =
      quorb_base::limits::checked_mul(pixel_count, 8)
          .and_then([](std::uint64_t b) { return quorb_base::limits::checked_add(b, 1); })
          .value_or(std::numeric_limits<std::uint64_t>::max());
  const bool gzip = bytes.size() >= 2 && bytes[0] == std::byte{0x1F} && bytes[1] == std::byte{0x8B};
  std::vector<std::byte> out;
  // The first guess is four times the input plus 256, bounded by the cap. A 100-byte input with a
  // cap of 801 starts at 656 bytes.
  const std::uint64_t first = std::min<std::uint64_t>(cap, std::uint64_t{bytes.size()} * 4 + 256);
  QUORB_TRY(internal::try_reserve(out, first, "decompression buffer"));
  out.resize(static_cast<std::size_t>(first));

  z_stream zs{};
  // A windowBits of 15 + 16 makes zlib expect a gzip wrapper; 15 alone expects a zlib header.
  int rc = inflateInit2(&zs, gzip ? 15 + 16 : 15);
  if (rc != Z_OK) return std::unexpected(FitsError::malformed("GZIP tile: " + zlib_text(rc, zs)));
  // This guard runs inflateEnd on every return after a successful init, including the early
  // returns of QUORB_TRY.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&zs};

  std::size_t in_pos = 0;
  std::size_t produced = 0;
  for (;;) {
    // A full buffer either ends decoding at the cap or doubles, bounded by the cap. For example,
    // 656 grows to 801, and the next time the buffer fills, the loop stops.
    if (produced == out.size()) {
      if (produced >= cap) break;  // the cap is reached: the rest of the stream is not read
      const std::uint64_t grown = std::min<std::uint64_t>(cap, std::uint64_t{out.size()} * 2);
      QUORB_TRY(internal::try_reserve(out, grown, "decompression buffer"));
      out.resize(static_cast<std::size_t>(grown));
    }
    // avail_in and avail_out are uInt, so each call gets at most that much. in_pos and produced
    // then advance by what zlib actually consumed and wrote.
    const std::size_t in_chunk =
        std::min<std::size_t>(bytes.size() - in_pos, std::numeric_limits<uInt>::max());
    const std::size_t out_chunk =
        std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data() + in_pos));
    zs.avail_in = static_cast<uInt>(in_chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out_chunk);
    rc = ::inflate(&zs, Z_NO_FLUSH);
    in_pos += in_chunk - zs.avail_in;
    produced += out_chunk - zs.avail_out;
    // Output continues at produced, so the members are concatenated. inflateReset restarts
    // decoding without reallocating the state.
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; anything else after the stream is ignored.
      const std::size_t left = bytes.size() - in_pos;
      if (gzip && left >= 2 && bytes[in_pos] == std::byte{0x1F} &&
          bytes[in_pos + 1] == std::byte{0x8B}) {
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_OK) continue;
    // A full output makes zlib report Z_BUF_ERROR; the loop top then grows the buffer or stops. A
    // Z_BUF_ERROR with space left means the input ran out mid-stream, which is an error.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;  // output full: grow or stop
    return std::unexpected(FitsError::malformed("GZIP tile: " + zlib_text(rc, zs)));
  }
  // The buffer shrinks to the bytes actually written.
  out.resize(produced);
  return out;
}

std::expected<TileSamples, FitsError> values(std::span<const std::byte> bytes,
                                             std::uint64_t pixel_count, bool floating) {
  // Zero pixels are refused before the modulo, which would divide by zero. The width is the
  // quotient, so 200 bytes over 100 pixels gives 2-byte samples.
  if (pixel_count == 0 || bytes.size() % pixel_count != 0) {
    return std::unexpected(FitsError::malformed("tile size does not match its pixel count"));
  }
  const std::size_t width = bytes.size() / pixel_count;
  const auto n = static_cast<std::size_t>(pixel_count);
  switch (width) {
    case 1:
      // std::byte converts to 0–255, so 1-byte samples are unsigned even when floating is set.
      return convert_each<std::int64_t>(
          bytes, n, 1, [](const std::byte* p) { return static_cast<std::int64_t>(*p); });
    case 2:
      return convert_each<std::int64_t>(bytes, n, 2, [](const std::byte* p) {
        return static_cast<std::int64_t>(static_cast<std::int16_t>(load_be<std::uint16_t>(p)));
      });
    case 4:
      if (floating) {
        return convert_each<float>(bytes, n, 4, [](const std::byte* p) {
          return std::bit_cast<float>(load_be<std::uint32_t>(p));
        });
      }
      return convert_each<std::int64_t>(bytes, n, 4, [](const std::byte* p) {
        return static_cast<std::int64_t>(static_cast<std::int32_t>(load_be<std::uint32_t>(p)));
      });
    case 8:
      if (floating) {
        return convert_each<double>(bytes, n, 8, [](const std::byte* p) {
          return std::bit_cast<double>(load_be<std::uint64_t>(p));
        });
      }
      // The unsigned 64-bit word converts to int64_t modulo 2^64, so the top bit gives a negative
      // value.
      return convert_each<std::int64_t>(bytes, n, 8, [](const std::byte* p) {
        return static_cast<std::int64_t>(load_be<std::uint64_t>(p));
      });
    default:
      return std::unexpected(
          FitsError::malformed("tile holds " + std::to_string(width) + "-byte samples"));
  }
}

std::expected<TileSamples, FitsError> raw_values(std::span<const std::byte> bytes,
                                                 std::uint64_t element_size, char letter,
                                                 std::uint64_t pixel_count) {
  // The byte count must equal pixel_count × element_size exactly, and an overflow is refused.
  // values then derives the same width from the sizes, and the letter only chooses integer or
  // floating.
  const auto expected_bytes = quorb_base::limits::checked_mul(pixel_count, element_size);
  if (!expected_bytes || *expected_bytes != bytes.size()) {
    return std::unexpected(FitsError::malformed("tile size does not match its pixel count"));
  }
  switch (letter) {
    case 'B':
    case 'I':
    case 'J':
    case 'K':
      return values(bytes, pixel_count, false);
    case 'D':
    case 'E':
      return values(bytes, pixel_count, true);
    default:
      return std::unexpected(FitsError::malformed("unsupported UNCOMPRESSED_DATA type"));
  }
}

// Width 2 over {1, 2, 3, 4} has planes {1, 2} and {3, 4}, giving {1, 3, 2, 4}. Bytes past n ×
// width are dropped, so 5 bytes at width 2 give 4.
std::vector<std::byte> unshuffle(std::span<const std::byte> bytes, std::size_t width) {
  if (width <= 1) return {bytes.begin(), bytes.end()};
  const std::size_t n = bytes.size() / width;
  std::vector<std::byte> out(n * width);
  for (std::size_t k = 0; k < width; ++k) {
    const std::byte* plane = bytes.data() + k * n;
    for (std::size_t i = 0; i < n; ++i) out[i * width + k] = plane[i];
  }
  return out;
}

std::expected<std::vector<std::int64_t>, FitsError> rice_decode(std::span<const std::byte> bytes,
                                                                std::uint64_t pixel_count,
                                                                std::int64_t block_size,
                                                                std::uint64_t bytes_per_pixel) {
  const RiceParams rp = rice_params(bytes_per_pixel);
  if (bytes.size() < bytes_per_pixel) return std::unexpected(rice_ends_early());
  // Every block starts with an FS field: a tile too short for them cannot decode, so it is
  // refused before its output is reserved.
  const auto block = static_cast<std::uint64_t>(block_size);
  // This is a ceiling division. For 40 pixels in blocks of 32 at 2 bytes per pixel, the 2 blocks
  // need 8 bits: one byte after the starting value.
  const std::uint64_t blocks = pixel_count / block + (pixel_count % block != 0 ? 1 : 0);
  const std::uint64_t stream_bits = (std::uint64_t{bytes.size()} - bytes_per_pixel) * 8;
  const auto needed =
      quorb_base::limits::checked_mul(blocks, static_cast<std::uint64_t>(rp.fs_bits));
  if (!needed || *needed > stream_bits) return std::unexpected(rice_ends_early());

  // The first bytes_per_pixel bytes are the big-endian starting value, so {0x12, 0x34} gives
  // 0x1234.
  std::uint32_t running = 0;
  for (std::uint64_t i = 0; i < bytes_per_pixel; ++i) {
    running = (running << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  // A width of 32 takes the literal, since shifting 1 by 32 is undefined.
  const std::uint32_t mask =
      rp.value_bits == 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << rp.value_bits) - 1;
  std::vector<std::int64_t> out;
  QUORB_TRY(internal::try_reserve(out, pixel_count, "tile buffer"));
  out.resize(static_cast<std::size_t>(pixel_count));
  std::int64_t* dst = out.data();
  BitReader bits(bytes.subspan(bytes_per_pixel));

  auto apply = [&](std::uint32_t d) {
    // d / 2 for even d, −(d + 1) / 2 for odd d, modulo 2^32.
    const std::uint32_t diff = (d & 1) ? ~(d >> 1) : (d >> 1);
    // Example: 250 plus the difference from d = 20 (+10) is 260, which the 8-bit mask wraps to 4.
    running = (running + diff) & mask;
    return rice_sample(running, bytes_per_pixel);
  };

  std::uint64_t done = 0;
  while (done < pixel_count) {
    const std::uint64_t n = std::min(block, pixel_count - done);
    std::uint32_t code;
    if (!bits.read(rp.fs_bits, code)) return std::unexpected(rice_ends_early());
    if (code == 0) {
      const std::int64_t v = rice_sample(running, bytes_per_pixel);
      std::fill(dst + done, dst + done + n, v);
    } else if (static_cast<int>(code) - 1 == rp.fs_max) {
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t d;
        if (!bits.read(rp.value_bits, d)) return std::unexpected(rice_ends_early());
        dst[done + i] = apply(d);
      }
    } else {
      // The difference is the zero run count shifted above fs low bits. With fs = 1, z = 1 and r =
      // 1, d is 3, a difference of −2.
      const int fs = static_cast<int>(code) - 1;
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t z;
        std::uint32_t r;
        if (!bits.zero_run(z) || !bits.read(fs, r)) return std::unexpected(rice_ends_early());
        const std::uint32_t d = (static_cast<std::uint32_t>(z) << fs) | r;
        dst[done + i] = apply(d);
      }
    }
    done += n;
  }
  return out;
}

// Example: for {0, 7, 9, 16388}, word 4 is opcode 4, data 4, which moves pixel to 5. Word 5 does
// not exist, so the result is 4. A 4-pixel tile decodes because the decoder stops once pixel
// passes its count.
std::uint64_t plio_reach(std::span<const std::byte> words) noexcept {
  // The decoder fails only when it needs a word past the stored ones while the current pixel
  // still lies in the tile; the pixels advanced never depend on the tile size.
  const auto header = plio_header(words);
  if (!header) return 0;
  const std::size_t n = words.size() / 2;
  std::int64_t pixel = 1;
  for (std::int64_t ip = header->first; ip <= header->length; ++ip) {
    if (ip < 1 || static_cast<std::uint64_t>(ip) > n) return static_cast<std::uint64_t>(pixel - 1);
    const std::int64_t w = plio_word(words, static_cast<std::size_t>(ip));
    // The division truncates toward zero, so a word from −4095 to −1 acts as opcode 0. Its data is
    // w & 4095; −100 gives a zero run of 3996. Words of −4096 or less give no opcode that acts.
    const std::int64_t opcode = w / 4096;
    const std::int64_t data = w & 4095;
    if (opcode == 0 || opcode == 4 || opcode == 5) pixel += data;
    if (opcode == 6 || opcode == 7) pixel += 1;
    if (opcode == 1 && static_cast<std::uint64_t>(++ip) > n) {
      return static_cast<std::uint64_t>(pixel - 1);
    }
  }
  // The instructions end inside the stored words, so no tile size makes the decoder run out.
  return std::numeric_limits<std::uint64_t>::max();
}

std::expected<std::vector<std::int64_t>, FitsError> plio_decode(std::span<const std::byte> words,
                                                                std::uint64_t pixel_count) {
  const std::size_t n = words.size() / 2;
  auto word = [&](std::size_t number) { return plio_word(words, number); };
  const auto header = plio_header(words);
  if (!header) return std::unexpected(plio_ends_early());
  const std::int64_t length = header->length;
  const std::int64_t first = header->first;
  std::vector<std::int64_t> out;
  QUORB_TRY(internal::try_reserve(out, pixel_count, "tile buffer"));
  out.resize(static_cast<std::size_t>(pixel_count));
  // The clamp lets pixel counts be compared as signed values.
  const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(pixel_count, INT64_MAX));
  std::int64_t value = 1;
  std::int64_t pixel = 1;
  // Writes pixels [from, from + len) (1-based) that lie within the tile.
  auto fill = [&](std::int64_t from, std::int64_t len, std::int64_t v) {
    const std::int64_t lo = std::max<std::int64_t>(from, 1);
    const std::int64_t hi = std::min<std::int64_t>(from + len - 1, count);
    for (std::int64_t p = lo; p <= hi; ++p) out[static_cast<std::size_t>(p - 1)] = v;
  };
  // The loop ends with the list or once the tile is full, so words after the last pixel are never
  // read. Pixels no run reaches stay 0 from the resize.
  for (std::int64_t ip = first; ip <= length && pixel <= count; ++ip) {
    if (ip < 1 || static_cast<std::uint64_t>(ip) > n) return std::unexpected(plio_ends_early());
    const std::int64_t w = word(static_cast<std::size_t>(ip));
    const std::int64_t opcode = w / 4096;
    const std::int64_t data = w & 4095;
    switch (opcode) {
      case 0:
        fill(pixel, data, 0);
        pixel += data;
        break;
      case 1:
        ++ip;
        if (static_cast<std::uint64_t>(ip) > n) return std::unexpected(plio_ends_early());
        // For the words 4096 + 5 and then 1, value becomes 1 × 4096 | 5 = 4101.
        value = (word(static_cast<std::size_t>(ip)) * 4096) | data;
        break;
      case 2:
        value += data;
        break;
      case 3:
        value -= data;
        break;
      case 4:
        fill(pixel, data, value);
        pixel += data;
        break;
      case 5:
        // Opcode 5 writes data − 1 zeros and then one pixel of value; with data 0 it writes
        // nothing.
        fill(pixel, data - 1, 0);
        if (data > 0) fill(pixel + data - 1, 1, value);
        pixel += data;
        break;
      case 6:
        value += data;
        fill(pixel, 1, value);
        pixel += 1;
        break;
      case 7:
        value -= data;
        fill(pixel, 1, value);
        pixel += 1;
        break;
      default:
        break;  // a negative word
    }
  }
  return out;
}

// 16807 × seed stays below 2^46, so the product and the remainder are exact in doubles. A seed of
// 1 gives 16807.
double next_random_seed(double seed) noexcept {
  constexpr double a = 16807.0;
  constexpr double m = 2147483647.0;
  const double temp = a * seed;
  return temp - m * std::trunc(temp / m);
}

// The function-local static is built once, with thread-safe initialization, so every call returns
// the same array.
const std::array<float, kRandomCount>& random_sequence() {
  static const std::array<float, kRandomCount> kSequence = build_sequence();
  return kSequence;
}

}  // namespace quorb_fits::compressed
