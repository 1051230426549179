// Pipelined push: many frames read and prepared at once on worker threads (or pool tasks)
// while one thread integrates them strictly in input order. Every path gets exactly one
// outcome, reported in input order; the stack is the one single pushes in that order give.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_base/channel.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/tasks.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::pipeline {

using Nanos = std::chrono::nanoseconds;

/// The run's settings.
struct PipelineOptions {
  std::optional<std::size_t> workers;          // absent: chosen by the memory rule
  std::optional<float> normalized_full_scale;  // handed to every prepare step
  std::uint64_t max_in_flight_bytes = 1073741824;
};

/// Durations, added with saturation.
struct PipelineTimings {
  Nanos reading{};
  Nanos preparing{};
  Nanos integrating{};
  Nanos waiting{};
  Nanos total{};
  PipelineTimings& operator+=(const PipelineTimings& o) noexcept;
};

struct PipelineSummary {
  std::size_t integrated = 0;
  std::size_t rejected = 0;
  std::size_t failed = 0;
  std::size_t workers = 0;
  std::uint64_t estimated_bytes = 0;
  PipelineTimings timings;
};

/// The worker count: an explicit k gives 1 for 0, else min(k, 64); otherwise the budget term
/// a = 6 (no samples) or max(1, floor(budget / (8 S))) and min(6, max(1, min(a, floor(T / 2))));
/// never more than the number of paths.
[[nodiscard]] std::size_t worker_count(std::optional<std::size_t> workers,
                                       std::uint64_t max_in_flight_bytes,
                                       std::uint64_t reference_samples, std::size_t pool_threads,
                                       std::size_t paths) noexcept;
/// w * (64 W H + 16 S) + 4 S, saturating.
[[nodiscard]] std::uint64_t estimated_bytes(std::size_t workers, std::uint64_t width,
                                            std::uint64_t height, std::uint64_t samples) noexcept;
/// "FITS frame {} has already been used by this stack", the path as given.
[[nodiscard]] Error repeat_error(const std::filesystem::path& as_given);
[[nodiscard]] Nanos saturating_add(Nanos a, Nanos b) noexcept;

/// The per-frame steps. `open` and `prepare` run concurrently on worker threads; `integrate`,
/// `admitted`, `record` and `collect` run on the calling thread only, one path at a time.
template <typename Decoded, typename Prepared, typename Disposition>
struct Steps {
  std::function<std::expected<Decoded, Error>(const std::filesystem::path&)> open;
  std::function<std::expected<Prepared, Error>(Decoded)> prepare;
  std::function<std::expected<Disposition, Error>(Prepared)> integrate;
  std::function<bool(const Disposition&)> admitted;
  std::function<void(const std::filesystem::path& key)> record;
  std::function<void(const std::filesystem::path& as_given, std::variant<Disposition, Error>)>
      collect;
};

/// What a run needs of the stack besides the steps.
struct RunInput {
  std::span<const std::filesystem::path> paths;
  std::span<const std::filesystem::path> recorded;  // inputs the stack already used
  PipelineOptions options;
  std::uint64_t reference_width = 0;
  std::uint64_t reference_height = 0;
  std::uint64_t reference_samples = 0;  // width x height x channels
};

namespace detail {

using Clock = std::chrono::steady_clock;

/// One entry per path: its identity key, or none for a repeat.
std::vector<std::optional<std::filesystem::path>> entry_list(
    std::span<const std::filesystem::path> paths, std::span<const std::filesystem::path> recorded);

template <typename Prepared>
struct WorkOutcome {
  std::expected<Prepared, Error> result;
  Nanos reading{};
  Nanos preparing{};
};

template <typename D, typename P, typename X>
WorkOutcome<P> open_and_prepare(const Steps<D, P, X>& steps, const std::filesystem::path& path) {
  const auto t0 = Clock::now();
  std::expected<D, Error> decoded = steps.open(path);
  const auto t1 = Clock::now();
  if (!decoded) return {std::unexpected(std::move(decoded.error())), t1 - t0, Nanos{}};
  std::expected<P, Error> prepared = steps.prepare(std::move(*decoded));
  return {std::move(prepared), t1 - t0, Clock::now() - t1};
}

template <typename D, typename P, typename X>
class Integrator {
 public:
  Integrator(const Steps<D, P, X>& steps, PipelineSummary& summary)
      : steps_(steps), summary_(summary) {}

  void failed(const std::filesystem::path& given, Error e) {
    ++summary_.failed;
    steps_.collect(given, std::move(e));
  }

  void integrate(const std::filesystem::path& given, const std::filesystem::path& key,
                 std::expected<P, Error> prepared) {
    if (!prepared) {
      failed(given, std::move(prepared.error()));
      return;
    }
    const auto t0 = Clock::now();
    std::expected<X, Error> done = steps_.integrate(std::move(*prepared));
    summary_.timings.integrating = saturating_add(summary_.timings.integrating, Clock::now() - t0);
    steps_.record(key);  // used, whatever integration gave
    if (!done) {
      failed(given, std::move(done.error()));
      return;
    }
    ++(steps_.admitted(*done) ? summary_.integrated : summary_.rejected);
    steps_.collect(given, std::move(*done));
  }

 private:
  const Steps<D, P, X>& steps_;
  PipelineSummary& summary_;
};

[[nodiscard]] Error abnormal_worker(const std::exception_ptr& e);

template <typename D, typename P, typename X>
std::expected<void, Error> run_threads(
    const RunInput& in, const std::vector<std::optional<std::filesystem::path>>& keys,
    const Steps<D, P, X>& steps, PipelineSummary& summary) {
  using Item = std::expected<P, Error>;
  const std::size_t w = summary.workers;
  const std::size_t n = in.paths.size();
  std::vector<quorb_base::Receiver<Item>> receivers;
  std::vector<PipelineTimings> worker_times(w);
  std::vector<std::exception_ptr> worker_failures(w);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::optional<Error> start_failure;
  for (std::size_t j = 0; j < w; ++j) {
    auto [sender, receiver] = quorb_base::make_channel<Item>(1);
    receivers.push_back(std::move(receiver));
    try {
      threads.emplace_back([&, j, sender = std::move(sender)]() mutable {
        try {
          for (std::size_t i = j; i < n; i += w) {
            if (stop.load(std::memory_order_acquire)) break;
            Item item = keys[i] ? [&] {
              WorkOutcome<P> o = open_and_prepare(steps, in.paths[i]);
              worker_times[j].reading = saturating_add(worker_times[j].reading, o.reading);
              worker_times[j].preparing = saturating_add(worker_times[j].preparing, o.preparing);
              return std::move(o.result);
            }()
                                : Item(std::unexpected(repeat_error(in.paths[i])));
            if (!sender.send(item)) break;  // the integrating side is gone
          }
        } catch (...) {
          worker_failures[j] = std::current_exception();
        }
        sender.close();
      });
    } catch (const std::system_error&) {
      start_failure = Error::with_message(Error::Kind::kStacking, "failed to spawn thread");
      break;
    }
  }
  if (!start_failure) {
    Integrator<D, P, X> integrator(steps, summary);
    for (std::size_t i = 0; i < n; ++i) {
      const auto t0 = detail::Clock::now();
      std::optional<Item> item = receivers[i % w].receive();
      summary.timings.waiting = saturating_add(summary.timings.waiting, Clock::now() - t0);
      if (!item) break;  // the worker ended abnormally
      if (!keys[i]) {
        integrator.failed(in.paths[i], std::move(item->error()));
        continue;
      }
      integrator.integrate(in.paths[i], *keys[i], std::move(*item));
    }
  }
  stop.store(true, std::memory_order_release);
  receivers.clear();  // a worker blocked on a send wakes and stops
  for (std::thread& t : threads) t.join();
  for (const PipelineTimings& t : worker_times) {
    summary.timings.reading = saturating_add(summary.timings.reading, t.reading);
    summary.timings.preparing = saturating_add(summary.timings.preparing, t.preparing);
  }
  if (start_failure) return std::unexpected(std::move(*start_failure));
  for (const std::exception_ptr& e : worker_failures) {
    if (e) return std::unexpected(abnormal_worker(e));
  }
  return {};
}

template <typename D, typename P, typename X>
std::expected<void, Error> run_in_current_pool(
    const RunInput& in, const std::vector<std::optional<std::filesystem::path>>& keys,
    const Steps<D, P, X>& steps, PipelineSummary& summary) {
  namespace tasks = quorb_base::tasks;
  const std::size_t w = summary.workers;
  const std::size_t n = in.paths.size();
  std::optional<Error> failure;
  {
    tasks::ThreadScope readers;  // pre-read threads, joined when the run ends
    tasks::PoolScope scope;
    std::deque<std::optional<tasks::Task<WorkOutcome<P>>>> window;
    Integrator<D, P, X> integrator(steps, summary);
    std::size_t started = 0;
    try {
      for (std::size_t i = 0; i < n; ++i) {
        while (window.size() < w && started < n) {
          const std::size_t k = started++;
          if (!keys[k]) {
            window.emplace_back(std::nullopt);
            continue;
          }
          std::vector<std::filesystem::path> one{in.paths[k]};
          readers.adopt(readers.start([one = std::move(one)] { tasks::read_through(one); }));
          window.emplace_back(tasks::task<WorkOutcome<P>>(
              scope, [&steps, path = in.paths[k]] { return open_and_prepare(steps, path); }));
        }
        std::optional<tasks::Task<WorkOutcome<P>>> slot = std::move(window.front());
        window.pop_front();
        if (!slot || !keys[i]) {
          integrator.failed(in.paths[i], repeat_error(in.paths[i]));
          continue;
        }
        WorkOutcome<P> o = slot->join();
        summary.timings.reading = saturating_add(summary.timings.reading, o.reading);
        summary.timings.preparing = saturating_add(summary.timings.preparing, o.preparing);
        integrator.integrate(in.paths[i], *keys[i], std::move(o.result));
      }
    } catch (...) {
      failure = abnormal_worker(std::current_exception());
    }
    window.clear();  // unstarted work never runs; running work is waited for
    scope.finish_quietly();
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace detail

/// Runs the pipeline over `in.paths`: pool mode when the caller is a pool worker, else thread
/// mode. Per-path failures go to the collector and `failed`; the call itself fails only when a
/// worker ended abnormally or could not be started (after every thread has been joined).
template <typename D, typename P, typename X>
std::expected<PipelineSummary, Error> run_pipeline(const RunInput& in,
                                                   const Steps<D, P, X>& steps) {
  const auto start = detail::Clock::now();
  PipelineSummary summary;
  if (in.paths.empty()) return summary;
  summary.workers =
      worker_count(in.options.workers, in.options.max_in_flight_bytes, in.reference_samples,
                   quorb_base::pool::thread_count(), in.paths.size());
  summary.estimated_bytes = estimated_bytes(summary.workers, in.reference_width,
                                            in.reference_height, in.reference_samples);
  const auto keys = detail::entry_list(in.paths, in.recorded);
  std::expected<void, Error> ran = quorb_base::pool::is_worker()
                                       ? detail::run_in_current_pool(in, keys, steps, summary)
                                       : detail::run_threads(in, keys, steps, summary);
  summary.timings.total = detail::Clock::now() - start;
  QUORB_TRY(ran);
  return summary;
}

}  // namespace quorb_stacking::pipeline
