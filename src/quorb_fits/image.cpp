// Reading a FITS image: geometry checks, scaling cards, chunked big-endian decoding.
#include "quorb_fits/image.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_fits/compressed.hpp"
#include "quorb_fits/hdu.hpp"
#include "quorb_fits/internal/buffers.hpp"
#include "quorb_fits/internal/read_image.hpp"

namespace quorb_fits {
namespace {

using quorb_base::load_be;

// The staging size: for example 2^20 / 2 = 524288 samples per chunk for 16-bit data.
constexpr std::size_t kChunkBytes = 1 << 20;
// XOR with the sign bit adds 2^63 modulo 2^64. Stored -2^63 maps to 0, and stored 0 maps to 2^63.
constexpr std::uint64_t kUnsigned64Zero = 0x8000000000000000ull;

const float kBlankNan = std::bit_cast<float>(kBlankNanBits);

// Where the samples come from: the file, or a decompressed image buffer.
class ByteSource {
 public:
  explicit ByteSource(InputFile& file) : file_(&file) {}
  explicit ByteSource(std::span<const std::byte> buffer) : buffer_(buffer) {}

  [[nodiscard]] std::uint64_t remaining() const noexcept {
    return file_ ? file_->remaining() : buffer_.size() - pos_;
  }

  [[nodiscard]] std::expected<void, FitsError> fill(std::span<std::byte> chunk) {
    if (file_) return read_payload_exact(*file_, chunk);
    // A short buffer fails before copying, leaving pos_ unchanged.
    if (buffer_.size() - pos_ < chunk.size()) {
      return std::unexpected(FitsError::malformed("data runs past EOF"));
    }
    std::memcpy(chunk.data(), buffer_.data() + pos_, chunk.size());
    pos_ += chunk.size();
    return {};
  }

 private:
  InputFile* file_ = nullptr;
  std::span<const std::byte> buffer_;
  std::size_t pos_ = 0;
};

// Decodes `count` samples of `width` bytes in 1 MiB chunks, converting each chunk with
// convert(chunk bytes, destination, samples) as it arrives.
template <typename T, typename Convert>
std::expected<std::vector<T>, FitsError> decode_chunks(ByteSource& source, std::uint64_t count,
                                                       std::size_t width, Convert convert) {
  // Fails before any allocation when declared_bytes_within rejects count samples of width bytes
  // against the bytes the source has left.
  if (!quorb_base::limits::declared_bytes_within(count, width, 0, source.remaining())) {
    return std::unexpected(FitsError::malformed("data runs past EOF"));
  }
  std::vector<T> out;
  // Reserves the whole output once, so the per-chunk appends below never reallocate. An allocation
  // failure becomes an error rather than an exception.
  QUORB_TRY(internal::try_reserve(out, count, "pixel buffer"));
  const std::size_t per_chunk = kChunkBytes / width;
  // Staging holds at most one chunk, and less for small images: 100 samples of width 2 need only
  // 200 bytes.
  std::vector<std::byte> staging(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, per_chunk)) * width);
  std::uint64_t left = count;
  // The last chunk may be short. Each convert call must append exactly n samples, because out
  // grows only through it.
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, per_chunk));
    const std::span<std::byte> chunk(staging.data(), n * width);
    QUORB_TRY(source.fill(chunk));
    convert(chunk, out, n);
    left -= n;
  }
  return out;
}

// Appends n converted samples to `out` by fn(pointer to sample bytes).
template <typename T, typename Fn>
void append_each(std::span<const std::byte> chunk, std::vector<T>& out, std::size_t n,
                 std::size_t width, Fn fn) {
  // Resizes within the capacity reserved by decode_chunks and then writes in place.
  const std::size_t at = out.size();
  out.resize(at + n);
  T* dst = out.data() + at;
  const std::byte* src = chunk.data();
  for (std::size_t i = 0; i < n; ++i) dst[i] = fn(src + i * width);
}

std::expected<FitsSamples, FitsError> decode_16(ByteSource& source, const ImageSpec& spec,
                                                const Scaling& s) {
  const bool unit_scale = s.bscale == 1.0;
  // Fast path for BSCALE 1 with BZERO 32768 or 0, where the stored words can become physical U16
  // values without arithmetic.
  if (unit_scale && (s.bzero == 32768.0 || s.bzero == 0.0)) {
    // 0x8000 flips the sign bit, which adds 32768 modulo 65536: stored -32768 becomes 0 and stored
    // 32767 becomes 65535.
    const std::uint16_t mask = s.bzero == 32768.0 ? 0x8000 : 0;
    QUORB_ASSIGN_OR_RETURN(
        std::vector<std::uint16_t> words,
        decode_chunks<std::uint16_t>(
            source, spec.sample_count, 2,
            [mask](std::span<const std::byte> chunk, std::vector<std::uint16_t>& out, std::size_t) {
              // fold_be_u16 takes its count from the chunk length, so n is not needed here.
              fold_be_u16(chunk, mask, out);
            }));
    // With BZERO 0, a word with its top bit set is a negative sample that U16 cannot hold, so all
    // words are redone as signed floats with BLANK applied. Otherwise BLANK stays unapplied, as
    // the U16 storage documents.
    if (mask == 0 && std::any_of(words.begin(), words.end(),
                                 [](std::uint16_t w) { return (w & 0x8000) != 0; })) {
      QUORB_ASSIGN_OR_RETURN(std::vector<float> floats, signed_u16_bits_to_f32(words, s.blank));
      return FitsSamples(std::move(floats));
    }
    return FitsSamples(std::move(words));
  }
  QUORB_ASSIGN_OR_RETURN(
      std::vector<float> floats,
      decode_chunks<float>(
          source, spec.sample_count, 2,
          [&s](std::span<const std::byte> chunk, std::vector<float>& out, std::size_t n) {
            append_each(chunk, out, n, 2, [&s](const std::byte* p) {
              const auto stored = static_cast<std::int16_t>(load_be<std::uint16_t>(p));
              // BLANK is compared with the stored value before scaling.
              if (s.blank && *s.blank == stored) return kBlankNan;
              // Scales in double and rounds to float once, for example stored -2 with BSCALE 0.5
              // and BZERO 10 gives 9.
              return static_cast<float>(static_cast<double>(stored) * s.bscale + s.bzero);
            });
          }));
  return FitsSamples(std::move(floats));
}

std::expected<FitsSamples, FitsError> decode_64(ByteSource& source, const ImageSpec& spec,
                                                const Scaling& s) {
  // The unsigned form is recognised only for BZERO exactly 2^63 with BSCALE 1.
  const bool is_unsigned = s.bzero == 9223372036854775808.0 && s.bscale == 1.0;
  const auto convert = [&s, is_unsigned](std::span<const std::byte> chunk, std::vector<double>& out,
                                         std::size_t n) {
    // The quiet-NaN double written for blank 64-bit samples.
    const double nan = std::bit_cast<double>(0x7FF8000000000000ull);
    append_each(chunk, out, n, 8, [&](const std::byte* p) {
      const std::uint64_t word = load_be<std::uint64_t>(p);
      const auto stored = static_cast<std::int64_t>(word);
      if (s.blank && *s.blank == stored) return nan;
      // XOR yields the exact unsigned integer, which is converted to double once instead of adding
      // two rounded doubles.
      if (is_unsigned) return static_cast<double>(word ^ kUnsigned64Zero);
      return static_cast<double>(stored) * s.bscale + s.bzero;
    });
  };
  QUORB_ASSIGN_OR_RETURN(std::vector<double> values,
                         decode_chunks<double>(source, spec.sample_count, 8, convert));
  return FitsSamples(std::move(values));
}

template <typename T>
std::expected<FitsSamples, FitsError> wrap(std::expected<std::vector<T>, FitsError> r) {
  QUORB_ASSIGN_OR_RETURN(std::vector<T> values, std::move(r));
  return FitsSamples(std::move(values));
}

// Only BITPIX 16 and 64 apply the scaling here; the other widths return raw samples for
// into_physical_f32. The default case is -64, since from_headers admits only six BITPIX values.
std::expected<FitsSamples, FitsError> decode(ByteSource& source, const ImageSpec& spec,
                                             const Scaling& s) {
  const std::uint64_t count = spec.sample_count;
  switch (spec.bitpix) {
    case 8:
      return wrap(decode_chunks<std::uint8_t>(
          source, count, 1,
          [](std::span<const std::byte> chunk, std::vector<std::uint8_t>& out, std::size_t n) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
            out.insert(out.end(), p, p + n);
          }));
    case 16:
      return decode_16(source, spec, s);
    case 32:
      return wrap(decode_chunks<std::int32_t>(
          source, count, 4,
          [](std::span<const std::byte> chunk, std::vector<std::int32_t>& out, std::size_t n) {
            append_each(chunk, out, n, 4, [](const std::byte* p) {
              // Reinterprets the big-endian word as two's complement, so 0xFFFFFFFF gives -1.
              return static_cast<std::int32_t>(load_be<std::uint32_t>(p));
            });
          }));
    case 64:
      return decode_64(source, spec, s);
    case -32:
      return wrap(decode_chunks<float>(
          source, count, 4,
          [](std::span<const std::byte> chunk, std::vector<float>& out, std::size_t n) {
            append_each(chunk, out, n, 4, [](const std::byte* p) {
              return std::bit_cast<float>(load_be<std::uint32_t>(p));
            });
          }));
    default:
      return wrap(decode_chunks<double>(
          source, count, 8,
          [](std::span<const std::byte> chunk, std::vector<double>& out, std::size_t n) {
            append_each(chunk, out, n, 8, [](const std::byte* p) {
              return std::bit_cast<double>(load_be<std::uint64_t>(p));
            });
          }));
  }
}

}  // namespace

std::size_t sample_count_of(const FitsSamples& samples) noexcept {
  // Returns the size of whichever vector the variant holds.
  return std::visit([](const auto& v) { return v.size(); }, samples);
}

// The order of the checks decides which error is reported: BITPIX first, then NAXIS, random groups
// and the two axis lengths, with the total count checked last.
std::expected<ImageSpec, FitsError> ImageSpec::from_headers(std::span<const HeaderCard> cards) {
  const auto bitpix = card_i64(cards, "BITPIX");
  if (!bitpix) return std::unexpected(FitsError::malformed("missing BITPIX"));
  static constexpr std::int64_t kAllowed[] = {8, 16, 32, 64, -32, -64};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), *bitpix) == std::end(kAllowed)) {
    return std::unexpected(FitsError::unsupported("BITPIX " + std::to_string(*bitpix)));
  }
  // A missing NAXIS counts as 0 and is reported as unsupported.
  const std::int64_t naxis = card_i64(cards, "NAXIS").value_or(0);
  if (naxis < 2) {
    return std::unexpected(
        FitsError::unsupported("NAXIS " + std::to_string(naxis) + " (need a 2D image)"));
  }
  if (is_random_groups(cards)) return std::unexpected(FitsError::unsupported("random groups"));
  const auto naxis1 = card_i64(cards, "NAXIS1");
  // A zero length passes here and is rejected below as a zero count.
  if (!naxis1 || *naxis1 < 0) {
    return std::unexpected(FitsError::malformed("missing or invalid NAXIS1"));
  }
  const auto naxis2 = card_i64(cards, "NAXIS2");
  if (!naxis2 || *naxis2 < 0) {
    return std::unexpected(FitsError::malformed("missing or invalid NAXIS2"));
  }
  std::uint64_t planes = 1;
  if (naxis != 2) {
    // NAXIS3 missing or not positive gives one plane, and values above 3 are capped: NAXIS3 = 4
    // reads 3 planes. Any further axes are ignored.
    const std::int64_t n3 = card_i64(cards, "NAXIS3").value_or(0);
    planes = n3 <= 0 ? 1 : static_cast<std::uint64_t>(std::min<std::int64_t>(n3, 3));
  }
  // Overflow in either product leaves no count and reports implausible dimensions. For example
  // 4000 × 3000 × 3 gives 36,000,000 samples.
  auto count = quorb_base::limits::checked_mul(static_cast<std::uint64_t>(*naxis1),
                                               static_cast<std::uint64_t>(*naxis2));
  if (count) count = quorb_base::limits::checked_mul(*count, planes);
  if (!count || *count == 0 || *count > quorb_base::limits::kMaxSamples) {
    return std::unexpected(FitsError::malformed("implausible dimensions"));
  }
  ImageSpec spec;
  spec.bitpix = *bitpix;
  spec.width = static_cast<std::size_t>(*naxis1);
  spec.height = static_cast<std::size_t>(*naxis2);
  spec.planes = static_cast<std::size_t>(planes);
  spec.sample_count = *count;
  return spec;
}

Scaling Scaling::from_cards(std::span<const HeaderCard> cards, std::int64_t bitpix) {
  Scaling s;
  // A present but non-numeric BZERO or BSCALE falls back to 0.0 or 1.0, the same as an absent one.
  if (const HeaderValue* v = find_card(cards, "BZERO")) s.bzero = v->as_f64().value_or(0.0);
  if (const HeaderValue* v = find_card(cards, "BSCALE")) s.bscale = v->as_f64().value_or(1.0);
  if (bitpix > 0) {
    // A BLANK written as a Float or String is ignored, and floating-point BITPIX never reads
    // BLANK.
    if (const HeaderValue* v = find_card(cards, "BLANK"); v && v->is_integer()) {
      s.blank = v->integer_value();
    }
  }
  return s;
}

std::expected<void, FitsError> read_payload_exact(InputFile& file, std::span<std::byte> buffer) {
  QUORB_ASSIGN_OR_RETURN(const std::size_t got, file.read_up_to(buffer));
  // read_up_to may return fewer bytes only at end of file, and any shortfall fails.
  if (got < buffer.size()) return std::unexpected(FitsError::malformed("data runs past EOF"));
  return {};
}

std::expected<std::vector<float>, FitsError> signed_u16_bits_to_f32(
    std::span<const std::uint16_t> values, std::optional<std::int64_t> blank) {
  std::vector<float> out;
  QUORB_TRY(internal::try_reserve(out, values.size(), "pixel buffer"));
  out.resize(values.size());
  // A blank outside the 16-bit range matches no sample.
  const bool has_blank = blank && *blank >= INT16_MIN && *blank <= INT16_MAX;
  const auto blank16 = static_cast<std::int16_t>(has_blank ? *blank : 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Reinterprets each word as signed, so 0xFFFF becomes -1.0.
    const auto v = static_cast<std::int16_t>(values[i]);
    out[i] = has_blank && v == blank16 ? kBlankNan : static_cast<float>(v);
  }
  return out;
}

std::expected<FitsImage, FitsError> FitsImage::read_from(InputFile& file) {
  // Locating the image consumes its header; the spec is then checked before any data is read.
  QUORB_ASSIGN_OR_RETURN(LocatedImage located, locate_image(file));
  QUORB_ASSIGN_OR_RETURN(const ImageSpec spec, ImageSpec::from_headers(located.header.cards));
  return internal::read_located(file, std::move(located), spec);
}

std::expected<FitsImage, FitsError> internal::read_located(InputFile& file, LocatedImage located,
                                                           const ImageSpec& spec) {
  const Scaling scaling = Scaling::from_cards(located.header.cards, spec.bitpix);
  // Both branches below assign samples, so this initial error is never returned.
  std::expected<FitsSamples, FitsError> samples = std::unexpected(FitsError::not_fits());
  if (located.table_cards) {
    // A tile-compressed image is first decompressed whole into memory and then decoded from that
    // buffer with the same scaling.
    QUORB_ASSIGN_OR_RETURN(
        const std::vector<std::byte> bytes,
        compressed::decompress_image(*located.table_cards, file, spec, scaling.blank));
    located.table_cards.reset();
    ByteSource source(bytes);
    samples = decode(source, spec, scaling);
  } else {
    ByteSource source(file);
    samples = decode(source, spec, scaling);
  }
  // Returns the decode error, if any, before the image is built.
  QUORB_TRY(samples);
  FitsImage image;
  image.samples = std::move(*samples);
  // Only keyed cards move into the image; HISTORY and COMMENT texts are dropped.
  image.cards = std::move(located.header.cards);
  image.width = spec.width;
  image.height = spec.height;
  image.planes = spec.planes;
  return image;
}

std::expected<FitsImage, FitsError> FitsImage::read_path(const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  return read_from(file);
}

}  // namespace quorb_fits
