// libcurl's multi interface driven by one thread, with timers and posted continuations.
#include "quorb_http/reactor.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "quorb_http/internal/transfer.hpp"

namespace quorb_http {

// Owns everything of one running transfer. The handler is held here because Transfer keeps only a
// reference to it, so it lives exactly as long as the transfer.
struct Reactor::Pending {
  ScopePtr scope;
  std::shared_ptr<BodyHandler> handler;
  Done done;
  std::unique_ptr<internal::Transfer> transfer;
};

std::expected<std::shared_ptr<Reactor>, Error> Reactor::create(ClientSettings settings) {
  if (!internal::global_init())
    return std::unexpected(Error::initialization("libcurl could not be initialised"));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr)
    return std::unexpected(Error::initialization("could not create a libcurl multi handle"));
  std::shared_ptr<Reactor> r(new Reactor(std::move(settings), multi));
  // The loop thread starts only after the multi handle and the object exist. It holds a raw
  // pointer, and the destructor joins it before any member goes away.
  r->thread_ = std::jthread([raw = r.get()](std::stop_token stop) { raw->run(stop); });
  return r;
}

Reactor::Reactor(ClientSettings settings, void* multi)
    : settings_(std::move(settings)), multi_(multi) {}

// The stop request alone would not be seen until curl_multi_poll returned, up to 1 s later, so the
// wakeup breaks the wait. After the join, the remaining easy handles are detached before their
// Transfers clean them up, and the multi handle goes last. Queued commands and the done
// continuations of unfinished transfers are discarded without running.
Reactor::~Reactor() {
  thread_.request_stop();
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
  for (auto& [easy, t] : transfers_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
  transfers_.clear();
  timers_.clear();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Reactor::push(std::function<void()> command) {
  {
    // The lock covers only the append. The wakeup then interrupts the loop's poll so the command
    // runs without waiting out the timeout.
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void Reactor::post(ScopePtr scope, std::function<void()> fn) {
  push([scope = std::move(scope), fn = std::move(fn)] {
    // Cancellation is checked when the command runs on the loop thread, not when it was posted.
    if (!scope->cancelled.load()) fn();
  });
}

void Reactor::start(ScopePtr scope, Request request, std::shared_ptr<BodyHandler> handler,
                    Done done) {
  push([this, scope = std::move(scope), request = std::move(request), handler = std::move(handler),
        done = std::move(done)]() mutable {
    if (!scope->cancelled.load())
      begin(std::move(scope), std::move(request), std::move(handler), std::move(done));
  });
}

void Reactor::after(ScopePtr scope, std::chrono::milliseconds delay, std::function<void()> fn) {
  // The deadline is computed on the calling thread at call time, so time spent in the command
  // queue does not lengthen the delay.
  const auto at = Clock::now() + delay;
  push([this, at, scope = std::move(scope), fn = std::move(fn)]() mutable {
    if (!scope->cancelled.load()) timers_.emplace(at, Timer{std::move(scope), std::move(fn)});
  });
}

void Reactor::cancel(const ScopePtr& scope) {
  // The flag is set at once, so queued commands, finish and fire_timers already see it. Removing
  // the handles has to wait for the loop thread, so it is queued as a command.
  scope->cancelled.store(true);
  push([this, scope] { drop(scope); });
}

void Reactor::drop(const ScopePtr& scope) {
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->second->scope == scope) {
      // Each handle leaves the multi before its Pending is erased, and erasing destroys the
      // Transfer and cleans up the easy handle, which aborts the connection. done is not called
      // for these transfers.
      curl_multi_remove_handle(static_cast<CURLM*>(multi_), it->first);
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
  // Removes the scope's pending timers. Timers already taken out as due are still checked against
  // the flag in fire_timers.
  std::erase_if(timers_, [&](const auto& entry) { return entry.second.scope == scope; });
}

void Reactor::begin(ScopePtr scope, Request request, std::shared_ptr<BodyHandler> handler,
                    Done done) {
  // The Pending is built before the Transfer so the handler reference points at the handler the
  // Pending keeps alive. On a set-up failure, done runs at once on the loop thread and the Pending
  // is freed on return.
  auto p = std::make_unique<Pending>(
      Pending{std::move(scope), std::move(handler), std::move(done), nullptr});
  auto transfer = internal::Transfer::create(settings_, std::move(request), *p->handler);
  if (!transfer) return p->done(std::unexpected(transfer.error()));
  p->transfer = std::move(*transfer);
  CURL* easy = p->transfer->easy();
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK)
    return p->done(std::unexpected(
        Error::transport("could not add the transfer to the libcurl multi handle", false, false)));
  // Keyed by the easy handle, so libcurl's completion messages can be mapped back to their
  // Pending.
  transfers_.emplace(easy, std::move(p));
}

void Reactor::finish(void* easy, int code) {
  const auto found = transfers_.find(easy);
  // A handle already removed by drop has no entry and is ignored.
  if (found == transfers_.end()) return;
  std::unique_ptr<Pending> p = std::move(found->second);
  transfers_.erase(found);
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
  // A cancelled scope gets no outcome and no done call.
  if (p->scope->cancelled.load()) return;
  auto outcome = p->transfer->finish(static_cast<CURLcode>(code));
  // done is moved out, then the Pending, with its transfer and handler, is released before the
  // continuation runs.
  auto done = std::move(p->done);
  p.reset();
  done(std::move(outcome));
}

void Reactor::fire_timers() {
  const auto now = Clock::now();
  std::vector<Timer> due;
  // Due timers are taken out before any runs. Equal deadlines keep their insertion order in the
  // multimap.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  for (Timer& timer : due)
    if (!timer.scope->cancelled.load()) timer.fn();
}

// Each round runs queued commands, advances the transfers, finishes the completed ones, fires due
// timers and then waits.
void Reactor::run(std::stop_token stop) {
  auto* multi = static_cast<CURLM*>(multi_);
  while (!stop.stop_requested()) {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      // The swap takes the whole queue under the lock, so the commands run unlocked and may push
      // new ones.
      commands.swap(commands_);
    }
    for (auto& command : commands) command();
    int running = 0;
    curl_multi_perform(multi, &running);
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int queued = 0;
    // Completions are gathered first, and only then does finish remove any handle from the multi.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued))
      if (m->msg == CURLMSG_DONE) finished.emplace_back(m->easy_handle, m->data.result);
    for (const auto& [easy, code] : finished) finish(easy, code);
    fire_timers();
    // The wait is 1 s by default and 0 when commands are queued or transfers just finished, since
    // their continuations may have started new work.
    long wait_ms = 1000;
    {
      std::lock_guard lock(mutex_);
      if (!commands_.empty()) wait_ms = 0;
    }
    if (!finished.empty()) wait_ms = 0;
    if (!timers_.empty()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
                             timers_.begin()->first - Clock::now())
                             .count();
      // The +1 covers truncation: a timer due in 19.6 ms casts to 19 and waits 20, so the poll
      // does not wake just before the deadline. Past deadlines clamp to 0.
      wait_ms = std::clamp<long>(until + 1, 0L, wait_ms);
    }
    // curl_multi_wakeup from push or the destructor also ends this wait early.
    if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

}  // namespace quorb_http
