// XISF sample decoding, planar re-arrangement and CIELab to RGB conversion.
#include "quorb_xisf/pixels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_xisf/internal/file.hpp"

namespace quorb_xisf {

using quorb_fits::FitsSamples;

namespace {

// Reads one stored value of type T from p in the byte order the image declares; the caller must
// provide sizeof(T) readable bytes at p.
template <typename T>
T load(const std::uint8_t* p, bool big_endian) noexcept {
  return big_endian ? quorb_base::load_be<T>(p) : quorb_base::load_le<T>(p);
}

// Appends `n` samples stored at `p` (each `sizeof(Stored)` bytes) converted to `Out`.
template <typename Stored, typename Out>
void append_as(std::vector<Out>& out, const std::uint8_t* p, std::size_t n, bool big_endian) {
  // Grows the vector once and writes through a raw pointer, so earlier samples stay in place and
  // the n new ones follow them.
  const std::size_t start = out.size();
  out.resize(start + n);
  Out* dst = out.data() + start;
  for (std::size_t i = 0; i < n; ++i) {
    const Stored s = load<Stored>(p + i * sizeof(Stored), big_endian);
    // A Float32 sample is loaded as its 32-bit pattern and reinterpreted with bit_cast; every
    // other pairing converts the integer's value, so a stored UInt16 of 1 becomes 1.
    if constexpr (std::is_same_v<Stored, std::uint32_t> && std::is_same_v<Out, float>)
      dst[i] = std::bit_cast<float>(s);
    else
      dst[i] = static_cast<Out>(s);
  }
}

// Returned by append_decoded when the storage's active alternative is not the one empty_pixels
// picks for the format.
XisfError type_mismatch() {
  return XisfError::malformed("pixel buffer type does not match sample format");
}

}  // namespace

// UInt8, UInt16 and Float32 keep their own element type, but UInt32, UInt64 and Float64 all land
// in double storage, so a decoded UInt32 image is a vector of double. Complex formats are refused
// before anything is allocated.
std::expected<FitsSamples, XisfError> empty_pixels(SampleFormat format, std::uint64_t count) {
  FitsSamples samples;
  switch (format) {
    case SampleFormat::kUInt8:
      samples.emplace<std::vector<std::uint8_t>>();
      break;
    case SampleFormat::kUInt16:
      samples.emplace<std::vector<std::uint16_t>>();
      break;
    case SampleFormat::kFloat32:
      samples.emplace<std::vector<float>>();
      break;
    case SampleFormat::kUInt32:
    case SampleFormat::kUInt64:
    case SampleFormat::kFloat64:
      samples.emplace<std::vector<double>>();
      break;
    case SampleFormat::kComplex32:
    case SampleFormat::kComplex64:
      return std::unexpected(XisfError::unsupported("complex samples; use read_complex_image"));
  }
  // Reserving the full count up front lets later appends fill without reallocating; a count too
  // large for memory or for the vector becomes a malformed-file error instead of an exception
  // leaving the reader.
  try {
    std::visit([&](auto& v) { v.reserve(static_cast<std::size_t>(count)); }, samples);
  } catch (const std::bad_alloc&) {
    return std::unexpected(XisfError::malformed("pixel buffer allocation failed"));
  } catch (const std::length_error&) {
    return std::unexpected(XisfError::malformed("pixel buffer allocation failed"));
  }
  return samples;
}

std::expected<void, XisfError> append_decoded(FitsSamples& samples,
                                              std::span<const std::uint8_t> bytes, bool big_endian,
                                              SampleFormat format) {
  // Counts whole samples only: with 2-byte samples a 5-byte span gives n = 2, and the last byte is
  // ignored.
  const std::size_t n = bytes.size() / bytes_per_sample(format);
  const std::uint8_t* p = bytes.data();
  switch (format) {
    case SampleFormat::kUInt8: {
      auto* v = std::get_if<std::vector<std::uint8_t>>(&samples);
      if (!v) return std::unexpected(type_mismatch());
      // Single bytes have no byte order, so they are copied straight in.
      v->insert(v->end(), p, p + n);
      return {};
    }
    case SampleFormat::kUInt16: {
      auto* v = std::get_if<std::vector<std::uint16_t>>(&samples);
      if (!v) return std::unexpected(type_mismatch());
      append_as<std::uint16_t>(*v, p, n, big_endian);
      return {};
    }
    case SampleFormat::kFloat32: {
      auto* v = std::get_if<std::vector<float>>(&samples);
      if (!v) return std::unexpected(type_mismatch());
      append_as<std::uint32_t>(*v, p, n, big_endian);
      return {};
    }
    case SampleFormat::kUInt32:
    case SampleFormat::kUInt64:
    case SampleFormat::kFloat64: {
      auto* v = std::get_if<std::vector<double>>(&samples);
      if (!v) return std::unexpected(type_mismatch());
      if (format == SampleFormat::kUInt32) {
        append_as<std::uint32_t>(*v, p, n, big_endian);
      } else if (format == SampleFormat::kUInt64) {
        append_as<std::uint64_t>(*v, p, n, big_endian);
      } else {
        // Float64 is decoded here rather than through append_as, because append_as bit-casts only
        // the 32-bit-to-float case; uint64 to double there would convert the integer's value, not
        // its bit pattern.
        const std::size_t start = v->size();
        v->resize(start + n);
        for (std::size_t i = 0; i < n; ++i)
          (*v)[start + i] = std::bit_cast<double>(load<std::uint64_t>(p + i * 8, big_endian));
      }
      return {};
    }
    case SampleFormat::kComplex32:
    case SampleFormat::kComplex64:
      break;
  }
  // Reached only by the complex formats, which break out of the switch.
  return std::unexpected(XisfError::unsupported("complex samples; use read_complex_image"));
}

std::expected<FitsSamples, XisfError> decode_reader(internal::ByteReader& reader,
                                                    const XisfImageInfo& image) {
  const std::uint64_t size = bytes_per_sample(image.sample_format);
  const std::uint64_t total = image.sample_count();
  // The staging buffer holds at most 1 MiB: for UInt16 that is 2^20 / 2 = 524288 samples per read.
  // A smaller total shrinks the chunk to the total, and a zero total makes it zero so the loop
  // never runs.
  const std::uint64_t chunk = std::min<std::uint64_t>((std::uint64_t{1} << 20) / size, total);
  std::vector<std::uint8_t> staging(static_cast<std::size_t>(chunk * size));
  QUORB_ASSIGN_OR_RETURN(auto samples, empty_pixels(image.sample_format, total));
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t n = std::min(chunk, total - done);
    const auto buffer = std::span(staging).first(static_cast<std::size_t>(n * size));
    QUORB_ASSIGN_OR_RETURN(const std::size_t got, reader.read(buffer));
    // A short read at any point fails the whole decode rather than returning fewer samples.
    if (got < buffer.size())
      return std::unexpected(XisfError::malformed("image attachment is truncated"));
    // Each chunk is decoded straight into the storage, so a single staging buffer is reused for
    // the whole image.
    QUORB_TRY(append_decoded(samples, buffer, image.big_endian, image.sample_format));
    done += n;
  }
  return samples;
}

std::expected<FitsSamples, XisfError> decode_bytes(std::span<const std::uint8_t> bytes,
                                                   const XisfImageInfo& image) {
  // No size check here: append_decoded takes as many whole samples as the buffer holds, so a short
  // buffer yields fewer samples than sample_count.
  QUORB_ASSIGN_OR_RETURN(auto samples, empty_pixels(image.sample_format, image.sample_count()));
  QUORB_TRY(append_decoded(samples, bytes, image.big_endian, image.sample_format));
  return samples;
}

std::expected<FitsSamples, XisfError> decode_shuffled(std::span<const std::uint8_t> bytes,
                                                      const XisfImageInfo& image) {
  const std::size_t size = static_cast<std::size_t>(bytes_per_sample(image.sample_format));
  const std::size_t n = static_cast<std::size_t>(image.sample_count());
  // Plane j must hold byte j of all n samples, so the buffer has to be exactly n times the sample
  // size; one byte more or less is refused.
  if (bytes.size() != n * size)
    return std::unexpected(XisfError::malformed("byte-shuffled image size is inconsistent"));
  QUORB_ASSIGN_OR_RETURN(auto samples, empty_pixels(image.sample_format, n));
  // Gather each sample's bytes from the planes in blocks, then decode the block as usual.
  constexpr std::size_t kBlock = 4096;
  std::vector<std::uint8_t> staging(kBlock * size);
  // Byte j of sample k sits at j * n + k. With two Float32 samples and planes 00 00 | 00 00 | 80
  // 00 | 3f c0, the gather yields 00 00 80 3f and 00 00 00 c0, which decode little-endian as 1.0
  // and -2.0.
  for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
    const std::size_t m = std::min(kBlock, n - k0);
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint8_t* plane = bytes.data() + j * n + k0;
      for (std::size_t k = 0; k < m; ++k) staging[k * size + j] = plane[k];
    }
    QUORB_TRY(append_decoded(samples, std::span(staging).first(m * size), image.big_endian,
                             image.sample_format));
  }
  return samples;
}

void planar_from_normal(FitsSamples& samples, std::uint64_t channels) {
  // A single channel is already planar, so the samples are left untouched.
  if (channels <= 1) return;
  std::visit(
      [&](auto& old) {
        using V = std::decay_t<decltype(old)>;
        const std::size_t c = static_cast<std::size_t>(channels);
        // Interleaved index i * c + ch moves to ch * per + i; with three channels and six samples,
        // 1 2 3 4 5 6 becomes 1 4 2 5 3 6.
        const std::size_t per = old.size() / c;
        V out(old.size());
        for (std::size_t ch = 0; ch < c; ++ch)
          for (std::size_t i = 0; i < per; ++i) out[ch * per + i] = old[i * c + ch];
        old = std::move(out);
      },
      samples);
}

namespace {

// Used when the image declares no working space; its gamma kind selects the sRGB piecewise curve
// rather than a plain power law.
RgbWorkingSpace default_working_space() {
  RgbWorkingSpace s;
  s.gamma = {Gamma::Kind::kSrgb, 0};
  s.name = "sRGB IEC61966-2.1";
  s.primaries_x = {0.648431, 0.321152, 0.155886};
  s.primaries_y = {0.330856, 0.597871, 0.066044};
  s.primaries_luminance = {0.222491, 0.716888, 0.060621};
  return s;
}

// Turns a Lab f value back into a relative X, Y or Z: the cube of f when that cube is above the
// fixed threshold, otherwise a straight line in f.
double lab_g(double f) {
  const double f3 = f * f * f;
  return f3 > 0.008856451679035631 ? f3 : (116.0 * f - 16.0) / 903.2962962962963;
}

// std::round already rounds halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
double round_half_away(double v) {
  return std::round(v);
}

}  // namespace

std::expected<void, XisfError> rgb_from_lab(FitsSamples& samples, const XisfImageInfo& image) {
  // Declared bounds win; otherwise integer formats run from 0 to their type's maximum, with UInt64
  // using 2^64, which is what append_decoded's double conversion gives for the largest value.
  // Floating formats have no default and fail.
  double lower = 0, upper = 0;
  if (image.bounds) {
    lower = image.bounds->first;
    upper = image.bounds->second;
  } else {
    switch (image.sample_format) {
      case SampleFormat::kUInt8:
        upper = 255;
        break;
      case SampleFormat::kUInt16:
        upper = 65535;
        break;
      case SampleFormat::kUInt32:
        upper = 4294967295.0;
        break;
      case SampleFormat::kUInt64:
        upper = 18446744073709551616.0;
        break;
      default:
        return std::unexpected(
            XisfError::malformed("floating-point CIELab image has no usable bounds"));
    }
  }
  const double range = upper - lower;
  const RgbWorkingSpace space = image.rgb_working_space.value_or(default_working_space());
  // The matrix from linear RGB to XYZ is inverted once per image; a singular matrix is treated as
  // a broken invariant and thrown, not returned as an error.
  const auto inverse = space.xyz_from_linear_rgb().inverse();
  if (!inverse) throw std::logic_error("working spaces are validated when parsed");
  const auto& m = inverse->m;
  // Each plane holds width * height samples, and L, a and b are read from planes 0, 1 and 2, so
  // the storage must hold at least three planes.
  const std::size_t plane = static_cast<std::size_t>(image.width * image.height);
  const bool round_result =
      image.sample_format == SampleFormat::kUInt32 || image.sample_format == SampleFormat::kUInt64;
  std::visit(
      [&](auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        for (std::size_t k = 0; k < plane; ++k) {
          // Each input is scaled into [0, 1] and clamped, so values past the bounds convert as the
          // bounds themselves; a and b are centred on 0.5.
          const auto norm = [&](double s) { return std::clamp((s - lower) / range, 0.0, 1.0); };
          const double nl = norm(static_cast<double>(v[k]));
          const double na = norm(static_cast<double>(v[plane + k]));
          const double nb = norm(static_cast<double>(v[2 * plane + k]));
          // A normalized L of 1 gives fy = 1.16 / 1.16 = 1 and so y = 1.
          const double fy = (nl + 0.16) / 1.16;
          const double fx = fy + (na - 0.5) * 1.7241379310344827;
          const double fz = fy - (nb - 0.5) * 1.7241379310344827;
          const double x = 0.96422 * lab_g(fx), y = lab_g(fy), z = 0.82521 * lab_g(fz);
          // All three inputs of pixel k were read above, so writing its three outputs over the
          // same positions loses nothing.
          for (std::size_t c = 0; c < 3; ++c) {
            double lin = m[3 * c] * x + m[3 * c + 1] * y + m[3 * c + 2] * z;
            lin = std::clamp(lin, 0.0, 1.0);
            double out;
            // sRGB uses a linear segment up to 0.0031308 and a 1/2.4 power above it; any other
            // gamma kind applies 1 / exponent.
            if (space.gamma.kind == Gamma::Kind::kSrgb)
              out = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1.0 / 2.4) - 0.055;
            else
              out = std::pow(lin, 1.0 / space.gamma.exponent);
            out = std::clamp(out, 0.0, 1.0);
            // Outputs are mapped back onto the input range: 0.5 on a UInt8 image without bounds
            // gives 127.5, which rounds to 128.
            const double value = out * range + lower;
            T& dst = v[c * plane + k];
            // Integer storages are rounded and clamped to their type; double storage is rounded
            // only when it carries UInt32 or UInt64 samples, so Float64 keeps its fractions.
            if constexpr (std::is_same_v<T, std::uint8_t>)
              dst = static_cast<T>(std::clamp(round_half_away(value), 0.0, 255.0));
            else if constexpr (std::is_same_v<T, std::uint16_t>)
              dst = static_cast<T>(std::clamp(round_half_away(value), 0.0, 65535.0));
            else if constexpr (std::is_same_v<T, float>)
              dst = static_cast<float>(value);
            else if constexpr (std::is_same_v<T, double>)
              dst = round_result ? round_half_away(value) : value;
            else
              dst = static_cast<T>(value);
          }
        }
      },
      samples);
  return {};
}

}  // namespace quorb_xisf
