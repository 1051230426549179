// Levels of the 16-bit fold kernel (byte swap then XOR with a mask), for dispatch and tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb_fits::internal {

/// Writes `words` words: out[i] = big-endian word i of `in`, XOR `mask`.
using FoldFn = void (*)(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                        std::size_t words);

void fold_be_u16_portable(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                          std::size_t words);
void fold_be_u16_sse41(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                       std::size_t words);
void fold_be_u16_avx2(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                      std::size_t words);

using FoldTable = quorb_base::KernelTable<FoldFn, 3>;

/// Every level of the kernel.
[[nodiscard]] const FoldTable& fold_levels() noexcept;

}  // namespace quorb_fits::internal
