/*
 * Checks the extension table and the two name rules against table-driven cases, printing the
 * failing input with each miss. One set of rows drives name_extension with kind_of_name, the other
 * kind_of_std_extension. The rows show that the two rules agree except on trailing slashes, which
 * only the name rule looks through.
 */
#include "quorb_base/file_kind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorb_base {
namespace {

using K = FileKind;

// The misses show that matching is on the whole text and only ASCII case folds: a trailing space,
// an extra digit, the prefix "fi" and a non-ASCII spelling all give none.
TEST(FileKindTest, ExtensionTableIgnoresAsciiCaseOnly) {
  const struct {
    const char* extension;
    std::optional<FileKind> kind;
  } cases[] = {
      {"fits", K::kFits},      {"FIT", K::kFits},        {"Fts", K::kFits},
      {"xisf", K::kXisf},      {"XISH", K::kXisfHeader}, {"png", K::kPng},
      {"JPeg", K::kJpeg},      {"jpg", K::kJpeg},        {"tif", K::kTiff},
      {"TIFF", K::kTiff},      {"pam", K::kPnm},         {"exr", K::kOpenExr},
      {"ff", K::kFarbfeld},    {"qoi", K::kQoi},         {"", std::nullopt},
      {"fits ", std::nullopt}, {"tiff2", std::nullopt},  {"\xC4\xB1ng", std::nullopt},
      {"fi", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of_extension(c.extension), c.kind) << c.extension;
}

TEST(FileKindTest, TheTwoNameRulesDifferOnlyWhereTheyShould) {
  const struct {
    const char* path;
    std::optional<std::string> extension;
    std::optional<FileKind> by_name;
    std::optional<FileKind> by_std;
  } cases[] = {
      {"a.fits", "fits", K::kFits, K::kFits},
      {"dir.d/M31.Tiff", "Tiff", K::kTiff, K::kTiff},
      {"out.tar.png", "png", K::kPng, K::kPng},
      {"stack.xisf/", "xisf", K::kXisf, std::nullopt},  // trailing slash: only the name rule
      {"stack.xisf//", "xisf", K::kXisf, std::nullopt},
      {".png", std::nullopt, std::nullopt, std::nullopt},  // a leading dot alone
      {"dir/.fits", std::nullopt, std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"noext", std::nullopt, std::nullopt, std::nullopt},
      {"trailing.", "", std::nullopt, std::nullopt},
      {"a.fits.bak", "bak", std::nullopt, std::nullopt},
  };
  // Each row checks three results: "trailing." has the empty extension yet no kind, and
  // "a.fits.bak" takes only the last dot, so neither rule sees fits.
  for (const auto& c : cases) {
    EXPECT_EQ(name_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(kind_of_name(c.path), c.by_name) << c.path;
    EXPECT_EQ(kind_of_std_extension(c.path), c.by_std) << c.path;
  }
}

}  // namespace
}  // namespace quorb_base
