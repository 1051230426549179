// Fixed-width little- and big-endian loads and stores of integers and IEEE floats.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace quorb_base {

/// The types a load or store handles: integers and `float`/`double` of 1, 2, 4 or 8 bytes.
template <typename T>
concept ByteOrderValue = (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                          (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)) ||
                         (std::is_floating_point_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));

namespace detail {

// The unsigned integer of `N` bytes (1, 2, 4 or 8).
template <std::size_t N>
using UnsignedOf = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t,
                       std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

// memcpy keeps the access legal at any alignment; the compiler turns it into one move.
template <ByteOrderValue T, std::endian Order>
[[nodiscard]] inline T load(const void* p) noexcept {
  using U = UnsignedOf<sizeof(T)>;
  U u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (Order != std::endian::native) u = std::byteswap(u);
  return std::bit_cast<T>(u);
}

template <ByteOrderValue T, std::endian Order>
inline void store(void* p, T v) noexcept {
  using U = UnsignedOf<sizeof(T)>;
  U u = std::bit_cast<U>(v);
  if constexpr (Order != std::endian::native) u = std::byteswap(u);
  std::memcpy(p, &u, sizeof u);
}

}  // namespace detail

/// The byte types the loads and stores read and write: `std::byte` and `unsigned char`.
template <typename B>
concept ByteType = std::is_same_v<B, std::byte> || std::is_same_v<B, unsigned char>;

/// The `T` stored little-endian in the `sizeof(T)` bytes at `p`.
template <ByteOrderValue T, ByteType B>
[[nodiscard]] inline T load_le(const B* p) noexcept {
  return detail::load<T, std::endian::little>(p);
}
/// The `T` stored big-endian in the `sizeof(T)` bytes at `p`.
template <ByteOrderValue T, ByteType B>
[[nodiscard]] inline T load_be(const B* p) noexcept {
  return detail::load<T, std::endian::big>(p);
}
/// The `T` at the start of `bytes`, which must hold at least `sizeof(T)` bytes.
template <ByteOrderValue T, typename B, std::size_t N>
requires ByteType<std::remove_const_t<B>>
[[nodiscard]] inline T load_le(std::span<B, N> bytes) noexcept {
  return detail::load<T, std::endian::little>(bytes.data());
}
template <ByteOrderValue T, typename B, std::size_t N>
requires ByteType<std::remove_const_t<B>>
[[nodiscard]] inline T load_be(std::span<B, N> bytes) noexcept {
  return detail::load<T, std::endian::big>(bytes.data());
}

/// Writes `v` little-endian into the `sizeof(T)` bytes at `p`.
template <ByteOrderValue T, ByteType B>
inline void store_le(B* p, T v) noexcept {
  detail::store<T, std::endian::little>(p, v);
}
/// Writes `v` big-endian into the `sizeof(T)` bytes at `p`.
template <ByteOrderValue T, ByteType B>
inline void store_be(B* p, T v) noexcept {
  detail::store<T, std::endian::big>(p, v);
}
/// Writes `v` at the start of `bytes`, which must hold at least `sizeof(T)` bytes.
template <ByteOrderValue T, ByteType B, std::size_t N>
inline void store_le(std::span<B, N> bytes, T v) noexcept {
  detail::store<T, std::endian::little>(bytes.data(), v);
}
template <ByteOrderValue T, ByteType B, std::size_t N>
inline void store_be(std::span<B, N> bytes, T v) noexcept {
  detail::store<T, std::endian::big>(bytes.data(), v);
}

}  // namespace quorb_base
