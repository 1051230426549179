// Work started ahead of the current step: pool tasks that the waiter runs itself when no worker
// has taken them yet, a look-ahead context that chooses between a pool task and a thread, waits
// that help the pool, a hand-over to a long-running worker, and a file pre-reader.
//
// Every pool job started here also sits in one pending list; a waiting pool worker takes jobs
// from that list and runs them, so a wait on a pool worker never leaves it idle and never
// deadlocks: work nobody has started is always runnable by the waiter. Exceptions escaping work
// travel to the joiner and are thrown again there, never from a destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tbb/task_group.h>

#include "quorb_base/channel.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_base::tasks {

/// The waiting slice of threads that cannot help the pool.
inline constexpr std::chrono::microseconds kPollSlice{200};

/// The value of a piece of work or the exception that ended it.
template <typename T>
class Outcome {
 public:
  static Outcome of_value(T value) { return Outcome(std::move(value)); }
  static Outcome of_failure(std::exception_ptr e) { return Outcome(std::move(e)); }
  [[nodiscard]] bool failed() const noexcept { return state_.index() == 1; }
  [[nodiscard]] std::exception_ptr failure() const noexcept {
    return failed() ? std::get<1>(state_) : std::exception_ptr();
  }
  /// The value, or the captured exception thrown again.
  T take() {
    if (failed()) std::rethrow_exception(std::get<1>(state_));
    return std::move(std::get<0>(state_));
  }

 private:
  explicit Outcome(T v) : state_(std::in_place_index<0>, std::move(v)) {}
  explicit Outcome(std::exception_ptr e) : state_(std::in_place_index<1>, std::move(e)) {}
  std::variant<T, std::exception_ptr> state_;
};

template <typename T, typename F>
Outcome<T> capture(F& work) {
  try {
    return Outcome<T>::of_value(work());
  } catch (...) {
    return Outcome<T>::of_failure(std::current_exception());
  }
}

class PoolScope;

namespace detail {

/// A pool job of the pending list. Whoever takes it first (a pool worker, a helping waiter, or
/// the joining thread) decides what happens to its work; nobody else runs it.
class Job {
 public:
  virtual ~Job() = default;
  /// Runs the taken work (only after a successful take()).
  virtual void run() noexcept = 0;
  /// Takes the work out; false when somebody already took it.
  bool take() noexcept;
  /// The scope that counts this job.
  PoolScope* scope = nullptr;

 private:
  friend struct Pending;
  std::atomic<bool> taken_{false};
  // Guarded by the pending list's mutex.
  bool queued_ = false;
  std::list<std::shared_ptr<Job>>::iterator where_;
};

void enqueue(const std::shared_ptr<Job>& job);
/// On a pool worker: takes one pending job and runs it; false when the caller is not a pool
/// worker or nothing was pending.
bool help_one() noexcept;
/// Takes the oldest pending job and runs it; false when nothing was pending.
bool run_pending() noexcept;
/// Sleeps one poll slice on the monotonic clock, continuing after a signal.
void sleep_slice() noexcept;

}  // namespace detail

/// A scope of the process-wide pool: jobs spawned in it run on pool workers; finish() returns
/// once every one of them has ended and throws again an exception that escaped any of them.
class PoolScope {
 public:
  PoolScope() = default;
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;
  /// Waits for the jobs still running; an exception not yet thrown is dropped.
  ~PoolScope();

  void spawn(std::shared_ptr<detail::Job> job);
  /// Waits for every job (helping the pool) and throws again the first escaped exception.
  void finish();
  /// Waits for every job; an escaped exception is dropped.
  void finish_quietly() noexcept;

  // Bookkeeping used by jobs.
  void job_ended() noexcept;
  void record_failure(std::exception_ptr e) noexcept;

 private:
  tbb::task_group group_;
  bool finished_ = false;
  std::mutex mutex_;
  std::size_t live_jobs_ = 0;
  std::exception_ptr failure_;
};

namespace detail {

template <typename T>
class TaskJob final : public Job {
 public:
  TaskJob(std::move_only_function<T()> work, Sender<Outcome<T>> sender)
      : work_(std::move(work)), sender_(std::move(sender)) {}

  void run() noexcept override {
    std::move_only_function<T()> work = std::move(work_);
    Outcome<T> outcome = capture<T>(work);
    // Nobody receives it when the receiving end is gone: a value is dropped, an exception goes
    // to the scope, which throws it again when it finishes. A delivered outcome is moved out
    // whole, so this thread keeps no reference to a delivered exception: its last holder is the
    // receiver.
    const bool delivered = sender_.try_send(outcome) == SendStatus::sent;
    sender_.close();
    if (!delivered && outcome.failed()) scope->record_failure(outcome.failure());
    scope->job_ended();
  }

  /// The joining or dropping thread took the work: it will not run as a pool job.
  std::move_only_function<T()> release() {
    sender_.close();
    std::move_only_function<T()> work = std::move(work_);
    scope->job_ended();
    return work;
  }

 private:
  std::move_only_function<T()> work_;
  Sender<Outcome<T>> sender_;
};

}  // namespace detail

/// Waits for an outcome on `receiver`, helping the pool meanwhile when called on a pool worker.
template <typename T>
Outcome<T> wait(Receiver<Outcome<T>>& receiver) {
  for (;;) {
    std::optional<Outcome<T>> out;
    ReceiveStatus s = receiver.try_receive(out);
    if (s == ReceiveStatus::value) return std::move(*out);
    if (s == ReceiveStatus::closed)
      throw std::logic_error("a started task always reports its outcome");
    if (detail::help_one()) continue;
    s = receiver.receive_for(out, kPollSlice);
    if (s == ReceiveStatus::value) return std::move(*out);
    if (s == ReceiveStatus::closed)
      throw std::logic_error("a started task always reports its outcome");
  }
}

/// A piece of work submitted to a pool scope.
template <typename T>
class Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;

  /// Dropping an unjoined task: work nobody started never runs; work a worker runs is waited
  /// for (unless the dropping thread unwinds) and its outcome discarded.
  ~Task() {
    if (!job_) return;
    bool took = job_->take();
    if (took) {
      (void)job_->release();  // never runs
    } else if (receiver_ && std::uncaught_exceptions() == 0) {
      try {
        (void)wait(*receiver_);
      } catch (...) {  // discarded: never thrown from a destructor
      }
    }
    receiver_.reset();
  }

  /// Joins the task: runs its work here when no worker has taken it, else waits for the outcome.
  T join() {
    if (!receiver_) throw std::logic_error("a task is joined once");
    Receiver<Outcome<T>> receiver = std::move(*receiver_);
    receiver_.reset();
    if (job_->take()) {
      auto work = job_->release();
      return work();
    }
    return wait(receiver).take();
  }

  /// Runs the work here if no worker has taken it yet; false otherwise.
  bool run_inline_if_unstarted(std::optional<Outcome<T>>& out) {
    if (!job_->take()) return false;
    std::move_only_function<T()> work = job_->release();
    out.emplace(capture<T>(work));
    return true;
  }

  /// The receiving end, for callers that wait with tasks::wait themselves.
  std::optional<Receiver<Outcome<T>>> take_receiver() {
    std::optional<Receiver<Outcome<T>>> r = std::move(receiver_);
    receiver_.reset();
    return r;
  }

 private:
  template <typename U, typename F>
  friend Task<U> task(PoolScope&, F&&);
  Task(std::shared_ptr<detail::TaskJob<T>> job, Receiver<Outcome<T>> receiver)
      : job_(std::move(job)), receiver_(std::move(receiver)) {}
  std::shared_ptr<detail::TaskJob<T>> job_;
  std::optional<Receiver<Outcome<T>>> receiver_;
};

/// Submits `work` (returning T) to the pool scope.
template <typename T, typename F>
Task<T> task(PoolScope& scope, F&& work) {
  auto [sender, receiver] = make_channel<Outcome<T>>(1);
  auto job = std::make_shared<detail::TaskJob<T>>(
      std::move_only_function<T()>(std::forward<F>(work)), std::move(sender));
  scope.spawn(job);
  return Task<T>(std::move(job), std::move(receiver));
}

/// Threads started here belong to a scope: its destructor joins every thread whose handle was
/// dropped. Handles must be joined or dropped before the scope ends.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope();

  /// Starts `fn` on a thread of the scope; "failed to spawn thread" when none can be started.
  std::thread start(std::move_only_function<void()> fn);
  /// Keeps a thread whose handle was dropped, to be joined when the scope ends.
  void adopt(std::thread thread);

 private:
  std::mutex mutex_;
  std::vector<std::thread> detached_;
};

/// Joins an OS thread: "failed to join thread: {}" when the system refuses.
void join_thread(std::thread& thread);

/// A thread of a thread scope producing a T.
template <typename T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) = delete;
  JoinHandle(const JoinHandle&) = delete;
  ~JoinHandle() {
    if (thread_.joinable()) scope_->adopt(std::move(thread_));
  }

  [[nodiscard]] bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

  /// Joins the thread; an exception that ended it is thrown again here.
  T join() {
    join_thread(thread_);
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->outcome).take();
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Outcome<T>> outcome;
  };
  template <typename U, typename F>
  friend JoinHandle<U> spawn_thread(ThreadScope&, F&&);
  JoinHandle(ThreadScope& scope, std::shared_ptr<State> state, std::thread thread)
      : scope_(&scope), state_(std::move(state)), thread_(std::move(thread)) {}
  ThreadScope* scope_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// Starts `work` (returning T) on a thread of the scope.
template <typename T, typename F>
JoinHandle<T> spawn_thread(ThreadScope& scope, F&& work) {
  auto state = std::make_shared<typename JoinHandle<T>::State>();
  std::thread t = scope.start([state, work = std::forward<F>(work)]() mutable {
    Outcome<T> outcome = capture<T>(work);
    std::lock_guard lock(state->mutex);
    state->outcome.emplace(std::move(outcome));
  });
  return JoinHandle<T>(scope, std::move(state), std::move(t));
}

/// One item started ahead: a pool task or a thread.
template <typename T>
using Started = std::variant<Task<T>, JoinHandle<T>>;

/// Reads each regular file to its end (at most the length it had when opened) and discards the
/// bytes, so the system keeps them cached for the real reader. Missing files, other kinds of
/// file and read errors are skipped silently.
void read_through(std::span<const std::filesystem::path> paths);

/// The look-ahead context of an operation: it holds a pool scope exactly when the operation runs
/// on a pool worker.
class Ahead {
 public:
  explicit Ahead(PoolScope* scope) noexcept : scope_(scope) {}
  [[nodiscard]] bool on_pool() const noexcept { return scope_ != nullptr; }

  /// Starts `work` ahead. On the pool: pre-reads the files `files()` lists on a thread of
  /// `threads` and returns a pool task; otherwise runs the work on a thread of `threads`.
  template <typename T, typename Files, typename F>
  Started<T> spawn(ThreadScope& threads, Files&& files, F&& work) {
    if (scope_ != nullptr) {
      std::vector<std::filesystem::path> list = files();
      if (!list.empty()) {
        threads.adopt(threads.start([list = std::move(list)] { read_through(list); }));
      }
      return Started<T>(std::in_place_index<0>, task<T>(*scope_, std::forward<F>(work)));
    }
    return Started<T>(std::in_place_index<1>, spawn_thread<T>(threads, std::forward<F>(work)));
  }

  template <typename T>
  T join(Started<T>& started) {
    if (started.index() == 0) return std::get<0>(started).join();
    return join_helper(std::get<1>(started));
  }

  /// Joins a thread; on the pool, helps the pool (or sleeps a slice) until it has finished.
  template <typename T>
  T join_helper(JoinHandle<T>& handle) {
    if (scope_ != nullptr) {
      while (!handle.finished()) {
        if (!detail::help_one()) detail::sleep_slice();
      }
    }
    return handle.join();
  }

  /// Computes `work` on the pool while the caller blocks (in place without a pool scope). The
  /// caller runs the work itself if no worker has taken it, so a busy pool cannot stall it.
  template <typename T, typename F>
  T run(F&& work) {
    if (scope_ == nullptr) return work();
    Task<T> t = task<T>(*scope_, std::forward<F>(work));
    std::optional<Receiver<Outcome<T>>> receiver = t.take_receiver();
    for (;;) {
      std::optional<Outcome<T>> out;
      ReceiveStatus s = receiver->receive_for(out, std::chrono::milliseconds(1));
      if (s == ReceiveStatus::value) return std::move(*out).take();
      if (s == ReceiveStatus::closed) {
        throw std::logic_error("work in the pool always reports its outcome");
      }
      if (t.run_inline_if_unstarted(out)) return std::move(*out).take();
    }
  }

  /// Hands `item` to a long-running worker; gives it back when the receiving side is gone. On
  /// the pool, a full channel is waited out helping the pool (or sleeping a slice).
  template <typename T>
  std::optional<T> send(Sender<T>& sender, T item) {
    if (scope_ == nullptr) {
      if (sender.send(item)) return std::nullopt;
      return std::optional<T>(std::move(item));
    }
    for (;;) {
      SendStatus s = sender.try_send(item);
      if (s == SendStatus::sent) return std::nullopt;
      if (s == SendStatus::disconnected) return std::optional<T>(std::move(item));
      if (!detail::help_one()) detail::sleep_slice();
    }
  }

 private:
  PoolScope* scope_;
};

/// Runs `op(Ahead&)`. On a pool worker the Ahead holds a new pool scope, which is finished
/// (every job waited for, the first escaped exception thrown again) before the result returns.
template <typename Op>
auto ahead(Op&& op) -> std::invoke_result_t<Op&, Ahead&> {
  using R = std::invoke_result_t<Op&, Ahead&>;
  if (!pool::is_worker()) {
    Ahead a(nullptr);
    return op(a);
  }
  PoolScope scope;
  Ahead a(&scope);
  if constexpr (std::is_void_v<R>) {
    try {
      op(a);
    } catch (...) {
      scope.finish_quietly();  // op's own exception wins over a job's
      throw;
    }
    scope.finish();
  } else {
    std::optional<R> result;
    try {
      result.emplace(op(a));
    } catch (...) {
      scope.finish_quietly();
      throw;
    }
    scope.finish();
    return std::move(*result);
  }
}

}  // namespace quorb_base::tasks
