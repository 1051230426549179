// Label marks: the text, colour and marker of a labelled object, and the depth its label lives
// at in the scene.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorb/objects/objects_model.hpp"
#include "quorb_draw/mask.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::overlay {

/// The marker drawn at a labelled object besides its text.
struct EllipseMarker {
  std::optional<double> angle_deg;
  double a = 0.0, b = 0.0;
};
struct OutlineMarker {
  std::vector<std::vector<std::array<double, 2>>> polylines;
};
struct PlainMarker {};
struct CircleMarker {
  double radius = 0.0;
};
using Marker = std::variant<EllipseMarker, OutlineMarker, PlainMarker, CircleMarker>;

/// One label.
struct Mark {
  Marker marker;
  std::string text;
  std::optional<quorb::objects::SkyObject> object;
  double x = 0.0, y = 0.0;
  double depth = 0.0;
  double a = 0.0, b = 0.0;
  bool star = false;
  quorb_draw::Colour colour;
};

/// "identifier · name", or the identifier alone when the name is empty or the same.
[[nodiscard]] std::string mark_text(const quorb::objects::SkyObject& object);

/// The label colour of a catalogued identifier, by its catalogue.
[[nodiscard]] quorb_draw::Colour mark_colour(std::string_view identifier);

/// The colour of catalogued stars' labels.
inline constexpr quorb_draw::Colour kStarColour{0xFF, 0xD4, 0x79};

/// A mark of one of the caller's labels: a circle of its radius at its place, on the first
/// depth plane that covers the place, else on the far field.
[[nodiscard]] Mark user_mark(const scene::Scene& scene, std::string text, double x, double y,
                             double radius, quorb_draw::Colour colour);

}  // namespace quorb_parallax::overlay
