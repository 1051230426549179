// The element cache: inventory names, size limit and leftovers, lock modes, publication.
#include "quorb_satellites/cache.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "quorb_base/digest.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_satellites/history.hpp"
#include "quorb_satellites/mirror.hpp"

namespace quorb_satellites::cache {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;
using namespace std::chrono_literals;

// Returns the inventory's file names in its oldest-first order.
std::vector<std::string> names_of(const std::vector<ManagedCacheSnapshot>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.path.filename().string());
  return out;
}

// Sets both access and modification times without following links. The ASSERT in this void helper
// ends only the helper on failure.
void set_mtime(const fs::path& p, long seconds) {
  const struct ::timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CacheInventory, ClassifiesNamesAndDatesThem) {
  TempDir dir;
  const std::string digest(64, 'a');
  // Each case gives a name, its expected time (none means unmanaged) and its modification time,
  // 500 unless set. Every file holds 3 bytes, which is checked as each snapshot's size.
  struct Case {
    std::string name;
    std::optional<double> time;  // none: not managed
    long mtime = 500;
  } cases[] = {
      {"celestrak-active-+17.json", 17},
      {"celestrak-active--5.json", 500},  // falls back to the modification time
      {"celestrak-active-abc.json", 500},
      {"celestrak-active-old.json", 0, -100},  // modified before 1970: time 0
      {"satchecker-epoch-12-cached-30.tle", 30},
      {"satchecker-epoch-1-cached-2-cached-35.tle", 35},  // after the last "-cached-"
      {"satchecker-epoch-12-cached-1.5e1.tle", 15},
      {"satchecker-epoch-12-cached-inf.tle", 500},
      {"satchecker-epoch-12-cached-x.tle", std::nullopt},
      {"satchecker-epoch-12345.tle", std::nullopt},
      {"quorb-mirror-epoch-5-cached-40-" + digest + ".tle", 40},
      {"quorb-mirror-epoch-5-cached-nan-" + digest + ".tle", 500},
      {"quorb-mirror-epoch-5.tle", std::nullopt},
      {"other.json", std::nullopt},
  };
  for (const auto& c : cases) set_mtime(dir.write(c.name, "xyz"), c.mtime);
  // Both entries bear managed names but fail the regular-file check under lstat, so neither
  // appears.
  fs::create_directory(dir / "celestrak-active-1.json");                    // not a regular file
  fs::create_symlink(dir / "other.json", dir / "celestrak-active-2.json");  // a link
  auto inventory = managed_cache_inventory_in(dir.path());
  ASSERT_TRUE(inventory) << inventory.error().message();
  std::vector<std::pair<std::string, double>> got;
  for (const auto& s : *inventory) {
    got.emplace_back(s.path.filename().string(), s.time);
    EXPECT_EQ(s.size, 3u);
  }
  std::vector<std::pair<std::string, double>> want;
  for (const auto& c : cases)
    if (c.time) want.emplace_back(c.name, *c.time);
  // The expected order follows the inventory's rule: time, then name. All times here are
  // non-negative, so plain < agrees with the total order.
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  EXPECT_EQ(got, want);
  // A missing directory lists as empty rather than failing.
  auto missing = managed_cache_inventory_in(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// 40 files of 100 bytes total 4000. With limit 1000 and the oldest (101) kept, 102 to 131 are
// deleted (30 files), leaving exactly 1000 in 101 and 132 to 140.
TEST(CacheSizeLimit, DeletesOldestFirstKeepingNewestAndKeptPath) {
  TempDir dir;
  for (int i = 1; i <= 40; ++i)
    dir.write("celestrak-active-" + std::to_string(100 + i) + ".json", std::string(100, 'x'));
  // Dot-prefixed ".partial" files of managed stems are leftovers to delete. ".other-1.partial" and
  // the large "foreign.bin" are neither deleted nor counted toward the total.
  dir.write(".celestrak-active-99-4242-ab.partial", "left over");
  dir.write(".quorb-mirror-epoch-1-2-ab.partial", "left over");
  dir.write(".other-1.partial", "foreign");
  dir.write("foreign.bin", std::string(10000, 'x'));
  const fs::path keep = dir / "celestrak-active-101.json";
  auto r = enforce_cache_size_limit_in(dir.path(), keep, 1000);
  ASSERT_TRUE(r) << r.error().message();
  // Success, with no warning.
  EXPECT_FALSE(r->has_value());
  auto inventory = managed_cache_inventory_in(dir.path());
  ASSERT_TRUE(inventory);
  std::uint64_t total = 0;
  for (const auto& s : *inventory) total += s.size;
  EXPECT_LE(total, 1000u);
  // The kept (oldest) file and the nine newest remain.
  std::vector<std::string> want = {"celestrak-active-101.json"};
  for (int i = 32; i <= 40; ++i)
    want.push_back("celestrak-active-" + std::to_string(100 + i) + ".json");
  EXPECT_EQ(names_of(*inventory), want);
  EXPECT_FALSE(fs::exists(dir / ".celestrak-active-99-4242-ab.partial"));
  EXPECT_FALSE(fs::exists(dir / ".quorb-mirror-epoch-1-2-ab.partial"));
  EXPECT_TRUE(fs::exists(dir / ".other-1.partial"));
  EXPECT_TRUE(fs::exists(dir / "foreign.bin"));

  // With limit 0 and no kept path, only the newest file, 140, survives.
  ASSERT_TRUE(enforce_cache_size_limit_in(dir.path(), std::nullopt, 0));
  inventory = managed_cache_inventory_in(dir.path());
  ASSERT_TRUE(inventory);
  EXPECT_EQ(names_of(*inventory), std::vector<std::string>{"celestrak-active-140.json"});

  // The size limit lists with missing_ok off, so a missing directory is an error.
  auto missing = enforce_cache_size_limit_in(dir / "missing", std::nullopt, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read " + (dir / "missing").string() +
                                                    ": No such file or directory"));
}

TEST(CacheSizeLimit, AFailedDeletionIsAWarning) {
  // Root bypasses directory permissions, so the deletion would succeed and no warning would arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes from read-only directories";
  TempDir dir;
  dir.write("celestrak-active-1.json", "old");
  dir.write("celestrak-active-2.json", "new");
  ::chmod(dir.path().c_str(), 0500);
  auto r = enforce_cache_size_limit_in(dir.path(), std::nullopt, 0);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(r);
  // The call succeeds but carries a warning naming the oldest file, the first deletion tried; the
  // newest is never attempted.
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(
      r->value().starts_with("failed to read " + (dir / "celestrak-active-1.json").string()));
}

TEST(CacheLockTest, SharedHoldersTogetherExclusiveAlone) {
  TempDir dir;
  // Both missing directory levels are created by the lock request.
  const fs::path cache = dir / "a" / "b";
  // The fields are interruption, time-out and poll: no interruption, 300 ms, 10 ms polls.
  LockPolicy quick{nullptr, 300ms, 10ms};
  auto s1 = acquire_lock(cache, false, quick);
  auto s2 = acquire_lock(cache, false, quick);
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(fs::exists(cache / ".celestrak-active.lock"));
  // Two shared holders keep an exclusive request waiting until the 300 ms time-out.
  auto blocked = acquire_lock(cache, true, quick);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(
      blocked.error().message().starts_with("satellite cache lock failed: another process "
                                            "has held "));
  s1->release();
  s2->release();
  auto x = acquire_lock(cache, true, quick);
  ASSERT_TRUE(x);
  std::atomic<int> polls = 0;
  // The callback turns true on its third poll. The count staying at 3 shows the wait ends at once,
  // without polling again.
  LockPolicy interrupted{[&] { return ++polls == 3; }, 60s, 10ms};
  auto ended = acquire_lock(cache, false, interrupted);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "satellite cache lock failed: interrupted while waiting for the lock");
  EXPECT_EQ(polls.load(), 3);
  x->release();
  // Once the exclusive holder releases, a shared request succeeds.
  EXPECT_TRUE(acquire_lock(cache, false, quick));
}

TEST(CacheLockTest, RefusesALinkedLockFile) {
  TempDir dir;
  dir.write("target", "");
  // A lock file that is a symlink fails to open and is reported as a read error naming the lock
  // file.
  fs::create_symlink(dir / "target", dir / ".celestrak-active.lock");
  auto lock = acquire_lock(dir.path(), true, {});
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().message().starts_with("failed to read " +
                                                 (dir / ".celestrak-active.lock").string() + ": "));
}

TEST(Publication, ReplacesInOneStepAndLeavesNoTemporaryOnFailure) {
  TempDir dir;
  const fs::path target = dir / "celestrak-active-5.json";
  ASSERT_TRUE(publish_atomically(target, ".celestrak-active-5-1-", "first"));
  // The second publication replaces the content of the first.
  ASSERT_TRUE(publish_atomically(target, ".celestrak-active-5-1-", "second"));
  EXPECT_EQ(*read_cache_file(target), "second");
  // A non-empty directory at the target makes the final rename fail. The error names the temporary
  // under the directory, and no ".partial" file is left behind.
  fs::create_directory(dir / "celestrak-active-6.json");
  fs::path occupied = dir / "celestrak-active-6.json";
  dir.write("celestrak-active-6.json/inside", "x");  // a non-empty directory: rename fails
  auto failed = publish_atomically(occupied, ".celestrak-active-6-1-", "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to read " + dir.path().string() +
                                                   "/.celestrak-active-6-1-"));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
}

TEST(Utf8Errors, MatchTheDecoderTexts) {
  EXPECT_EQ(utf8_error_text("ok \xc3\xa9"), std::nullopt);
  EXPECT_EQ(utf8_error_text("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error_text("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error_text("a\xe2\x82z"), "invalid utf-8 sequence of 2 bytes from index 1");
}

TEST(SnapshotNames, MirrorAndSatCheckerInventories) {
  TempDir dir;
  const std::string lower(64, 'b');
  std::string upper = lower;
  upper[3] = 'B';
  // Only the first two mirror names are listed. "---cached" has no query, and a digest with an
  // upper-case letter is refused. The query "+5" is in milliseconds, giving 0.005 s.
  dir.write("quorb-mirror-epoch-86400000-cached-90000-" + lower + ".tle", "x");
  dir.write("quorb-mirror-epoch-+5-cached-7-" + lower + ".tle", "x");
  dir.write("quorb-mirror-epoch---cached-7-" + lower + ".tle", "x");
  dir.write("quorb-mirror-epoch-1-cached-7-" + upper + ".tle", "x");
  auto mirror = mirror::mirror_inventory_in(dir.path(), "https://m/satellites/v1");
  ASSERT_TRUE(mirror);
  ASSERT_EQ(mirror->size(), 2u);
  EXPECT_EQ((*mirror)[0].query_time, 0.005);
  EXPECT_EQ((*mirror)[1].query_time, 86400.0);
  EXPECT_EQ((*mirror)[1].retrieved_at, 90000.0);
  EXPECT_EQ((*mirror)[1].source_url,
            "https://m/satellites/v1/artifacts/" + lower + "/satellites.tle");
  // 86400.0004 s becomes 86400000 ms, and the retrieval time 90000.9 drops its fraction to 90000.
  EXPECT_EQ(mirror::mirror_cache_path(dir.path(), lower, 86400.0004, 90000.9),
            dir / ("quorb-mirror-epoch-86400000-cached-90000-" + lower + ".tle"));
  // Query milliseconds round half away from zero.
  EXPECT_EQ(mirror::mirror_cache_path(dir.path(), lower, 1.0625, 0),
            dir / ("quorb-mirror-epoch-1063-cached-0-" + lower + ".tle"));
  // -1.0625 s is -1062.5 ms, rounded away from zero to -1063, which puts a double dash after
  // "epoch".
  EXPECT_EQ(mirror::mirror_cache_path(dir.path(), lower, -1.0625, 0),
            dir / ("quorb-mirror-epoch--1063-cached-0-" + lower + ".tle"));

  // Only the first three SatChecker names are listed. "--cached" has no query, "x" is not a time,
  // "12.tle" has no "-cached-", and the directory is not a regular file.
  dir.write("satchecker-epoch-86400000-cached-90000.tle", "x");
  dir.write("satchecker-epoch-86400000-cached-80000.tle", "x");  // the same query, earlier
  dir.write("satchecker-epoch-+12-cached-5.tle", "x");
  dir.write("satchecker-epoch--cached-5.tle", "x");
  dir.write("satchecker-epoch-12-cached-x.tle", "x");
  dir.write("satchecker-epoch-12.tle", "x");
  fs::create_directory(dir / "satchecker-epoch-1-cached-2.tle");
  auto history = history::history_inventory_in(dir.path(), "https://s/tools/tles-at-epoch/?k=v");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].query_time, 0.012);
  // Equal query times: the earlier retrieval first.
  EXPECT_EQ((*history)[1].retrieved_at, 80000.0);
  EXPECT_EQ((*history)[2].retrieved_at, 90000.0);
  // The epoch parameter is a Julian date; the Unix epoch is 2440587.5, so a query at 86400 s is
  // 2440588.5. For 0.123 s the offset is 0.123 / 86400, about 0.00000142 of a day.
  EXPECT_EQ((*history)[1].source_url,
            "https://s/tools/tles-at-epoch/?k=v&epoch=2440588.50000000&format=txt");
  EXPECT_EQ(history::request_url("https://s/x/", 0.123),
            "https://s/x/?epoch=2440587.50000142&format=txt");
}

// Around 200, d is 5 away and the other three are 100 away. Among those ties the later query (300)
// comes first, and of b and c the later retrieval, c.
TEST(SnapshotOrder, NearestFirstThenLaterQueryThenLaterRetrieval) {
  std::vector<history::HistoricalCatalogSnapshot> v = {
      {"a", "", 100, 1, 0}, {"b", "", 300, 1, 0}, {"c", "", 300, 2, 0}, {"d", "", 205, 1, 0}};
  mirror::sort_by_distance(v, 200);
  std::vector<std::string> order;
  for (const auto& s : v) order.push_back(s.path.string());
  EXPECT_EQ(order, (std::vector<std::string>{"d", "c", "b", "a"}));
}

// Each source holds one snapshot for the query at 86400 s, retrieved at 90000. Requests up to
// 43200 s (12 hours) away on either side are served from the cache as "cache-only". Farther
// requests try the network and fail.
TEST(CachedSnapshots, EachHistoricalSourceServesOneUpToTwelveHoursAway) {
  // Nothing listens at the services: a snapshot that is not served ends in a failed fetch.
  const std::string tle =
      "ISS (ZARYA)\n"
      "1 25544U 98067A   24061.50000000  .00016717  00000-0  30571-3 0  9993\n"
      "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815308441234\n";
  const std::string digest = quorb_base::sha256_hex(tle);
  const struct {
    bool mirror;
    double distance;
    bool served;
  } cases[] = {
      {true, 43200, true},  {true, -43200, true},  {true, 43200.5, false},
      {false, 43200, true}, {false, -43200, true}, {false, 43200.001, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The requested time is the cached query time of 86400 s moved by the case's distance.
    const UtcTimestamp t = *UtcTimestamp::from_unix_seconds(86400 + c.distance);
    // state starts as an error, and note replaces it with each load's state name or its error.
    std::expected<std::string, Error> state = std::unexpected(Error::no_cache_directory());
    const auto note = [&state](const auto& load) {
      if (load)
        state = std::string(cache_state_name(load->cache_state));
      else
        state = std::unexpected(load.error());
    };
    if (c.mirror) {
      dir.write("quorb-mirror-epoch-86400000-cached-90000-" + digest + ".tle", tle);
      auto source =
          mirror::QuorbMirrorSource::create({dir.path(), "http://127.0.0.1:9/satellites/v1"});
      ASSERT_TRUE(source);
      note(source->load_at(t));
    } else {
      dir.write("satchecker-epoch-86400000-cached-90000.tle", tle);
      auto source = history::SatCheckerSource::create(
          {dir.path(), "http://127.0.0.1:9/tools/tles-at-epoch/"});
      ASSERT_TRUE(source);
      note(source->load_at(t));
    }
    if (c.served) {
      ASSERT_TRUE(state) << c.mirror << " " << c.distance << ": " << state.error().message();
      EXPECT_EQ(*state, "cache-only");
    } else {
      ASSERT_FALSE(state) << c.mirror << " " << c.distance;
      EXPECT_TRUE(state.error().message().starts_with("failed to fetch http://127.0.0.1:9/"))
          << state.error().message();
    }
  }
}

}  // namespace
}  // namespace quorb_satellites::cache
