// Child processes through posix_spawn with close-on-exec pipes, exit-status texts, and writes
// that never raise SIGPIPE.
#include "quorb_base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "quorb_base/byte_sink.hpp"

// The process environment, passed unchanged to every spawned child.
extern char** environ;

namespace quorb_base {
namespace {

// Indexed by Linux signal number; entry 0 is null, and text() checks the range, so signals 32 and
// above print without a name.
constexpr std::array<const char*, 32> kSignalNames = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

// Wraps an errno value in the system category, so callers can compare it with std::errc and get
// the system message.
std::error_code os_error(int e) {
  return {e, std::system_category()};
}

// Resetting fd to -1 makes a second call, such as the destructor after a hand-over, a no-op
// instead of closing a reused number.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of a pipe until they are handed over.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Closes whichever ends were not moved out with std::exchange; on an early return from spawn
  // this closes every pipe made so far.
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  int open() {
    int fds[2];
    // O_CLOEXEC keeps the parent's ends out of the exec'd program, while dup2 onto 0-2 gives the
    // child its ends without the flag. errno is returned so the caller wraps it once.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = fds[0];
    write = fds[1];
    return 0;
  }
};

// Adds the file action that gives the child stream `target`: the null device, or `child_end`.
int add_stream(posix_spawn_file_actions_t& actions, int target, ChildStream kind, int child_end) {
  // Standard input opens the null device read-only and the outputs open it write-only; mode 0
  // matters only with O_CREAT.
  if (kind == ChildStream::kNull)
    return ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
  // child_end is a real pipe end here, because kPipe streams had their pipe opened in spawn.
  return ::posix_spawn_file_actions_adddup2(&actions, child_end, target);
}

}  // namespace

bool ExitStatus::success() const noexcept {
  // A child ended by a signal fails WIFEXITED, so only a normal exit with code 0 counts as
  // success.
  return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0;
}

std::string ExitStatus::text() const {
  if (WIFEXITED(raw_)) return "exit status: " + std::to_string(WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) {
    const int sig = WTERMSIG(raw_);
    std::string text = "signal: " + std::to_string(sig);
    // For signal 40 the range check fails and the text stays "signal: 40"; for 9 it becomes
    // "signal: 9 (SIGKILL)".
    if (sig > 0 && static_cast<std::size_t>(sig) < kSignalNames.size())
      text += std::string(" (") + kSignalNames[static_cast<std::size_t>(sig)] + ")";
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  // Reached for statuses that are neither an exit nor a signal end, such as a stopped child:
  // 0x137f gives "unknown wait status: 4991".
  return "unknown wait status: " + std::to_string(raw_);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const SpawnOptions& options) {
  // Each Pipe closes its ends on any early return below; only the ends the parent keeps are moved
  // out at the end.
  Pipe in, out, err;
  if (options.in == ChildStream::kPipe)
    if (int e = in.open()) return std::unexpected(os_error(e));
  if (options.out == ChildStream::kPipe)
    if (int e = out.open()) return std::unexpected(os_error(e));
  if (options.err == ChildStream::kPipe)
    if (int e = err.open()) return std::unexpected(os_error(e));

  // words owns the strings that argv points into, so it must outlive the spawn call; argv[0] is
  // the program exactly as given, before any PATH lookup.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.native());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // From here on, the first nonzero e skips the remaining steps, and attr and actions are
  // destroyed before the result is checked.
  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return std::unexpected(os_error(e));
  // Descriptors 0, 1 and 2 receive the read end of the stdin pipe and the write ends of the stdout
  // and stderr pipes.
  int e = add_stream(actions, 0, options.in, in.read);
  if (!e) e = add_stream(actions, 1, options.out, out.write);
  if (!e) e = add_stream(actions, 2, options.err, err.write);
  // With a directory that does not exist, the spawn call itself fails with ENOENT instead of
  // starting a child.
  if (!e && !options.cwd.empty())
    e = ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  // Records whether attr needs destroying, since its init can fail after actions were already set
  // up.
  bool attr_made = false;
  if (!e) {
    e = ::posix_spawnattr_init(&attr);
    attr_made = e == 0;
  }
  if (!e) {
    // Default dispositions and an empty mask: an ignored SIGPIPE would otherwise be inherited.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    e = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (!e) e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (!e) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  if (!e) {
    // posix_spawnp searches PATH for a name without a slash; posix_spawn takes the name as a path,
    // so a bare "true" fails with ENOENT.
    e = options.search_path
            ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
            : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  }
  if (attr_made) ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // The Pipe destructors close every end on this return.
  if (e) return std::unexpected(os_error(e));

  // The system call itself: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage,
  // so a call through it links only against later headers. -1 on kernels without it: the waits
  // then poll.
  const int pidfd =
      options.process_descriptor ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)) : -1;
  // std::exchange leaves -1 in each Pipe, so its destructor closes only the child's ends. The
  // parent must drop those ends, or the outputs would never reach end of file while the parent
  // still held a write end.
  return ChildProcess(pid, pidfd, std::exchange(in.write, -1), std::exchange(out.read, -1),
                      std::exchange(err.read, -1));
}

// The source is left with pid -1 and every descriptor -1, so its destructor kills, waits and
// closes nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

ChildProcess::~ChildProcess() {
  // The pipes are closed first so the wait below cannot be held up by a child blocked on a pipe
  // only this object reads or writes.
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  // A child not yet reaped is killed and waited for, so no zombie remains; wait() resets pid_ to
  // -1.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  close_fd(pidfd_);
}

// After this, poll and read treat standard error as closed, and the caller owns the descriptor.
int ChildProcess::take_stderr() noexcept {
  return std::exchange(err_, -1);
}

void ChildProcess::close_stdin() noexcept {
  close_fd(in_);
}

std::expected<void, std::error_code> ChildProcess::write_stdin(std::span<const std::byte> bytes) {
  // A stdin that is closed or was never piped reports EBADF before any signal mask changes.
  if (in_ < 0) return std::unexpected(os_error(EBADF));
  // SIGPIPE is blocked on this thread for the write; one raised by it is taken back so that a
  // reader that went away is an EPIPE result, never the end of the process.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // A SIGPIPE already pending before the write is not this write's, and it stays pending.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  auto written = write_all(in_, bytes);
  // Only when the write failed with EPIPE and nothing was pending before is the raised SIGPIPE
  // consumed; a zero timeout keeps sigtimedwait from blocking, and it is retried on EINTR.
  if (!written && written.error().value() == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // The caller's mask comes back only after the pending SIGPIPE was taken, so it is never
  // delivered.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (!written) return std::unexpected(os_error(written.error().value()));
  return {};
}

std::expected<Readiness, std::error_code> ChildProcess::poll(std::chrono::milliseconds timeout) {
  pollfd fds[3];
  nfds_t n = 0;
  // Only open pipes are watched, and the pidfd only while the child is unreaped; a ready pidfd
  // ends the poll early but sets no flag.
  if (out_ >= 0) fds[n++] = pollfd{out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = pollfd{err_, POLLIN, 0};
  if (!reaped() && pidfd_ >= 0) fds[n++] = pollfd{pidfd_, POLLIN, 0};
  // Caps the wait at a minute. Without a pidfd, a running child caps it at 10 ms, so a 30 ms
  // request sleeps 10 ms. Negative timeouts become 0.
  long long limit = 60'000;
  if (!reaped() && pidfd_ < 0) limit = 10;
  const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, limit));
  // With nothing to poll, it sleeps the capped time and reports nothing ready.
  if (n == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Readiness{};
  }
  const int r = ::poll(fds, n, ms);
  if (r < 0) {
    // An interrupted poll counts as a wake with nothing ready, not as an error.
    if (errno == EINTR) return Readiness{};
    return std::unexpected(os_error(errno));
  }
  Readiness ready;
  for (nfds_t i = 0; i < n; ++i) {
    // revents also reports POLLHUP and POLLERR, so a pipe at its end sets its flag and the next
    // read returns 0.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == out_) ready.out = true;
    if (fds[i].fd == err_) ready.err = true;
  }
  return ready;
}

std::expected<std::size_t, std::error_code> ChildProcess::read(ChildPipe pipe, std::string& buffer,
                                                               std::size_t max) {
  // A reference to the member, so closing the pipe on end of file or error updates this object.
  int& fd = pipe == ChildPipe::kErr ? err_ : out_;
  if (fd < 0) return 0;
  const std::size_t old = buffer.size();
  // Grows the buffer by max and trims it back to the bytes read, so the earlier contents stay.
  buffer.resize(old + max);
  ssize_t n;
  do {
    n = ::read(fd, buffer.data() + old, max);
  } while (n < 0 && errno == EINTR);
  // Both end of file (0) and an error close the pipe; later reads of it return 0.
  if (n <= 0) {
    const int e = errno;
    buffer.resize(old);
    close_fd(fd);
    if (n < 0) return std::unexpected(os_error(e));
    return 0;
  }
  buffer.resize(old + static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

void ChildProcess::kill() noexcept {
  // Since pid_ is -1 after a reap, no signal goes to a process id the system may have reused.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  // ECHILD once reaped, since another waitpid would find no such child.
  if (pid_ < 0) return std::unexpected(os_error(ECHILD));
  int status = 0;
  for (;;) {
    // A blocking waitpid; only EINTR retries, and any other failure marks the child reaped.
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno == EINTR) continue;
    const int e = errno;
    pid_ = -1;  // nothing left to kill or reap
    return std::unexpected(os_error(e));
  }
  pid_ = -1;
  return ExitStatus(status);
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::wait_for(
    std::chrono::milliseconds timeout) {
  if (pid_ < 0) return std::unexpected(os_error(ECHILD));
  // The deadline uses steady_clock, so changes to the wall clock do not stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs; that falls through to the sleep below.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return std::optional<ExitStatus>(ExitStatus(status));
    }
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      pid_ = -1;  // nothing left to kill or reap
      return std::unexpected(os_error(e));
    }
    const auto now = std::chrono::steady_clock::now();
    // At the deadline with the child still running, it returns an empty optional and leaves the
    // child unreaped.
    if (now >= deadline) return std::optional<ExitStatus>();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // With a pidfd, poll sleeps until the child ends or the time left runs out, between 1 ms and a
    // minute per round. Without one, the loop retries waitpid every 10 ms at most.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 1, 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace quorb_base
