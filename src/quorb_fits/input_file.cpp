// POSIX implementation of the FITS input file.
#include "quorb_fits/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace quorb_fits {
namespace {

std::expected<std::uint64_t, FitsError> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FitsError::io_from_errno());
  if (!S_ISREG(st.st_mode)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::expected<InputFile, FitsError> InputFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FitsError::io_from_errno());
  auto length = file_length(fd);
  if (!length) {
    ::close(fd);
    return std::unexpected(length.error());
  }
  return InputFile(fd, true, *length);
}

std::expected<InputFile, FitsError> InputFile::borrow(int fd) {
  auto length = file_length(fd);
  if (!length) return std::unexpected(length.error());
  return InputFile(fd, false, *length);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      length_(other.length_),
      position_(other.position_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
    length_ = other.length_;
    position_ = other.position_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::expected<void, FitsError> InputFile::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(FitsError::io(std::make_error_code(std::errc::invalid_argument)));
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(FitsError::io_from_errno());
  }
  position_ = offset;
  return {};
}

std::expected<std::size_t, FitsError> InputFile::read_up_to(std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd_, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FitsError::io_from_errno());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  position_ += done;
  return done;
}

}  // namespace quorb_fits
