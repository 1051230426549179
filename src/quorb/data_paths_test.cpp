/*
 * Exercises the data-file search through the internal functions, with a fake Environment in place
 * of the process. Each test creates files under a temporary root, sets variables in a map, and
 * checks which path wins or which error text comes back. The pretend executable sits at
 * root/bin/python3, so quorb.toml and the executable-directory step both look in root/bin. HOME
 * points at root/home, so the per-user directories also land under the temporary root. The
 * account-home lookup always answers none, which lets a test remove HOME and see what happens with
 * no home at all.
 */
#include "quorb/data_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb::data_paths {
namespace {

namespace fs = std::filesystem;
using internal::Environment;

class DataPaths : public ::testing::Test {
 protected:
  // root/bin must exist before toml() writes into it, because toml() creates no directories,
  // unlike touch().
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    vars_["HOME"] = (root_ / "home").string();
  }

  // Creates any missing parent directories and writes one byte, so the result is a regular file.
  // Returns the absolute path, which tests compare against.
  fs::path touch(const fs::path& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  void toml(const std::string& text) { std::ofstream(root_ / "bin" / "quorb.toml") << text; }

  // The lambdas read vars_ when called, not when built. A name missing from the map counts as
  // unset, while a name mapped to "" counts as set but empty. Capturing this ties the
  // Environment's lifetime to the fixture.
  Environment env() const {
    return Environment{
        [this](const char* name) -> std::optional<std::string> {
          auto it = vars_.find(name);
          if (it == vars_.end()) return std::nullopt;
          return it->second;
        },
        [this]() -> std::optional<fs::path> { return root_ / "bin" / "python3"; },
        []() -> std::optional<fs::path> { return std::nullopt; },
    };
  }
  std::expected<fs::path, DataPathError> resolve(const DataKind& k,
                                                 std::optional<fs::path> explicit_path = {}) {
    return internal::resolve(env(), explicit_path, k.description, k.variable, k.toml_key, k.names,
                             k.extension);
  }
  // Turns success into "found <path>", so an unexpected success shows up as a string mismatch
  // instead of a call to error() on a value.
  std::string error(const DataKind& k, std::optional<fs::path> explicit_path = {}) {
    auto r = resolve(k, std::move(explicit_path));
    return r ? "found " + r->string() : r.error().message();
  }

  quorb_base::test_support::TempDir tmp_;
  // Initialised from tmp_, which works only because tmp_ is declared first and members initialise
  // in declaration order.
  fs::path root_ = tmp_.path();
  std::map<std::string, std::string> vars_;
};

TEST_F(DataPaths, ExplicitPathDecidesAlone) {
  const fs::path standard = touch("home/.local/share/quorb/catalogs/stars.bin");
  touch("given/readme.txt");
  // The explicit directory decides alone: stars.bin in the standard directory is not used, and the
  // error lists every accepted name.
  EXPECT_EQ(error(kStarCatalog, root_ / "given"),
            "no star catalog found in " + (root_ / "given").string() +
                " (expected one of: stars-deep-gaia20.bin, stars-deep-gaia17.bin, stars-gaia.bin, "
                "stars-lite-tycho2.bin, stars.bin)");
  // An explicit file is returned even though its name matches none of the catalog names.
  EXPECT_EQ(*resolve(kStarCatalog, root_ / "given" / "readme.txt"), root_ / "given" / "readme.txt");
  EXPECT_EQ(error(kStarCatalog, root_ / "nope.bin"),
            "star catalog " + (root_ / "nope.bin").string() + " does not exist");
  EXPECT_EQ(*resolve(kStarCatalog), standard);
  // The earliest name wins inside a directory.
  touch("given/stars.bin");
  const fs::path deep = touch("given/stars-deep-gaia20.bin");
  // stars-deep-gaia20.bin wins over stars.bin because it comes first in the name list. The order
  // in which the files were created does not matter.
  EXPECT_EQ(*resolve(kStarCatalog, root_ / "given"), deep);
}

TEST_F(DataPaths, VariableDecidesAloneAndEmptyMeansUnset) {
  const fs::path standard = touch("home/.local/share/quorb/stars.bin");
  vars_["QUORB_STAR_DATA"] = "";
  // The empty variable is skipped, and the search falls through to the per-user data directory.
  EXPECT_EQ(*resolve(kStarCatalog), standard);
  fs::create_directories(root_ / "empty");
  vars_["QUORB_STAR_DATA"] = (root_ / "empty").string();
  EXPECT_EQ(error(kStarCatalog), "QUORB_STAR_DATA is set to " + (root_ / "empty").string() +
                                     " but no star catalog was found there");
  const fs::path file = touch("elsewhere/my.cat");
  vars_["QUORB_STAR_DATA"] = file.string();
  EXPECT_EQ(*resolve(kStarCatalog), file);
}

TEST_F(DataPaths, TomlBesideTheExecutable) {
  const fs::path a = touch("data/a.bin");
  // A star_data line with padding and quotes still yields a, even though an earlier star_data line
  // names a missing file. The unrelated key is ignored.
  toml("star_data=" + (root_ / "missing.bin").string() + "\nother = x\n  star_data  =  \"" +
       a.string() + "\"  \n");
  EXPECT_EQ(*resolve(kStarCatalog), a);
  // Every leading and trailing double quote is stripped.
  toml("star_data = \"\"" + a.string() + "\"\"\n");
  EXPECT_EQ(*resolve(kStarCatalog), a);
  // A directory value is returned as it is, not searched.
  toml("star_data = \"" + (root_ / "data").string() + "\"\n");
  EXPECT_EQ(*resolve(kStarCatalog), root_ / "data");
  // Keys are exact; the executable's directory itself is searched next.
  toml("Star_Data = " + a.string() + "\n");
  const fs::path beside = touch("bin/stars-gaia.bin");
  EXPECT_EQ(*resolve(kStarCatalog), beside);
}

TEST_F(DataPaths, BlindIndexScan) {
  // The directory 0.idx would sort first but is skipped, c.idxx does not match the extension, and
  // a.idx beats b.idx by path order.
  fs::create_directories(root_ / "idx" / "0.idx");  // a directory is not a candidate
  const fs::path b = touch("idx/b.idx"), a = touch("idx/a.idx");
  touch("idx/c.idxx");
  EXPECT_EQ(*resolve(kBlindIndex, root_ / "idx"), a);
  const fs::path preferred = touch("idx/blind-gaia16.idx");
  EXPECT_EQ(*resolve(kBlindIndex, root_ / "idx"), preferred);
  fs::create_directories(root_ / "idx2" / "blind-gaia16.idx");
  // A preferred name is accepted even when it is a directory, unlike entries found by the
  // extension scan.
  EXPECT_EQ(*resolve(kBlindIndex, root_ / "idx2"), root_ / "idx2" / "blind-gaia16.idx");
  EXPECT_THAT(error(kBlindIndex, root_ / "bin"),
              ::testing::HasSubstr("(expected one of: blind-gaia16.idx)"));
}

TEST_F(DataPaths, StandardDirectories) {
  EXPECT_EQ(internal::default_catalog_dir(env()), root_ / "home/.local/share/quorb/catalogs");
  vars_["QUORB_CATALOG_DIR"] = "";  // empty: unset
  EXPECT_EQ(internal::default_catalog_dir(env()), root_ / "home/.local/share/quorb/catalogs");
  vars_.erase("QUORB_CATALOG_DIR");
  EXPECT_THAT(error(kStarCatalog),
              ::testing::StartsWith("no star catalog found; pass a file or a directory, "));
  vars_["XDG_DATA_HOME"] = "relative/dir";  // not absolute: ignored
  EXPECT_EQ(internal::default_catalog_dir(env()), root_ / "home/.local/share/quorb/catalogs");
  vars_["XDG_DATA_HOME"] = (root_ / "xdg").string();
  EXPECT_EQ(internal::default_catalog_dir(env()), root_ / "xdg/quorb/catalogs");
  const fs::path in_xdg = touch("xdg/quorb/stars.bin");
  EXPECT_EQ(*resolve(kStarCatalog), in_xdg);
  const fs::path local = touch("local/quorb/stars.bin");
  vars_["LOCALAPPDATA"] = (root_ / "local").string();
  // With LOCALAPPDATA set, its quorb directory is chosen over the one under XDG_DATA_HOME.
  EXPECT_EQ(*resolve(kStarCatalog), local);
  vars_["LOCALAPPDATA"] = (root_ / "local").string() + "\xff";  // not Unicode: skipped
  EXPECT_EQ(*resolve(kStarCatalog), in_xdg);
  const fs::path custom = touch("custom/stars.bin");
  vars_["QUORB_CATALOG_DIR"] = (root_ / "custom").string();
  EXPECT_EQ(*resolve(kStarCatalog), custom);
  vars_.clear();
  // Clearing the map also removes HOME, and the account home answers none, so only the relative
  // fallback is left.
  EXPECT_EQ(internal::default_catalog_dir(env()), fs::path("quorb-data"));
}

TEST_F(DataPaths, ObjectDistancesBesideTheCatalog) {
  const fs::path objects = touch("objs/objects.bin");
  const fs::path standard = touch("home/.local/share/quorb/catalogs/object-distances.bin");
  const fs::path beside = touch("objs/object-distances.bin");
  EXPECT_EQ(*internal::object_distances_beside(env(), std::nullopt, objects), beside);
  fs::remove(beside);
  // With nothing beside the object catalog, the general search finds the standard file.
  EXPECT_EQ(*internal::object_distances_beside(env(), std::nullopt, objects), standard);
  fs::remove(standard);
  auto none = internal::object_distances_beside(env(), std::nullopt, objects);
  ASSERT_TRUE(none);
  // Finding nothing is a success that holds an empty optional, not an error.
  EXPECT_FALSE(none->has_value());
  auto missing = internal::object_distances_beside(env(), root_ / "x.bin", objects);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DataPathError::Kind::kPathMissing);
  vars_["QUORB_OBJECT_DISTANCES"] = (root_ / "objs").string();
  auto var = internal::object_distances_beside(env(), std::nullopt, objects);
  ASSERT_FALSE(var);
  // A variable naming a directory without the file is an error; the search does not fall back to
  // the other steps.
  EXPECT_EQ(var.error().kind(), DataPathError::Kind::kVariableTargetMissing);
}

TEST_F(DataPaths, UserCacheDirectory) {
  EXPECT_EQ(internal::user_cache_dir(env()), root_ / "home" / ".cache");
  vars_["XDG_CACHE_HOME"] = "relative/cache";  // not absolute: ignored
  EXPECT_EQ(internal::user_cache_dir(env()), root_ / "home" / ".cache");
  vars_["XDG_CACHE_HOME"] = (root_ / "xdg").string();
  EXPECT_EQ(internal::user_cache_dir(env()), root_ / "xdg");
  vars_.erase("XDG_CACHE_HOME");
  vars_.erase("HOME");
  EXPECT_EQ(internal::user_cache_dir(env()), std::nullopt);  // no home, no account home
}

}  // namespace
}  // namespace quorb::data_paths
