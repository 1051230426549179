// Pending pool jobs, pool scopes, thread scopes and the file pre-reader.
#include "quorb_base/tasks.hpp"

#include "quorb_base/positional_file.hpp"

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

namespace quorb_base::tasks {
namespace detail {

// Every job not yet taken, oldest first.
struct Pending {
  std::mutex mutex;
  std::list<std::shared_ptr<Job>> jobs;

  static Pending& get() {
    static Pending* p = new Pending();  // leaked: pool workers may outlive static destruction
    return *p;
  }

  void push(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mutex);
    jobs.push_back(job);
    job->where_ = std::prev(jobs.end());
    job->queued_ = true;
  }

  void remove(Job& job) {
    std::shared_ptr<Job> keep;  // destroyed after the lock is released
    std::lock_guard lock(mutex);
    if (!job.queued_) return;
    keep = std::move(*job.where_);
    jobs.erase(job.where_);
    job.queued_ = false;
  }

  std::shared_ptr<Job> pop() {
    std::lock_guard lock(mutex);
    if (jobs.empty()) return nullptr;
    std::shared_ptr<Job> job = std::move(jobs.front());
    jobs.pop_front();
    job->queued_ = false;
    return job;
  }
};

bool Job::take() noexcept {
  if (taken_.exchange(true, std::memory_order_acq_rel)) return false;
  Pending::get().remove(*this);
  return true;
}

void enqueue(const std::shared_ptr<Job>& job) {
  Pending::get().push(job);
}

bool help_one() noexcept {
  return pool::is_worker() && run_pending();
}

bool run_pending() noexcept {
  for (;;) {
    std::shared_ptr<Job> job = Pending::get().pop();
    if (!job) return false;
    if (job->take()) {
      job->run();
      return true;
    }
  }
}

void sleep_slice() noexcept {
  timespec left{0, static_cast<long>(std::chrono::nanoseconds(kPollSlice).count())};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace detail

PoolScope::~PoolScope() {
  if (!finished_) finish_quietly();
}

void PoolScope::spawn(std::shared_ptr<detail::Job> job) {
  job->scope = this;
  {
    std::lock_guard lock(mutex_);
    ++live_jobs_;
  }
  detail::enqueue(job);
  // One pool job per spawned job: it runs the oldest pending job, whichever scope it belongs to,
  // or nothing when waiters have taken them all. It carries no data of its own, so everything
  // it hands over goes through the pending list's mutex.
  pool::arena().execute([&] { group_.run([] { (void)detail::run_pending(); }); });
}

void PoolScope::job_ended() noexcept {
  std::lock_guard lock(mutex_);
  --live_jobs_;
}

void PoolScope::record_failure(std::exception_ptr e) noexcept {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(e);
}

void PoolScope::finish_quietly() noexcept {
  finished_ = true;
  // The pool's own jobs: each either runs its work or finds it taken.
  pool::arena().execute([&] { group_.wait(); });
  // Work taken by helping waiters may still be running on their threads.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (live_jobs_ == 0) break;
    }
    if (!detail::help_one()) detail::sleep_slice();
  }
}

void PoolScope::finish() {
  finish_quietly();
  std::exception_ptr e;
  {
    std::lock_guard lock(mutex_);
    e = std::exchange(failure_, nullptr);
  }
  if (e) std::rethrow_exception(e);
}

ThreadScope::~ThreadScope() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(detached_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::thread ThreadScope::start(std::move_only_function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

void ThreadScope::adopt(std::thread thread) {
  std::lock_guard lock(mutex_);
  detached_.push_back(std::move(thread));
}

void join_thread(std::thread& thread) {
  try {
    thread.join();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("failed to join thread: ") + e.what());
  }
}

void read_through(std::span<const std::filesystem::path> paths) {
  constexpr std::size_t kChunk = 1048576;
  std::vector<std::byte> buffer(kChunk, std::byte{0});
  for (const std::filesystem::path& path : paths) {
    // Non-blocking open: a FIFO must not wait for a writer; only regular files are read, up to
    // the length they had when opened.
    auto file = PositionalFile::open(path, /*nonblocking=*/true);
    if (!file || !file->is_regular()) continue;
    for (std::uint64_t at = 0; at < file->size();) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file->size() - at));
      auto got = file->read_at(at, std::span(buffer.data(), want));
      if (!got || *got == 0) break;  // end of file or any error
      at += *got;
    }
  }
}

}  // namespace quorb_base::tasks
