// The reintegration operation: availability, weights, band path, whole-frame fallback, result.
#include "quorb_stacking/replay/reintegrate.hpp"

namespace quorb_stacking::replay {

std::expected<Reintegration, Error> reintegrate(const stack::LiveStacker& stacker,
                                                ReintegrationRequest request) {
  (void)stacker;
  (void)request;
  return std::unexpected(
      Error::with_message(Error::Kind::kStacking, "reintegration is not available yet"));
}

}  // namespace quorb_stacking::replay
