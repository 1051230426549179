// Dispatch of the 16-bit fold kernel: the level is chosen once per process, on first use.
#include <atomic>

#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/fold.hpp"

namespace quorb_fits {
namespace internal {

const quorb_base::KernelLevels<FoldFn>& fold_levels() noexcept {
  static const quorb_base::KernelLevels<FoldFn> levels{fold_be_u16_portable, fold_be_u16_sse41,
                                                       fold_be_u16_avx2};
  return levels;
}

}  // namespace internal

namespace {

void choose_and_fold(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                     std::size_t words);

// Starts at the chooser, which stores the chosen level; concurrent first calls store the same.
std::atomic<internal::FoldFn> fold_slot{choose_and_fold};

void choose_and_fold(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                     std::size_t words) {
  const internal::FoldFn chosen = internal::fold_levels().best();
  fold_slot.store(chosen, std::memory_order_relaxed);
  chosen(in, mask, out, words);
}

}  // namespace

void fold_be_u16(std::span<const std::byte> bytes, std::uint16_t mask,
                 std::vector<std::uint16_t>& out) {
  const std::size_t words = bytes.size() / 2;
  const std::size_t at = out.size();
  out.resize(at + words);
  fold_slot.load(std::memory_order_relaxed)(bytes.data(), mask, out.data() + at, words);
}

}  // namespace quorb_fits
