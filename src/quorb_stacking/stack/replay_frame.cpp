// Bringing one admitted frame back for a reintegration or a drizzle: the files a pass reads, the
// calibrated frame, the registered and normalized frame, and the form the frame cache keeps.
#include "quorb_base/expected.hpp"
#include "quorb_stacking/registration/resample.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"
#include "quorb_stacking/stack/renormalizer.hpp"

namespace quorb_stacking::stack {
namespace {

// The region from the origin with the reference's full width and height, so every reference pixel
// is produced.
registration::GridRegion whole_grid(const registration::RegisteredFrameMapping& mapping) {
  return {0, 0, mapping.reference_width(), mapping.reference_height()};
}

/// The frame resampled onto the whole reference grid by its geometry alone (warp, else
/// similarity); no normalization touches the samples.
std::expected<quorb_raster::LinearImage, Error> by_geometry(
    const registration::RegisteredFrameMapping& mapping, const quorb_raster::LinearImage& image,
    const registration::Sampling& sampling) {
  // A mapping that fails validation stops here with its error, before any geometry is taken from
  // it.
  QUORB_TRY(mapping.validate());
  // A warp, when the mapping has one, takes precedence over the similarity transform.
  const registration::RegistrationGeometry geometry =
      mapping.warp() ? registration::RegistrationGeometry(*mapping.warp())
                     : registration::RegistrationGeometry(mapping.transform());
  return registration::resample_region_geometry(image, mapping.reference_width(),
                                                mapping.reference_height(), whole_grid(mapping),
                                                geometry, sampling);
}

}  // namespace

// Lists the files a replay of frame index reads: the cached frame file when a demosaic stack has a
// cache whose slot for this index holds a frame, else the frame's source path, else nothing for a
// frame supplied as pixels. A bayer_drizzle stack never takes the cache branch.
std::vector<std::filesystem::path> LiveStacker::replay_files(std::size_t index,
                                                             const AdmittedFrame& frame,
                                                             const FrameCache* cache) const {
  // The index is bounded by the cache size before slot() is asked for it.
  if (cache != nullptr && options_.cfa_integration == CfaIntegration::kDemosaic &&
      index < cache->size()) {
    const CacheSlot slot = cache->slot(index);
    if (holds_frame(slot)) {
      return {cache->frame_path(index)};
    }
  }
  if (!frame.source) return {};
  return {frame.source->path};
}

// Reads the source with the calibration masters and returns its pixels unresampled, together with
// the Bayer layout the FITS frame reports, if any.
std::expected<CalibratedFrame, Error> LiveStacker::read_calibrated(
    const AdmittedFrame& frame, const calibration::CalibrationMasters& masters) const {
  QUORB_ASSIGN_OR_RETURN(fits::FitsFrame f, read_source(frame, masters));
  std::optional<image::BayerLayout> layout = f.layout();
  return CalibratedFrame{std::move(f.image), layout};
}

// Rebuilds frame index on the reference grid for a reintegration or a drizzle. With a
// renormalizer, its stored or newly refitted map replaces the ledger's normalization; without one,
// the ledger map is used.
std::expected<ReplayedFrame, Error> LiveStacker::replay_frame(
    const AdmittedFrame& frame, const calibration::CalibrationMasters& masters, std::size_t index,
    Renormalizer* renormalizer, const FrameCache* cache) const {
  // A bayer_drizzle stack reads and converts the source here itself, so the cache argument is
  // never used on this path.
  if (options_.cfa_integration == CfaIntegration::kBayerDrizzle) {
    QUORB_ASSIGN_OR_RETURN(fits::FitsFrame f, read_source(frame, masters));
    QUORB_ASSIGN_OR_RETURN(auto converted, fits::FitsFrame::into_prepared_with_layout(
                                               std::move(f), options_.demosaic));
    const quorb_raster::LinearImage& working = converted.first.image;
    const std::optional<image::BayerLayout>& layout = converted.second;
    const registration::GridRegion region = whole_grid(frame.mapping);
    // Without a renormalizer the ledger mapping registers and normalizes in one extract: per
    // photosite for a Bayer frame, by interpolation otherwise.
    if (renormalizer == nullptr) {
      QUORB_ASSIGN_OR_RETURN(
          quorb_raster::LinearImage out,
          layout ? frame.mapping.extract_region_photosites(working, region, *layout)
                 : frame.mapping.extract_region_with(working, region, options_.interpolation));
      return ReplayedFrame{std::move(out), layout};
    }
    // The refit needs the frame's background before any normalization, so the frame is first
    // extracted through a copy of its mapping whose normalization is the identity of reference_.
    QUORB_ASSIGN_OR_RETURN(
        registration::RegisteredFrameMapping identity,
        frame.mapping.with_normalization(normalization::NormalizationMap::identity(reference_)));
    QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage unnormalized,
                           identity.extract_region_with(working, region, options_.interpolation));
    QUORB_ASSIGN_OR_RETURN(normalization::NormalizationMap map,
                           renormalizer->map_for(frame, index, unnormalized));
    // A Bayer frame is extracted a second time, as photosites through the mapping carrying the
    // refitted map, because the unnormalized image above was resampled by interpolation rather
    // than per photosite.
    if (layout) {
      QUORB_ASSIGN_OR_RETURN(registration::RegisteredFrameMapping refitted,
                             frame.mapping.with_normalization(std::move(map)));
      QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage out,
                             refitted.extract_region_photosites(working, region, *layout));
      return ReplayedFrame{std::move(out), layout};
    }
    // Otherwise the refitted map is applied in place to the interpolated image, and no second
    // resample is made.
    QUORB_TRY(map.apply(unnormalized));
    return ReplayedFrame{std::move(unnormalized), layout};
  }
  // Other CFA modes get the registered frame from prepared_into, with the cache passed along, and
  // normalize it here.
  QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage image,
                         prepared_into(index, frame, masters, cache, {}));
  normalization::NormalizationMap map;
  if (renormalizer != nullptr) {
    QUORB_ASSIGN_OR_RETURN(map, renormalizer->map_for(frame, index, image));
  } else {
    map = frame.mapping.normalization();
  }
  QUORB_TRY(map.apply(image));
  // The layout is not reported on this path, even when the source is a Bayer frame.
  return ReplayedFrame{std::move(image), std::nullopt};
}

// Builds the form the frame cache keeps, from the source re-read with the masters and converted
// the same way as in a bayer_drizzle replay.
std::expected<KeptFrame, Error> LiveStacker::kept_frame(
    const AdmittedFrame& frame, const calibration::CalibrationMasters& masters) const {
  QUORB_ASSIGN_OR_RETURN(fits::FitsFrame f, read_source(frame, masters));
  QUORB_ASSIGN_OR_RETURN(
      auto converted, fits::FitsFrame::into_prepared_with_layout(std::move(f), options_.demosaic));
  return kept_photosites(frame, converted.first.image, converted.second);
}

// Builds the kept form of an already converted image: the registered image from
// register_unnormalized, plus photosites chosen by the CFA mode, the layout and the normalization
// kind.
std::expected<KeptFrame, Error> LiveStacker::kept_photosites(
    const AdmittedFrame& frame, const quorb_raster::LinearImage& image,
    const std::optional<image::BayerLayout>& layout) const {
  QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage registered, register_unnormalized(frame, image));
  const bool drizzle = options_.cfa_integration == CfaIntegration::kBayerDrizzle;
  const bool local_background =
      options_.normalization.kind == NormalizationMode::Kind::kLocalBackground;
  std::optional<quorb_raster::LinearImage> photosites;
  // Only a photosite stack keeps photosites: a Bayer frame of a demosaic stack is integrated,
  // and so kept, as its registered working image.
  if (drizzle && layout) {
    // A Bayer frame of a bayer_drizzle stack is resampled by geometry with per-photosite sampling,
    // so no normalization touches its samples.
    QUORB_ASSIGN_OR_RETURN(photosites,
                           by_geometry(frame.mapping, image, registration::Sampling(*layout)));
  } else if (drizzle && !local_background) {
    // A frame without a layout in a bayer_drizzle stack without local-background normalization is
    // resampled by geometry with the configured interpolation.
    QUORB_ASSIGN_OR_RETURN(photosites, by_geometry(frame.mapping, image,
                                                   registration::Sampling(options_.interpolation)));
  } else {
    // Every other case, including a frame without a layout in a local-background bayer_drizzle
    // stack, keeps a copy of the registered image.
    photosites = registered;
  }
  // True exactly when the photosites came from by_geometry. For example, demosaic gives false,
  // bayer_drizzle with local background and no layout gives false, and the same stack with a
  // layout gives true.
  const bool keep_signed_zeros = drizzle && (!local_background || layout.has_value());
  return KeptFrame{std::move(*photosites), std::move(registered), keep_signed_zeros};
}

}  // namespace quorb_stacking::stack
