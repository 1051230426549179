// Polled file locks: shared holders together, an exclusive one alone, and every way a wait ends.
#include "quorb_base/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

TEST(FileLock, SharedHoldersTogetherExclusiveAlone) {
  TempDir dir;
  const fs::path path = dir / "x.lock";
  const LockWait quick{200ms, 10ms, nullptr};
  auto s1 = FileLock::acquire(path, LockMode::kShared, quick);
  auto s2 = FileLock::acquire(path, LockMode::kShared, quick);
  ASSERT_TRUE(s1 && s2);
  // flock locks belong to open file descriptions, so two acquire calls in one process conflict as
  // two processes would; here the exclusive request is refused until its 200 ms timeout.
  auto blocked = FileLock::acquire(path, LockMode::kExclusive, quick);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, LockFailure::Kind::kTimedOut);
  s1->release();
  s2->release();
  auto x = FileLock::acquire(path, LockMode::kExclusive, quick);
  ASSERT_TRUE(x);
  int polls = 0;
  // The interruption answers true on its third call; polls ending at 3 shows it is asked once per
  // refused attempt, long before the 60 s timeout.
  auto ended =
      FileLock::acquire(path, LockMode::kShared, {60s, 10ms, [&] { return ++polls == 3; }});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, LockFailure::Kind::kInterrupted);
  EXPECT_EQ(polls, 3);
  { FileLock moved = std::move(*x); }  // released when the last owner drops it
  EXPECT_TRUE(FileLock::acquire(path, LockMode::kExclusive, quick));
}

TEST(FileLock, CreatesWithTheModeAndReportsOpenFailures) {
  TempDir dir;
  const fs::path path = dir / "private.lock";
  // The later mode check assumes the umask clears neither owner read nor owner write.
  ASSERT_TRUE(FileLock::acquire(path, LockMode::kExclusive, {}, {0600, true}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The missing parent directory makes open fail with ENOENT, reported as kOpen.
  auto missing = FileLock::acquire(dir / "no" / "x.lock", LockMode::kShared, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LockFailure::Kind::kOpen);
  EXPECT_EQ(missing.error().code.value(), ENOENT);

  fs::create_symlink(path, dir / "link.lock");
  EXPECT_TRUE(FileLock::acquire(dir / "link.lock", LockMode::kShared, {}));
  // The same link is followed by default but refused with follow_links false, since O_NOFOLLOW
  // makes open fail with ELOOP.
  auto refused = FileLock::acquire(dir / "link.lock", LockMode::kShared, {}, {0666, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LockFailure::Kind::kOpen);
  EXPECT_EQ(refused.error().code.value(), ELOOP);
}

// Checks the lock against a plain descriptor opened on its own: a shared attempt is refused while
// the lock is held, and an exclusive one succeeds after release.
TEST(FileLock, HeldAgainstOtherOpenFilesUntilReleased) {
  TempDir dir;
  const fs::path path = dir / "x.lock";
  auto held = FileLock::acquire(path, LockMode::kExclusive, {});
  ASSERT_TRUE(held);
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0);
  held->release();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

}  // namespace
}  // namespace quorb_base
