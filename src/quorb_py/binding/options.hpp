// Option words: a string option of a Python function mapped to an engine enumeration.
//
//   constexpr OptionWord<BorderMode> kBorders[] = {{"replicate", BorderMode::kReplicate}, ...};
//   std::optional<BorderMode> b = option_word(text, kBorders, WordCase::kIgnoreAscii);
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "quorb_base/text.hpp"

namespace quorb_py::binding {

/// How a given text is compared with the words of a table.
enum class WordCase {
  /// Byte for byte.
  kExact,
  /// Ignoring the case of ASCII letters ("Reflect" is "reflect"; other letters must match).
  kIgnoreAscii,
};

template <typename E>
struct OptionWord {
  std::string_view word;
  E value;
};

/// The value of the first word of `words` that `text` names under `rule`, or none.
template <typename E>
[[nodiscard]] std::optional<E> option_word(std::string_view text,
                                           std::span<const OptionWord<E>> words,
                                           WordCase rule) noexcept {
  for (const OptionWord<E>& w : words) {
    if (rule == WordCase::kExact ? text == w.word : quorb_base::iequals_ascii(text, w.word))
      return w.value;
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
[[nodiscard]] std::optional<E> option_word(std::string_view text, const OptionWord<E> (&words)[N],
                                           WordCase rule) noexcept {
  return option_word(text, std::span<const OptionWord<E>>(words), rule);
}

}  // namespace quorb_py::binding
