/*
 * Exercises ChildProcess against real programs under /bin: exit-status texts from raw wait words,
 * pipes to and from cat and sh, handing over standard error, PATH lookup and the working
 * directory, arguments passed without a shell, timed waits with and without a process descriptor,
 * killing, dropping a running child, and signal handling in the child and on a broken pipe. start
 * turns a failed spawn into an exception with the error text. read_to_end and ended limit each
 * wait to ten seconds, so a hung child fails the test instead of blocking it.
 */
#include "quorb_base/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "quorb_base/os_error.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SpawnOptions piped(ChildStream in, ChildStream out, ChildStream err) {
  SpawnOptions o;
  o.in = in;
  o.out = out;
  o.err = err;
  return o;
}

ChildProcess start(const char* program, const std::vector<std::string>& args,
                   const SpawnOptions& options) {
  auto child = ChildProcess::spawn(program, args, options);
  if (!child) throw std::runtime_error(os_error_text(child.error()));
  return std::move(*child);
}

// Everything `pipe` gives until its end; fails the test after ten seconds.
std::string read_to_end(ChildProcess& child, ChildPipe pipe) {
  std::string text;
  const auto deadline = Clock::now() + 10s;
  // Checked on each pass because read closes the pipe once it reaches its end.
  const auto open = [&] { return pipe == ChildPipe::kOut ? child.out_open() : child.err_open(); };
  while (open()) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the child's pipe did not end";
      break;
    }
    // 100 ms rounds keep the deadline check frequent while waiting for output.
    auto ready = child.poll(100ms);
    if (!ready) {
      ADD_FAILURE() << os_error_text(ready.error());
      break;
    }
    // Not ready means a timeout, an interrupted poll, only the other pipe, or the child's end; the
    // loop checks the deadline again.
    if (!(pipe == ChildPipe::kOut ? ready->out : ready->err)) continue;
    // A 0-byte read closes the pipe, which ends the loop.
    auto n = child.read(pipe, text, 4096);
    if (!n) ADD_FAILURE() << os_error_text(n.error());
  }
  return text;
}

// The status once the child ended; fails the test after ten seconds.
std::string ended(ChildProcess& child) {
  // Gives the error text, "still running" after ten seconds, or the status text.
  auto status = child.wait_for(10s);
  if (!status) return os_error_text(status.error());
  if (!*status) return "still running";
  return (*status)->text();
}

TEST(ExitStatus, Texts) {
  // Linux wait statuses: exit code in bits 8-15; the signal in the low seven bits, 0x80 for core.
  struct Case {
    int raw;
    const char* text;
    bool success;
  };
  // 3 << 8 puts exit code 3 in bits 8-15, and SIGABRT | 0x80 is signal 6 with the core bit. 40 is
  // past the name table, and 0x137f (4991) is a stopped status, neither an exit nor a signal end.
  const Case cases[] = {
      {0, "exit status: 0", true},
      {3 << 8, "exit status: 3", false},
      {255 << 8, "exit status: 255", false},
      {SIGKILL, "signal: 9 (SIGKILL)", false},
      {SIGSYS, "signal: 31 (SIGSYS)", false},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)", false},
      {40, "signal: 40", false},
      {0x137f, "unknown wait status: 4991", false},  // stopped by SIGSTOP
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitStatus(c.raw).text(), c.text) << c.raw;
    EXPECT_EQ(ExitStatus(c.raw).success(), c.success) << c.raw;
  }
}

TEST(ChildProcess, ExitStatusesOfRealChildren) {
  const SpawnOptions none;
  auto t = start("/bin/true", {}, none);
  EXPECT_EQ(ended(t), "exit status: 0");
  EXPECT_TRUE(t.reaped());
  auto three = start("/bin/sh", {"-c", "exit 3"}, none);
  EXPECT_EQ(ended(three), "exit status: 3");
  // kill -KILL $$ makes the shell kill itself, so the status is a signal end rather than an exit
  // code.
  auto killed = start("/bin/sh", {"-c", "kill -KILL $$"}, none);
  EXPECT_EQ(ended(killed), "signal: 9 (SIGKILL)");
  // ended already reaped the child, so a second wait gives ECHILD, which is error 10 on Linux.
  auto status = killed.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(os_error_text(status.error()), "No child processes (os error 10)");
}

TEST(ChildProcess, StandardStreamsOnPipes) {
  auto cat =
      start("/bin/cat", {}, piped(ChildStream::kPipe, ChildStream::kPipe, ChildStream::kNull));
  EXPECT_FALSE(cat.err_open());
  const std::string text = "line one\nline two";
  ASSERT_OK(cat.write_stdin(std::as_bytes(std::span(text))));
  // cat copies until its input ends, so stdin must close before its output can reach its end.
  cat.close_stdin();
  EXPECT_EQ(cat.stdin_fd(), -1);
  EXPECT_EQ(read_to_end(cat, ChildPipe::kOut), text);
  auto n = std::string();
  // An error would turn into 99; 0 shows that a pipe closed at its end keeps reporting end of
  // file.
  EXPECT_EQ(cat.read(ChildPipe::kOut, n, 10).value_or(99), 0U);  // closed at its end
  EXPECT_EQ(ended(cat), "exit status: 0");

  auto sh = start("/bin/sh", {"-c", "echo out; echo err >&2; exit 2"},
                  piped(ChildStream::kNull, ChildStream::kNull, ChildStream::kPipe));
  EXPECT_FALSE(sh.out_open());
  EXPECT_EQ(read_to_end(sh, ChildPipe::kErr), "err\n");
  EXPECT_EQ(ended(sh), "exit status: 2");
}

TEST(ChildProcess, TakenStandardErrorBelongsToTheCaller) {
  auto sh = start("/bin/sh", {"-c", "echo err >&2"},
                  piped(ChildStream::kNull, ChildStream::kNull, ChildStream::kPipe));
  // After take_stderr the caller owns the descriptor and must close it, and the object reports
  // standard error as closed.
  const int fd = sh.take_stderr();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(sh.err_open());
  char buf[16] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "err\n");
  ::close(fd);
  EXPECT_EQ(ended(sh), "exit status: 0");
}

TEST(ChildProcess, ProgramLookupAndWorkingDirectory) {
  test_support::TempDir dir;
  SpawnOptions in_dir = piped(ChildStream::kNull, ChildStream::kPipe, ChildStream::kNull);
  in_dir.cwd = dir.path();
  // pwd -P prints the physical path, so the expected text is the canonical path of the temporary
  // directory.
  auto pwd = start("/bin/sh", {"-c", "pwd -P"}, in_dir);
  EXPECT_EQ(read_to_end(pwd, ChildPipe::kOut),
            std::filesystem::canonical(dir.path()).native() + "\n");
  EXPECT_EQ(ended(pwd), "exit status: 0");

  // A bare name is a path unless PATH is searched.
  SpawnOptions bare;
  bare.cwd = dir.path();
  // Without search_path the bare name is tried as a path, and the empty temporary directory holds
  // no "true", so the spawn fails with ENOENT.
  auto not_found = ChildProcess::spawn("true", {}, bare);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(os_error_text(not_found.error()), "No such file or directory (os error 2)");
  bare.search_path = true;
  auto found = start("true", {}, bare);
  EXPECT_EQ(ended(found), "exit status: 0");

  auto missing = ChildProcess::spawn(dir / "missing", {}, SpawnOptions{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(os_error_text(missing.error()), "No such file or directory (os error 2)");
  // A missing working directory makes the spawn itself fail with ENOENT.
  auto bad_dir = ChildProcess::spawn("/bin/true", {}, SpawnOptions{.cwd = dir / "missing"});
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(os_error_text(bad_dir.error()), "No such file or directory (os error 2)");
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchanged) {
  // After the -c script, "sh" becomes $0 and the other words are $1 onward; the brackets show that
  // the space, the empty word, $HOME and * arrive unchanged.
  auto sh = start("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "$HOME", "*"},
                  piped(ChildStream::kNull, ChildStream::kPipe, ChildStream::kNull));
  EXPECT_EQ(read_to_end(sh, ChildPipe::kOut), "[a b][][$HOME][*]");
  EXPECT_EQ(ended(sh), "exit status: 0");
}

// With and without a process descriptor (the polling fallback of older kernels).
class ChildWaits : public ::testing::TestWithParam<bool> {
 protected:
  SpawnOptions options() const {
    SpawnOptions o = piped(ChildStream::kPipe, ChildStream::kNull, ChildStream::kNull);
    // true keeps the pidfd; false forces the 10 ms polling fallback.
    o.process_descriptor = GetParam();
    return o;
  }
};

TEST_P(ChildWaits, TimedWaitEndsAtItsLimitOrAtTheEnd) {
  // cat runs until its input closes.
  auto cat = start("/bin/cat", {}, options());
  const auto t0 = Clock::now();
  // cat blocks on its still-open stdin pipe, so the wait must time out after at least 50 ms and
  // leave the child unreaped.
  auto running = cat.wait_for(50ms);
  ASSERT_OK(running);
  EXPECT_FALSE(running->has_value());
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_FALSE(cat.reaped());
  auto polled = cat.poll(30ms);  // nothing to read: only the end could wake it
  ASSERT_OK(polled);
  EXPECT_FALSE(polled->out || polled->err);
  // Closing stdin lets cat reach end of file and exit with 0.
  cat.close_stdin();
  EXPECT_EQ(ended(cat), "exit status: 0");
  EXPECT_TRUE(cat.reaped());
}

TEST_P(ChildWaits, KillEndsTheChild) {
  auto cat = start("/bin/cat", {}, options());
  cat.kill();
  auto status = cat.wait();
  ASSERT_OK(status);
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  cat.kill();  // reaped: nothing is sent
}

INSTANTIATE_TEST_SUITE_P(ProcessDescriptor, ChildWaits, ::testing::Bool());

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  const auto t0 = Clock::now();
  {
    // exec makes sleep the child itself, so the destructor's SIGKILL reaches it directly instead
    // of reaching a shell.
    auto sleeper = start("/bin/sh", {"-c", "exec sleep 30"}, SpawnOptions{});
    ChildProcess moved(std::move(sleeper));
    EXPECT_FALSE(moved.reaped());
    EXPECT_TRUE(sleeper.reaped());  // the moved-from child owns nothing
  }
  // Finishing in under ten seconds shows the destructor killed the child rather than waiting out
  // the 30-second sleep.
  EXPECT_LT(Clock::now() - t0, 10s);
}

// Restores this process's handling of a signal when it goes.
class SignalDisposition {
 public:
  // Installs the handler with an empty mask and keeps the previous action for the destructor to
  // restore.
  SignalDisposition(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &old_);
  }
  ~SignalDisposition() { ::sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

TEST(ChildProcess, ChildStartsWithDefaultSignalHandling) {
  // A shell cannot undo a signal ignored when it started; the child must not inherit it.
  const SignalDisposition ignored(SIGPIPE, SIG_IGN);
  // kill -PIPE $$ ends the shell with SIGPIPE only if it started with default handling; otherwise
  // it would reach exit 0.
  auto sh = start("/bin/sh", {"-c", "kill -PIPE $$; exit 0"}, SpawnOptions{});
  EXPECT_EQ(ended(sh), "signal: 13 (SIGPIPE)");
}

TEST(ChildProcess, WritingToAChildThatLeftIsBrokenPipeNotSigpipe) {
  // The default SIGPIPE handling would end this test process.
  const SignalDisposition by_default(SIGPIPE, SIG_DFL);
  auto t =
      start("/bin/true", {}, piped(ChildStream::kPipe, ChildStream::kNull, ChildStream::kNull));
  EXPECT_EQ(ended(t), "exit status: 0");
  // 64 KiB of zero bytes; /bin/true has exited and its read end is gone, so the write fails with
  // EPIPE.
  const std::vector<std::byte> bytes(1 << 16);
  auto written = t.write_stdin(bytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(os_error_text(written.error()), "Broken pipe (os error 32)");
  sigset_t pending;
  // No SIGPIPE left pending shows that write_stdin consumed the one its write raised.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  // After close_stdin, the next write stops at the EBADF check.
  t.close_stdin();
  auto closed = t.write_stdin(bytes);
  ASSERT_FALSE(closed);
  EXPECT_EQ(os_error_text(closed.error()), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace quorb_base
