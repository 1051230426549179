// A child process started with an exact argument list (no shell), its standard streams on pipes
// or the null device; killed and reaped when dropped while it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace quorb_base {

/// Where a standard stream of the child goes.
enum class ChildStream : unsigned char { kNull, kPipe };

/// One of the child's output pipes.
enum class ChildPipe : unsigned char { kOut, kErr };

/// How a child is started.
struct SpawnOptions {
  ChildStream in = ChildStream::kNull;
  ChildStream out = ChildStream::kNull;
  ChildStream err = ChildStream::kNull;
  /// A program named without a slash is looked up in PATH; otherwise it is taken as a path.
  bool search_path = false;
  /// The child's working directory; empty keeps this process's.
  std::filesystem::path cwd;
  /// False waits for the end by polling, as on kernels without pidfd_open (for tests).
  bool process_descriptor = true;
};

/// A waitpid status.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) noexcept : raw_(raw) {}
  [[nodiscard]] int raw() const noexcept { return raw_; }
  /// True for a program that ended by itself with exit code 0.
  [[nodiscard]] bool success() const noexcept;
  /// "exit status: N" for a program that ended by itself; "signal: N (SIGNAME)" (no name above
  /// 31) followed by " (core dumped)" when a signal ended it.
  [[nodiscard]] std::string text() const;

 private:
  int raw_;
};

/// What one poll of the output pipes found.
struct Readiness {
  bool out = false;  ///< standard output has bytes or reached its end
  bool err = false;  ///< the same for standard error
};

/// A started child. Move-only. Failures carry the operating system's error number
/// (os_error_text gives its display text).
class ChildProcess {
 public:
  /// Starts `program` with `args` after argv[0] (argv[0] is `program` itself). The child starts
  /// with the default handling of every signal and an empty signal mask, whatever this process
  /// ignores or blocks.
  [[nodiscard]] static std::expected<ChildProcess, std::error_code> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  /// Closes the pipes, then kills (SIGKILL) and reaps a child not yet waited for. Errors ignored.
  ~ChildProcess();

  /// Write end of standard input (-1 when not a pipe or closed).
  [[nodiscard]] int stdin_fd() const noexcept { return in_; }
  /// Read ends of standard output and error (-1 when not pipes, closed or taken).
  [[nodiscard]] int stdout_fd() const noexcept { return out_; }
  [[nodiscard]] int stderr_fd() const noexcept { return err_; }
  [[nodiscard]] bool out_open() const noexcept { return out_ >= 0; }
  [[nodiscard]] bool err_open() const noexcept { return err_ >= 0; }
  /// Hands the standard-error read end to the caller, who closes it.
  [[nodiscard]] int take_stderr() noexcept;
  void close_stdin() noexcept;

  /// Writes all of `bytes` to standard input, retrying interrupted and short writes, with
  /// SIGPIPE kept from the process: a child that closed its input gives EPIPE.
  [[nodiscard]] std::expected<void, std::error_code> write_stdin(std::span<const std::byte> bytes);

  /// Waits up to `timeout` (at most a minute) for an open output pipe to become readable or the
  /// child to end; without a process descriptor the wait for the end is cut to 10 ms steps. An
  /// interrupted wait finds nothing ready.
  [[nodiscard]] std::expected<Readiness, std::error_code> poll(std::chrono::milliseconds timeout);
  /// One read of up to `max` bytes from `pipe`, appended to `buffer`. Zero bytes means end of
  /// file, after which the pipe is closed; zero also for a pipe already closed. An interrupted
  /// read is repeated; another error closes the pipe and is returned.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(ChildPipe pipe,
                                                                 std::string& buffer,
                                                                 std::size_t max);

  /// Sends SIGKILL unless the child was reaped.
  void kill() noexcept;
  /// Waits for the child to end. ECHILD once it was reaped; after a failed wait the child
  /// counts as reaped.
  [[nodiscard]] std::expected<ExitStatus, std::error_code> wait();
  /// Waits up to `timeout` for the child to end; its status once it has, none before.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::error_code> wait_for(
      std::chrono::milliseconds timeout);
  [[nodiscard]] bool reaped() const noexcept { return pid_ < 0; }

 private:
  ChildProcess(pid_t pid, int pidfd, int in, int out, int err) noexcept
      : pid_(pid), pidfd_(pidfd), in_(in), out_(out), err_(err) {}

  pid_t pid_ = -1;  ///< -1 once reaped
  int pidfd_ = -1;  ///< readable once the child has ended; -1 when the kernel offers none
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace quorb_base
