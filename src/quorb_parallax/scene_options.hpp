// The options that shape a parallax scene, the caller's dust map and plane masks, their checks,
// and the distances given by object name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorb/objects/objects_model.hpp"
#include "quorb_parallax/error.hpp"

namespace quorb_parallax::dust {

/// A dust opacity map given by the caller: one value per map pixel, row-major, 0 clear to 1
/// opaque. Only its shape need match the picture.
struct DustMap {
  std::vector<float> values;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  /// The first broken rule as its message, or nothing.
  [[nodiscard]] std::expected<void, std::string> check() const;
};

}  // namespace quorb_parallax::dust

namespace quorb_parallax::plane {

/// A depth plane given by the caller: how much of each pixel belongs to it (0 to 1), its name
/// and its distance in parsecs.
struct PlaneMask {
  std::vector<float> values;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string name;
  double distance_pc = 0.0;

  /// The first broken rule as its message, or nothing.
  [[nodiscard]] std::expected<void, std::string> check() const;
};

}  // namespace quorb_parallax::plane

namespace quorb_parallax::pipeline {

/// Distances in parsecs given by the caller, by catalogued object identifier.
using GivenDistances = std::unordered_map<std::string, double>;

/// Everything that shapes the scene (distances in parsecs, magnitudes in Gaia G).
struct SceneOptions {
  std::optional<double> distance_pc;
  std::optional<std::pair<double, double>> distance_focus;
  std::optional<double> unmatched_distance_pc;
  std::vector<std::pair<std::string, double>> named_distances;
  std::optional<std::filesystem::path> objects;
  std::optional<std::filesystem::path> object_distances;
  std::optional<std::filesystem::path> star_distances;
  float gaia_max_mag = 16.0F;
  std::optional<std::filesystem::path> gaia_cache;
  bool online = true;
  std::optional<std::uint64_t> max_stars;
  /// True for "drop" (stars beyond max_stars are dropped), false for "field".
  bool small_stars = true;
  bool keep_galaxies = false;
  bool dust = true;
  float dust_opacity = 3.0F;
  std::vector<plane::PlaneMask> plane_masks;
  std::optional<dust::DustMap> dust_map;
  bool depth_planes = false;

  /// The first broken rule, as the Options error.
  [[nodiscard]] std::expected<void, Error> check() const;
};

/// The distance the caller gave for `object`: its identifier first, then its aliases in stored
/// order; exact text comparison.
[[nodiscard]] std::optional<double> given_distance(const GivenDistances& table,
                                                   const quorb::objects::SkyObject& object);

}  // namespace quorb_parallax::pipeline
