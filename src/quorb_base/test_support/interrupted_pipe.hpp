// A pipe whose writer keeps being interrupted by signals: for tests of write loops that must
// retry EINTR and short writes.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorb_base::test_support {

/// Calls `write` with the write end of a fresh pipe while a slow reader drains the read end and
/// signals without SA_RESTART keep interrupting the calling thread, so writes block, fail with
/// EINTR and come back short. Both ends are closed afterwards (`write` must not close its end)
/// and the previous SIGUSR1 action is restored. Returns the bytes the reader received.
template <typename Byte = std::byte>
std::vector<Byte> drain_interrupted(const std::function<void(int fd)>& write) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("cannot create a pipe");
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ::sigaction(SIGUSR1, &quiet, &old);
  std::atomic<bool> done{false};
  const pthread_t writer = ::pthread_self();
  std::thread signaller([&] {
    while (!done) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<Byte> got;
  std::thread reader([&] {
    Byte buf[8192];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      if (got.size() % 65536 < sizeof buf)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  write(fds[1]);
  done = true;
  signaller.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  return got;
}

}  // namespace quorb_base::test_support
