// Number formatting of the solver messages.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace quorb::solve::internal {

/// Fixed-point text with `decimals` digits after the point; "NaN", "inf" and "-inf" for the
/// special values.
inline std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, v);
  return out;
}

}  // namespace quorb::solve::internal
