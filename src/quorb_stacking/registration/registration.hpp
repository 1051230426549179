// Star registration: the similarity transform that maps a light frame onto the stack's
// reference, found from translation votes and star-triangle matches and refined twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorb/detect.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/registration/registration_options.hpp"
#include "quorb_stacking/registration/warp.hpp"

namespace quorb_stacking::registration {

using quorb::detect::DetectedStar;

/// The inverse of a similarity, reference point (X, Y) to frame point:
/// x = a(X − tx) + b(Y − ty), y = a(Y − ty) − b(X − tx) with a = cos θ / s, b = sin θ / s.
struct SimilarityInverse {
  double a;
  double b;
  double translation_x;
  double translation_y;

  [[nodiscard]] std::pair<double, double> operator()(double x, double y) const noexcept {
    const double dx = x - translation_x;
    const double dy = y - translation_y;
    return {a * dx + b * dy, a * dy - b * dx};
  }
};

/// Maps frame pixel coordinates to reference pixel coordinates:
/// X = s·cos θ·x − s·sin θ·y + tx, Y = s·sin θ·x + s·cos θ·y + ty.
struct SimilarityTransform {
  double scale = 1.0;
  double rotation = 0.0;  ///< radians
  double translation_x = 0.0;
  double translation_y = 0.0;

  /// The reference point of frame point (x, y).
  [[nodiscard]] std::pair<double, double> apply(double x, double y) const noexcept;
  /// The reference-to-frame map of the resampler.
  [[nodiscard]] SimilarityInverse inverse_map() const noexcept;

  friend bool operator==(const SimilarityTransform&, const SimilarityTransform&) = default;
};

/// Three stars and the shape of their triangle; vertex A is opposite the shortest side,
/// B opposite the middle one, C opposite the longest.
struct Triangle {
  double short_ratio;   ///< shortest side / longest side
  double middle_ratio;  ///< middle side / longest side
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t c;

  friend bool operator==(const Triangle&, const Triangle&) = default;
};

/// A hash grid over one star list (indices only: every query passes the same list again).
class StarSpatialIndex {
 public:
  /// Cells of `cell` pixels; each cell lists its stars in list order.
  StarSpatialIndex(std::span<const DetectedStar> stars, double cell);

  /// The star nearest to (x, y) with squared distance at most radius², the lower index on
  /// equal distances; complete only for radius <= cell.
  [[nodiscard]] std::optional<std::pair<std::size_t, double>> nearest_within(
      std::span<const DetectedStar> stars, double x, double y, double radius) const;

 private:
  double cell_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
};

/// (frame star index, reference star index).
using StarPair = std::pair<std::size_t, std::size_t>;

/// A hypothesis that reached the match threshold, with its score.
struct ScoredTransform {
  SimilarityTransform transform;
  std::uint64_t matched = 0;
  double squared_residuals = 0.0;  ///< reference pixels squared
  std::vector<StarPair> pairs;
};

/// What register_frame found.
struct RegistrationResult {
  /// For the models affine and quadratic when the warp fit succeeded; it then replaces the
  /// similarity for resampling.
  std::optional<PolynomialWarp> warp;
  SimilarityTransform transform;  ///< the refined similarity, frame to reference
  /// Pairs of the refined similarity, or the warp's surviving pairs when there is a warp.
  std::uint64_t matched_stars = 0;
  /// Reference pixels for the similarity; frame pixels of the warp's residuals with a warp.
  double rms_pixels = 0.0;
  /// Distance by which the transform moves the reference image centre.
  double drift_pixels = 0.0;
};

/// Stars of an image for registration, brightest first, at most `limit`: a normalized
/// luminance plane through the star detector. Never fails.
[[nodiscard]] std::vector<DetectedStar> detect(const quorb_raster::LinearImage& image,
                                               std::uint64_t limit, float sigma);

/// Every retained triangle of the first min(n, triangle_stars) stars, triples i < j < k in
/// lexicographic order.
[[nodiscard]] std::vector<Triangle> triangles(std::span<const DetectedStar> stars, std::size_t n,
                                              std::uint64_t triangle_stars);

/// Least-squares similarity over the pairs; Error::Registration when under-determined.
[[nodiscard]] std::expected<SimilarityTransform, Error> fit_similarity(
    std::span<const StarPair> pairs, std::span<const DetectedStar> frame,
    std::span<const DetectedStar> reference);

/// One-to-one pairs of transformed frame stars and reference stars within `radius`, greedily
/// from the smallest distance (ties keep frame order).
[[nodiscard]] std::vector<StarPair> matched_pairs(const SimilarityTransform& transform,
                                                  std::span<const DetectedStar> frame,
                                                  std::span<const DetectedStar> reference,
                                                  double radius, const StarSpatialIndex& index);

/// Scores `transform` and keeps it in `best` when it has at least `minimum` pairs and beats
/// `best`: more pairs, or as many and a strictly smaller sum of squared residuals.
void retain_scored_transform(std::optional<ScoredTransform>& best,
                             const SimilarityTransform& transform,
                             std::span<const DetectedStar> frame,
                             std::span<const DetectedStar> reference, double radius,
                             const StarSpatialIndex& index, std::uint64_t minimum);

/// The translation hypotheses of the vote step, best vote first.
[[nodiscard]] std::vector<SimilarityTransform> translation_candidates(
    std::span<const DetectedStar> frame, std::span<const DetectedStar> reference,
    const RegistrationOptions& options, double drift_limit);

/// The reference side of registration, built once per stack and only read afterwards (safe to
/// share between threads).
class Registrar {
 public:
  /// Validates the options, detects and indexes the reference stars and forms their triangles.
  [[nodiscard]] static std::expected<Registrar, Error> create(
      const quorb_raster::LinearImage& image, const RegistrationOptions& options);

  /// Registers a frame's stars (as `detect` gives them with star_limit()) onto the reference.
  [[nodiscard]] std::expected<RegistrationResult, Error> register_frame(
      std::span<const DetectedStar> frame_stars) const;

  /// The warp of the affine and quadratic models: frame stars (all detected ones) mapped by
  /// `transform` and paired with the nearest warp star within 2 px, then fitted with rejection.
  /// None for the similarity model or when the fit gives no warp.
  [[nodiscard]] std::optional<WarpFit> fit_warp(const SimilarityTransform& transform,
                                                std::span<const DetectedStar> frame_stars) const;

  /// The detection limit for the reference and every frame: maximum_stars, or at least 2000
  /// for the warp models.
  [[nodiscard]] std::uint64_t star_limit() const noexcept;

  [[nodiscard]] const RegistrationOptions& options() const noexcept { return options_; }
  [[nodiscard]] std::span<const DetectedStar> reference_stars() const noexcept {
    return reference_stars_;
  }
  [[nodiscard]] std::span<const Triangle> reference_triangles() const noexcept {
    return reference_triangles_;
  }
  /// Every detected reference star for the warp models; empty for the similarity.
  [[nodiscard]] std::span<const DetectedStar> warp_stars() const noexcept { return warp_stars_; }
  /// Over warp_stars(), cells of 2 pixels.
  [[nodiscard]] const StarSpatialIndex& warp_star_index() const noexcept {
    return warp_star_index_;
  }
  [[nodiscard]] std::uint64_t reference_width() const noexcept { return reference_width_; }
  [[nodiscard]] std::uint64_t reference_height() const noexcept { return reference_height_; }
  /// Pixels: max(maximum_drift_pixels, maximum_drift_fraction × max(width, height)).
  [[nodiscard]] double drift_limit() const noexcept { return drift_limit_; }

 private:
  Registrar(RegistrationOptions options, std::vector<DetectedStar> stars,
            std::vector<DetectedStar> warp_stars, std::uint64_t width, std::uint64_t height);

  RegistrationOptions options_;
  std::vector<DetectedStar> reference_stars_;
  std::vector<Triangle> reference_triangles_;
  std::vector<DetectedStar> warp_stars_;
  StarSpatialIndex star_index_;
  StarSpatialIndex warp_star_index_;
  std::uint64_t reference_width_;
  std::uint64_t reference_height_;
  double drift_limit_;
};

}  // namespace quorb_stacking::registration
