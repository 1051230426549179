/*
 * Exercises AtomicFile and ReplacingFile in a fresh directory per test: the target changes only on
 * commit, uncommitted files leave nothing behind, and each style gets its own names and modes.
 * Abandoned temporaries come from a forked child that exits without running destructors. Its
 * process exit releases the flock while the partial mark stays, and the tests check that only such
 * files are swept. Counting directory entries shows whether any temporary was left over.
 */
#include "quorb_base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>
#include <string>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_base {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Views the string's characters as bytes without copying. The span lives only as long as `s`, so a
// temporary string must be used within the same full expression.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // Counts hidden entries too, so a leftover temporary raises the count.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// The temporary file a writer leaves when it dies before commit: a child creates one, writes
// and exits at once, without running any destructor.
fs::path abandoned_temporary(const fs::path& target, TempStyle style) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  // In the child the file is created and written and its name is sent up the pipe. _exit then
  // skips the destructor that would unlink it, and the flock goes with the process while the mark
  // stays.
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto file = AtomicFile::create(target, style);
    std::string name = file ? file->temp_path().string() : std::string();
    if (file) (void)file->write(bytes_of("half written"));
    (void)!::write(pipe_fds[1], name.data(), name.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The child writes its temporary's name and exits at once; everything here has a time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string name;
  char buf[512];
  // Reads until the child's exit closes the write end (read returns 0) or the deadline passes.
  // Each poll waits at most 100 ms.
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (std::chrono::steady_clock::now() > deadline) break;
      continue;
    }
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    name.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child without blocking. A child still running at the deadline is killed and an empty
  // path is returned, which the caller's ASSERT rejects.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return name;
}

TEST_F(AtomicFileTest, AbandonedTemporariesOfTheTargetAreRemovedLiveOnesKept) {
  for (TempStyle style : {TempStyle::kShared, TempStyle::kOwnerOnly}) {
    const auto target = dir_ / "stack.ctx";
    const auto other = dir_ / "other.ctx";
    // Both stale files are marked and unlocked. Creating `live` must remove only the one whose
    // name fits stack.ctx's pattern.
    const fs::path stale = abandoned_temporary(target, style);
    const fs::path stale_other = abandoned_temporary(other, style);
    ASSERT_FALSE(stale.empty());
    ASSERT_TRUE(fs::exists(stale));
    // Files that merely look like temporaries are not this helper's: never touched.
    const auto lookalike = dir_ / (style == TempStyle::kShared ? ".stack.ctx.tmp-0123456789abcdef"
                                                               : ".stack.ctx.backup");
    { std::ofstream(lookalike) << "mine"; }
    auto live = AtomicFile::create(target, style);
    ASSERT_TRUE(live);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(stale_other));  // another target's temporaries are its own business
    // The lookalike also fits the pattern (16 hex digits, or the six letters "backup"), but it has
    // no partial mark, so the sweep keeps it.
    EXPECT_EQ(slurp(lookalike), "mine");
    // A second writer of the same target leaves the first one's temporary alone.
    auto second = AtomicFile::create(target, style);
    ASSERT_TRUE(second);
    // `live` still holds its flock, so the second create's sweep cannot lock it and keeps it.
    EXPECT_TRUE(fs::exists(live->temp_path()));
    ASSERT_TRUE(live->write(bytes_of("first")));
    ASSERT_TRUE(live->commit());
    EXPECT_EQ(slurp(target), "first");
    char mark[32];
    // commit removes the mark before the rename, so the finished target must lack it.
    EXPECT_LT(::getxattr(target.c_str(), "user.quorb.partial", mark, sizeof mark), 0);
    ASSERT_TRUE(second->write(bytes_of("second")));
    ASSERT_TRUE(second->commit());
    EXPECT_EQ(slurp(target), "second");
    fs::remove(lookalike);
    fs::remove(target);
    fs::remove(stale_other);
    // Both temporaries became the target and nothing else was left.
    EXPECT_EQ(entries(), 0u);
  }
}

TEST_F(AtomicFileTest, ReplacesTargetOnlyOnCommit) {
  const auto target = dir_ / "out.fits";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("old")));
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->temp_path().parent_path(), dir_);
    ASSERT_TRUE(file->write(bytes_of("new contents")));
    EXPECT_EQ(slurp(target), "old");
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(slurp(target), "new contents");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, CallersPatternGetsItsModeAndSyncsBeforeCommit) {
  const auto target = dir_ / "m.json";
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto file = AtomicFile::create(target, ".m.json.part-", "", 0640);
  ASSERT_TRUE(file);
  const std::string name = file->temp_path().filename().string();
  EXPECT_TRUE(name.starts_with(".m.json.part-")) << name;
  EXPECT_EQ(name.size(), std::string(".m.json.part-").size() + 16);
  struct stat st {};
  ASSERT_EQ(::stat(file->temp_path().c_str(), &st), 0);
  // For example, umask 022 leaves 0640, and 077 gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
  ASSERT_TRUE(file->write(bytes_of("{}")));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(slurp(target), "{}");
  // commit gave up the descriptor, so later calls report bad_file_descriptor.
  EXPECT_EQ(file->sync().error(), std::errc::bad_file_descriptor);
}

TEST_F(AtomicFileTest, DroppedWithoutCommitLeavesOldFileAndNoTemporary) {
  const auto target = dir_ / "keep.xisf";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("precious")));
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of("half")));
  }
  EXPECT_EQ(slurp(target), "precious");
  // Only the target remains: the destructor unlinked the temporary.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnError) {
  auto file = AtomicFile::create(dir_ / "no" / "such" / "out.png");
  ASSERT_FALSE(file);
  // open's ENOENT is not EEXIST, so create returns it at once instead of drawing another name.
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST_F(AtomicFileTest, ReplacingFileKeepsWriteOrderAcrossItsBuffer) {
  const auto target = dir_ / "buffered.xisf";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("old")));
  std::string expected;
  {
    auto file = ReplacingFile::create(target);
    ASSERT_TRUE(file);
    // Small writes filling the buffer, one that overflows it, one larger than the buffer,
    // then small ones again.
    const std::string small(1000, 'a'), big(ReplacingFile::kBufferBytes + 5, 'b');
    // With the 8192-byte buffer, eight smalls fill 8000 bytes. The ninth would make 9000, so 8000
    // are flushed and it is buffered. big (8197) flushes those 1000 and, being at least 8192, goes
    // straight to the file. The last small is flushed by commit.
    for (const std::string* piece :
         {&small, &small, &small, &small, &small, &small, &small, &small, &small, &big, &small}) {
      std::string part = *piece;
      // Each piece's last byte records its offset modulo 10, so a piece written out of order
      // changes the file.
      part.back() = static_cast<char>('0' + expected.size() % 10);
      ASSERT_TRUE(file->write(bytes_of(part)));
      expected += part;
    }
    EXPECT_EQ(slurp(target), "old");
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(slurp(target), expected);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ReplacingFileKeepsTheTargetsModeAndVanishesUncommitted) {
  const auto target = dir_ / "mode.fits";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("old")));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  {
    // The default shared style copies the target's 0640, less the umask, onto the temporary.
    auto file = ReplacingFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of("dropped")));
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(), 1u);
  auto file = ReplacingFile::create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(bytes_of("new")));
  ASSERT_TRUE(file->commit());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);
  EXPECT_EQ(slurp(target), "new");

  auto missing = ReplacingFile::create(dir_ / "no" / "out.fits");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST_F(AtomicFileTest, OwnerOnlyStyleNamesAndModes) {
  const auto target = dir_ / "stack.ctx";
  {
    auto f = AtomicFile::create(target, TempStyle::kOwnerOnly);
    ASSERT_TRUE(f);
    const std::string name = f->temp_path().filename().string();
    EXPECT_EQ(name.rfind(".stack.ctx.", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string(".stack.ctx.").size() + 6);
    struct stat st {};
    ASSERT_EQ(::stat(f->temp_path().c_str(), &st), 0);
    // No target exists yet, so create's stat fails and the file keeps its creation mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(entries(), 0u);
  ASSERT_TRUE(write_file_atomically(target, bytes_of("old")));
  ASSERT_EQ(::chmod(target.c_str(), 06751), 0);
  // 06751 & 0777 is 0751: the owner-only create copies only the permission bits.
  auto f = ReplacingFile::create(target, TempStyle::kOwnerOnly);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write(bytes_of("new")));
  ASSERT_TRUE(f->commit());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // setuid and setgid dropped
  EXPECT_EQ(slurp(target), "new");
  // A name that is not UTF-8 gets a replacement character in the temporary name only.
  const auto odd = dir_ / std::string("a\xff.ctx");
  auto g = AtomicFile::create(odd, TempStyle::kOwnerOnly);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->temp_path().filename().string().rfind(".a\xEF\xBF\xBD.ctx.", 0), 0u);
}

}  // namespace
}  // namespace quorb_base
