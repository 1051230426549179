// Checks of the scene options, dust maps and plane masks; distances given by name.
#include "quorb_parallax/scene_options.hpp"

#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"

namespace quorb_parallax {
namespace {

// Message texts for one raster kind, so the shared check can report dust-map or plane-mask
// wording; count_prefix is followed by the value count and the pixel size.
struct RasterTexts {
  const char* empty;
  const char* count_prefix;
  const char* range;
};

// Applies three checks in a fixed order and returns the first that fails: a zero side, then a
// value count that differs from width × height, then any value outside [0, 1].
std::expected<void, std::string> check_raster(const std::vector<float>& values, std::uint64_t width,
                                              std::uint64_t height, const RasterTexts& texts) {
  // This test comes before the count test, so a 0 × 3 raster with no values is reported as empty
  // rather than as a count mismatch.
  if (width == 0 || height == 0) return std::unexpected(std::string(texts.empty));
  // checked_mul gives no value when width × height overflows, and that case takes the count
  // message. For example, a 2 × 2 raster with 3 values yields "… has 3 values for 2×2 pixels".
  const std::optional<std::uint64_t> count = quorb_base::limits::checked_mul(width, height);
  if (!count || values.size() != *count) {
    return std::unexpected(std::string(texts.count_prefix) + std::to_string(values.size()) +
                           " values for " + std::to_string(width) + "\u00d7" +
                           std::to_string(height) + " pixels");
  }
  for (const float v : values) {
    // The comparison is negated so that NaN fails. Exactly 0 and 1 pass; 1.0000001F fails.
    if (!(v >= 0.0F && v <= 1.0F)) return std::unexpected(std::string(texts.range));
  }
  return {};
}

// Rejects zero, negatives, NaN and both infinities, while the smallest subnormal still passes.
bool positive_finite(double v) noexcept {
  return std::isfinite(v) && v > 0.0;
}

// The six ASCII white-space characters, matched directly without any locale.
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::expected<void, std::string> dust::DustMap::check() const {
  return check_raster(values, width, height,
                      {"the dust map is empty", "the dust map has ",
                       "the dust map's opacity must lie between 0 and 1"});
}

std::expected<void, std::string> plane::PlaneMask::check() const {
  return check_raster(values, width, height,
                      {"the plane mask is empty", "the plane mask has ",
                       "the plane mask's values must lie between 0 and 1"});
}

// Checks run in a fixed order and the first failure is returned, always as an Options error. A NaN
// opacity is therefore reported even when a distance is also bad.
std::expected<void, Error> pipeline::SceneOptions::check() const {
  // Negated so that NaN fails; infinity fails through isfinite. -0.0 passes because -0.0 >= 0.
  if (!(std::isfinite(dust_opacity) && dust_opacity >= 0.0F)) {
    return std::unexpected(Error::options("the dust opacity must be at least 0"));
  }
  if (dust_map) {
    // A dust map with the dust off is rejected before the map itself is checked, so even a broken
    // map gets this message.
    if (!dust) return std::unexpected(Error::options("a dust map needs the dust on"));
    // The map's own message becomes the Options error text unchanged, for example "the dust map is
    // empty".
    QUORB_TRY_MAPPED(dust_map->check(), Error::options);
  }
  // Each optional distance is checked only when it is present, and both share one message.
  if ((distance_pc && !positive_finite(*distance_pc)) ||
      (unmatched_distance_pc && !positive_finite(*unmatched_distance_pc))) {
    return std::unexpected(Error::options("the distances must be positive numbers of parsecs"));
  }
  // Only NaN and infinity are rejected; there is no range, so a magnitude of 99 passes.
  if (!std::isfinite(gaia_max_mag)) {
    return std::unexpected(Error::options("the faintest Gaia magnitude must be a number"));
  }
  // Both coordinates must be finite. Nothing here compares the focus with the image size.
  if (distance_focus &&
      !(std::isfinite(distance_focus->first) && std::isfinite(distance_focus->second))) {
    return std::unexpected(Error::options("the distance focus must be a point"));
  }
  // Masks are checked in list order, and the first bad one stops the check. A mask's distance is
  // checked before its raster, and raster messages get the mask's name as a prefix, as in "loop:
  // …".
  for (const plane::PlaneMask& mask : plane_masks) {
    if (!positive_finite(mask.distance_pc)) {
      return std::unexpected(Error::options("the depth plane " + mask.name +
                                            "'s distance must be a positive number of parsecs"));
    }
    QUORB_TRY_MAPPED(mask.check(),
                     [&](const std::string& e) { return Error::options(mask.name + ": " + e); });
  }
  for (const auto& [name, distance] : named_distances) {
    std::size_t first = 0;
    while (first < name.size() && is_space(name[first])) ++first;
    if (first == name.size() || !positive_finite(distance)) {
      return std::unexpected(Error::options(
          "a distance given for an object needs the object's name and a positive number of "
          "parsecs"));
    }
  }
  return {};
}

// The identifier is looked up before any alias, and aliases are tried in the object's stored
// order, so the first hit wins. An empty table returns at once.
std::optional<double> pipeline::given_distance(const GivenDistances& table,
                                               const quorb::objects::SkyObject& object) {
  if (table.empty()) return std::nullopt;
  if (const auto it = table.find(object.metadata.id); it != table.end()) return it->second;
  for (const std::string& alias : object.metadata.aliases) {
    if (const auto it = table.find(alias); it != table.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace quorb_parallax
