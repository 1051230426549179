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
concept ByteOrderValue = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                         (std::is_floating_point_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));

namespace detail {

template <std::size_t N>
struct UnsignedOf;
template <>
struct UnsignedOf<1> {
  using type = std::uint8_t;
};
template <>
struct UnsignedOf<2> {
  using type = std::uint16_t;
};
template <>
struct UnsignedOf<4> {
  using type = std::uint32_t;
};
template <>
struct UnsignedOf<8> {
  using type = std::uint64_t;
};

// memcpy keeps the access legal at any alignment; the compiler turns it into one move.
template <ByteOrderValue T, std::endian Order>
[[nodiscard]] inline T load(const void* p) noexcept {
  using U = typename UnsignedOf<sizeof(T)>::type;
  U u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (Order != std::endian::native) u = std::byteswap(u);
  return std::bit_cast<T>(u);
}

template <ByteOrderValue T, std::endian Order>
inline void store(void* p, T v) noexcept {
  using U = typename UnsignedOf<sizeof(T)>::type;
  U u = std::bit_cast<U>(v);
  if constexpr (Order != std::endian::native) u = std::byteswap(u);
  std::memcpy(p, &u, sizeof u);
}

}  // namespace detail

/// The `T` stored little-endian in the `sizeof(T)` bytes at `p`.
template <ByteOrderValue T>
[[nodiscard]] inline T load_le(const std::byte* p) noexcept {
  return detail::load<T, std::endian::little>(p);
}
template <ByteOrderValue T>
[[nodiscard]] inline T load_le(const unsigned char* p) noexcept {
  return detail::load<T, std::endian::little>(p);
}
/// The `T` stored big-endian in the `sizeof(T)` bytes at `p`.
template <ByteOrderValue T>
[[nodiscard]] inline T load_be(const std::byte* p) noexcept {
  return detail::load<T, std::endian::big>(p);
}
template <ByteOrderValue T>
[[nodiscard]] inline T load_be(const unsigned char* p) noexcept {
  return detail::load<T, std::endian::big>(p);
}

/// The `T` at the start of `bytes`, which must hold at least `sizeof(T)` bytes.
template <ByteOrderValue T>
[[nodiscard]] inline T load_le(std::span<const std::byte> bytes) noexcept {
  return load_le<T>(bytes.data());
}
template <ByteOrderValue T>
[[nodiscard]] inline T load_le(std::span<const unsigned char> bytes) noexcept {
  return load_le<T>(bytes.data());
}
template <ByteOrderValue T>
[[nodiscard]] inline T load_be(std::span<const std::byte> bytes) noexcept {
  return load_be<T>(bytes.data());
}
template <ByteOrderValue T>
[[nodiscard]] inline T load_be(std::span<const unsigned char> bytes) noexcept {
  return load_be<T>(bytes.data());
}

/// Writes `v` little-endian into the `sizeof(T)` bytes at `p`.
template <ByteOrderValue T>
inline void store_le(std::byte* p, T v) noexcept {
  detail::store<T, std::endian::little>(p, v);
}
template <ByteOrderValue T>
inline void store_le(unsigned char* p, T v) noexcept {
  detail::store<T, std::endian::little>(p, v);
}
/// Writes `v` big-endian into the `sizeof(T)` bytes at `p`.
template <ByteOrderValue T>
inline void store_be(std::byte* p, T v) noexcept {
  detail::store<T, std::endian::big>(p, v);
}
template <ByteOrderValue T>
inline void store_be(unsigned char* p, T v) noexcept {
  detail::store<T, std::endian::big>(p, v);
}

/// Writes `v` at the start of `bytes`, which must hold at least `sizeof(T)` bytes.
template <ByteOrderValue T>
inline void store_le(std::span<std::byte> bytes, T v) noexcept {
  store_le(bytes.data(), v);
}
template <ByteOrderValue T>
inline void store_le(std::span<unsigned char> bytes, T v) noexcept {
  store_le(bytes.data(), v);
}
template <ByteOrderValue T>
inline void store_be(std::span<std::byte> bytes, T v) noexcept {
  store_be(bytes.data(), v);
}
template <ByteOrderValue T>
inline void store_be(std::span<unsigned char> bytes, T v) noexcept {
  store_be(bytes.data(), v);
}

}  // namespace quorb_base
