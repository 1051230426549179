#include "quorb_base/byte_sink.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

namespace quorb_base {
namespace {

// Writes `bytes` through an FdSink into a pipe while a slow reader drains it and signals without
// SA_RESTART keep interrupting the writer, so writes block, fail with EINTR and come back short.
std::pair<bool, std::vector<std::byte>> sink_interrupted(const std::vector<std::byte>& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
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
  std::vector<std::byte> got;
  std::thread reader([&] {
    std::byte buf[8192];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      if (got.size() % 65536 < sizeof buf)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  FdSink sink(fds[1]);
  const bool ok = sink.write(bytes).has_value();
  done = true;
  signaller.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  return {ok, got};
}

TEST(FdSinkTest, InterruptedAndShortWritesAreRetried) {
  std::vector<std::byte> bytes(2 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 131 + i / 7);
  const auto [ok, got] = sink_interrupted(bytes);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, bytes);
}

TEST(FdSinkTest, FailureCarriesTheSystemError) {
  FdSink closed(-1);
  const std::byte one[1]{};
  const auto r = closed.write(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(r.error().message(), "Bad file descriptor");
}

TEST(VectorSinkTest, AppendsInOrder) {
  VectorSink sink;
  const std::byte a[2]{std::byte{1}, std::byte{2}}, b[1]{std::byte{3}};
  ASSERT_TRUE(sink.write(a));
  ASSERT_TRUE(sink.write({}));
  ASSERT_TRUE(sink.write(b));
  EXPECT_EQ(sink.data, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}}));
}

}  // namespace
}  // namespace quorb_base
