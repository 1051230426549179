// Fitting the camera move inside the picture: guarded depths, the inside test and the searches
// that zoom in, delay the sideways travel and reduce pan and truck.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "quorb_parallax/events.hpp"
#include "quorb_parallax/render/shot.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::render {

/// One depth at which frames must not show past the marked image edges.
struct Guard {
  double depth = 0.0;
  bool left = false, top = false, right = false, bottom = false;
  bool fades = false;  ///< a depth plane's guard: skipped once the plane has faded out
};

/// The caller's stop check, asked before every candidate test; once it has said yes every
/// later test fails without asking again.
class StopCheck {
 public:
  explicit StopCheck(std::function<bool()> check) : check_(std::move(check)) {}
  /// Whether to stop now (asks the caller unless it already said yes).
  [[nodiscard]] bool stop();
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

 private:
  std::function<bool()> check_;
  bool stopped_ = false;
};

/// The far field, the second layer and the far stars on all edges, then the depth planes
/// whose light reaches an image edge.
[[nodiscard]] std::vector<Guard> guarded_depths(const scene::Scene& scene);

/// Whether one frame stays inside the image at every guarded depth.
[[nodiscard]] bool inside(const Shot& shot, const Geometry& scene, const View& view,
                          const std::vector<Guard>& guards);

/// Every frame of `shot` inside, tested in parallel with an early stop.
[[nodiscard]] bool inside_throughout(const Shot& shot, const Geometry& scene,
                                     const std::vector<Guard>& guards);

/// A tour with some stops' zoom raised so every frame is inside, or none.
[[nodiscard]] std::optional<Shot> zoom_stops(Shot shot, const Geometry& scene,
                                             const std::vector<Guard>& guards, StopCheck& stop);

/// The fit: the fitted shot and the record of what changed.
[[nodiscard]] std::pair<Shot, FitRecord> fitted_until(const Shot& shot, const Geometry& scene,
                                                      const std::vector<Guard>& guards,
                                                      StopCheck& stop);

/// The fit followed by the final inside check and its notes and warning.
[[nodiscard]] std::pair<Shot, FitRecord> fit_and_report(const Shot& shot, const Geometry& scene,
                                                        const std::vector<Guard>& guards,
                                                        StopCheck& stop,
                                                        const pipeline::Reporter& reporter);

}  // namespace quorb_parallax::render
