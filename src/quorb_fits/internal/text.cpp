// Integer syntax of the FITS component.
#include "quorb_fits/internal/text.hpp"

#include <cstdint>

namespace quorb_fits::internal {

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
  bool negative = false;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds the larger magnitude.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int d = text[i] - '0';
    if (value < kMin / 10 || value * 10 < kMin + d) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace quorb_fits::internal
