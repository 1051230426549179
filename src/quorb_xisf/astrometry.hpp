// The astrometric solution an XISF image carries as "AstrometricSolution:" properties, and the
// keyed view of those properties with their typed value readers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_xisf/distortion.hpp"
#include "quorb_xisf/error.hpp"
#include "quorb_xisf/xml.hpp"

namespace quorb_xisf {

/// A real vector or matrix property: values in storage order (a matrix row by row).
struct PropertyArray {
  std::vector<double> values;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

/// The "AstrometricSolution:" properties keyed by the rest of their trimmed id; of equal keys
/// the last one given counts. Borrows the elements.
class Properties {
 public:
  /// Plain-text failure of a reader.
  using Message = std::string;

  [[nodiscard]] static Properties create(std::span<const XisfElement> elements);

  [[nodiscard]] bool empty() const noexcept { return by_key_.empty(); }
  [[nodiscard]] bool contains(std::string_view key) const noexcept {
    return by_key_.find(key) != by_key_.end();
  }
  /// True when some key begins with `prefix`.
  [[nodiscard]] bool has_prefix(std::string_view prefix) const noexcept;

  [[nodiscard]] std::expected<std::optional<std::string>, Message> text(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<double>, Message> scalar(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<PropertyArray>, Message> array(
      std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::vector<double>>, Message> vector(
      std::string_view key, std::optional<std::uint64_t> length) const;
  [[nodiscard]] std::expected<std::optional<PropertyArray>, Message> matrix(
      std::string_view key, std::uint64_t columns, std::optional<std::uint64_t> rows) const;

  /// The value, or "{key} is missing".
  template <typename T>
  [[nodiscard]] static std::expected<T, Message> required(std::string_view key,
                                                          std::optional<T> value) {
    if (!value) return std::unexpected(std::string(key) + " is missing");
    return std::move(*value);
  }

 private:
  std::map<std::string, const XisfElement*, std::less<>> by_key_;
};

/// Projection systems, in code order.
enum class ProjectionKind : std::uint8_t {
  kGnomonic,
  kStereographic,
  kZenithalEqualArea,
  kOrthographic,
  kPlateCarree,
  kMercator,
  kHammerAitoff,
};

/// Control points and provenance texts of a solution; every field optional.
struct Provenance {
  std::optional<std::vector<std::pair<double, double>>> celestial_points;
  std::optional<std::vector<std::pair<double, double>>> image_points;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::int64_t>> rejected;
  std::optional<std::string> catalog;
  std::optional<std::string> creation_time;
  std::optional<std::string> creator_application;
  std::optional<std::string> creator_module;
  std::optional<std::string> creator_os;
};

/// Both directions of the distortion layer.
struct Distortion {
  DistortionModel image_to_projection;
  DistortionModel projection_to_image;
};

/// A plate solution as stored; numbers are kept as read.
struct AstrometricSolution {
  std::array<std::uint32_t, 2> version{1, 0};
  ProjectionKind projection_kind = ProjectionKind::kGnomonic;
  std::array<double, 4> linear_transformation{};
  std::array<double, 2> reference_celestial{};
  std::array<double, 2> reference_image{};
  std::array<double, 2> reference_native{};
  std::optional<std::array<double, 2>> celestial_pole_native;
  std::string reference_system = "ICRS";
  /// (image to projection, projection to image), nine values each, row by row.
  std::optional<std::pair<std::array<double, 9>, std::array<double, 9>>> projective;
  std::optional<Distortion> distortion;
  Provenance provenance;
  std::vector<std::string> warnings;

  /// Reads the solution from Property elements; none when no element has an
  /// "AstrometricSolution:" id.
  [[nodiscard]] static std::expected<std::optional<AstrometricSolution>, XisfError> from_properties(
      std::span<const XisfElement> elements);
};

}  // namespace quorb_xisf
