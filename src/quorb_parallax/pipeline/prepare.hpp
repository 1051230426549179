// Scene preparation: one picture (starless and stars images with its plate solution) turned
// into the camera-independent prepared scene every video of that picture is filmed from.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "quorb/wcs.hpp"
#include "quorb_parallax/error.hpp"
#include "quorb_parallax/events.hpp"
#include "quorb_parallax/field.hpp"
#include "quorb_parallax/light.hpp"
#include "quorb_parallax/pipeline/summary.hpp"
#include "quorb_parallax/scene_options.hpp"
#include "quorb_parallax/scene_types.hpp"
#include "quorb_parallax/video_options.hpp"

namespace quorb_parallax::pipeline {

/// The caller's stop check: true when the work is to stop.
using StopCheck = std::function<bool()>;

/// The prepared scene, shared read-only by every video of the picture, and the full summary of
/// the preparation (with the lifted planes).
struct PreparedScene {
  std::shared_ptr<const scene::Prepared> prepared;
  Summary summary;
};

/// The distance of the stars that have none, from the distances the others have (any order) and
/// the background distance B: the median when B lies nearer than it, else the 90th percentile (B
/// when no star has a distance); one that lies within 3 % of B moves to 1.03 × B, or to 0.97 × B
/// when it is nearer than B, so those stars never sit in the background's plane.
[[nodiscard]] double unmatched_distance(std::vector<double> distances, double background_pc);

/// Every step of the preparation up to the prepared scene (`Parallax::prepare` then films it), in
/// their fixed order, with the notes and warnings sent to `report` and the stop check polled after
/// the stars are found, after their distances, after the planes are lifted and at the end.
/// `queries` builds the online client of the catalogue stars (empty: the sky-survey client).
[[nodiscard]] std::expected<PreparedScene, Error> prepare_scene(
    const DisplayView& starless, const DisplayView& stars, const quorb::wcs::Wcs& wcs,
    const SceneOptions& options, const VideoOptions& video, const Reporter& report,
    const StopCheck& stop, const field::QueryFactory& queries = {});

}  // namespace quorb_parallax::pipeline
