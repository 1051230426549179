// Automatic choice of surface: k-fold cross-validation over the accepted samples.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorb_background/error.hpp"
#include "quorb_background/samples.hpp"
#include "quorb_background/surface.hpp"

namespace quorb_background {

/// One scored candidate.
struct ModelCandidateDiagnostics {
  std::string model;  ///< "polynomial_{degree}" or "radial_basis"
  double validation_error = 0.0;
};

/// The record of an automatic choice.
struct ModelSelectionDiagnostics {
  std::string selected;
  std::vector<ModelCandidateDiagnostics> candidates;  ///< every scored candidate, in order
};

/// The chosen surface and the record of the choice.
struct SurfaceChoice {
  SurfaceSpec spec;
  ModelSelectionDiagnostics diagnostics;
};

/// "polynomial_{degree}" or "radial_basis".
[[nodiscard]] std::string candidate_label(const SurfaceSpec& spec);

/// Number of folds for `accepted` samples: 2 below 12, then min(⌊t/4⌋, 4).
[[nodiscard]] std::size_t fold_count(std::size_t accepted) noexcept;

/// Median of the scaled held-out errors of all folds and channels; none when a trial fit fails
/// or no sample is accepted.
[[nodiscard]] std::optional<double> candidate_score(std::span<const RawSample> samples,
                                                    std::size_t width, std::size_t height,
                                                    std::size_t channels, const SurfaceSpec& spec);

/// Scores the candidates in order and keeps a later one only when its score + 0.01 is below
/// (1 − minimum_improvement) × the best so far; SingularFit when none could be scored.
[[nodiscard]] std::expected<SurfaceChoice, Error> select_surface(
    std::span<const RawSample> samples, std::size_t width, std::size_t height, std::size_t channels,
    std::span<const SurfaceSpec> candidates, double minimum_improvement);

}  // namespace quorb_background
