// The registered frame mapping: validation, warps and region extraction.
#include "quorb_stacking/registration/frame_mapping.hpp"

#include <cmath>
#include <string>

#include "quorb_base/expected.hpp"

namespace quorb_stacking::registration {
namespace {

Error registration_error(std::string message) {
  return Error::with_message(Error::Kind::kRegistration, std::move(message));
}

constexpr const char* kBadWarp = "polynomial warp must be order 1 or 2 with finite coefficients";

}  // namespace

// Always builds schema version 1 with no warp, then rejects anything validate() refuses.
std::expected<RegisteredFrameMapping, Error> RegisteredFrameMapping::create(
    std::uint64_t reference_width, std::uint64_t reference_height,
    const SimilarityTransform& transform, normalization::NormalizationMap normalization) {
  RegisteredFrameMapping m(1, reference_width, reference_height, transform,
                           std::move(normalization));
  QUORB_TRY(m.validate());
  return m;
}

// Builds without any check, so validate() or extract() must catch bad stored fields.
RegisteredFrameMapping RegisteredFrameMapping::from_fields(
    std::uint32_t schema_version, std::uint64_t reference_width, std::uint64_t reference_height,
    const SimilarityTransform& transform, normalization::NormalizationMap normalization) {
  return {schema_version, reference_width, reference_height, transform, std::move(normalization)};
}

// Checks run in a fixed order: version, size, transform, warp, the map itself, then the map's
// grid. The first failure decides the error. Only the grid mismatch and the map's own failures
// carry the normalization kind.
std::expected<void, Error> RegisteredFrameMapping::validate() const {
  if (schema_version_ != 1) {
    return std::unexpected(registration_error(
        "unsupported registered frame mapping schema version " + std::to_string(schema_version_)));
  }
  if (reference_width_ == 0 || reference_height_ == 0) {
    return std::unexpected(
        registration_error("registered frame reference dimensions must be non-zero"));
  }
  const SimilarityTransform& t = transform_;
  // The negated scale test also rejects a NaN scale. Rotation only needs to be finite, so more
  // than a turn passes.
  if (!(std::isfinite(t.scale) && t.scale > 0.0) || !std::isfinite(t.rotation) ||
      !std::isfinite(t.translation_x) || !std::isfinite(t.translation_y)) {
    return std::unexpected(
        registration_error("resampling transform must be finite with a positive scale"));
  }
  // The warp is checked only when one is set.
  if (warp_ && !warp_->is_valid()) return std::unexpected(registration_error(kBadWarp));
  QUORB_TRY(normalization_.validate());
  if (normalization_.width != reference_width_ || normalization_.height != reference_height_) {
    return std::unexpected(
        Error::with_message(Error::Kind::kNormalization,
                            "registered frame normalization grid does not match its reference"));
  }
  return {};
}

// The warp is assigned only after the check, so a failed call leaves the previous warp.
std::expected<void, Error> RegisteredFrameMapping::set_warp(std::optional<PolynomialWarp> warp) {
  if (warp && !warp->is_valid()) return std::unexpected(registration_error(kBadWarp));
  warp_ = std::move(warp);
  return {};
}

// Validates the new mapping without a warp, then copies this mapping's warp through set_warp,
// which checks it again.
std::expected<RegisteredFrameMapping, Error> RegisteredFrameMapping::with_normalization(
    normalization::NormalizationMap normalization) const {
  RegisteredFrameMapping m(schema_version_, reference_width_, reference_height_, transform_,
                           std::move(normalization));
  QUORB_TRY(m.validate());
  QUORB_TRY(m.set_warp(warp_));
  return m;
}

// Validation runs on every call because a mapping from from_fields may be invalid. Resampling uses
// the warp when present and the similarity otherwise, and the region origin places the region
// within the normalization map.
std::expected<quorb_raster::LinearImage, Error> RegisteredFrameMapping::extract(
    const quorb_raster::LinearImage& frame, const GridRegion& region,
    const Sampling& sampling) const {
  QUORB_TRY(validate());
  const RegistrationGeometry geometry =
      warp_ ? RegistrationGeometry(*warp_) : RegistrationGeometry(transform_);
  QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage out,
                         resample_region_geometry(frame, reference_width_, reference_height_,
                                                  region, geometry, sampling));
  QUORB_TRY(normalization_.apply_region(out, region.x, region.y));
  return out;
}

std::expected<quorb_raster::LinearImage, Error> RegisteredFrameMapping::extract_region_with(
    const quorb_raster::LinearImage& frame, const GridRegion& region,
    Interpolation interpolation) const {
  // Same as extract with plain interpolation sampling.
  return extract(frame, region, Sampling(interpolation));
}

std::expected<quorb_raster::LinearImage, Error> RegisteredFrameMapping::extract_region_photosites(
    const quorb_raster::LinearImage& frame, const GridRegion& region,
    const image::BayerLayout& layout) const {
  // Same as extract with photosite sampling for `layout`.
  return extract(frame, region, Sampling(layout));
}

}  // namespace quorb_stacking::registration
