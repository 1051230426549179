// The bytes of one fuzz input written to a temporary file, for readers that take a path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorb_fuzz {

/// A file holding the input, named with the given extension (readers that choose their format
/// by extension need it); removed when dropped. One name per process, rewritten per input.
class TempInput {
 public:
  TempInput(const std::uint8_t* data, std::size_t size, const std::string& extension) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::filesystem::path(dir && *dir ? dir : "/tmp") /
            ("quorb-fuzz-" + std::to_string(::getpid()) + extension);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  TempInput(const TempInput&) = delete;
  TempInput& operator=(const TempInput&) = delete;
  ~TempInput() { ::unlink(path_.c_str()); }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

/// Stops the run when a reader breaks a property every input must keep (a silent wrong answer
/// rather than a crash), so the replay and libFuzzer report it like a crash.
inline void require(bool condition, const char* what) {
  if (!condition) {
    ::write(2, what, __builtin_strlen(what));
    ::write(2, "\n", 1);
    std::abort();
  }
}

}  // namespace quorb_fuzz
