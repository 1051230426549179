// Hostile-input checks shared by the file readers: sizes a file declares are checked here,
// overflow-free, before anything is allocated or read from them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>

namespace quorb_base::limits {

/// Most samples one image may hold.
inline constexpr std::uint64_t kMaxSamples = 2'000'000'000;

/// a × b, or none on overflow.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a,
                                                                 std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a + b, or none on overflow.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a,
                                                                 std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// `value` rounded up to a multiple of `unit` (non-zero), or none on overflow.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_round_up(std::uint64_t value,
                                                                      std::uint64_t unit) noexcept {
  const std::uint64_t rem = value % unit;
  if (rem == 0) return value;
  return checked_add(value, unit - rem);
}

/// True when `size` bytes starting at `offset` lie inside a source of `length` bytes.
[[nodiscard]] constexpr bool span_within(std::uint64_t offset, std::uint64_t size,
                                         std::uint64_t length) noexcept {
  return offset <= length && size <= length - offset;
}

/// Bytes of `count` items of `item_size` bytes each, when they lie inside the `length`-byte
/// source from `offset` on; none when the product overflows or runs past the end.
[[nodiscard]] constexpr std::optional<std::uint64_t> declared_bytes_within(
    std::uint64_t count, std::uint64_t item_size, std::uint64_t offset,
    std::uint64_t length) noexcept {
  const auto bytes = checked_mul(count, item_size);
  if (!bytes || !span_within(offset, *bytes, length)) return std::nullopt;
  return bytes;
}

/// The machine's physical memory in bytes (the most any reader may plan to fill); the largest
/// count when the system does not say.
[[nodiscard]] inline std::uint64_t physical_memory_bytes() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  return checked_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page))
      .value_or(UINT64_MAX);
}

}  // namespace quorb_base::limits
