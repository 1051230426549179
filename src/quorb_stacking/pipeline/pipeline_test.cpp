/*
 * Tests the pipeline against a toy set of steps. worker_count and estimated_bytes are checked with
 * table rows and edge values. run_pipeline is fed small text files whose integers decide each
 * step's outcome. Toy supplies the open, prepare, integrate, admitted, record and collect
 * callbacks and keeps an order-sensitive hash, the recorded paths and one outcome string per path.
 * This lets runs with different worker counts, inside and outside the pool, be compared with a
 * reference that feeds the same paths one at a time, with the record list kept in a Toy carried
 * between runs for repeat detection.
 */
#include "quorb_stacking/pipeline/pipeline.hpp"

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::pipeline {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;

// Each row gives the requested workers, memory budget, sample count, thread count and path count,
// and the count worker_count must return. The rows show a given count raised to at least one,
// capped at 64 and capped at the path count, while the budget matters only when no count is given.
TEST(Pipeline, WorkerCount) {
  struct Case {
    std::optional<std::size_t> workers;
    std::uint64_t budget, samples;
    std::size_t threads, paths, want;
  } cases[] = {
      {0, 0, 100, 16, 10, 1},
      {1000, 0, 100, 16, 100, 64},
      {8, 0, 100, 16, 3, 3},
      {std::nullopt, 1073741824, 100000000, 16, 10, 1},  // budget term 1
      {std::nullopt, 1073741824, 1000000, 16, 10, 6},    // min(6, min(134, 8))
      {std::nullopt, 1073741824, 1000000, 4, 10, 2},     // half the pool
      {std::nullopt, 1073741824, 1000000, 1, 10, 1},     // never below one
      {std::nullopt, 0, 0, 32, 10, 6},                   // no samples: a = 6
      {5, 1, 1000000000, 2, 10, 5},                      // budget ignored when given
  };
  for (const Case& c : cases) {
    EXPECT_EQ(worker_count(c.workers, c.budget, c.samples, c.threads, c.paths), c.want);
  }
}

TEST(Pipeline, EstimatedBytesSaturate) {
  // With the second and third arguments multiplying to 5000, the expected value is 2 × (64·5000 +
  // 16·15000) + 4·15000 = 1,180,000.
  EXPECT_EQ(estimated_bytes(2, 100, 50, 15000), 2u * (64u * 5000 + 16u * 15000) + 4u * 15000);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Half the maximum times a third argument of 3 cannot fit in 64 bits, so the result must clamp
  // to the maximum rather than wrap.
  EXPECT_EQ(estimated_bytes(64, max / 2, 3, 10), max);
}

// A toy stack: each file holds an integer; preparing rejects multiples of 7 and fails on
// negative values; integration folds values into an order-sensitive hash and fails on 13.
struct Prepared {
  int value;
  bool rejected;
};
struct Disposition {
  int value;
  bool admitted;
};
struct Toy {
  std::uint64_t hash = 1;
  std::vector<fs::path> recorded;
  std::vector<std::string> outcomes;  // "path:ok:v", "path:rej:v", "path:err:msg"
  // Value at which prepare throws instead of returning an error; no file written by these tests
  // holds the default, and prepare reads it with load() from inside the run.
  std::atomic<int> throw_on{-1000};

  Steps<int, Prepared, Disposition> steps() {
    Steps<int, Prepared, Disposition> s;
    s.open = [](const fs::path& p) -> std::expected<int, Error> {
      std::ifstream in(p);
      int v = 0;
      if (!(in >> v))
        return std::unexpected(
            Error::with_message(Error::Kind::kReadFits, "cannot open " + p.filename().string()));
      return v;
    };
    s.prepare = [this](int v) -> std::expected<Prepared, Error> {
      // A thrown exception, unlike an unexpected result, is expected to end the whole run with an
      // error, as EmptyListAndAbnormalWorker checks.
      if (v == throw_on.load()) throw std::runtime_error("boom");
      if (v < 0)
        return std::unexpected(Error::with_message(Error::Kind::kRegistration, "bad frame"));
      // Different values sleep for different times, so with several workers preparations can
      // finish out of input order; matching the one-path-at-a-time reference then shows results
      // still come out in input order.
      std::this_thread::sleep_for(std::chrono::microseconds((v * 37) % 400));
      return Prepared{v, v % 7 == 0};
    };
    s.integrate = [this](Prepared p) -> std::expected<Disposition, Error> {
      if (p.value == 13)
        return std::unexpected(Error::with_message(Error::Kind::kStacking, "thirteen"));
      if (p.rejected) return Disposition{p.value, false};
      // Order-sensitive fold: from 1, integrating 1 then 4 gives 1000003 squared + 1000003 + 4,
      // but 4 then 1 gives 1000003 squared + 4·1000003 + 1, so any reordering of admitted frames
      // changes the hash.
      hash = hash * 1000003u + static_cast<std::uint64_t>(p.value);
      return Disposition{p.value, true};
    };
    s.admitted = [](const Disposition& d) { return d.admitted; };
    // Appends in call order, so comparing recorded lists also checks the order in which paths were
    // recorded.
    s.record = [this](const fs::path& key) { recorded.push_back(key); };
    s.collect = [this](const fs::path& given, std::variant<Disposition, Error> o) {
      std::string name = given.filename().string();
      // Index 1 of the variant is the Error alternative; otherwise it holds a disposition,
      // admitted or rejected.
      if (o.index() == 1) {
        outcomes.push_back(name + ":err:" + std::get<1>(o).message());
      } else {
        const Disposition& d = std::get<0>(o);
        outcomes.push_back(name + (d.admitted ? ":ok:" : ":rej:") + std::to_string(d.value));
      }
    };
    return s;
  }
};

struct Files {
  TempDir dir;
  std::vector<fs::path> paths;
  explicit Files(const std::vector<int>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      fs::path p = dir.path() / ("f" + std::to_string(i) + ".txt");
      std::ofstream(p) << values[i];
      paths.push_back(p);
    }
  }
};

// Runs the paths through the pipeline (or one at a time when `sequential`).
std::expected<PipelineSummary, Error> push(Toy& toy, std::span<const fs::path> paths,
                                           std::optional<std::size_t> workers, bool in_pool) {
  RunInput in{paths, toy.recorded, PipelineOptions{workers, std::nullopt, 1073741824}, 10, 10, 100};
  auto steps = toy.steps();
  // The pipeline is handed a copy of the record list as it stood before this run, kept apart from
  // toy.recorded, which the record callback appends to during the run.
  std::vector<fs::path> recorded_before = toy.recorded;
  in.recorded = recorded_before;
  // in_pool makes the same call from inside quorb_base::pool::run, so both calling contexts are
  // covered with identical input.
  if (in_pool) {
    return quorb_base::pool::run([&] { return run_pipeline(in, steps); });
  }
  return run_pipeline(in, steps);
}

TEST(Pipeline, SameResultAsSinglePushesForEveryMode) {
  std::vector<int> values;
  // Value 13 at index 4 fails integration, -1 at index 5 fails preparation, and 7, 28, 49, 70, 91
  // and 112 (indices 2, 9, 16, 23, 30, 37) are rejected as multiples of 7.
  for (int i = 0; i < 40; ++i) values.push_back(i == 5 ? -1 : i * 3 + 1);
  Files files(values);
  // A path with no file behind it fails in open; with the repeat of f2 added next, the list holds
  // 42 paths.
  files.paths.push_back(files.dir.path() / "missing.txt");
  files.paths.push_back(files.paths[2]);  // a repeat within the list

  Toy reference;
  // The reference pushes each path alone with one worker into the same Toy, so the second f2 is
  // caught against the record list left by the earlier run.
  for (const fs::path& p : files.paths) {
    ASSERT_TRUE(push(reference, std::span(&p, 1), 1, false).has_value());
  }
  for (bool pool : {false, true}) {
    for (std::size_t w : {1u, 2u, 3u, 8u}) {
      Toy toy;
      auto summary = push(toy, files.paths, w, pool);
      ASSERT_TRUE(summary.has_value()) << summary.error().message();
      EXPECT_EQ(toy.hash, reference.hash) << "workers " << w << " pool " << pool;
      EXPECT_EQ(toy.outcomes, reference.outcomes);
      EXPECT_EQ(toy.recorded, reference.recorded);
      // Every path is counted exactly once, as integrated, rejected or failed.
      EXPECT_EQ(summary->integrated + summary->rejected + summary->failed, files.paths.size());
      EXPECT_EQ(summary->failed, 4u);  // thirteen, bad frame, missing file, repeat
      // With 42 paths, every tried worker count is used in full.
      EXPECT_EQ(summary->workers, w);
    }
  }
}

// Repeat detection is expected to see through a symlink to f0 and through a path with a "."
// component naming f1, and to consult paths recorded by earlier runs.
TEST(Pipeline, RepeatsAndRecording) {
  Files files({1, 2, 13, -4});
  fs::path link = files.dir.path() / "link.txt";
  fs::create_symlink(files.paths[0], link);
  fs::path relative = files.paths[1].parent_path() / "." / files.paths[1].filename();
  Toy toy;
  std::vector<fs::path> first{files.paths[0], files.paths[2], files.paths[3]};
  ASSERT_TRUE(push(toy, first, 2, false).has_value());
  // The integration failure (13) was recorded; the preparation failure (-4) was not.
  EXPECT_EQ(toy.recorded.size(), 2u);
  // link repeats f0 and f2 was recorded by the first run, so both are refused. f3 was not
  // recorded, so it is tried and fails again. f1 is new and admitted, after which relative, naming
  // the same file, is a repeat within this run.
  std::vector<fs::path> second{link, files.paths[2], files.paths[3], files.paths[1], relative};
  auto summary = push(toy, second, 3, false);
  ASSERT_TRUE(summary.has_value());
  auto repeat = [](const fs::path& p) {
    return p.filename().string() + ":err:" + repeat_error(p).message();
  };
  EXPECT_EQ(repeat_error(link).message(),
            "stacking error: FITS frame " + link.string() + " has already been used by this stack");
  std::vector<std::string> want{"f0.txt:ok:1",
                                "f2.txt:err:stacking error: thirteen",
                                "f3.txt:err:registration failed: bad frame",
                                repeat(link),
                                repeat(files.paths[2]),
                                "f3.txt:err:registration failed: bad frame",
                                "f1.txt:ok:2",
                                repeat(relative)};
  EXPECT_EQ(toy.outcomes, want);
}

TEST(Pipeline, EmptyListAndAbnormalWorker) {
  Toy toy;
  auto empty = push(toy, {}, 4, false);
  ASSERT_TRUE(empty.has_value());
  // An empty list runs no workers and reports nothing.
  EXPECT_EQ(empty->workers, 0u);
  EXPECT_TRUE(toy.outcomes.empty());

  Files files({1, 2, 3, 4, 5, 6, 8, 9});
  for (bool pool : {false, true}) {
    Toy t;
    // f3 holds 4, so its preparation throws, and the run as a whole must fail with the exception's
    // text in its message.
    t.throw_on = 4;
    auto r = push(t, files.paths, 3, pool);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "stacking error: a pipeline worker ended abnormally: boom");
    // Outcomes stop before the failed path; nothing after it is reported.
    ASSERT_LE(t.outcomes.size(), 3u);
    // Only f0 to f2, holding 1, 2 and 3, may have been reported, each in order and admitted.
    for (std::size_t i = 0; i < t.outcomes.size(); ++i) {
      EXPECT_EQ(t.outcomes[i], "f" + std::to_string(i) + ".txt:ok:" + std::to_string(i + 1));
    }
  }
}

}  // namespace
}  // namespace quorb_stacking::pipeline
