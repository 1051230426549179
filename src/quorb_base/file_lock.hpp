// Advisory whole-file locks between processes (flock), waited for by polling a non-blocking
// attempt so that a time-out and an interruption can end the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

namespace quorb_base {

enum class LockMode : std::uint8_t { kShared, kExclusive };

/// How long a lock request waits and what may end the wait early.
struct LockWait {
  std::chrono::milliseconds timeout{0};
  /// The pause between two attempts.
  std::chrono::milliseconds poll{100};
  /// Asked after each refused attempt; true ends the wait.
  std::function<bool()> interrupted;
};

/// How the lock file is opened.
struct LockFileOptions {
  /// Permission bits of a lock file created now, before the umask.
  unsigned mode = 0666;
  /// False: a symbolic link at the path is refused (ELOOP) instead of followed.
  bool follow_links = true;
};

/// Why no lock was taken.
struct LockFailure {
  enum class Kind : std::uint8_t {
    kOpen,         ///< the lock file could not be opened or created (`code`)
    kLock,         ///< flock failed for another reason than a holder (`code`)
    kInterrupted,  ///< the wait's interruption ended it
    kTimedOut,     ///< another holder still had it when the time-out passed
  };
  Kind kind;
  std::error_code code;  ///< the operating-system error of kOpen and kLock
};

/// A held lock on an open lock file (created when missing, never truncated, never written);
/// released when dropped. Move-only.
class FileLock {
 public:
  /// Opens `path` and takes the lock in `mode`; an attempt refused because another process
  /// holds the file is repeated every `wait.poll` until granted, interrupted or timed out.
  [[nodiscard]] static std::expected<FileLock, LockFailure> acquire(
      const std::filesystem::path& path, LockMode mode, const LockWait& wait,
      LockFileOptions options = {});

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Releases the lock now (closing the file); later calls do nothing.
  void release() noexcept;

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorb_base
