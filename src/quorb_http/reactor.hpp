// The event loop of the concurrent clients: one thread drives every transfer through libcurl's
// multi interface, and runs the timers and the continuations posted to it.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quorb_http/client.hpp"
#include "quorb_http/error.hpp"

namespace quorb_http {

/// Everything one query started: cancelling it drops its transfers and timers, and nothing new
/// starts under it.
struct Scope {
  std::atomic<bool> cancelled{false};
};
using ScopePtr = std::shared_ptr<Scope>;

class Reactor {
 public:
  /// What a transfer's continuation receives: how it ended, or its transport failure.
  using Done = std::function<void(std::expected<Outcome, Error>)>;

  /// Fails with an initialization error when libcurl cannot be set up.
  [[nodiscard]] static std::expected<std::shared_ptr<Reactor>, Error> create(
      ClientSettings settings);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  /// Runs `fn` on the loop thread unless `scope` is cancelled by then. Any thread.
  void post(ScopePtr scope, std::function<void()> fn);
  /// Starts a transfer whose answer goes to `handler`; `done` runs on the loop thread unless
  /// `scope` is cancelled. The handler is called on the loop thread only. Any thread.
  void start(ScopePtr scope, Request request, std::shared_ptr<BodyHandler> handler, Done done);
  /// Runs `fn` on the loop thread after `delay` unless `scope` is cancelled. Any thread.
  void after(ScopePtr scope, std::chrono::milliseconds delay, std::function<void()> fn);
  /// Aborts the transfers and drops the timers of `scope`. Any thread.
  void cancel(const ScopePtr& scope);

 private:
  struct Pending;
  struct Timer {
    ScopePtr scope;
    std::function<void()> fn;
  };
  using Clock = std::chrono::steady_clock;

  Reactor(ClientSettings settings, void* multi);
  void run(std::stop_token stop);
  void push(std::function<void()> command);
  void begin(ScopePtr scope, Request request, std::shared_ptr<BodyHandler> handler, Done done);
  void finish(void* easy, int code);
  void drop(const ScopePtr& scope);
  void fire_timers();

  ClientSettings settings_;
  void* multi_;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  // Loop thread only:
  std::unordered_map<void*, std::unique_ptr<Pending>> transfers_;
  std::multimap<Clock::time_point, Timer> timers_;
  std::jthread thread_;
};

}  // namespace quorb_http
