// Stack inputs: each input path used once, by path identity.
#include "quorb_stacking/stack_inputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorb_base/paths.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking {
namespace {

namespace fs = std::filesystem;

// Runs each test inside its temporary directory so relative paths resolve there, and puts the
// previous working directory back afterwards.
class StackInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The canonical form of the temporary directory (it may sit behind a symbolic link).
    dir_ = *quorb_base::paths::comparable_path(tmp_.path());
    fs::current_path(dir_);
    tmp_.write("input.fits", "x");
  }
  // Restores the directory saved in SetUp, so later tests see the original working directory.
  void TearDown() override { fs::current_path(old_cwd_); }

  quorb_base::test_support::TempDir tmp_;
  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(StackInputs, DistinctPaths) {
  using P = std::optional<fs::path>;
  // link.fits is a symbolic link to input.fits, so the two names refer to one file.
  fs::create_symlink("input.fits", "link.fits");
  tmp_.write("other.fits", "y");
  const auto check = [](std::initializer_list<P> list) {
    const std::vector<P> v(list);
    return quorb_base::test_support::outcome(stack::distinct_input_paths(v));
  };
  EXPECT_EQ(check({std::nullopt, std::nullopt, std::nullopt}), "ok");
  const std::string twice = "stacking error: stack input path " + (dir_ / "input.fits").string() +
                            " is used more than once";
  // input.fits and ./input.fits name one file. The error shows the later entry's key, the absolute
  // path under dir_.
  EXPECT_EQ(check({P("input.fits"), std::nullopt, P("./input.fits")}), twice);
  EXPECT_EQ(check({P("other.fits"), P("link.fits"), P(dir_ / "input.fits")}), twice);
  // Paths under a directory that does not exist are still compared, and two different such names
  // count as distinct.
  EXPECT_EQ(check({P("no/a.fits"), P("no/b.fits"), P("other.fits")}), "ok");
  // For a file that does not exist, the key keeps the text as given, doubled slash included, yet
  // the two spellings are still found to name one file.
  EXPECT_EQ(check({P("no/a.fits"), P("no//a.fits")}),
            "stacking error: stack input path no//a.fits is used more than once");
  const std::vector<P> keys_of{P("no/a.fits"), std::nullopt, P("other.fits")};
  // Keys come back in input order with absent entries dropped. The missing path stays relative
  // while the existing one becomes absolute.
  EXPECT_EQ(*stack::distinct_input_paths(keys_of),
            (std::vector<fs::path>{"no/a.fits", dir_ / "other.fits"}));
}

}  // namespace
}  // namespace quorb_stacking
