// The refit of local-background maps, stored once per frame.
#include "quorb_stacking/stack/renormalizer.hpp"

#include "quorb_base/expected.hpp"

namespace quorb_stacking::stack {

std::optional<normalization::NormalizationMap> Renormalizer::fitted(std::size_t i) const {
  const std::lock_guard lock(mutex_);
  if (i >= maps_.size()) return std::nullopt;
  return maps_[i];
}

std::expected<normalization::NormalizationMap, Error> Renormalizer::map_from_samples(
    const AdmittedFrame& frame, std::size_t i, std::span<const float> samples) {
  if (auto stored = fitted(i)) return *std::move(stored);
  if (i >= maps_.size()) {
    return std::unexpected(Error::with_message(
        Error::Kind::kNormalization, "background samples do not match the normalization"));
  }
  // The refit runs without the lock; a map stored meanwhile by another thread is replaced by an
  // equal one.
  QUORB_ASSIGN_OR_RETURN(auto map, frame.mapping.normalization().refit_background_samples(
                                       layout_, reference_, samples));
  const std::lock_guard lock(mutex_);
  maps_[i] = map;
  return map;
}

std::expected<normalization::NormalizationMap, Error> Renormalizer::map_for(
    const AdmittedFrame& frame, std::size_t i, const quorb_raster::LinearImage& image) {
  if (auto stored = fitted(i)) return *std::move(stored);
  QUORB_ASSIGN_OR_RETURN(const auto samples, layout_.of(image));
  return map_from_samples(frame, i, samples);
}

}  // namespace quorb_stacking::stack
