// libcurl's multi interface driven by one thread, with timers and posted continuations.
#include "quorb_sources/internal/reactor.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorb_sources::internal {

// Per-request state owned through a unique_ptr in transfers_, keyed by its easy handle. Its
// address stays fixed while libcurl holds pointers into it (the error buffer, the write data, the
// form body), and the destructor frees the easy handle and the header list together.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ScopePtr scope;
  std::function<void(HttpResponse)> done;
  HttpRequest request;
  std::string body;
  // Set by on_write on the first chunk, so the response code is read once per transfer and not on
  // every later chunk.
  bool status_checked = false;
  bool skipped = false;
  // Set when the body would pass request.body_cap; finish reports this through
  // HttpResponse::over_cap and not as a failure.
  bool over_cap = false;
  char error[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

namespace {

bool global_init() {
  // A function-local static runs curl_global_init once, and a failed init is remembered, so every
  // later create fails the same way.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

bool success(long status) {
  return status >= 200 && status <= 299;
}

// Returning fewer bytes than n makes libcurl abort the transfer with a write error. This happens
// both for a non-2xx body under kKeepIfSuccess and at the cap; finish leaves the failure text
// empty for both.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->status_checked) {
    t->status_checked = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->request.body == BodyMode::kKeepIfSuccess && !success(status)) {
      t->skipped = true;
      return 0;
    }
  }
  if (t->request.body == BodyMode::kDiscard) return n;
  // Remaining room is body_cap minus min(body_cap, size), which cannot wrap. For example, with cap
  // 100, size 90 and n 20, 20 > 10 sets over_cap and aborts.
  if (n > t->request.body_cap - std::min(t->request.body_cap, t->body.size())) {
    t->over_cap = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

std::expected<std::shared_ptr<Reactor>, std::string> Reactor::create(Settings settings) {
  if (!global_init()) return std::unexpected(std::string("libcurl could not be initialised"));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr)
    return std::unexpected(std::string("could not create a libcurl multi handle"));
  std::shared_ptr<Reactor> r(new Reactor(std::move(settings), multi));
  // The thread captures a raw pointer, so it does not keep the reactor alive; the destructor stops
  // and joins it before any member is destroyed.
  r->thread_ = std::jthread([raw = r.get()](std::stop_token stop) { raw->run(stop); });
  return r;
}

Reactor::Reactor(Settings settings, void* multi) : settings_(std::move(settings)), multi_(multi) {}

// The wakeup pulls run out of curl_multi_poll so the join does not wait up to a full poll. Handles
// are removed before curl_multi_cleanup, and the done callbacks of transfers still in flight are
// never called.
Reactor::~Reactor() {
  thread_.request_stop();
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
  for (auto& [easy, t] : transfers_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
  transfers_.clear();
  timers_.clear();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// Only the reactor thread touches transfers_ and timers_; other threads only queue commands under
// mutex_ and wake the poll.
void Reactor::push(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void Reactor::post(ScopePtr scope, std::function<void()> fn) {
  push([scope = std::move(scope), fn = std::move(fn)] {
    // Cancellation is checked when the command runs on the reactor thread, so a cancel queued
    // before it still stops it.
    if (!scope->cancelled.load()) fn();
  });
}

void Reactor::start(ScopePtr scope, HttpRequest request, std::function<void(HttpResponse)> done) {
  push([this, scope = std::move(scope), request = std::move(request),
        done = std::move(done)]() mutable {
    if (!scope->cancelled.load()) begin(std::move(scope), std::move(request), std::move(done));
  });
}

void Reactor::after(ScopePtr scope, std::chrono::milliseconds delay, std::function<void()> fn) {
  // The deadline is taken on the caller's thread, so time spent in the queue counts toward the
  // delay.
  const auto at = Clock::now() + delay;
  push([this, at, scope = std::move(scope), fn = std::move(fn)]() mutable {
    if (!scope->cancelled.load()) timers_.emplace(at, Timer{std::move(scope), std::move(fn)});
  });
}

// The flag is set at once, so queued commands, due timers and finish see it before drop runs. drop
// then removes live transfers and timers without calling their callbacks.
void Reactor::cancel(const ScopePtr& scope) {
  scope->cancelled.store(true);
  push([this, scope] { drop(scope); });
}

void Reactor::drop(const ScopePtr& scope) {
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->second->scope == scope) {
      curl_multi_remove_handle(static_cast<CURLM*>(multi_), it->first);
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(timers_, [&](const auto& entry) { return entry.second.scope == scope; });
}

// Runs on the reactor thread. Failures before the multi handle accepts the easy handle call done
// directly, and t is destroyed on return.
void Reactor::begin(ScopePtr scope, HttpRequest request, std::function<void(HttpResponse)> done) {
  auto t = std::make_unique<Transfer>();
  t->scope = std::move(scope);
  t->done = std::move(done);
  t->request = std::move(request);
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    HttpResponse r;
    r.failure = "could not create a libcurl handle";
    t->done(std::move(r));
    return;
  }
  CURL* c = t->easy;
  curl_easy_setopt(c, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t->request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Both the starting URL and every redirect target are limited to http and https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  if (t->request.form) {
    t->headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request.form->size()));
    // The form text stays in t->request for the whole transfer, and libcurl reads it from there.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->request.form->data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), c) != CURLM_OK) {
    HttpResponse r;
    r.failure = "could not add the transfer to the libcurl multi handle";
    t->done(std::move(r));
    return;
  }
  // Keyed by the easy handle so finish can find the transfer from the CURLMsg.
  transfers_.emplace(c, std::move(t));
}

// The entry is erased and its handle detached before done runs, so done can start or cancel
// requests without meeting this transfer. Cancelled scopes get no callback.
void Reactor::finish(void* easy, int code_value) {
  const auto found = transfers_.find(easy);
  if (found == transfers_.end()) return;
  std::unique_ptr<Transfer> t = std::move(found->second);
  transfers_.erase(found);
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
  if (t->scope->cancelled.load()) return;
  const auto code = static_cast<CURLcode>(code_value);
  HttpResponse r;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // The status is 0 when no response arrived; the clamp keeps it within 16 bits.
  r.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
    r.effective_url = url;
  r.over_cap = t->over_cap;
  // Aborts caused by skipped or over_cap are deliberate, so no failure text is set for them.
  // libcurl's error buffer is preferred over the generic strerror text when it holds anything.
  if (code != CURLE_OK && !t->skipped && !t->over_cap) {
    r.failure = t->error[0] != '\0' ? std::string(t->error) : std::string(curl_easy_strerror(code));
    long os_errno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    r.timed_out = code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  }
  r.body = std::move(t->body);
  // done is moved out and the transfer freed before the call, so the easy handle is released even
  // if done runs for a long time.
  auto done = std::move(t->done);
  t.reset();
  done(std::move(r));
}

void Reactor::fire_timers() {
  const auto now = Clock::now();
  // Due timers are moved out before any runs, so timers_ is not being walked while callbacks run.
  // Each one still checks its scope, so a cancel made by an earlier timer in the batch is
  // honoured.
  std::vector<Timer> due;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  for (Timer& timer : due)
    if (!timer.scope->cancelled.load()) timer.fn();
}

void Reactor::run(std::stop_token stop) {
  auto* multi = static_cast<CURLM*>(multi_);
  while (!stop.stop_requested()) {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& command : commands) command();
    int running = 0;
    curl_multi_perform(multi, &running);
    // All done messages are read first and handled afterward, because finish removes handles from
    // the multi handle.
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued))
      if (m->msg == CURLMSG_DONE) finished.emplace_back(m->easy_handle, m->data.result);
    for (const auto& [easy, code] : finished) finish(easy, code);
    fire_timers();
    // The reactor waits at most a second, and not at all while commands are queued or transfers
    // just finished.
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
      // duration_cast truncates, so the +1 keeps the poll from waking just before a timer is due.
      // For example, 2.7 ms left gives 2, so it waits 3. An overdue timer clamps to 0.
      wait_ms = std::clamp<long>(until + 1, 0L, wait_ms);
    }
    // curl_multi_wakeup from push interrupts this wait.
    if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

}  // namespace quorb_sources::internal
