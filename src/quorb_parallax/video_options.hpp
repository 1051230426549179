// The options that shape the filming of a prepared parallax scene, their rules, the stops a tour
// visits and the video's length.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_parallax/error.hpp"

namespace quorb_parallax::pipeline {

/// A point in image pixels, 0-based, pixel centres at whole numbers.
using Point = std::pair<double, double>;

/// One stop of a tour; angles in degrees, times in seconds.
struct TourStop {
  std::optional<Point> focus;   ///< absent: the whole image
  std::optional<double> depth;  ///< parsecs, where the caller gives one
  std::optional<std::string> title;
  double dolly = 0.0;
  double zoom = 1.0;
  double turn = 0.0;
  double pan = 0.0;
  double travel = 0.0;
  double hold = 0.0;
  double spin = 0.0;
  double push = 0.0;

  friend bool operator==(const TourStop&, const TourStop&) = default;
};

/// A request for a planned tour of the catalogued objects.
struct AutoTour {
  std::optional<std::uint64_t> targets;  ///< absent: every target worth a visit
  double hold = 0.0;                     ///< seconds at each target
  double motion = 0.0;                   ///< factor on the planned turns and pans

  /// The request's rule as the Options error.
  [[nodiscard]] std::expected<void, Error> check() const;
};

/// A label of the caller's own, at an image place with the radius of the marked region.
struct CustomLabel {
  std::string text;
  double x = 0.0;
  double y = 0.0;
  double radius = 0.0;
};

/// Largest frame side accepted (pixels); larger frames are refused before any allocation.
inline constexpr std::uint64_t kMaxFrameSide = 16384;

/// Everything that shapes the filming. Defaults are the keyword parser's starting values.
struct VideoOptions {
  enum class Start : std::uint8_t { kFocus, kWhole };
  enum class Easing : std::uint8_t { kLinear, kInOut };
  enum class Quality : std::uint8_t { kStandard, kHigh };

  std::optional<Point> focus;
  std::optional<AutoTour> auto_tour;
  std::vector<TourStop> tour;
  std::vector<CustomLabel> labels;
  std::optional<std::string> watermark;
  double dolly = 0.4;
  double truck = 0.0;
  double truck_angle_deg = 0.0;
  double pan = 0.0;
  double zoom = 1.0;
  double zoom_end = 1.0;
  std::array<double, 2> rotate_deg{0.0, 0.0};
  double growth_limit = 4.0;
  double fade_from = 6.0;
  double tour_glide = 0.2;
  std::uint64_t width = 1920;
  std::uint64_t height = 1080;
  double move_seconds =
      8.0;  ///< length of a single move (`seconds`); `seconds()` is the video's length
  double overlay_density = 0.6;
  std::uint32_t fps = 30;
  Start start = Start::kFocus;
  Easing easing = Easing::kInOut;
  Quality quality = Quality::kStandard;
  bool tour_titles = false;
  bool tour_loop = false;
  bool overlay = false;
  std::array<std::uint8_t, 3> label_color{240, 244, 248};

  /// The first broken rule as the Options error; changes nothing.
  [[nodiscard]] std::expected<void, Error> check() const;
  /// The stops the camera actually visits: the caller's, with the loop closed for `tour_loop`.
  [[nodiscard]] std::vector<TourStop> stops() const;
  /// The video's length in seconds.
  [[nodiscard]] double seconds() const;
};

/// The frame-size rules: both sides even and at least 16, and at most kMaxFrameSide.
[[nodiscard]] std::expected<void, Error> check_frame(std::uint64_t width, std::uint64_t height);

/// The focus point and every stop's place must lie inside the scene image.
[[nodiscard]] std::expected<void, Error> check_places(const VideoOptions& options,
                                                      std::uint64_t image_width,
                                                      std::uint64_t image_height);

}  // namespace quorb_parallax::pipeline
