// A child process started with an argument list, its standard streams on pipes or the null
// device; killed and reaped when dropped unreaped.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace quorb_parallax::encode::internal {

/// Where a standard stream of the child goes.
enum class Stream : unsigned char { kNull, kPipe };

/// "{strerror} (os error {n})", the operating-system error text of the frame sinks.
[[nodiscard]] std::string os_error_text(int error);

/// A started child. Move-only; the destructor closes the pipes, kills the child with SIGKILL
/// unless it was reaped and waits for it.
class Child {
 public:
  /// Starts `program` (searched in PATH when it holds no slash) with `args` after it.
  [[nodiscard]] static std::expected<Child, int> spawn(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       Stream in, Stream out, Stream err);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  /// Write end of the child's standard input (-1 when not a pipe or closed).
  [[nodiscard]] int stdin_fd() const noexcept { return in_; }
  /// Read ends of standard output and error (-1 when not pipes or taken).
  [[nodiscard]] int stdout_fd() const noexcept { return out_; }
  [[nodiscard]] int stderr_fd() const noexcept { return err_; }
  /// Hands the standard-error read end to the caller, who closes it.
  [[nodiscard]] int take_stderr() noexcept;
  void close_stdin() noexcept;
  /// Sends SIGKILL unless the child was reaped.
  void kill() noexcept;
  /// Waits for the child; the raw wait status, or the errno of a failed wait.
  [[nodiscard]] std::expected<int, int> wait() noexcept;
  [[nodiscard]] bool reaped() const noexcept { return pid_ < 0; }

 private:
  Child(pid_t pid, int in, int out, int err) noexcept : pid_(pid), in_(in), out_(out), err_(err) {}
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

/// Writes all of `size` bytes to `fd`, retrying interrupted and short writes, with SIGPIPE kept
/// from the process (a closed reader gives EPIPE). 0, or the errno of the failed write.
[[nodiscard]] int write_all(int fd, const unsigned char* data, std::size_t size) noexcept;

/// Reads `fd` to its end; false when a read failed.
[[nodiscard]] bool read_all(int fd, std::string& out);

}  // namespace quorb_parallax::encode::internal
