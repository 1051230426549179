// Path identity: the component splitter, comparable paths and same-file checks.
#include "quorb_base/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_base {
namespace {

namespace fs = std::filesystem;

// Puts each component in brackets so a whole split reads as one string: "//a//b/" gives
// "[/][a][b]", and an empty path gives "" because it has no components.
std::string joined(std::string_view path) {
  std::string out;
  for (std::string_view c : paths::components(path)) out += "[" + std::string(c) + "]";
  return out;
}

TEST(PathComponents, OwnSplitter) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/", "[/]"},
      {"//a//b/", "[/][a][b]"},
      {"a/./b/.", "[a][b]"},
      {"./a", "[.][a]"},
      {".//./a/", "[.][a]"},
      {".", "[.]"},
      {"/./a", "[/][a]"},
      {"a/../b", "[a][..][b]"},
      {"../..", "[..][..]"},
      {".hidden/..x", "[.hidden][..x]"},
      {"A/b", "[A][b]"},
  };
  // "./a" keeps its leading "." but "/./a" drops it, because "." survives only as the first
  // component of a relative path; ".." and names that merely start with dots stay as they are.
  for (const auto& [path, parts] : cases) EXPECT_EQ(joined(path), parts) << path;
  EXPECT_TRUE(paths::components_equal("a//b/", "a/b"));
  EXPECT_TRUE(paths::components_equal("/x/./y", "/x/y"));
  // The leading "." is a component of its own, so "./a" and "a" differ without any call to the
  // file system.
  EXPECT_FALSE(paths::components_equal("./a", "a"));
  EXPECT_FALSE(paths::components_equal("a/../b", "b"));
  EXPECT_FALSE(paths::components_equal("A", "a"));
}

class PathIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests move into the canonical temporary directory so that relative paths resolve there,
    // and TearDown moves back.
    old_cwd_ = fs::current_path();
    // The canonical form of the temporary directory (it may sit behind a symbolic link).
    dir_ = *paths::comparable_path(tmp_.path());
    fs::current_path(dir_);
    tmp_.write("input.fits", "x");
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  test_support::TempDir tmp_;
  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(PathIdentity, ComparablePaths) {
  EXPECT_EQ(*paths::comparable_path("input.fits"), dir_ / "input.fits");
  // "new.fits" does not exist, so realpath fails and the canonical parent "." is joined with the
  // name.
  EXPECT_EQ(*paths::comparable_path("new.fits"), dir_ / "new.fits");
  EXPECT_EQ(*paths::comparable_path("./new.fits"), dir_ / "new.fits");
  // An empty path has no final name, so an empty name is joined to the canonical "." and leaves a
  // trailing separator.
  EXPECT_EQ(paths::comparable_path("")->string(), dir_.string() + "/");
  // A file has no ".." entry, so resolving fails; its parent "input.fits" resolves, and ".." is
  // not a plain name, so an empty name is appended.
  EXPECT_EQ(paths::comparable_path("input.fits/..")->string(),
            (dir_ / "input.fits").string() + "/");
  // Neither the path nor its parent "no" exists, so the parent's error is returned.
  const auto missing = paths::comparable_path("no/such.fits");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(paths::path_identity("no//such.fits"), fs::path("no//such.fits"));
  EXPECT_EQ(paths::path_identity("./input.fits"), dir_ / "input.fits");
}

TEST_F(PathIdentity, SameFile) {
  // The symbolic link resolves to input.fits's canonical path, while the hard link keeps its own
  // path and counts as a different file.
  fs::create_symlink(dir_ / "input.fits", "link.fits");
  fs::create_hard_link("input.fits", "hard.fits");
  const struct {
    const char* a;
    std::string b;
    bool same;
  } cases[] = {
      {"no/such/x.fits", "no/such/x.fits", true},
      {"no/such/x.fits", "no/./such//x.fits/", true},
      {"no/such/x.fits", "./no/such/x.fits", false},
      {"new.fits", (dir_ / "new.fits").string(), true},
      {"new.fits", "./new.fits", true},
      {"link.fits", (dir_ / "input.fits").string(), true},
      {"hard.fits", "input.fits", false},
      {"INPUT.fits", "input.fits", false},
      {"sub/../input.fits", "input.fits", false},
  };
  // Unresolvable paths match only by components, so "sub/../input.fits" fails twice: "sub" is
  // missing and the components differ.
  for (const auto& c : cases) EXPECT_EQ(paths::paths_refer_to_same_file(c.a, c.b), c.same) << c.a;
}

}  // namespace
}  // namespace quorb_base
