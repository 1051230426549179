// Automatic tour planning: which catalogued objects are worth a visit, in which order, and the
// camera values of every stop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb/objects/objects.hpp"
#include "quorb/wcs.hpp"
#include "quorb_parallax/error.hpp"
#include "quorb_parallax/scene_types.hpp"
#include "quorb_parallax/video_options.hpp"

namespace quorb_parallax::tour {

/// Image and frame sizes in pixels, as f64.
struct Sizes {
  double width = 0.0, height = 0.0;
  double frame_width = 0.0, frame_height = 0.0;
};

/// A catalogued object worth a visit.
struct Target {
  std::optional<double> depth;  ///< parsecs, only when it differs from the background's
  std::string label;
  double x = 0.0, y = 0.0;
  double radius = 0.0;  ///< semi-major radius, image pixels
  double score = 0.0;
  double relative_depth = 1.0;
};

/// One planned stop (the keys of the Python stop dictionaries).
struct PlannedStop {
  std::optional<std::pair<double, double>> focus;  ///< none: the whole image
  std::optional<double> depth;
  std::optional<std::string> title;
  double dolly = 0.0, zoom = 1.0, rotate_deg = 0.0, pan = 0.0;
  double travel = 0.0, hold = 0.0, spin_deg = 0.0, push = 0.0;
  std::optional<std::string> name;
};

/// A planned tour: its stops, and the best target's label and centre.
struct PlannedTour {
  std::vector<PlannedStop> stops;
  std::string focus_name;
  std::pair<double, double> focus{0.0, 0.0};
};

/// The framing value of an object of centre (x, y) and radius, or none when it is larger than
/// the whole view and not near an edge.
[[nodiscard]] std::optional<double> view_fraction(double x, double y, double radius,
                                                  const Sizes& sizes);

/// The score of an object worth visiting (name class, magnitude, common name and size).
[[nodiscard]] double score(const quorb::objects::SkyObject& object);

/// The chosen targets, best first.
[[nodiscard]] std::vector<Target> targets(const std::vector<quorb::objects::PlacedObject>& objects,
                                          const Sizes& sizes, std::optional<std::uint64_t> count);

/// The stops in visiting order.
[[nodiscard]] std::vector<PlannedStop> plan(double hold, double motion, double depth_span,
                                            const std::vector<Target>& targets, const Sizes& sizes);

/// Checks the request and the frame, opens the object catalog, and plans the tour of the
/// objects in the image footprint; with a scene, targets on a depth plane get its depth.
[[nodiscard]] std::expected<PlannedTour, Error> plan_tour_in(
    const quorb::wcs::Wcs& wcs, std::uint32_t width, std::uint32_t height,
    const std::optional<std::filesystem::path>& objects, std::uint64_t frame_width,
    std::uint64_t frame_height, const pipeline::AutoTour& request, const scene::Scene* scene);

}  // namespace quorb_parallax::tour
