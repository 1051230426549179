// Locating the program on PATH, the absolute-path rule and the same-file test.
#include "quorb_rcastro/cli.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_rcastro/paths.hpp"

namespace quorb_rcastro {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;

// Sets PATH (or unsets it for nullopt) and the current directory for one test.
class Environment {
 public:
  // Saves PATH and the current directory, then sets both; the destructor restores them, and since
  // both are process-wide, tests using it cannot run in parallel within one process.
  Environment(std::optional<std::string> path, const fs::path& cwd) : old_cwd_(fs::current_path()) {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    if (path)
      ::setenv("PATH", path->c_str(), 1);
    else
      ::unsetenv("PATH");
    fs::current_path(cwd);
  }
  ~Environment() {
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    fs::current_path(old_cwd_);
  }

 private:
  // Empty when PATH was unset, so the destructor unsets it again instead of setting it to an empty
  // text.
  std::optional<std::string> old_path_;
  fs::path old_cwd_;
};

// Writes a small shell script at rel under dir; executable false gives mode 0644, which fails the
// X_OK check in locate.
fs::path program(const TempDir& dir, const std::string& rel, bool executable = true) {
  fs::create_directories((dir / rel).parent_path());
  const fs::path p = dir.write(rel, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), executable ? 0755 : 0644);
  return p;
}

// Gives the found path as text, or "none", so a failing EXPECT_EQ shows exactly which result came
// back.
std::string located(std::optional<std::string> path, const fs::path& cwd) {
  Environment env(std::move(path), cwd);
  std::optional<RcAstroCli> cli = RcAstroCli::locate();
  return cli ? cli->executable.native() : "none";
}

// Directory order outranks name order: a holds only rc-astro.exe and still wins over b, while c,
// holding both names, yields rc-astro.
TEST(Locate, SearchesAbsoluteDirectoriesInOrder) {
  TempDir dir;
  const std::string a = (dir / "a").native(), b = (dir / "b").native(), c = (dir / "c").native();
  program(dir, "a/rc-astro.exe");
  program(dir, "b/rc-astro");
  program(dir, "c/rc-astro");
  program(dir, "c/rc-astro.exe");
  fs::create_directories(dir / "d/rc-astro");  // a directory of that name is no program
  program(dir, "d/rc-astro.exe");
  program(dir, "e/rc-astro", false);  // no execute permission
  // This copy sits in the current directory and must never be found through an empty or relative
  // PATH entry.
  program(dir, "rc-astro");           // in the current directory
  const std::string d = (dir / "d").native(), e = (dir / "e").native();
  EXPECT_EQ(located(a + ":" + b, dir.path()), a + "/rc-astro.exe");
  EXPECT_EQ(located(c, dir.path()), c + "/rc-astro");
  EXPECT_EQ(located(d + ":" + b, dir.path()), d + "/rc-astro.exe");
  EXPECT_EQ(located(e + ":" + b, dir.path()), b + "/rc-astro");
  EXPECT_EQ(located(e, dir.path()), "none");
  EXPECT_EQ(located(std::nullopt, dir.path()), "none");
  // Empty and relative entries would pick up the program of the current directory.
  EXPECT_EQ(located("", dir.path()), "none");
  // The empty entry between e and b is skipped, e's file lacks execute permission, so b's program
  // is found.
  EXPECT_EQ(located(e + "::" + b, dir.path()), b + "/rc-astro");
  // The relative entry b would name a real program from this current directory, yet it is skipped
  // and c is found.
  EXPECT_EQ(located("b:" + c, dir.path()), c + "/rc-astro");
  EXPECT_EQ(located(":.", dir.path()), "none");
}

// The symlink's own path is kept as the executable, not resolved to real/tool.
TEST(Locate, KeepsTheLinkPathAndTheDefaultHost) {
  TempDir dir;
  const fs::path target = program(dir, "real/tool");
  fs::create_directories(dir / "bin");
  fs::create_symlink(target, dir / "bin/rc-astro");
  Environment env((dir / "bin//").native(), dir.path());
  std::optional<RcAstroCli> cli = RcAstroCli::locate();
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->executable, dir / "bin/rc-astro");
  EXPECT_EQ(cli->host, "quorb-stacking-0.31.0");
}

// From the table: relative inputs get the current directory in front, "." parts are dropped, ".."
// parts are kept, repeated slashes collapse except a leading pair, and a trailing slash stays.
TEST(MakeAbsolute, LaysOutComponents) {
  TempDir dir;
  Environment env(std::nullopt, dir.path());
  const std::string cwd = fs::current_path().native();
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"bin/./rc-astro", cwd + "/bin/rc-astro"},
      {"../rc-astro", cwd + "/../rc-astro"},
      {"/a//b/./c/", "/a/b/c/"},
      {"//net/x", "//net/x"},
      {"///x", "/x"},
      {"/", "/"},
      {"x/.", cwd + "/x"},
  };
  for (const auto& c : cases) {
    auto r = make_absolute(c.in);
    ASSERT_OK(r);
    EXPECT_EQ(r->native(), c.out) << c.in;
  }
  // An empty path cannot be made absolute, so create keeps it as given and the executable stays
  // empty.
  EXPECT_ERROR(make_absolute(""), "cannot make an empty path absolute");
  EXPECT_EQ(RcAstroCli::create("").executable, fs::path());
  EXPECT_EQ(RcAstroCli::create("bin/./rc-astro").executable.native(), cwd + "/bin/rc-astro");
  EXPECT_EQ(RcAstroCli::create("x").host, "quorb-stacking-0.31.0");
}

// Matches come through a dropped "." part, a ".." through the existing sub directory, and a
// symlink to its target; the ".." through directories that do not exist does not match.
TEST(SameFile, ComparesComponentsThenLocations) {
  TempDir dir;
  dir.write("f.fits", "x");
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "f.fits", dir / "link.fits");
  EXPECT_TRUE(paths_refer_to_same_file(dir / "f.fits", dir / "./f.fits"));
  EXPECT_TRUE(paths_refer_to_same_file(dir / "sub/../f.fits", dir / "f.fits"));
  EXPECT_TRUE(paths_refer_to_same_file(dir / "link.fits", dir / "f.fits"));
  EXPECT_TRUE(paths_refer_to_same_file(dir / "sub/../new.fits", dir / "new.fits"));
  EXPECT_FALSE(paths_refer_to_same_file(dir / "g.fits", dir / "f.fits"));
  EXPECT_FALSE(paths_refer_to_same_file(dir / "no/such/a", dir / "no/such/../such/a"));
}

}  // namespace
}  // namespace quorb_rcastro
