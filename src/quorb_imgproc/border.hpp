// Border rules that map an index outside an image dimension back inside.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorb_imgproc::border {

/// Border rule of the blur family and the structure remover (codes as stored).
enum class BorderMode : std::uint8_t { kReplicate = 0, kReflect = 1, kReflect101 = 2 };

/// Maps p into 0 ... n - 1 (n >= 1) by the rule, reflecting back and forth as often as needed.
/// Indices inside are returned as they are.
[[nodiscard]] std::int64_t map_index(std::int64_t p, std::int64_t n, BorderMode mode) noexcept;

}  // namespace quorb_imgproc::border
