// The fitted camera move of a parallax video and the per-frame camera numbers it gives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorb_parallax::render {

/// A pair of f64 (x, y).
struct Vec2 {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

/// The scene values the camera reads: image size W x H (level 0 of the far field), the far
/// field's depth D (parsecs) and the focal length c (pixels per radian).
struct Geometry {
  double width = 0.0;
  double height = 0.0;
  double far_depth = 0.0;
  double focal = 0.0;
};

/// One tour stop as the camera uses it (angles in radians, times in seconds).
struct ShotStop {
  double x = 0.0, y = 0.0;
  double dolly = 0.0, zoom = 1.0, turn = 0.0, pan = 0.0;
  double travel = 0.0, hold = 0.0, spin = 0.0, push = 0.0;
  double depth_ratio = 1.0;  ///< depth of the place / D
};

/// Where the first frame looks and how many image pixels one frame pixel spans there.
struct StartView {
  Vec2 centre;
  double scale = 1.0;
};

/// The camera's state on one frame before it is turned into a view.
struct Pose {
  Vec2 target;
  Vec2 truck;
  double remaining = 1.0;
  double pan = 0.0;
  double zoom = 1.0;
  double roll = 0.0;
};

/// The affine map from frame pixels to source-image pixels of one depth.
struct PlaneMap {
  Vec2 origin, du, dv;
};

/// Per-frame camera numbers: a plane at depth d maps frame pixel P to the image point
/// S + (R(θ)(P − F) + h + (a/e) g) · k e / (a d), e = d − z.
struct View {
  Vec2 image_centre;  ///< S
  Vec2 shift;         ///< g
  Vec2 pan_offset;    ///< h
  Vec2 frame_centre;  ///< F
  double cos_roll = 1.0, sin_roll = 0.0;
  double focal = 0.0;         ///< k
  double camera_depth = 0.0;  ///< z
  double scale = 1.0;         ///< a

  /// The map of a plane at `depth`, or none when it is behind or too near the camera.
  [[nodiscard]] std::optional<PlaneMap> plane_map(double depth) const noexcept;
  /// Image point of frame point p at `depth` (the plane map, without the existence test).
  [[nodiscard]] Vec2 to_image(Vec2 p, double depth) const noexcept;
};

/// The camera move of one video.
struct Shot {
  std::vector<ShotStop> stops;  ///< fewer than two: a single move
  Vec2 focus;
  double dolly = 0.4;
  Vec2 truck;
  double truck_amount = 0.0;  ///< the asked `truck` (signed), for the fit's record
  double zoom = 1.0, zoom_end = 1.0;
  double lead = 1.0;
  double pan = 0.0;
  double roll_first = 0.0, roll_last = 0.0;
  double glide = 0.2;
  std::uint64_t width = 1920, height = 1080;
  std::uint64_t frames = 2;
  double growth_limit = 4.0;
  double sprite_power = 0.5;
  double fade_from = 6.0;
  bool start_whole = false;
  bool looping = false;
  bool in_out = true;
  bool high_quality = false;

  [[nodiscard]] bool is_tour() const noexcept { return stops.size() >= 2; }
  /// The frame's time share u in [0, 1] (a looping tour stops one step short of the seam).
  [[nodiscard]] double frame_time(std::uint64_t frame) const noexcept;
  /// The view of one frame; only reads, any number of threads at once.
  [[nodiscard]] View view(const Geometry& scene, std::uint64_t frame) const;
  /// Turns a pose into a view for a frame of `width` x `height`.
  [[nodiscard]] static View place(std::uint64_t width, std::uint64_t height, const Geometry& scene,
                                  const StartView& start, const Pose& pose);
  /// The start view framed on `point` at `zoom`.
  [[nodiscard]] StartView start_on(const Geometry& scene, Vec2 point) const noexcept;
  /// The rates of change of the six tour keys at stop `i`.
  [[nodiscard]] std::array<double, 6> tour_path(const Geometry& scene, std::size_t i) const;
};

/// (arrive, leave) of each stop, seconds from the start of the video.
[[nodiscard]] std::vector<std::pair<double, double>> tour_times(const std::vector<ShotStop>& stops);

/// The ramp of a motion: the share done after tau seconds of a window of length `length`.
[[nodiscard]] double ramp(double tau, double length) noexcept;

}  // namespace quorb_parallax::render
