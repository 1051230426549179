// The event loop of the sky-survey client: one thread drives every transfer through libcurl's
// multi interface, and runs the timers and the continuations of the queries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorb_sources::internal {

/// Everything one query started: cancelling it drops its transfers and timers, and nothing new
/// starts under it.
struct Scope {
  std::atomic<bool> cancelled{false};
};
using ScopePtr = std::shared_ptr<Scope>;

/// What becomes of an answer's body.
enum class BodyMode : std::uint8_t {
  kKeepIfSuccess,  ///< kept for a status in 200..299, not read otherwise
  kKeepAlways,     ///< kept whatever the status
  kDiscard,        ///< read and dropped
};

struct HttpRequest {
  std::string url;
  /// A POST with this application/x-www-form-urlencoded body; a GET when none.
  std::optional<std::string> form;
  std::chrono::milliseconds timeout{0};
  BodyMode body = BodyMode::kKeepIfSuccess;
  /// A kept body longer than this ends the transfer with `over_cap`.
  std::size_t body_cap = 0;
};

struct HttpResponse {
  /// The client's description when no (complete) answer came.
  std::optional<std::string> failure;
  /// The failure is the client's time-out or an operating-system time-out.
  bool timed_out = false;
  /// The body passed `body_cap` and was not read further.
  bool over_cap = false;
  std::uint16_t status = 0;
  /// The final URL after redirects.
  std::string effective_url;
  std::string body;
};

struct Transfer;

class Reactor {
 public:
  struct Settings {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{0};
  };

  /// Fails with the reason when libcurl cannot be set up.
  [[nodiscard]] static std::expected<std::shared_ptr<Reactor>, std::string> create(
      Settings settings);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  /// Runs `fn` on the loop thread unless `scope` is cancelled by then. Any thread.
  void post(ScopePtr scope, std::function<void()> fn);
  /// Starts a transfer; `done` runs on the loop thread unless `scope` is cancelled. Any thread.
  void start(ScopePtr scope, HttpRequest request, std::function<void(HttpResponse)> done);
  /// Runs `fn` on the loop thread after `delay` unless `scope` is cancelled. Any thread.
  void after(ScopePtr scope, std::chrono::milliseconds delay, std::function<void()> fn);
  /// Aborts the transfers and drops the timers of `scope`. Any thread.
  void cancel(const ScopePtr& scope);

 private:
  struct Timer {
    ScopePtr scope;
    std::function<void()> fn;
  };
  using Clock = std::chrono::steady_clock;

  Reactor(Settings settings, void* multi);
  void run(std::stop_token stop);
  void push(std::function<void()> command);
  void begin(ScopePtr scope, HttpRequest request, std::function<void(HttpResponse)> done);
  void finish(void* easy, int code);
  void drop(const ScopePtr& scope);
  void fire_timers();

  Settings settings_;
  void* multi_;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  // Loop thread only:
  std::unordered_map<void*, std::unique_ptr<Transfer>> transfers_;
  std::multimap<Clock::time_point, Timer> timers_;
  std::jthread thread_;
};

}  // namespace quorb_sources::internal
