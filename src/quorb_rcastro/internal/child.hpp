// A child process started with an exact argument list, standard input on the null device and
// standard output and error on pipes; killed and reaped when dropped while it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_rcastro::internal {

/// "exit status: N" for a program that ended by itself; "signal: N (SIGNAME)" (no name above
/// 31) followed by " (core dumped)" when a signal ended it. `raw` is a waitpid status.
[[nodiscard]] std::string status_text(int raw);
/// True for exit code 0.
[[nodiscard]] bool status_success(int raw);
/// The operating system's text for an error number: "<description> (os error N)".
[[nodiscard]] std::string os_error_text(int error);

/// What one poll of the pipes found.
struct Readiness {
  bool out = false;  ///< standard output has bytes or reached its end
  bool err = false;  ///< the same for standard error
};

class Child {
 public:
  /// Starts `program` with the arguments after argv[0] (no shell), in `cwd` when it is not
  /// empty. Fails with the operating system's error text.
  [[nodiscard]] static std::expected<Child, std::string> spawn(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args,
                                                               const std::filesystem::path& cwd);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  /// Kills (SIGKILL) and reaps a child not yet waited for; closes the pipes. Errors ignored.
  ~Child();

  [[nodiscard]] bool out_open() const noexcept { return out_ >= 0; }
  [[nodiscard]] bool err_open() const noexcept { return err_ >= 0; }

  /// Waits up to `timeout` for an open pipe to become readable or the child to end (without a
  /// process descriptor from the kernel the wait for the end is cut to 10 ms steps).
  [[nodiscard]] std::expected<Readiness, std::string> poll(std::chrono::milliseconds timeout);
  /// One read of up to `max` bytes from standard output (`err` false) or error into `buffer`
  /// (appended). Zero bytes means end of file, after which the pipe is closed. An interrupted
  /// read is repeated; another error closes the pipe and is returned.
  [[nodiscard]] std::expected<std::size_t, std::string> read(bool err, std::string& buffer,
                                                             std::size_t max);

  /// Waits up to `timeout` for the child to end; its waitpid status once it has.
  [[nodiscard]] std::expected<std::optional<int>, std::string> wait_for(
      std::chrono::milliseconds timeout);

 private:
  Child(pid_t pid, int pidfd, int out, int err) noexcept
      : pid_(pid), pidfd_(pidfd), out_(out), err_(err) {}
  void close_fd(int& fd) noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;  ///< readable once the child has ended; -1 when the kernel offers none
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

}  // namespace quorb_rcastro::internal
