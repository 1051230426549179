// Child processes through posix_spawn, with close-on-exec pipes and exit-status texts.
#include "quorb_rcastro/internal/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

// The calling process's environment at spawn time, handed to posix_spawn unchanged so the child
// inherits every variable, PATH included.
extern char** environ;

namespace quorb_rcastro::internal {
namespace {

// Signal names indexed by signal number; slot 0 is null and unused, and status_text prints only
// the number for any signal at or beyond the table's 32 slots.
constexpr std::array<const char*, 32> kSignalNames = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

// Owns the two ends of a pipe until they are handed over.
struct Pipe {
  // -1 marks an end that is not held, either never opened or already handed to a Child.
  int read = -1;
  int write = -1;
  // Closing whatever is still held lets every early return in spawn drop both ends without further
  // code; ends given away were set to -1 first.
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Returns 0 or the errno of pipe2; O_CLOEXEC keeps the parent's ends out of any spawned program,
// and the dup2 actions give the child fresh copies on 1 and 2 without that flag.
int open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = fds[0];
  p.write = fds[1];
  return 0;
}

}  // namespace

// For example, a normal exit with code 3 gives "exit status: 3", and death by signal 15 without a
// core gives "signal: 15 (SIGTERM)".
std::string status_text(int raw) {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    std::string text = "signal: " + std::to_string(sig);
    if (sig > 0 && static_cast<std::size_t>(sig) < kSignalNames.size())
      text += std::string(" (") + kSignalNames[static_cast<std::size_t>(sig)] + ")";
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  // Statuses that are neither an exit nor a termination by signal, such as a stop, fall through to
  // the raw number.
  return "unknown wait status: " + std::to_string(raw);
}

// A child killed by a signal counts as failure even though it did not exit with a nonzero code.
bool status_success(int raw) {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// The strerror text followed by the number, e.g. " (os error 2)" appended for error 2.
std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Both pipes are opened before any spawn state, so a failure at any step returns with their
// destructors closing all four ends.
std::expected<Child, std::string> Child::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& cwd) {
  Pipe out, err;
  if (int e = open_pipe(out)) return std::unexpected(os_error_text(e));
  if (int e = open_pipe(err)) return std::unexpected(os_error_text(e));

  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return std::unexpected(os_error_text(e));
  // stdin comes from /dev/null so the program cannot block reading the caller's terminal; each
  // later step runs only while e is still 0, so e keeps the first failure.
  int e = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!e) e = ::posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  if (!e) e = ::posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // An empty cwd skips the chdir action and the child starts in the parent's current directory.
  if (!e && !cwd.empty()) e = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  // Records whether attr was initialised, because posix_spawnattr_destroy is owed only then.
  bool attr_ready = false;
  if (!e) {
    e = ::posix_spawnattr_init(&attr);
    attr_ready = e == 0;
  }
  // The child starts with the default handling of the signals the caller may ignore.
  if (!e) {
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Resets every signal to its default in the child and clears the inherited mask; both settings
    // take effect only because of the flags set next.
    e = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (!e) e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (!e) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  // posix_spawn takes non-const char*, so the words are copied here; argv points into words, which
  // must not change size until the spawn call, and argv[0] is the program path.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.native());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, and is skipped when any setup
  // step failed; the actions are destroyed either way.
  if (!e) e = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (attr_ready) ::posix_spawnattr_destroy(&attr);
  if (e) return std::unexpected(os_error_text(e));

  // The system call itself: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage,
  // so a call through it links only against later headers. -1 on kernels without it: wait_for
  // then sleeps.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  // Only the read ends move into the Child; the write ends stay in the Pipes and close on return,
  // so the parent's reads see end of file once the child side closes its copies.
  Child child(pid, pidfd, std::exchange(out.read, -1), std::exchange(err.read, -1));
  return child;
}

// The moved-from Child gets pid -1 and reaped true, so its destructor neither kills nor waits.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

// A child never waited for is killed and reaped here, retrying waitpid on EINTR, so dropping a
// Child leaves no zombie.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
}

void Child::close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits on the pipes still open and, while the child is unreaped, on its pidfd; the pidfd only
// wakes the call and sets no field of the result.
std::expected<Readiness, std::string> Child::poll(std::chrono::milliseconds timeout) {
  pollfd fds[3];
  nfds_t n = 0;
  if (out_ >= 0) fds[n++] = pollfd{out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = pollfd{err_, POLLIN, 0};
  if (!reaped_ && pidfd_ >= 0) fds[n++] = pollfd{pidfd_, POLLIN, 0};
  long long limit = 60'000;
  // Without a pidfd nothing signals the exit, so the wait is cut to 10 ms (a 5 s request becomes
  // 10 ms) and the caller's loop can poll waitpid soon.
  if (!reaped_ && pidfd_ < 0) limit = 10;
  const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, limit));
  // Nothing to poll: both pipes are closed and the pidfd is absent or no longer watched, so this
  // just sleeps.
  if (n == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Readiness{};
  }
  const int r = ::poll(fds, n, ms);
  if (r < 0) {
    // An interrupted poll reports nothing ready rather than an error; the caller simply polls
    // again.
    if (errno == EINTR) return Readiness{};
    return std::unexpected(os_error_text(errno));
  }
  Readiness ready;
  for (nfds_t i = 0; i < n; ++i) {
    // A write end closed by the child raises POLLHUP, so a pipe at end of file is reported ready
    // and the next read returns 0.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == out_) ready.out = true;
    if (fds[i].fd == err_) ready.err = true;
  }
  return ready;
}

// Appends up to max bytes to buffer, growing it first and shrinking back to what was read; returns
// 0 once the chosen pipe is closed.
std::expected<std::size_t, std::string> Child::read(bool err, std::string& buffer,
                                                    std::size_t max) {
  int& fd = err ? err_ : out_;
  if (fd < 0) return 0;
  const std::size_t old = buffer.size();
  buffer.resize(old + max);
  ssize_t n;
  do {
    n = ::read(fd, buffer.data() + old, max);
  } while (n < 0 && errno == EINTR);
  // End of file and read errors both close the descriptor, so later poll calls leave it out.
  if (n <= 0) {
    const int e = errno;
    buffer.resize(old);
    close_fd(fd);
    if (n < 0) return std::unexpected(os_error_text(e));
    return 0;
  }
  buffer.resize(old + static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

// Returns the raw status once reaped, an empty optional when the deadline passes, or an error; a
// zero timeout makes one non-blocking check.
std::expected<std::optional<int>, std::string> Child::wait_for(std::chrono::milliseconds timeout) {
  if (reaped_) return std::unexpected(std::string("the child was already waited for"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return std::optional<int>(status);
    }
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      reaped_ = true;  // nothing left to kill or reap
      return std::unexpected(os_error_text(e));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The pidfd becomes readable when the child exits; the wait is at least 1 ms so a
    // sub-millisecond remainder does not spin.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace quorb_rcastro::internal
