// The completeness check of finished video files: MP4/QuickTime boxes and Matroska elements.
#include "quorb_parallax/encode/internal/container.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quorb_base/positional_file.hpp"

namespace quorb_parallax::encode::internal {
namespace {

using quorb_base::PositionalFile;

// Exactly `N` bytes at `offset`, or none when the file ends first or the read fails.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> bytes_at(const PositionalFile& file,
                                                    std::uint64_t offset) {
  std::array<std::uint8_t, N> out{};
  auto got = file.read_at(offset, std::as_writable_bytes(std::span(out)));
  if (!got || *got != N) return std::nullopt;
  return out;
}

std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// ISO base media boxes: 32-bit size (1: a 64-bit size follows the type; 0: to the end of the
// file) and a four-letter type. An unfinished trailer leaves the "mdat" size unpatched or
// larger than what reached the disk, and no "moov".
bool complete_boxes(const PositionalFile& file, std::uint64_t size) {
  bool index = false;
  std::uint64_t at = 0;
  while (at < size) {
    const auto head = bytes_at<8>(file, at);
    if (!head) return false;
    std::uint64_t length = big_endian(head->data(), 4);
    std::uint64_t header = 8;
    if (length == 1) {
      const auto large = bytes_at<8>(file, at + 8);
      if (!large) return false;
      length = big_endian(large->data(), 8);
      header = 16;
    } else if (length == 0) {
      length = size - at;
    }
    if (length < header || length > size - at) return false;
    if (head->at(4) == 'm' && head->at(5) == 'o' && head->at(6) == 'o' && head->at(7) == 'v')
      index = true;
    at += length;
  }
  return index && size > 0;
}

// One EBML variable-length number at `at`: its length in bytes and its value, the length
// marker kept for an element ID and removed for a size.
struct Vint {
  std::uint64_t length = 0;
  std::uint64_t value = 0;
  bool unknown = false;  // a size whose value bits are all ones
};

std::optional<Vint> vint_at(const PositionalFile& file, std::uint64_t at, bool keep_marker) {
  const auto first = bytes_at<1>(file, at);
  if (!first || (*first)[0] == 0) return std::nullopt;
  std::size_t length = 1;
  while (((*first)[0] & (0x80U >> (length - 1))) == 0) ++length;
  std::array<std::uint8_t, 8> raw{};
  auto got = file.read_at(at, std::as_writable_bytes(std::span(raw).first(length)));
  if (!got || *got != length) return std::nullopt;
  std::uint64_t value = big_endian(raw.data(), length);
  const std::uint64_t bits = 7 * length;
  const std::uint64_t ones = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
  Vint v{length, keep_marker ? value : value & ones, false};
  v.unknown = !keep_marker && (value & ones) == ones;
  return v;
}

constexpr std::uint64_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint64_t kSegment = 0x18538067;
constexpr std::uint64_t kCues = 0x1C53BB6B;

// One element at `at` that ends inside `end`: its ID, where its data begins and where it ends.
struct Element {
  std::uint64_t id = 0;
  std::uint64_t data = 0;
  std::uint64_t end = 0;
};

std::optional<Element> element_at(const PositionalFile& file, std::uint64_t at, std::uint64_t end) {
  const auto id = vint_at(file, at, true);
  if (!id) return std::nullopt;
  const auto length = vint_at(file, at + id->length, false);
  if (!length || length->unknown) return std::nullopt;
  const std::uint64_t data = at + id->length + length->length;
  if (data > end || length->value > end - data) return std::nullopt;
  return Element{id->value, data, data + length->value};
}

// Matroska: the trailer writes the Cues and then the Segment's size; an unfinished one leaves
// the size unknown or larger than the file, and no Cues.
bool complete_matroska(const PositionalFile& file, std::uint64_t size) {
  const auto header = element_at(file, 0, size);
  if (!header || header->id != kEbmlHeader) return false;
  const auto segment = element_at(file, header->end, size);
  if (!segment || segment->id != kSegment || segment->end != size) return false;
  bool index = false;
  std::uint64_t at = segment->data;
  while (at < size) {
    const auto child = element_at(file, at, size);
    if (!child) return false;
    if (child->id == kCues) index = true;
    at = child->end;
  }
  return index;
}

}  // namespace

bool is_complete_video(const std::filesystem::path& path) {
  auto file = PositionalFile::open(path);
  if (!file || !file->is_regular()) return false;
  const std::uint64_t size = file->size();
  const auto magic = bytes_at<4>(*file, 0);
  if (!magic) return false;
  if (big_endian(magic->data(), 4) == kEbmlHeader) return complete_matroska(*file, size);
  return complete_boxes(*file, size);
}

}  // namespace quorb_parallax::encode::internal
