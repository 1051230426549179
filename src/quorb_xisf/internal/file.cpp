// Read-only files and byte readers of the XISF reader.
#include "quorb_xisf/internal/file.hpp"

#include <algorithm>
#include <cstring>

#include "quorb_base/expected.hpp"

namespace quorb_xisf::internal {

namespace {

// XISF I/O errors carry the generic category.
XisfError io_error(const quorb_base::IoError& e) {
  // Keeps only the numeric value of the IoError's code and binds it to the generic category, so
  // text and equality match XisfError::io_from_errno.
  return XisfError::io(std::error_code(e.code().value(), std::generic_category()));
}

}  // namespace

// The regular-file check is repeated on the opened file; a non-regular file is Unsupported, not an
// I/O error.
std::expected<File, XisfError> File::open(const std::filesystem::path& path, bool regular_only) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_base::PositionalFile file,
                                quorb_base::PositionalFile::open(path, regular_only), io_error);
  if (regular_only && !file.is_regular())
    return std::unexpected(
        XisfError::unsupported("external data block file is not a regular file"));
  return File(std::move(file));
}

std::expected<std::size_t, XisfError> File::read_at(std::uint64_t offset,
                                                    std::span<std::uint8_t> buffer) const {
  QUORB_ASSIGN_OR_RETURN_MAPPED(const std::size_t got,
                                file_.read_at(offset, std::as_writable_bytes(buffer)), io_error);
  return got;
}

std::expected<std::size_t, XisfError> MemoryReader::read(std::span<std::uint8_t> buffer) {
  // Copies as much as fits and advances the span; once it is empty every read returns 0, and
  // memcpy is skipped for zero bytes.
  const std::size_t n = std::min(buffer.size(), bytes_.size());
  if (n) std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

std::expected<std::size_t, XisfError> FileRangeReader::read(std::span<std::uint8_t> buffer) {
  // Caps the request at the bytes left in the range, so a read never passes its end; the min keeps
  // the cast within size_t.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  auto got = file_.read_at(position_, buffer.first(want));
  // On error the position and remaining count stay unchanged.
  if (!got) return got;
  // Advances by the bytes actually read; a short read at file end leaves remaining above zero.
  position_ += *got;
  remaining_ -= *got;
  return *got;
}

}  // namespace quorb_xisf::internal
