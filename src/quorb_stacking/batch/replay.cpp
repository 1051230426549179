// Replay of admitted frames for the whole-frame reintegration (demosaic stacks).
#include "quorb_stacking/batch/replay.hpp"

#include "quorb_base/expected.hpp"

namespace quorb_stacking::batch {

std::vector<std::filesystem::path> replay_files(const stack::LiveStacker& stacker,
                                                std::size_t index, const stack::FrameCache* cache) {
  if (cache != nullptr && stacker.options().cfa_integration == stack::CfaIntegration::kDemosaic &&
      index < cache->size()) {
    const stack::CacheSlot slot = cache->slot(index);
    if (slot == stack::CacheSlot::kKept || slot == stack::CacheSlot::kKeptWithSamples) {
      return {cache->frame_path(index)};
    }
  }
  const stack::AdmittedFrame& frame = stacker.ledger().frames.at(index);
  if (!frame.source) return {};
  return {frame.source->path};
}

std::expected<LinearImage, Error> replay_frame(const stack::LiveStacker& stacker, std::size_t index,
                                               const calibration::CalibrationMasters& masters,
                                               const stack::FrameCache* cache) {
  const stack::AdmittedFrame& frame = stacker.ledger().frames.at(index);
  QUORB_ASSIGN_OR_RETURN(LinearImage image,
                         stacker.prepared_into(index, frame, masters, cache, {}));
  const normalization::NormalizationMap& map = frame.mapping.normalization();
  QUORB_TRY(map.validate());
  if (map.width != image.width() || map.height != image.height() ||
      map.channels != image.channels()) {
    return std::unexpected(Error::with_message(
        Error::Kind::kNormalization, "normalization map and image dimensions do not match"));
  }
  QUORB_TRY(map.apply_region(image, 0, 0));
  return image;
}

std::expected<LinearImage, Error> LedgerFrames::read(unsigned, std::size_t index) {
  return replay_frame(stacker_, index, masters_, cache_);
}

}  // namespace quorb_stacking::batch
