// Cross-validated choice between polynomial degrees and the radial basis.
#include "quorb_background/selection.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_stats/stats.hpp"

namespace quorb_background {

std::string candidate_label(const SurfaceSpec& spec) {
  // Any spec that is not a polynomial gets the radial-basis label, and the degree is printed as a
  // number.
  if (const auto* p = std::get_if<PolynomialSpec>(&spec))
    return "polynomial_" + std::to_string(static_cast<unsigned>(p->degree));
  return "radial_basis";
}

// Worked values: 11 accepted samples give 2 folds, 12 and 15 give 3, and 16 or more give 4.
std::size_t fold_count(std::size_t accepted) noexcept {
  if (accepted < 12) return 2;
  return std::min<std::size_t>(accepted / 4, 4);
}

std::optional<double> candidate_score(std::span<const RawSample> samples, std::size_t width,
                                      std::size_t height, std::size_t channels,
                                      const SurfaceSpec& spec) {
  // These are the positions of the accepted samples in list order. Folds are built over these
  // positions, so rejected samples are neither trained on nor scored.
  std::vector<std::size_t> pos;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (samples[i].status == SampleStatus::kAccepted) pos.push_back(i);
  const std::size_t folds = fold_count(pos.size());

  std::vector<double> scale(channels);
  std::vector<double> values;
  for (std::size_t c = 0; c < channels; ++c) {
    values.clear();
    for (std::size_t i : pos) values.push_back(samples[i].values[c]);
    const double m = quorb_stats::median_f64(values).value_or(0.0);
    const double sigma = quorb_stats::robust_sigma_f64(values, m).value_or(0.0);
    // A per-channel robust scale lets channels of different spread weigh alike in the pooled
    // median. When a channel has no spread, the scale falls back to 1e-6 times its level, for
    // example 1e-3 at a median of 1000.
    double s = std::max(sigma, 1e-6 * std::fabs(m));
    // The negated test also catches NaN, so the divisor is never zero, negative or NaN.
    if (!(s > 1e-12)) s = 1e-12;
    scale[c] = s;
  }

  std::vector<double> errors;
  std::vector<RawSample> training;
  for (std::size_t f = 0; f < folds; ++f) {
    // The training copy is rebuilt from the input on every fold, so only the current fold's
    // held-out samples are marked.
    training.assign(samples.begin(), samples.end());
    // Fold f holds out accepted positions f, f+folds, f+2·folds, and so on. Marking them rejected
    // makes fit_surface skip them.
    for (std::size_t j = f; j < pos.size(); j += folds)
      training[pos[j]].status = SampleStatus::kRejectedResidual;
    auto model = fit_surface(training, width, height, channels, spec);
    // A single failed trial fit drops the whole candidate.
    if (!model) return std::nullopt;
    for (std::size_t j = f; j < pos.size(); j += folds) {
      const RawSample& s = samples[pos[j]];
      const double u = normalized(s.x, width);
      const double v = normalized(s.y, height);
      // Held-out errors are absolute values divided by the channel scale, pooled over every fold
      // and channel before the median is taken.
      for (std::size_t c = 0; c < channels; ++c)
        errors.push_back(std::fabs(s.values[c] - evaluate_model_normalized(*model, c, u, v)) /
                         scale[c]);
    }
  }
  return quorb_stats::median_f64(errors);
}

std::expected<SurfaceChoice, Error> select_surface(std::span<const RawSample> samples,
                                                   std::size_t width, std::size_t height,
                                                   std::size_t channels,
                                                   std::span<const SurfaceSpec> candidates,
                                                   double minimum_improvement) {
  std::optional<SurfaceChoice> choice;
  double best = 0.0;
  for (const SurfaceSpec& spec : candidates) {
    const std::optional<double> score = candidate_score(samples, width, height, channels, spec);
    if (!score) continue;
    const std::string label = candidate_label(spec);
    // The first candidate that scores is adopted whatever its score; each later one must pass the
    // margin test below.
    if (!choice) {
      choice = SurfaceChoice{spec, {}};
      best = *score;
      choice->diagnostics.selected = label;
    } else if (*score + 0.01 < (1.0 - minimum_improvement) * best) {
      choice->spec = spec;
      best = *score;
      choice->diagnostics.selected = label;
    }
    // Every scored candidate is recorded, whether chosen or not; candidates that failed to score
    // are left out.
    choice->diagnostics.candidates.push_back({label, *score});
  }
  // This is also the result when the candidate list is empty.
  if (!choice) return std::unexpected(Error::singular_fit());
  return std::move(*choice);
}

}  // namespace quorb_background
