// Filming a prepared scene: the settled tour, the fitted camera move, the label marks and the
// planned overlay of one video.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "quorb_parallax/error.hpp"
#include "quorb_parallax/events.hpp"
#include "quorb_parallax/light.hpp"
#include "quorb_parallax/overlay/overlay.hpp"
#include "quorb_parallax/render/shot.hpp"
#include "quorb_parallax/scene_options.hpp"
#include "quorb_parallax/scene_types.hpp"
#include "quorb_parallax/video_options.hpp"

namespace quorb_parallax::pipeline {

/// A filmed parallax video; nothing of it changes after filming.
class Parallax {
 public:
  VideoOptions options;  ///< as filmed (a planned tour in place of the automatic one)
  render::Shot shot;
  std::optional<overlay::Overlay> overlay;
  scene::Summary summary;
  std::shared_ptr<const scene::Prepared> prepared;

  /// Films `options` on the prepared scene, reporting notes and warnings as they happen; the
  /// stop check (may be empty) can end filming with the Stopped error.
  [[nodiscard]] static std::expected<Parallax, Error> film(
      std::shared_ptr<const scene::Prepared> prepared, const VideoOptions& options,
      const Reporter& reporter, const std::function<bool()>& stop);

  /// Prepares the scene of one picture (see prepare.hpp) and films it once with `options`.
  [[nodiscard]] static std::expected<Parallax, Error> prepare(
      const DisplayView& starless, const DisplayView& stars, const quorb::wcs::Wcs& wcs,
      const SceneOptions& scene_options, const VideoOptions& options, const Reporter& reporter,
      const std::function<bool()>& stop);

  /// The number of frames.
  [[nodiscard]] std::uint64_t frame_count() const noexcept { return shot.frames; }

  /// Frame `index` (below the frame count): the canvas at the shot's quality in display bytes,
  /// then the overlay. Only reads, so any number of frames may be drawn at once; a frame too
  /// large to allocate is refused.
  [[nodiscard]] std::expected<Rgb8Image, Error> frame(std::uint64_t index) const;
};

/// The camera move of `options` on the scene, before fitting.
[[nodiscard]] render::Shot build_shot(const VideoOptions& options, const scene::Scene& scene);

}  // namespace quorb_parallax::pipeline
