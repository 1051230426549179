// Fallible reservation of buffers whose size comes from a file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorb_fits/error.hpp"

namespace quorb_fits::internal {

/// Asks for transparent huge pages over the untouched part of a large fresh buffer, so that
/// filling it costs one page fault per 2 MiB instead of per 4 KiB. Only a hint.
inline void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// Gives back to the system the memory of bytes [from, to) of the buffer at `data`, once every
/// byte of it before `to` is used up: the physical memory goes at once, while the buffer stays
/// allocated and reads as zeros there. Released in whole 2 MiB steps (so huge pages go whole)
/// and only over pages wholly inside the buffer, so the allocator's own bytes around it are
/// never touched.
inline void release_used_pages(void* data, std::size_t from, std::size_t to) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first_whole = (base + page - 1) & ~(page - 1);
  const std::uintptr_t lo = std::max((base + from) & ~(kHuge - 1), first_whole);
  const std::uintptr_t hi = (base + to) & ~(kHuge - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

/// Appends f(0), f(1), … f(n − 1) to `out` (reserved beforehand), chunk by chunk so the
/// growth zero-fills only cache-resident memory just before it is overwritten.
template <typename T, typename F>
void append_generated(std::vector<T>& out, std::size_t n, F f) {
  constexpr std::size_t kStep = 16384;
  for (std::size_t i0 = 0; i0 < n; i0 += kStep) {
    const std::size_t i1 = std::min(n, i0 + kStep);
    const std::size_t at = out.size();
    out.resize(at + (i1 - i0));
    T* dst = out.data() + at;
    for (std::size_t i = i0; i < i1; ++i) dst[i - i0] = f(i);
  }
}

/// Reserves room for `count` elements; a refusal is Malformed "{what} allocation failed".
template <typename T>
[[nodiscard]] std::expected<void, FitsError> try_reserve(std::vector<T>& v, std::uint64_t count,
                                                         const char* what) {
  try {
    if (count > v.max_size()) throw std::length_error("too large");
    v.reserve(static_cast<std::size_t>(count));
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
  } catch (const std::bad_alloc&) {
    return std::unexpected(FitsError::malformed(std::string(what) + " allocation failed"));
  } catch (const std::length_error&) {
    return std::unexpected(FitsError::malformed(std::string(what) + " allocation failed"));
  }
  return {};
}

}  // namespace quorb_fits::internal
