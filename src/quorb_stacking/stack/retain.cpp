// Frame retention: the live stack's own frame cache and the reference frame kept at once.
#include <stdexcept>
#include <string>
#include <utility>

#include "quorb_base/expected.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::stack {

std::expected<void, Error> LiveStacker::retain_frames(
    const std::optional<std::filesystem::path>& scratch_directory) {
  if (frame_cache_) return {};
  if (reintegration_unavailable()) return {};
  auto created =
      FrameCache::create(scratch_directory, ledger_.frames.size(), background_samples(*this));
  if (!created) {
    return std::unexpected(Error::with_message(
        Error::Kind::kStacking,
        "cannot make a directory for frames kept for reintegration: " + created.error().text));
  }
  std::unique_ptr<FrameCache> cache = std::move(*created);
  // The reference light was admitted before retention began: keep it in slot 0 now.
  const bool reference_integrated = !external_reference_ && !ledger_.frames.empty();
  if (reference_integrated && options_.cfa_integration == CfaIntegration::kBayerDrizzle) {
    if (reference_layout_) {  // a photosite stack without a layout keeps nothing for it
      QUORB_ASSIGN_OR_RETURN(KeptFrame kept,
                             kept_photosites(ledger_.frames[0], reference_, reference_layout_));
      cache->keep(0, kept.photosites, cache->background_samples(kept.registered), true);
    }
  } else if (reference_integrated) {
    QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage kept,
                           register_unnormalized(ledger_.frames[0], reference_));
    cache->keep(0, kept, cache->background_samples(kept), false);
  }
  attach_frame_cache(std::move(cache));
  return {};
}

void LiveStacker::attach_frame_cache(std::unique_ptr<FrameCache> cache) {
  if (cache && cache->size() != ledger_.frames.size()) {
    throw std::logic_error("a frame cache must hold one slot per admitted frame");
  }
  frame_cache_ = std::move(cache);
}

}  // namespace quorb_stacking::stack
