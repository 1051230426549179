// Everything needed to bring an admitted frame onto the reference grid again: the grid size,
// the frame's similarity, its optional polynomial warp and its normalization map.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/registration/registration.hpp"
#include "quorb_stacking/registration/resample.hpp"
#include "quorb_stacking/registration/warp.hpp"

namespace quorb_stacking::registration {

/// A frame's mapping onto the reference. Fields in record order; the warp is kept apart.
class RegisteredFrameMapping {
 public:
  /// A validated mapping with schema version 1 and no warp.
  [[nodiscard]] static std::expected<RegisteredFrameMapping, Error> create(
      std::uint64_t reference_width, std::uint64_t reference_height,
      const SimilarityTransform& transform, normalization::NormalizationMap normalization);
  /// A mapping from stored fields, unvalidated (readers call validate()).
  [[nodiscard]] static RegisteredFrameMapping from_fields(
      std::uint32_t schema_version, std::uint64_t reference_width, std::uint64_t reference_height,
      const SimilarityTransform& transform, normalization::NormalizationMap normalization);

  /// Error::Registration for the version, the size, the transform or the warp;
  /// Error::Normalization for the map or a map grid other than the reference.
  [[nodiscard]] std::expected<void, Error> validate() const;
  /// None removes the warp; an invalid warp fails and leaves the previous one.
  [[nodiscard]] std::expected<void, Error> set_warp(std::optional<PolynomialWarp> warp);
  /// The same mapping with another map (validated), then this mapping's warp.
  [[nodiscard]] std::expected<RegisteredFrameMapping, Error> with_normalization(
      normalization::NormalizationMap normalization) const;

  /// The frame resampled onto `region` with the interpolation, then normalized.
  [[nodiscard]] std::expected<quorb_raster::LinearImage, Error> extract_region_with(
      const quorb_raster::LinearImage& frame, const GridRegion& region,
      Interpolation interpolation) const;
  /// The same with the photosites of `layout` (the frame is a debayered three-channel image).
  [[nodiscard]] std::expected<quorb_raster::LinearImage, Error> extract_region_photosites(
      const quorb_raster::LinearImage& frame, const GridRegion& region,
      const image::BayerLayout& layout) const;

  [[nodiscard]] std::uint32_t schema_version() const noexcept { return schema_version_; }
  [[nodiscard]] std::uint64_t reference_width() const noexcept { return reference_width_; }
  [[nodiscard]] std::uint64_t reference_height() const noexcept { return reference_height_; }
  [[nodiscard]] const SimilarityTransform& transform() const noexcept { return transform_; }
  [[nodiscard]] const normalization::NormalizationMap& normalization() const noexcept {
    return normalization_;
  }
  [[nodiscard]] const std::optional<PolynomialWarp>& warp() const noexcept { return warp_; }

  friend bool operator==(const RegisteredFrameMapping&, const RegisteredFrameMapping&) = default;

 private:
  RegisteredFrameMapping(std::uint32_t schema_version, std::uint64_t reference_width,
                         std::uint64_t reference_height, const SimilarityTransform& transform,
                         normalization::NormalizationMap normalization)
      : schema_version_(schema_version),
        reference_width_(reference_width),
        reference_height_(reference_height),
        transform_(transform),
        normalization_(std::move(normalization)) {}

  [[nodiscard]] std::expected<quorb_raster::LinearImage, Error> extract(
      const quorb_raster::LinearImage& frame, const GridRegion& region,
      const Sampling& sampling) const;

  std::uint32_t schema_version_;
  std::uint64_t reference_width_;
  std::uint64_t reference_height_;
  SimilarityTransform transform_;
  normalization::NormalizationMap normalization_;
  std::optional<PolynomialWarp> warp_;
};

}  // namespace quorb_stacking::registration
