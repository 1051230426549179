/*
 * Tests for the channel, pool worker detection and the tasks header: joining, dropping and failing
 * pool tasks, the invariant messages, look-ahead contexts on and off the pool, sends and joins
 * that help the pool, nested scopes under load, and the file pre-reader. Most tests run inside
 * pool::run, so the test body is itself a pool worker. That is what makes ahead() create a scope
 * and makes waits help the pool. BusyPool occupies the other workers so that a task submitted
 * after it stays unstarted until the test joins or drops it. It must be released before the scope
 * finishes, because its tasks spin until then.
 */
#include "quorb_base/tasks.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_base::tasks {
namespace {

using namespace std::chrono_literals;

// Keeps every pool worker busy until release() (the calling thread stays free).
class BusyPool {
 public:
  // One blocker is spawned per pool thread, but the caller is busy running the test, so only the
  // others can start one. With four threads, the loop below ends once three have started, and the
  // fourth blocker stays pending.
  explicit BusyPool(PoolScope& scope) {
    std::size_t workers = pool::thread_count();
    for (std::size_t i = 0; i < workers; ++i) {
      // The work captures this, so the BusyPool must stay alive and in place until every blocker
      // has returned; release() ensures that by joining them all.
      blockers_.push_back(std::make_unique<Task<int>>(task<int>(scope, [this] {
        started_.fetch_add(1);
        while (!released_.load()) std::this_thread::sleep_for(100us);
        return 0;
      })));
    }
    // Every worker other than the caller's slot has one of them.
    while (started_.load() + 1 < static_cast<int>(workers)) std::this_thread::sleep_for(100us);
  }
  // The flag is stored before joining because a blocker still pending is taken and run inline by
  // join(). Only with released_ already true does that run return at once instead of spinning
  // forever.
  void release() {
    released_.store(true);
    for (auto& b : blockers_) (void)b->join();
    blockers_.clear();
  }
  // Releases when a test did not. In the tests BusyPool is declared after the scope, so this runs
  // before the scope's destructor waits for its jobs.
  ~BusyPool() {
    if (!blockers_.empty()) release();
  }

 private:
  std::atomic<int> started_{0};
  std::atomic<bool> released_{false};
  std::vector<std::unique_ptr<Task<int>>> blockers_;
};

// Sender copies share one channel, which stays open until the last copy is closed. A send that
// reports full or disconnected leaves its argument as it was.
TEST(Channel, CapacityAndClosing) {
  auto [sender, receiver] = make_channel<int>(1);
  int a = 1, b = 2;
  EXPECT_EQ(sender.try_send(a), SendStatus::sent);
  EXPECT_EQ(sender.try_send(b), SendStatus::full);
  EXPECT_EQ(b, 2);  // untouched when not sent
  std::optional<int> got;
  EXPECT_EQ(receiver.try_receive(got), ReceiveStatus::value);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(receiver.receive_for(got, 1ms), ReceiveStatus::empty);
  Sender<int> second = sender;  // the channel closes when the last sender is gone
  sender.close();
  // One sender closed while another is still open: the channel reports empty, not closed.
  EXPECT_EQ(receiver.try_receive(got), ReceiveStatus::empty);
  EXPECT_EQ(second.try_send(b), SendStatus::sent);
  second.close();
  EXPECT_EQ(receiver.receive(), 2);  // items sent before closing are still delivered
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(receiver.try_receive(got), ReceiveStatus::closed);

  auto [s2, r2] = make_channel<int>(1);
  r2.close();
  EXPECT_EQ(s2.try_send(a), SendStatus::disconnected);
  EXPECT_FALSE(s2.send(a));
}

// The function given to pool::run and every parallel_for chunk run on workers; the test thread
// itself never does.
TEST(Pool, KnowsItsWorkers) {
  EXPECT_FALSE(pool::is_worker());
  EXPECT_TRUE(pool::run([] { return pool::is_worker(); }));
  std::atomic<int> outside{0};
  pool::parallel_for(0, 64, 1, [&](std::size_t, std::size_t) {
    if (!pool::is_worker()) outside.fetch_add(1);
  });
  EXPECT_EQ(outside.load(), 0);
  EXPECT_FALSE(pool::is_worker());
}

// With the other workers busy, the new task stays pending, so join() takes it and runs it on the
// calling thread, which ran_on confirms.
TEST(Tasks, JoiningUnstartedWorkRunsItOnTheJoiningThread) {
  pool::run([] {
    PoolScope scope;
    BusyPool busy(scope);
    std::thread::id ran_on;
    Task<int> t = task<int>(scope, [&] {
      ran_on = std::this_thread::get_id();
      return 7;
    });
    EXPECT_EQ(t.join(), 7);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    busy.release();
    scope.finish();  // the pool job found the slot empty
  });
}

// The task is destroyed while still unstarted, so its destructor takes and releases the job. When
// a worker later reaches the pool job, it finds it taken and does nothing, so ran stays false.
TEST(Tasks, DroppedBeforeStartNeverRuns) {
  std::atomic<bool> ran{false};
  pool::run([&] {
    PoolScope scope;
    BusyPool busy(scope);
    {
      Task<int> t = task<int>(scope, [&] {
        ran.store(true);
        return 1;
      });
    }
    busy.release();
    scope.finish();
  });
  EXPECT_FALSE(ran.load());
}

// Waiting for started ensures a worker already took the job, so the destructor cannot take it and
// must wait for the outcome. That is why done is true right after the block.
TEST(Tasks, DroppedWhileRunningWaitsForTheOutcome) {
  if (pool::thread_count() < 2) GTEST_SKIP() << "needs a pool worker besides the caller";
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  pool::run([&] {
    PoolScope scope;
    {
      Task<int> t = task<int>(scope, [&] {
        started.store(true);
        std::this_thread::sleep_for(30ms);
        done.store(true);
        return 1;
      });
      while (!started.load()) std::this_thread::sleep_for(100us);
    }
    EXPECT_TRUE(done.load());
    scope.finish();
  });
}

// Two routes are covered: from a worker the exception travels inside the Outcome through the
// channel, and inline it escapes straight from the work called in join().
TEST(Tasks, ExceptionsReachTheJoiner) {
  if (pool::thread_count() < 2) GTEST_SKIP() << "needs a pool worker besides the caller";
  pool::run([] {
    PoolScope scope;
    // Run by a worker.
    std::atomic<bool> started{false};
    Task<int> on_worker = task<int>(scope, [&]() -> int {
      started.store(true);
      throw std::runtime_error("worker failure");
    });
    while (!started.load()) std::this_thread::sleep_for(100us);
    try {
      (void)on_worker.join();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "worker failure");
    }
    // Run inline by the joiner.
    BusyPool busy(scope);
    Task<int> inline_task = task<int>(scope, []() -> int { throw std::out_of_range("inline"); });
    EXPECT_THROW((void)inline_task.join(), std::out_of_range);
    busy.release();
    scope.finish();
  });
}

// take_receiver() leaves receiver_ empty, so join() throws before touching the job. The work still
// runs, and its outcome is collected through the taken receiver.
TEST(Tasks, InvariantMessages) {
  pool::run([] {
    PoolScope scope;
    Task<int> t = task<int>(scope, [] { return 1; });
    auto receiver = t.take_receiver();
    try {
      (void)t.join();
      ADD_FAILURE() << "joined twice";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "a task is joined once");
    }
    (void)wait(*receiver);
    scope.finish();
  });
  // A channel closed with nothing sent makes wait() report the broken invariant.
  auto [sender, receiver] = make_channel<Outcome<int>>(1);
  sender.close();
  try {
    (void)wait(receiver);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a started task always reports its outcome");
  }
}

// The work throws only after its receiving end is gone, so try_send fails and the job records the
// failure in the scope. The finish() inside ahead() then throws it out of pool::run. The empty
// file list starts no pre-reader thread.
TEST(Tasks, UnreceivedExceptionIsThrownWhenTheScopeFinishes) {
  if (pool::thread_count() < 2) GTEST_SKIP() << "needs a pool worker besides the caller";
  // The flags outlive the look-ahead scope: the work still runs after the operation returned.
  std::atomic<bool> started{false};
  std::atomic<bool> dropped{false};
  EXPECT_THROW(pool::run([&] {
                 ahead([&](Ahead& a) {
                   EXPECT_TRUE(a.on_pool());
                   ThreadScope threads;
                   Started<int> s = a.spawn<int>(
                       threads, [] { return std::vector<std::filesystem::path>{}; },
                       [&]() -> int {
                         started.store(true);
                         while (!dropped.load()) std::this_thread::sleep_for(100us);
                         throw std::invalid_argument("nobody listens");
                       });
                   while (!started.load()) std::this_thread::sleep_for(100us);
                   (void)std::get<0>(s).take_receiver();  // receiving end dropped here
                   dropped.store(true);
                 });
               }),
               std::invalid_argument);
}

// Without a pool scope, spawn() returns a JoinHandle (index 1) running on another thread and never
// calls files(). run() executes in place, and send() uses the channel's blocking send.
TEST(Tasks, AheadOutsideThePoolUsesThreadsAndRunsInPlace) {
  ahead([](Ahead& a) {
    EXPECT_FALSE(a.on_pool());
    ThreadScope threads;
    bool listed = false;
    Started<std::thread::id> s = a.spawn<std::thread::id>(
        threads,
        [&] {
          listed = true;
          return std::vector<std::filesystem::path>{};
        },
        [] { return std::this_thread::get_id(); });
    EXPECT_EQ(s.index(), 1u);
    EXPECT_NE(a.join(s), std::this_thread::get_id());
    EXPECT_FALSE(listed);  // no pre-reading without the pool
    EXPECT_EQ(a.run<std::thread::id>([] { return std::this_thread::get_id(); }),
              std::this_thread::get_id());

    auto [sender, receiver] = make_channel<int>(1);
    EXPECT_EQ(a.send(sender, 1), std::nullopt);
    std::thread consumer([&] {
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(receiver.receive(), 1);
      EXPECT_EQ(receiver.receive(), 2);
      receiver.close();
    });
    EXPECT_EQ(a.send(sender, 2), std::nullopt);  // blocks until the consumer made room
    consumer.join();
    // The consumer closed its receiver after two items, so the third is handed back.
    EXPECT_EQ(a.send(sender, 3), std::optional<int>(3));  // receiving side gone
  });
}

// Forty items with at most four in flight are joined front first, so results arrive in spawn
// order. Each inner ahead() runs inside a pool task and gets its own scope. run gives 0+1+2+3 = 6,
// so item i yields i*10, e.g. 3 gives 30+6-6 = 30. The 3 MiB file gives each spawn a pre-read
// thread, which threads adopts.
TEST(Tasks, AheadOnThePoolReadsAheadAndJoinsInOrder) {
  test_support::TempDir dir;
  std::filesystem::path file = dir.path() / "frame.bin";
  std::ofstream(file) << std::string(3 << 20, 'x');
  std::vector<int> order = pool::run([&] {
    return ahead([&](Ahead& a) {
      ThreadScope threads;
      std::deque<Started<int>> queue;
      std::vector<int> got;
      for (int i = 0; i < 40; ++i) {
        queue.push_back(a.spawn<int>(
            threads, [&] { return std::vector<std::filesystem::path>{file}; },
            [i] {
              // Nested look-ahead inside a pool task.
              return ahead([i](Ahead& inner) {
                int sum = 0;
                for (int k = 0; k < 4; ++k) sum += inner.run<int>([k] { return k; });
                return i * 10 + sum - 6;
              });
            }));
        // Joining only once the queue exceeds three keeps up to four items started ahead.
        if (queue.size() > 3) {
          got.push_back(a.join(queue.front()));
          queue.pop_front();
        }
      }
      while (!queue.empty()) {
        got.push_back(a.join(queue.front()));
        queue.pop_front();
      }
      return got;
    });
  });
  std::vector<int> want(40);
  for (int i = 0; i < 40; ++i) want[static_cast<std::size_t>(i)] = i * 10;
  EXPECT_EQ(order, want);
}

// With a capacity of one, most sends find the channel full, so send() helps the pool or sleeps
// until the consumer drains an item. Closing the sender ends the consumer's loop; 1+...+100 =
// 5050.
TEST(Tasks, SendOnThePoolHelpsUntilThereIsRoom) {
  pool::run([] {
    ahead([](Ahead& a) {
      ThreadScope threads;
      auto [sender, receiver] = make_channel<int>(1);
      JoinHandle<int> consumer = spawn_thread<int>(threads, [r = std::move(receiver)]() mutable {
        int sum = 0;
        while (auto v = r.receive()) sum += *v;
        return sum;
      });
      for (int i = 1; i <= 100; ++i) EXPECT_EQ(a.send(sender, i), std::nullopt);
      sender.close();
      EXPECT_EQ(a.join_helper(consumer), 5050);
    });
  });
}

TEST(Tasks, NestedScopesStress) {
  // Four tasks, each with a scope of its own holding 200 tasks waited for in order: waiters on
  // pool workers help each other's scopes.
  std::atomic<int> wrong{0};
  pool::run([&] {
    PoolScope outer;
    std::vector<Task<int>> callers;
    for (int c = 0; c < 4; ++c) {
      callers.push_back(task<int>(outer, [&wrong, c] {
        PoolScope scope;
        std::vector<Task<long>> tasks;
        for (int i = 0; i < 200; ++i) {
          tasks.push_back(task<long>(scope, [i, c] {
            long s = 0;
            for (int k = 0; k <= i; ++k) s += k + c;
            return s;
          }));
        }
        for (int i = 0; i < 200; ++i) {
          // Closed form of the sum over k = 0..i of k + c, namely i(i+1)/2 + c(i+1); e.g. i = 2, c
          // = 1 gives 3 + 3 = 6.
          long want = static_cast<long>(i) * (i + 1) / 2 + static_cast<long>(c) * (i + 1);
          auto receiver = tasks[static_cast<std::size_t>(i)].take_receiver();
          if (wait(*receiver).take() != want) wrong.fetch_add(1);
        }
        scope.finish();
        return c;
      }));
    }
    for (int c = 0; c < 4; ++c) EXPECT_EQ(callers[static_cast<std::size_t>(c)].join(), c);
    outer.finish();
  });
  EXPECT_EQ(wrong.load(), 0);
}

// The missing path, the FIFO and the directory must be skipped and only the regular file read. A
// FIFO without a writer would block a plain read-only open, so returning shows it was never read.
// An empty span is accepted too.
TEST(ReadThrough, SkipsWhatItCannotReadAndNeverBlocks) {
  test_support::TempDir dir;
  std::filesystem::path good = dir.path() / "good";
  std::ofstream(good) << "data";
  std::filesystem::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::filesystem::path> paths{dir.path() / "missing", fifo, dir.path(), good};
  read_through(paths);  // returns although nobody writes to the FIFO
  read_through({});
}

}  // namespace
}  // namespace quorb_base::tasks
