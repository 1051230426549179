#include "quorb_py/binding/options.hpp"

#include <gtest/gtest.h>

namespace quorb_py::binding {
namespace {

enum class Mode { kA, kB, kOther };

constexpr OptionWord<Mode> kModes[] = {
    {"reflect", Mode::kA},
    {"reflect101", Mode::kB},
    {"REFLECT", Mode::kOther},  // only reachable by an exact match
};

TEST(OptionWord, CaseRules) {
  struct Case {
    const char* text;
    WordCase rule;
    std::optional<Mode> expected;
  } cases[] = {
      {"reflect", WordCase::kExact, Mode::kA},
      {"reflect101", WordCase::kExact, Mode::kB},
      {"REFLECT", WordCase::kExact, Mode::kOther},
      {"Reflect", WordCase::kExact, std::nullopt},
      // The first word that matches wins.
      {"REFLECT", WordCase::kIgnoreAscii, Mode::kA},
      {"Reflect101", WordCase::kIgnoreAscii, Mode::kB},
      // No prefixes, no surrounding blanks, no folding beyond ASCII letters.
      {"refl", WordCase::kIgnoreAscii, std::nullopt},
      {" reflect", WordCase::kIgnoreAscii, std::nullopt},
      {"reflect\xc4\xb1", WordCase::kIgnoreAscii, std::nullopt},
      {"", WordCase::kIgnoreAscii, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(option_word(c.text, kModes, c.rule), c.expected) << c.text;
}

}  // namespace
}  // namespace quorb_py::binding
