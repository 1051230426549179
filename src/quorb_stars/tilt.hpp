// Sensor-tilt and field-curvature analyses of a star measurement: the 3 x 3 grid with its
// corner-versus-centre verdict, and the three 120-degree screw sectors around a central disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorb_stars/error.hpp"

namespace quorb_stars::tilt {

/// What the analyses read of one measured star.
struct StarSample {
  std::optional<double> theta;
  double x = 0.0;
  double y = 0.0;
  double hfr = 0.0;
  /// 0.0 when the star has no eccentricity.
  double eccentricity = 0.0;
};

/// One cell of the 3 x 3 grid.
struct CellStats {
  std::size_t row = 0;
  std::size_t col = 0;
  std::size_t star_count = 0;
  std::optional<double> median_hfr;
  std::optional<double> median_eccentricity;
  std::optional<double> mean_theta;
  double theta_coherence = 0.0;
};

/// The corner names, in corner order.
inline constexpr std::array<std::string_view, 4> kCornerNames = {"top-left", "top-right",
                                                                 "bottom-left", "bottom-right"};

/// The corner-versus-centre verdict; corner indices point into kCornerNames.
struct TiltSummary {
  std::optional<double> center_hfr;
  std::array<std::optional<double>, 4> corners;
  std::optional<double> mean_hfr;
  std::optional<double> tilt_percent;
  std::optional<double> curvature_percent;
  std::optional<std::size_t> worst_corner;
  std::optional<std::size_t> best_corner;
};

struct GridAnalysis {
  /// Row-major: row 0 col 0, row 0 col 1, ..., row 2 col 2.
  std::array<CellStats, 9> cells;
  TiltSummary summary;
};

/// The 3 x 3 grid analysis.
[[nodiscard]] GridAnalysis analyze_grid(std::span<const StarSample> stars, std::size_t width,
                                        std::size_t height);

struct TriangleTiltCenter {
  std::size_t star_count = 0;
  std::optional<double> median_hfr;
};

struct TriangleTiltSector {
  std::uint8_t sector = 1;
  double axis_angle_degrees = 0.0;
  std::size_t star_count = 0;
  std::optional<double> median_hfr;
};

struct TriangleTiltSummary {
  double angle_degrees = 0.0;
  double inner_radius_pixels = 0.0;
  double outer_radius_pixels = 0.0;
  std::size_t minimum_stars_per_region = 3;
  bool ready = false;
  TriangleTiltCenter center;
  std::array<TriangleTiltSector, 3> sectors;
  std::optional<double> overall_median_hfr;
  std::optional<double> tilt_percent;
  std::optional<std::uint8_t> best_sector;
  std::optional<std::uint8_t> worst_sector;
};

/// The triangle analysis; fails when the angle is NaN or infinite.
[[nodiscard]] std::expected<TriangleTiltSummary, Error> analyze_triangle(
    std::span<const StarSample> stars, std::size_t width, std::size_t height, double angle_degrees);

}  // namespace quorb_stars::tilt
