// Name classes of catalogue identifiers ("M 31", "NGC7000", "Sh2-155", "LBN 123").
#pragma once

#include <string_view>

namespace quorb_parallax::overlay {

/// Whether `c` has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;
/// `text` without white space at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
/// The text begins with `prefix` (ASCII case ignored), followed by its end or white space.
[[nodiscard]] bool word(std::string_view text, std::string_view prefix) noexcept;
/// The text begins with `prefix` (ASCII case ignored), then any white space, then a digit.
[[nodiscard]] bool numbered(std::string_view text, std::string_view prefix) noexcept;
/// The text begins with "sh" (ASCII case ignored), any white space, then "2-" or "2 ".
[[nodiscard]] bool sharpless(std::string_view text) noexcept;

}  // namespace quorb_parallax::overlay
