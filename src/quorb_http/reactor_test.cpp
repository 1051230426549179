/*
 * Tests the reactor's cancellation, timer order and failure reporting with real sockets on the
 * loopback interface. A local server accepts a connection and never answers, so a transfer stays
 * open until it is cancelled or times out. Continuations run on the loop thread and hand their
 * results back through atomics or promises, and every wait is bounded to a few seconds.
 */
#include "quorb_http/reactor.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace quorb_http {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<Outcome, Error>;

// Keeps nothing of the answer.
class Ignore final : public BodyHandler {
 public:
  bool on_head(const ResponseHead&) override { return true; }
  bool on_chunk(std::span<const char>) override { return true; }
};

// http is allowed because the silent server's address is plain http.
ClientSettings settings() {
  ClientSettings s;
  s.user_agent = "test";
  s.connect_timeout = 5000ms;
  s.allow_http = true;
  return s;
}

// A listening socket on 127.0.0.1 that accepts and never answers.
class SilentServer {
 public:
  SilentServer() {
    // A zeroed address binds port 0, so the system picks a free port, and getsockname reads it
    // back.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/x";
  }
  // Accepts the client and reads its request head; false after `timeout_ms`.
  bool accept_request(int timeout_ms) {
    pollfd p{listener_, POLLIN, 0};
    // Polling before accept keeps a client that never connects from blocking the test. One recv of
    // up to 4096 bytes is enough to take in a GET head.
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    peer_ = ::accept(listener_, nullptr, nullptr);
    char buffer[4096];
    return peer_ >= 0 && ::recv(peer_, buffer, sizeof buffer, 0) > 0;
  }
  // True when the client closes the connection within `timeout_ms`.
  bool closed_by_client(int timeout_ms) {
    pollfd p{peer_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    // A recv of 0 bytes means an orderly close by the client; data or an error counts as not
    // closed.
    return ::recv(peer_, &c, 1, 0) == 0;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

TEST(Reactor, CancellingAScopeAbortsItsTransferAndTimers) {
  auto reactor = Reactor::create(settings());
  ASSERT_TRUE(reactor);
  SilentServer server;
  auto scope = std::make_shared<Scope>();
  std::atomic<int> calls{0};
  (*reactor)->start(scope, Request{server.url(), std::nullopt, 20000ms}, std::make_shared<Ignore>(),
                    [&](Result) { ++calls; });
  // A received request head shows the transfer is live on the socket before the cancel.
  ASSERT_TRUE(server.accept_request(5000));
  // The timer is set just before the cancel, so a slow accept on a busy machine cannot let it
  // fire first; the check waits past its deadline.
  const auto timer_set = std::chrono::steady_clock::now();
  (*reactor)->after(scope, 200ms, [&] { ++calls; });
  (*reactor)->cancel(scope);
  // The close shows that drop removed the transfer and its connection.
  EXPECT_TRUE(server.closed_by_client(5000));
  // The timer was due at 200 ms, so 300 ms leaves margin. A count of 0 shows neither done nor the
  // timer ran.
  std::this_thread::sleep_until(timer_set + 300ms);
  EXPECT_EQ(calls.load(), 0);
  // Nothing starts under a cancelled scope.
  (*reactor)->post(scope, [&] { ++calls; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Reactor, TimersFireInDeadlineOrderAndTransfersReportFailures) {
  auto reactor = Reactor::create(settings());
  ASSERT_TRUE(reactor);
  auto scope = std::make_shared<Scope>();
  std::promise<std::string> order;
  std::string seen;
  (*reactor)->after(scope, 60ms, [&] {
    seen += "b";
    order.set_value(seen);
  });
  (*reactor)->after(scope, 20ms, [&] { seen += "a"; });
  auto ordered = order.get_future();
  ASSERT_EQ(ordered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ordered.get(), "ab");
  std::promise<Result> done;
  (*reactor)->start(scope, Request{"ftp://127.0.0.1/x", std::nullopt, 1000ms},
                    std::make_shared<Ignore>(), [&](Result r) { done.set_value(std::move(r)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const Result r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::kTransport);
  EXPECT_FALSE(r.error().timed_out());
  EXPECT_FALSE(r.error().head_delivered());
}

TEST(Reactor, ARequestTimeOutIsReportedAsATimedOutTransportFailure) {
  auto reactor = Reactor::create(settings());
  ASSERT_TRUE(reactor);
  SilentServer server;
  auto scope = std::make_shared<Scope>();
  std::promise<Result> done;
  (*reactor)->start(scope, Request{server.url(), std::nullopt, 300ms}, std::make_shared<Ignore>(),
                    [&](Result r) { done.set_value(std::move(r)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const Result r = future.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out());
  EXPECT_THAT(r.error().message(), testing::HasSubstr("timed out"));
}

}  // namespace
}  // namespace quorb_http
