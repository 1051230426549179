// Read-only files and byte readers of the XISF reader.
#include "quorb_xisf/internal/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorb_xisf::internal {

std::expected<File, XisfError> File::open(const std::filesystem::path& path, bool regular_only) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return std::unexpected(XisfError::io_from_errno());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto err = XisfError::io_from_errno();
    ::close(fd);
    return std::unexpected(err);
  }
  if (regular_only && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(
        XisfError::unsupported("external data block file is not a regular file"));
  }
  return File(fd, static_cast<std::uint64_t>(st.st_size));
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    length_ = other.length_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, XisfError> File::read_at(std::uint64_t offset,
                                                    std::span<std::uint8_t> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(XisfError::io_from_errno());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::size_t, XisfError> MemoryReader::read(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size());
  if (n) std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

std::expected<std::size_t, XisfError> FileRangeReader::read(std::span<std::uint8_t> buffer) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  auto got = file_.read_at(position_, buffer.first(want));
  if (!got) return got;
  position_ += *got;
  remaining_ -= *got;
  return *got;
}

}  // namespace quorb_xisf::internal
