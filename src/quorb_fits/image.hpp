// One image as read from a FITS (or XISF) file, and its conversion to physical values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quorb_base/large_buffer.hpp"
#include "quorb_fits/error.hpp"
#include "quorb_fits/header.hpp"
#include "quorb_fits/image_spec.hpp"
#include "quorb_fits/input_file.hpp"

namespace quorb_fits {

/// The samples of an image in one of five storages; the variant index is the storage order
/// U8, U16, I32, F32, F64.
///  - U8:  BITPIX 8 bytes, raw.
///  - U16: BITPIX 16 samples that are already physical (BZERO 32768 folded in, or BZERO 0 and
///         no negative sample; BSCALE 1). BLANK is not applied yet.
///  - I32: BITPIX 32 samples, raw.
///  - F32: BITPIX -32 floats, raw; or BITPIX 16 samples already physical (BLANK as NaN).
///  - F64: BITPIX -64 doubles, raw; or BITPIX 64 samples already physical (BLANK as NaN).
/// "Raw" means BSCALE, BZERO and BLANK are still to be applied (`into_physical_f32`).
using FitsSamples =
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<std::int32_t>,
                 std::vector<float>, std::vector<double>>;

/// Named storages, in the variant's order.
enum class SampleStorage : std::uint8_t { kU8, kU16, kI32, kF32, kF64 };

[[nodiscard]] inline SampleStorage storage_of(const FitsSamples& samples) noexcept {
  return static_cast<SampleStorage>(samples.index());
}
[[nodiscard]] std::size_t sample_count_of(const FitsSamples& samples) noexcept;

/// One image: samples plane after plane, row after row in file order, column after column.
/// Invariant: the sample count is width × height × planes, between 1 and 2,000,000,000.
struct FitsImage {
  FitsSamples samples;
  /// The image header's keyed cards (file order, duplicates kept); HISTORY and COMMENT texts
  /// are not kept.
  std::vector<HeaderCard> cards;
  std::size_t width = 0;   ///< NAXIS1
  std::size_t height = 0;  ///< NAXIS2
  std::size_t planes = 0;  ///< planes read, 1 to 3

  /// Reads the first image of a file positioned at its start (primary HDU, else the first
  /// usable IMAGE extension or tile-compressed table). The file is read forward only.
  [[nodiscard]] static std::expected<FitsImage, FitsError> read_from(InputFile& file);
  /// Opens `path` and reads it with `read_from`.
  [[nodiscard]] static std::expected<FitsImage, FitsError> read_path(
      const std::filesystem::path& path);

  /// The samples as physical 32-bit floats (BZERO + BSCALE × stored, BLANK as quiet NaN), in
  /// the order of `samples`. Consumes the image; reuses its buffer where the element is a float.
  [[nodiscard]] std::vector<float> into_physical_f32() &&;
};

/// An image read straight to physical 32-bit floats, its planes interleaved pixel after pixel.
struct PhysicalImage {
  /// width × height × planes physical samples (into_physical_f32's values).
  quorb_base::LargeBuffer<float> samples;
  /// The image header's keyed cards, as FitsImage::cards.
  std::vector<HeaderCard> cards;
  std::size_t width = 0;   ///< NAXIS1
  std::size_t height = 0;  ///< NAXIS2
  std::size_t planes = 0;  ///< 1 or 3
};

/// An image read for its physical values: straight to floats, or as FitsImage::read_from
/// reads it where it is not read that way.
using PhysicalRead = std::variant<PhysicalImage, FitsImage>;

/// Reads the first image of a file positioned at its start, as FitsImage::read_from does, for
/// its physical values. An uncompressed image of one or three planes in a regular file is read
/// by the pool, in blocks read at their offsets and converted where they land, into a large
/// buffer: a PhysicalImage whose samples are bit for bit those of into_physical_f32 (planes
/// interleaved). Every other image (tile-compressed, two planes, a file read front to back)
/// comes back as FitsImage::read_from gives it. Fails exactly as read_from does.
[[nodiscard]] std::expected<PhysicalRead, FitsError> read_physical_from(InputFile& file);
/// Opens `path` and reads it with `read_physical_from`.
[[nodiscard]] std::expected<PhysicalRead, FitsError> read_physical_path(
    const std::filesystem::path& path);

/// BZERO, BSCALE and BLANK of an image, first card of each name: BZERO and BSCALE from an
/// Integer, Float or numeric String (else 0.0 and 1.0); BLANK only an Integer and only for a
/// positive BITPIX.
struct Scaling {
  double bzero = 0.0;
  double bscale = 1.0;
  std::optional<std::int64_t> blank;

  [[nodiscard]] static Scaling from_cards(std::span<const HeaderCard> cards, std::int64_t bitpix);
};

/// Fills `buffer` completely; end of file first gives Malformed "data runs past EOF".
[[nodiscard]] std::expected<void, FitsError> read_payload_exact(InputFile& file,
                                                                std::span<std::byte> buffer);

/// 16-bit words holding signed samples, as floats; a sample equal to `blank` becomes a quiet
/// NaN. Fails with Malformed "pixel buffer allocation failed".
[[nodiscard]] std::expected<std::vector<float>, FitsError> signed_u16_bits_to_f32(
    std::span<const std::uint16_t> values, std::optional<std::int64_t> blank);

/// Appends each big-endian 16-bit word of `bytes` (even length) XOR `mask` to `out`. Mask 0 is
/// a plain byte swap; 0x8000 adds 32768 modulo 65536. Runs the best kernel for this processor.
void fold_be_u16(std::span<const std::byte> bytes, std::uint16_t mask,
                 std::vector<std::uint16_t>& out);

/// The quiet NaN written for blank samples (bit pattern 0x7FC00000).
inline constexpr std::uint32_t kBlankNanBits = 0x7FC00000u;

}  // namespace quorb_fits
