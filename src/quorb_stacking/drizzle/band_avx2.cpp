// The drizzle band kernel built for AVX2 and, by a target set after the library includes, FMA
// (the normalization's one fused multiply-add in a single instruction); run only where
// has_fma() holds. Deposits stay unfused: the build never contracts.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

#include "quorb_stacking/internal/drizzle.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "quorb_stacking/internal/drizzle_band_body.hpp"

namespace quorb_stacking::internal {

void drizzle_band_avx2(std::span<const BandContext> contexts, std::size_t first_row, float* values,
                       float* weights) {
  band_body(contexts, first_row, values, weights);
}

}  // namespace quorb_stacking::internal

#pragma GCC pop_options
