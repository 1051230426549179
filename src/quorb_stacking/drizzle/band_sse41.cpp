// The drizzle band kernel built for SSE4.1 (floor, ceiling and rounding in single instructions).
#include "quorb_stacking/internal/drizzle_band_body.hpp"

namespace quorb_stacking::internal {

void drizzle_band_sse41(std::span<const BandContext> contexts, std::size_t first_row, float* values,
                        float* weights) {
  band_body(contexts, first_row, values, weights);
}

}  // namespace quorb_stacking::internal
