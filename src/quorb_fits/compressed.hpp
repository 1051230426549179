// Tile-compressed images stored in binary tables: recognising them, the image header they
// describe, reading the table, and placing its decoded tiles into one image buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorb_fits/error.hpp"
#include "quorb_fits/header.hpp"
#include "quorb_fits/image_spec.hpp"
#include "quorb_fits/input_file.hpp"
#include "quorb_fits/tile_codecs.hpp"

namespace quorb_fits::compressed {

/// ZNAXIS1 … ZNAXISn; none when ZNAXIS is missing or not numeric, or an axis is missing, not
/// numeric or negative.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> image_axes(
    std::span<const HeaderCard> cards);

/// True when the table's ZNAXISn list has at least two axes and none is 0.
[[nodiscard]] bool holds_compressed_image(std::span<const HeaderCard> cards);

/// The header of the image a compressed table holds, built from its Z keywords (before the
/// primary header is merged in).
[[nodiscard]] FitsHeader image_header_from_table(const FitsHeader& table);

/// One registered column of the table.
struct Column {
  std::uint64_t offset = 0;  ///< byte offset within a table row
  char code = 0;             ///< TFORM type letter, upper case
  char element = 0;          ///< array element letter of a P or Q column, else 0

  friend bool operator==(const Column&, const Column&) = default;
};

/// The compression named by ZCMPTYPE. Declaration order is the discriminant.
enum class TileCodec : std::uint8_t { kRice, kGzip1, kGzip2, kPlio1, kNoCompress };

/// ZQUANTIZ. Declaration order is the discriminant.
enum class QuantizeMethod : std::uint8_t { kNoDither, kSubtractiveDither1, kSubtractiveDither2 };

/// The repeat count, type letter and (for P and Q) element letter of a TFORMn value.
struct TForm {
  std::uint64_t repeat = 1;
  char code = 0;
  char element = 0;

  friend bool operator==(const TForm&, const TForm&) = default;
};

/// Where a variable-length array lies within the table's data unit.
struct ArrayRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;  ///< in bytes
  std::uint64_t element_size = 0;
};

/// NAXIS1 × NAXIS2 + PCOUNT of a binary table; none when unusable or overflowing.
[[nodiscard]] std::optional<std::uint64_t> table_bytes(std::span<const HeaderCard> cards);

/// The integer ZVALi of the ZNAMEi equal to `name` (ASCII case ignored) in the unbroken run of
/// ZNAME1, ZNAME2, …; none when absent.
[[nodiscard]] std::optional<std::int64_t> parameter(std::span<const HeaderCard> cards,
                                                    std::string_view name);

/// Parses a TFORMn value; none when it is empty, its count overflows or a letter is missing.
[[nodiscard]] std::optional<TForm> parse_tform(std::string_view text);

/// A tile-compressed image's binary table: its keywords, columns and whole data unit.
struct Table {
  std::optional<Column> gzip_column;
  std::optional<Column> uncompressed_column;
  std::optional<Column> zscale_column;
  std::optional<Column> zzero_column;
  std::optional<Column> zblank_column;
  TileCodec codec = TileCodec::kRice;
  std::int64_t block_size = 32;
  std::uint64_t bytes_per_pixel = 4;
  std::vector<std::byte> data;
  std::vector<HeaderCard> cards;
  std::int64_t row_bytes = 0;
  std::int64_t rows = 0;
  std::int64_t heap_offset = 0;
  Column compressed_column;
  std::int64_t zbitpix = 0;
  std::int64_t dither_offset = 1;
  QuantizeMethod quantize = QuantizeMethod::kNoDither;

  /// Reads the keywords and columns of `table_cards`, then exactly the data unit from `file`.
  [[nodiscard]] static std::expected<Table, FitsError> read(std::span<const HeaderCard> table_cards,
                                                            InputFile& file);

  /// The variable-length array of `column` in table row `row` (0-based).
  [[nodiscard]] std::expected<ArrayRange, FitsError> array(std::uint64_t row,
                                                           const Column& column) const;
  /// The bytes of an array located by `array`.
  [[nodiscard]] std::span<const std::byte> bytes(const ArrayRange& range) const noexcept {
    return std::span<const std::byte>(data).subspan(range.start, range.length);
  }

  /// A per-tile number from `column` of row `row`, or without a column from the card `name`.
  [[nodiscard]] std::expected<std::optional<double>, FitsError> scalar(
      std::uint64_t row, const std::optional<Column>& column, std::string_view name) const;

  /// Decodes tile `row` (0-based) of `pixel_count` pixels into its values.
  [[nodiscard]] std::expected<TileSamples, FitsError> tile(
      std::uint64_t row, std::uint64_t pixel_count, std::optional<std::int64_t> image_blank) const;

  /// Restores the floating-point values of the quantized integers `v` of tile `row`.
  [[nodiscard]] TileSamples unquantize(std::uint64_t row, std::span<const std::int64_t> v,
                                       std::optional<std::int64_t> null_value, double scale,
                                       double zero) const;
};

/// Writes `count` samples of `tile` from `first` on as big-endian samples of `bitpix` into
/// `destination` (exactly count × |bitpix| / 8 bytes). Integers go only into integer images and
/// floats only into floating-point ones.
void write_samples(const TileSamples& tile, std::size_t first, std::size_t count,
                   std::int64_t bitpix, std::span<std::byte> destination);

/// The pixel bytes of a width × height × planes image, laid out like an uncompressed data unit.
/// Tiles decode in parallel on the process-wide pool.
[[nodiscard]] std::expected<std::vector<std::byte>, FitsError> decompress(
    const Table& table, std::size_t width, std::size_t height, std::size_t planes,
    std::optional<std::int64_t> image_blank);

/// Reads the table at the file's position and decompresses the image `spec` describes.
[[nodiscard]] std::expected<std::vector<std::byte>, FitsError> decompress_image(
    std::span<const HeaderCard> table_cards, InputFile& file, const ImageSpec& spec,
    std::optional<std::int64_t> image_blank);

}  // namespace quorb_fits::compressed
