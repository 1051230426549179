// Little-endian field reads and checked 64-bit offset arithmetic for the object file readers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quorb_base/input_limits.hpp"

namespace quorb::internal {

template <typename T>
[[nodiscard]] inline T load_le(const std::byte* p) noexcept {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    v = static_cast<T>((v << 8) | static_cast<std::uint8_t>(p[i]));
  }
  return v;
}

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
  return std::bit_cast<float>(load_u32(p));
}
[[nodiscard]] inline double load_f64(const std::byte* p) noexcept {
  return std::bit_cast<double>(load_u64(p));
}

// Checked 64-bit offset arithmetic is the shared one.
using quorb_base::limits::checked_add;
using quorb_base::limits::checked_mul;

}  // namespace quorb::internal
