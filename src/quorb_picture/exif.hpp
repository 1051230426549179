// EXIF reader: finds the EXIF block of JPEG, TIFF, PNG, WebP and HEIF files and parses its
// primary-image IFDs (IFD0, Exif and GPS) into fields looked up by tag.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_picture::exif {

/// TIFF field types.
enum class FieldType : std::uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
};

/// The IFDs of the primary image.
enum class Ifd : std::uint8_t { kPrimary, kExif, kGps };

/// One field as stored: its type, count and value bytes in the block's byte order.
struct Field {
  std::uint16_t tag = 0;
  Ifd ifd = Ifd::kPrimary;
  std::uint16_t type = 0;  ///< a FieldType value, or an unknown type number (then no data)
  std::uint32_t count = 0;
  std::vector<std::uint8_t> data;
  bool big_endian = false;

  [[nodiscard]] bool is(FieldType t) const noexcept {
    return type == static_cast<std::uint16_t>(t);
  }
  /// Entry i of a BYTE, SHORT or LONG field.
  [[nodiscard]] std::optional<std::uint32_t> unsigned_at(std::size_t i) const noexcept;
  /// Numerator and denominator of entry i of a RATIONAL field.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> rational_at(
      std::size_t i) const noexcept;
  /// Numerator and denominator of entry i of an SRATIONAL field.
  [[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> srational_at(
      std::size_t i) const noexcept;
  /// The first string of an ASCII field (the bytes before the first NUL); none when the field
  /// is not ASCII or holds no bytes.
  [[nodiscard]] std::optional<std::string_view> first_ascii() const noexcept;
};

/// The parsed fields, first occurrence of a tag in an IFD first.
class Exif {
 public:
  [[nodiscard]] const Field* find(std::uint16_t tag, Ifd ifd) const noexcept;
  [[nodiscard]] const std::vector<Field>& fields() const noexcept { return fields_; }
  void add(Field field) { fields_.push_back(std::move(field)); }

 private:
  std::vector<Field> fields_;
};

enum class Status : std::uint8_t {
  kOk,             ///< the EXIF data, read without trouble
  kPartial,        ///< what could be read, with the errors met on the way
  kNotFound,       ///< a known file kind without EXIF data
  kUnknownFormat,  ///< not a file kind the reader knows
  kFailed,         ///< the EXIF data (or the file) could not be read
};

struct ReadResult {
  Status status = Status::kNotFound;
  Exif exif;
  std::vector<std::string> errors;  ///< kPartial: one text per error; kFailed: the one reason
};

/// Text of the unknown-format outcome.
inline constexpr std::string_view kUnknownFormatText = "Unknown image format";

/// Parses a TIFF-structured EXIF block held in memory.
[[nodiscard]] ReadResult parse_tiff_block(std::span<const std::uint8_t> block);
/// Finds and parses the EXIF data of an open file, read from its start.
[[nodiscard]] ReadResult read_from_file(std::FILE* file);

}  // namespace quorb_picture::exif
