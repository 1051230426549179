// Texts, colours and depths of label marks.
#include "quorb_parallax/overlay/marks.hpp"

#include "quorb_parallax/overlay/names.hpp"

namespace quorb_parallax::overlay {

std::string mark_text(const quorb::objects::SkyObject& object) {
  // An empty common name, or one equal to the designation, gives the designation alone. Otherwise
  // the text is "M 42 · Orion Nebula".
  if (object.common_name.empty() || object.common_name == object.name) return object.name;
  return object.name + " \u00b7 " + object.common_name;
}

quorb_draw::Colour mark_colour(std::string_view identifier) {
  // Checks run in order, so the first match decides, and an unmatched identifier gets the final
  // default colour.
  const std::string_view id = trim_white_space(identifier);
  if (word(id, "PGC")) return {0xA1, 0xAE, 0xD8};
  if (word(id, "UGC")) return {0x79, 0xAF, 0xF5};
  if (word(id, "LBN")) return {0xA2, 0xD9, 0x6F};
  if (word(id, "Ced") || word(id, "Cederblad")) return {0x70, 0xD7, 0xD0};
  if (word(id, "LDN") || numbered(id, "B")) return {0xB4, 0xA3, 0xF0};
  if (word(id, "SNR")) return {0xF1, 0x87, 0x82};
  if (sharpless(id) || word(id, "vdB")) return {0xEE, 0x9A, 0x78};
  if (numbered(id, "M")) return {0xF2, 0xCA, 0x72};
  if (numbered(id, "NGC")) return {0x55, 0xCF, 0xFF};
  if (numbered(id, "IC")) return {0x72, 0xDF, 0xB9};
  return {0xC1, 0xD1, 0xD3};
}

Mark user_mark(const scene::Scene& scene, std::string text, double x, double y, double radius,
               quorb_draw::Colour colour) {
  Mark m;
  m.marker = CircleMarker{radius};
  m.text = std::move(text);
  m.x = x;
  m.y = y;
  // Like an extended mark, a user mark takes the depth of the plane under (x, y), else the far
  // depth.
  m.depth = scene.plane_depth_at(x, y).value_or(scene.far_depth);
  m.colour = colour;
  return m;
}

}  // namespace quorb_parallax::overlay
