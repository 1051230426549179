// Little-endian field reads and checked 64-bit offset arithmetic for the object file readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quorb_base/bytes.hpp"
#include "quorb_base/input_limits.hpp"

namespace quorb::internal {

using quorb_base::load_le;

[[nodiscard]] inline std::uint16_t load_u16(const std::byte* p) noexcept {
  return load_le<std::uint16_t>(p);
}
[[nodiscard]] inline std::uint32_t load_u32(const std::byte* p) noexcept {
  return load_le<std::uint32_t>(p);
}
[[nodiscard]] inline std::uint64_t load_u64(const std::byte* p) noexcept {
  return load_le<std::uint64_t>(p);
}
[[nodiscard]] inline float load_f32(const std::byte* p) noexcept {
  return load_le<float>(p);
}
[[nodiscard]] inline double load_f64(const std::byte* p) noexcept {
  return load_le<double>(p);
}

// Checked 64-bit offset arithmetic is the shared one.
using quorb_base::limits::checked_add;
using quorb_base::limits::checked_mul;

}  // namespace quorb::internal
