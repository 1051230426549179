// Dispatch of the 16-bit fold kernel: the level is chosen once per process, on first use.
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/fold.hpp"

namespace quorb_fits {
namespace internal {

using quorb_base::SimdLevel;

const FoldTable& fold_levels() noexcept {
  static constexpr FoldTable levels = quorb_base::kernel_table<FoldFn>({
      {SimdLevel::kPortable, &fold_be_u16_portable},
      {SimdLevel::kSse41, &fold_be_u16_sse41},
      {SimdLevel::kAvx2, &fold_be_u16_avx2},
  });
  return levels;
}

}  // namespace internal

void fold_be_u16(std::span<const std::byte> bytes, std::uint16_t mask,
                 std::vector<std::uint16_t>& out) {
  static const internal::FoldFn kernel = internal::fold_levels().best();
  const std::size_t words = bytes.size() / 2;
  const std::size_t at = out.size();
  out.resize(at + words);
  kernel(bytes.data(), mask, out.data() + at, words);
}

}  // namespace quorb_fits
