// The refit of local-background maps against a reintegration's reference background samples,
// shared by the frame replay and the reintegration drivers.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/stack/ledger.hpp"

namespace quorb_stacking::stack {

/// Refits every frame's local-background map against the reference background samples; the
/// refitted maps are stored once and read back by every later stage.
class Renormalizer {
 public:
  Renormalizer(normalization::BackgroundSamples layout, std::vector<float> reference,
               std::size_t frames)
      : layout_(std::move(layout)), reference_(std::move(reference)), maps_(frames) {}

  [[nodiscard]] const normalization::BackgroundSamples& layout() const noexcept { return layout_; }
  [[nodiscard]] std::span<const float> reference() const noexcept { return reference_; }

  /// A copy of frame i's refitted map, when it was fitted.
  [[nodiscard]] std::optional<normalization::NormalizationMap> fitted(std::size_t i) const;
  /// The stored map, else the refit of the frame's ledger map from `samples`, stored. Fails
  /// with Error::Normalization "background samples do not match the normalization".
  [[nodiscard]] std::expected<normalization::NormalizationMap, Error> map_from_samples(
      const AdmittedFrame& frame, std::size_t i, std::span<const float> samples);
  /// The stored map, else the refit from the image's background samples.
  [[nodiscard]] std::expected<normalization::NormalizationMap, Error> map_for(
      const AdmittedFrame& frame, std::size_t i, const quorb_raster::LinearImage& image);

 private:
  normalization::BackgroundSamples layout_;
  std::vector<float> reference_;
  mutable std::mutex mutex_;
  std::vector<std::optional<normalization::NormalizationMap>> maps_;
};

}  // namespace quorb_stacking::stack
