// POSIX implementation of the positional file.
#include "quorb_base/positional_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "quorb_base/expected.hpp"

namespace quorb_base {
namespace {

// What fstat reported when the descriptor was wrapped; the file keeps these values and never asks
// again.
struct Facts {
  std::uint64_t size = 0;
  bool regular = false;
  bool seekable = true;
};

std::expected<Facts, IoError> facts_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno());
  Facts f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.regular = S_ISREG(st.st_mode);
  // A regular file is always treated as seekable; any other file is seekable only when lseek
  // succeeds, which fails for a pipe, so that file is read with read() in order.
  f.seekable = f.regular || ::lseek(fd, 0, SEEK_CUR) >= 0;
  return f;
}

}  // namespace

std::expected<PositionalFile, IoError> PositionalFile::open(const std::filesystem::path& path,
                                                            bool nonblocking) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
  if (fd < 0) return std::unexpected(IoError::from_errno());
  auto facts = facts_of(fd);
  if (!facts) {
    // This function opened the descriptor, so it closes it before returning the error; otherwise
    // the descriptor would stay open.
    const IoError error = facts.error();
    ::close(fd);
    return std::unexpected(error);
  }
  return PositionalFile(fd, true, facts->size, facts->regular, facts->seekable);
}

std::expected<PositionalFile, IoError> PositionalFile::borrow(int fd) {
  QUORB_ASSIGN_OR_RETURN(const auto facts, facts_of(fd));
  // A borrowed descriptor is marked not owned, so close() and the destructor leave it open for the
  // caller.
  return PositionalFile(fd, false, facts.size, facts.regular, facts.seekable);
}

// The moved-from file keeps fd -1 and no ownership, so its destructor closes nothing.
PositionalFile::PositionalFile(PositionalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      regular_(other.regular_),
      seekable_(other.seekable_),
      size_(other.size_),
      stream_offset_(other.stream_offset_) {}

PositionalFile& PositionalFile::operator=(PositionalFile&& other) noexcept {
  if (this != &other) {
    // Releases any descriptor this object owns before taking over the other's.
    close();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
    regular_ = other.regular_;
    seekable_ = other.seekable_;
    size_ = other.size_;
    stream_offset_ = other.stream_offset_;
  }
  return *this;
}

PositionalFile::~PositionalFile() {
  close();
}

void PositionalFile::close() noexcept {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owned_ = false;
}

std::expected<std::size_t, IoError> PositionalFile::read_at(std::uint64_t offset,
                                                            std::span<std::byte> buffer) const {
  // Without seeking, only the offset where the last read ended is accepted: after 4 bytes read at
  // 0, only offset 4 works.
  if (!seekable_ && offset != stream_offset_)
    return std::unexpected(IoError::os(std::make_error_code(std::errc::invalid_seek)));
  // Checked on every pass because done grows: offset 2^63 is above the largest 64-bit off_t (2^63
  // - 1) and fails before any read.
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  while (done < buffer.size()) {
    // An offset past off_t would wrap negative in the cast.
    if (seekable_ && (offset > kMaxOffset || done > kMaxOffset - offset))
      return std::unexpected(IoError::os(std::make_error_code(std::errc::invalid_argument)));
    std::byte* const at = buffer.data() + done;
    const std::size_t want = buffer.size() - done;
    const ssize_t n = seekable_ ? ::pread(fd_, at, want, static_cast<off_t>(offset + done))
                                : ::read(fd_, at, want);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno());
    }
    // Zero bytes means end of file; the count so far is returned, and it may be short of the
    // buffer.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The stream position moves by what was read, and the next read must start there.
  if (!seekable_) stream_offset_ += done;
  return done;
}

}  // namespace quorb_base
