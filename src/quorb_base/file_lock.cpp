// Polled advisory locks on lock files.
#include "quorb_base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace quorb_base {
namespace {

// Reads errno when called, so it must run before any other call that could change errno.
std::error_code last_os_error() {
  return std::error_code(errno, std::system_category());
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without the self check, release() would close the descriptor and then take back -1 from
  // itself.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<FileLock, LockFailure> FileLock::acquire(const std::filesystem::path& path,
                                                       LockMode mode, const LockWait& wait,
                                                       LockFileOptions options) {
  // There is no O_TRUNC, so an existing lock file keeps its contents; O_CLOEXEC keeps programs
  // started by exec from inheriting the descriptor, and the lock with it.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode));
  if (fd < 0) return std::unexpected(LockFailure{LockFailure::Kind::kOpen, last_os_error()});
  // Owned at once, so every failure return below closes the descriptor through the destructor.
  FileLock lock(fd);
  const int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd, operation) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return std::unexpected(LockFailure{LockFailure::Kind::kLock, last_os_error()});
    // Each refusal asks the interruption first, then the clock; with the default zero timeout, the
    // first refusal ends as kTimedOut.
    if (wait.interrupted && wait.interrupted())
      return std::unexpected(LockFailure{LockFailure::Kind::kInterrupted, {}});
    if (std::chrono::steady_clock::now() - start >= wait.timeout)
      return std::unexpected(LockFailure{LockFailure::Kind::kTimedOut, {}});
    std::this_thread::sleep_for(wait.poll);
  }
}

}  // namespace quorb_base
