// The drizzle band kernel for processors without special features: the version that defines
// the result.
#include "quorb_stacking/internal/drizzle_band_body.hpp"

namespace quorb_stacking::internal {

void drizzle_band_portable(std::span<const BandContext> contexts, std::size_t first_row,
                           float* values, float* weights) {
  band_body(contexts, first_row, values, weights);
}

}  // namespace quorb_stacking::internal
