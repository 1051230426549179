// A finished background fit: its record, its self-check, the row evaluator, rendering and the
// subtract/divide correction.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorb_background/error.hpp"
#include "quorb_background/samples.hpp"
#include "quorb_background/selection.hpp"
#include "quorb_background/surface.hpp"
#include "quorb_base/large_buffer.hpp"

namespace quorb_background {

/// The fitted surfaces, the per-channel reference levels, the samples and the fit's counters.
struct BackgroundFit {
  std::vector<double> reference;
  std::vector<BackgroundSample> samples;
  FittedModel model;
  std::optional<ModelSelectionDiagnostics> model_selection;
  std::size_t candidate_samples = 0;
  std::size_t accepted_samples = 0;
  std::size_t rejected_noise = 0;
  std::size_t rejected_residual = 0;
  std::size_t rejection_iterations = 0;
  std::size_t sample_radius = 0;
  std::size_t protected_regions = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;

  /// InvalidFit unless the dimensions, reference levels and surfaces are consistent and finite.
  [[nodiscard]] std::expected<void, Error> validate() const;

  /// The background at every pixel, interleaved (validates first). Rows run on the pool.
  [[nodiscard]] std::expected<quorb_base::LargeBuffer<float>, Error> render() const;

  /// A corrected copy of `image`: E − (F − G)·strength, or fma(strength, G/F − 1, 1)·E when
  /// dividing, with F the background and G the reference; non-finite samples pass unchanged.
  [[nodiscard]] std::expected<quorb_base::LargeBuffer<float>, Error> correct_with_strength(
      std::span<const float> image, bool divide, double strength) const;
};

/// Private scratch of one worker.
struct RowBuffer {
  std::vector<double> values;   ///< width × channels, channel-planar
  std::vector<double> scratch;  ///< width for radial bases, empty for polynomials
};

/// Evaluates a validated fit row by row; shared read-only by all workers.
class RowEvaluator {
 public:
  explicit RowEvaluator(const BackgroundFit& fit);

  [[nodiscard]] RowBuffer buffer() const;
  /// The background of row y for every channel, channel-planar.
  std::span<const double> row(std::size_t y, RowBuffer& buffer) const;

  [[nodiscard]] std::span<const double> xs() const noexcept { return xs_; }

 private:
  std::vector<double> xs_;
  std::vector<double> x_powers_;
  const FittedModel* model_;
  std::vector<const double*> weight_rows_;
  std::size_t width_;
  std::size_t height_;
  std::size_t channels_;
};

/// Rendering after validate().
[[nodiscard]] quorb_base::LargeBuffer<float> render_model_into_validated(const BackgroundFit& fit);

}  // namespace quorb_background
