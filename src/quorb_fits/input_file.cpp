// The FITS input file over the shared positional reader.
#include "quorb_fits/input_file.hpp"

#include <sys/types.h>

#include <limits>
#include <utility>

#include "quorb_base/expected.hpp"

namespace quorb_fits {
namespace {

// FITS I/O errors carry the system category.
FitsError io_error(const quorb_base::IoError& e) {
  // The error code's number is paired with the system category, so messages are the operating
  // system's texts, such as "No such file or directory".
  return FitsError::io(std::error_code(e.code().value(), std::system_category()));
}

}  // namespace

InputFile::InputFile(quorb_base::PositionalFile file) noexcept
    : file_(std::move(file)),
      length_(file_.is_regular() ? file_.size() : std::numeric_limits<std::uint64_t>::max()) {}

std::expected<InputFile, FitsError> InputFile::open(const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_base::PositionalFile file,
                                quorb_base::PositionalFile::open(path), io_error);
  return InputFile(std::move(file));
}

std::expected<InputFile, FitsError> InputFile::borrow(int fd) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_base::PositionalFile file,
                                quorb_base::PositionalFile::borrow(fd), io_error);
  return InputFile(std::move(file));
}

std::expected<void, FitsError> InputFile::seek(std::uint64_t offset) {
  // An offset above off_t's maximum cannot be a system file offset; 2^63 is one example. Seeking
  // only stores the position, so a bad position on a pipe shows up at the next read.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(FitsError::io(std::make_error_code(std::errc::invalid_argument)));
  }
  position_ = offset;
  return {};
}

std::expected<std::size_t, FitsError> InputFile::read_up_to(std::span<std::byte> buffer) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(const std::size_t got, file_.read_at(position_, buffer), io_error);
  // At end of file got is short, and the position moves by only the bytes actually read.
  position_ += got;
  return got;
}

std::expected<std::size_t, FitsError> InputFile::read_at(std::uint64_t offset,
                                                         std::span<std::byte> buffer) const {
  // The position is left untouched, which is why this method can be const.
  QUORB_ASSIGN_OR_RETURN_MAPPED(const std::size_t got, file_.read_at(offset, buffer), io_error);
  return got;
}

}  // namespace quorb_fits
