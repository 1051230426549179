// Child processes through posix_spawn with close-on-exec pipes; writes that never raise SIGPIPE.
#include "quorb_parallax/encode/internal/child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace quorb_parallax::encode::internal {
namespace {

// Closes a held descriptor and sets it to -1, so a second call, or a destructor after a hand-over,
// does nothing.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of a pipe until they are handed over.
struct Pipe {
  int read = -1;
  int write = -1;
  // Closes whatever end spawn did not move out with std::exchange: on an early error return both
  // ends of each pipe close here, and after a successful spawn the child-side ends close in the
  // parent.
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  int open() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the exec'd program; the dup2 file action gives the child
    // its own copy of one end, without the flag. Returns 0, or the errno of a failed pipe2.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = fds[0];
    write = fds[1];
    return 0;
  }
};

// Adds the file action that gives the child `fd` as stream `target`.
int add_stream(posix_spawn_file_actions_t& actions, int target, Stream kind, int child_end) {
  // For kNull the target descriptor is opened on /dev/null, read-only for standard input (target
  // 0) and write-only for 1 and 2, and child_end (then -1) goes unused; for kPipe the child's end
  // is duplicated onto target.
  if (kind == Stream::kNull)
    return ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
  return ::posix_spawn_file_actions_adddup2(&actions, child_end, target);
}

}  // namespace

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::expected<Child, int> Child::spawn(const std::string& program,
                                       const std::vector<std::string>& args, Stream in, Stream out,
                                       Stream err) {
  // Only streams marked kPipe get a pipe; the ends of the others stay -1.
  Pipe pin, pout, perr;
  if (in == Stream::kPipe)
    if (int e = pin.open()) return std::unexpected(e);
  if (out == Stream::kPipe)
    if (int e = pout.open()) return std::unexpected(e);
  if (err == Stream::kPipe)
    if (int e = perr.open()) return std::unexpected(e);

  std::vector<char*> argv;
  // Room for the program name, each argument and the closing null pointer: two arguments take four
  // slots.
  argv.reserve(args.size() + 2);
  // The pointers borrow from program and args, which outlive the posix_spawnp call; argv[0] is the
  // program as given.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return std::unexpected(e);
  // Each later step runs only while e is 0, so the first failure is the one returned; actions is
  // destroyed on every path once its init succeeded.
  int e = add_stream(actions, 0, in, pin.read);
  if (!e) e = add_stream(actions, 1, out, pout.write);
  if (!e) e = add_stream(actions, 2, err, perr.write);
  posix_spawnattr_t attr;
  // attr is destroyed only if its init succeeded; before that it holds nothing to destroy.
  bool attr_made = false;
  if (!e) {
    e = ::posix_spawnattr_init(&attr);
    attr_made = e == 0;
  }
  if (!e) {
    // The child starts with default signal dispositions and an empty mask, whatever this
    // process ignores or blocks (an ignored SIGPIPE would otherwise be inherited).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    e = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (!e) e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (!e) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  // Like the other posix_spawn calls, posix_spawnp returns an errno value itself rather than
  // setting errno.
  if (!e) e = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  if (attr_made) ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e) return std::unexpected(e);
  // The parent keeps the write end of stdin and the read ends of stdout and stderr; the -1 left
  // behind means the Pipe destructors close only the child-side ends.
  Child child(pid, std::exchange(pin.write, -1), std::exchange(pout.read, -1),
              std::exchange(perr.read, -1));
  return child;
}

// The moved-from Child holds -1 in every field, so its destructor neither closes nor kills
// anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  // pid_ is positive only while the child is unreaped; the pipes close first, then the child is
  // killed and waited for.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

int Child::take_stderr() noexcept {
  // The caller now owns the descriptor; this Child no longer closes it.
  return std::exchange(err_, -1);
}

void Child::close_stdin() noexcept {
  close_fd(in_);
}

void Child::kill() noexcept {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::expected<int, int> Child::wait() noexcept {
  // Any finished wait, successful or failed, leaves pid_ at -1, so a second call returns ECHILD
  // without calling waitpid.
  if (pid_ < 0) return std::unexpected(ECHILD);
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    // An interrupted wait is retried; any other failure is returned and also marks the child
    // reaped.
    if (errno == EINTR) continue;
    const int e = errno;
    pid_ = -1;
    return std::unexpected(e);
  }
  pid_ = -1;
  return status;
}

int write_all(int fd, const unsigned char* data, std::size_t size) noexcept {
  // SIGPIPE is blocked on this thread for the write; one raised by it is taken back so that a
  // reader that went away is an EPIPE result, never the end of the process.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // A SIGPIPE already pending before this call is left pending; only one raised during these
  // writes is taken below.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  // While blocked, a SIGPIPE raised by write stays pending instead of being delivered, and write
  // still fails with EPIPE.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  int result = 0;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    // A write of 0 bytes for a nonzero size makes no progress, so EIO ends the loop instead of
    // spinning.
    if (n == 0) {
      result = EIO;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  // With a zero timeout sigtimedwait takes the pending SIGPIPE without waiting; when none is
  // pending it fails with EAGAIN, which ends the loop.
  if (result == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Restored only after the pending signal was taken; unblocking earlier would deliver it.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

bool read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the failure stay appended to out.
      return false;
    }
    // A read of 0 is end of file, so the loop runs until every write end of the pipe is closed.
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quorb_parallax::encode::internal
