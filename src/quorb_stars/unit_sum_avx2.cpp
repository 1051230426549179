// AVX2 level of the chunk kernel of the index-order sums (the same body compiled with -mavx2,
// no fused multiply-add).
#include "quorb_stars/internal/unit_sum.inl"

namespace quorb_stars::internal {

UnitSum unit_sum_avx2(const double* values, std::size_t n, const UnitPass& pass) {
  return unit_sum_body(values, n, pass);
}

UnitSum unit_sum_u16_avx2(const std::uint16_t* values, std::size_t n, const UnitPass& pass) {
  return unit_sum_body(values, n, pass);
}

}  // namespace quorb_stars::internal
