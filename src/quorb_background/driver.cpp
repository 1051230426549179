// The background fit driver.
#include "quorb_background/driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include "quorb_base/expected.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_background {

namespace {

// round() of a non-negative f64 to an integer, halves away from zero.
std::size_t round_count(double v) {
  // std::round sends halves away from zero, so 2.5 gives 3 and 12.5 gives 13. Every caller passes
  // a non-negative product.
  return static_cast<std::size_t>(std::round(v));
}

// Unsigned subtraction floored at zero, so a radius or border at least as large as the side gives
// 0 instead of wrapping.
std::size_t saturating_sub(std::size_t a, std::size_t b) {
  return a > b ? a - b : 0;
}

// Spreads count positions evenly from lo to hi inclusive, rounding each one; callers pass count of
// at least 3. When hi equals lo, every position is lo and no division happens. Example: lo 3, hi
// 96, count 12 gives 3 + round(i · 93 / 11), that is 3, 11, 20, …, 96.
std::vector<std::size_t> grid_positions(std::size_t lo, std::size_t hi, std::size_t count) {
  std::vector<std::size_t> out(count, lo);
  if (hi > lo) {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = lo + round_count(static_cast<double>(i) * static_cast<double>(hi - lo) /
                                static_cast<double>(count - 1));
  }
  return out;
}

double sample_score(const RawSample& s) {
  // -0.0 is the exact additive identity, so it leaves any sum unchanged. The score is the window
  // mean plus a quarter of its dispersion, so fainter and quieter windows win: a mean of 9 with
  // dispersion 2.97 scores 9.74 and beats a flat 10.
  double sum = -0.0;
  for (double v : s.values) sum += v;
  return sum / static_cast<double>(s.values.size()) + 0.25 * s.dispersion;
}

std::size_t clamp_step(std::size_t c, int d, std::size_t r, std::size_t lo, std::size_t hi) {
  // The signed 64-bit step lets a move left or up go below zero. It is floored at 0 and then
  // clamped into [lo, hi]: c 3, d -1, r 4 gives -1, then 0, then lo. std::clamp needs lo <= hi,
  // which sample_grid ensures.
  const std::int64_t moved = static_cast<std::int64_t>(c) + d * static_cast<std::int64_t>(r);
  const std::size_t p = moved < 0 ? 0 : static_cast<std::size_t>(moved);
  return std::clamp(p, lo, hi);
}

struct Image {
  quorb_base::ImageView<const float> pixels;
  std::optional<std::span<const std::uint8_t>> mask;

  std::optional<RawSample> window(std::size_t x, std::size_t y, std::size_t r) const {
    return window_statistics(pixels, mask, x, y, r);
  }
};

// The window at (gx, gy), moved by the local search to a fainter, quieter neighbour.
std::optional<RawSample> searched_sample(const Image& image, const SampleGrid& g, std::size_t gx,
                                         std::size_t gy, std::size_t steps) {
  // A grid point whose own window yields nothing contributes no sample, as with a masked centre;
  // the search never starts from a neighbour.
  std::optional<RawSample> current = image.window(gx, gy, g.radius);
  if (!current) return std::nullopt;
  for (std::size_t pass = 0; pass < steps; ++pass) {
    // The pass centre is fixed before the neighbour loop, so all eight neighbours are taken around
    // it even after best has moved. A diagonal neighbour is reachable this way.
    const std::size_t cx = current->x;
    const std::size_t cy = current->y;
    RawSample best = *current;
    double best_score = sample_score(best);
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const std::size_t nx = clamp_step(cx, dx, g.radius, g.x_lo, g.x_hi);
        const std::size_t ny = clamp_step(cy, dy, g.radius, g.y_lo, g.y_hi);
        std::optional<RawSample> n = image.window(nx, ny, g.radius);
        if (!n) continue;
        const double score = sample_score(*n);
        // Strictly lower only. Ties, and neighbours that clamping folds back onto the centre,
        // never move the window, so a flat image keeps every window on its grid point.
        if (score < best_score) {
          best = std::move(*n);
          best_score = score;
        }
      }
    }
    // No neighbour won, so another pass would repeat the same comparisons.
    if (best.x == cx && best.y == cy) break;
    current = std::move(best);
  }
  return current;
}

std::size_t count_status(const std::vector<RawSample>& samples, SampleStatus status) {
  return static_cast<std::size_t>(std::count_if(
      samples.begin(), samples.end(), [&](const RawSample& s) { return s.status == status; }));
}

void reject_noise_and_weigh(std::vector<RawSample>& samples, double sigma_threshold,
                            std::size_t minimum) {
  std::vector<double> dispersions;
  for (const RawSample& s : samples) dispersions.push_back(s.dispersion);
  // The median and robust sigma of the dispersions fall back to 0 when the statistics yield none.
  // A sigma of 0, as when most dispersions are equal, disables noise rejection entirely.
  const double m = quorb_stats::median_f64(dispersions).value_or(0.0);
  const double s = quorb_stats::robust_sigma_f64(dispersions, m).value_or(0.0);
  if (s > 0.0) {
    for (RawSample& sample : samples)
      if (sample.dispersion > m + sigma_threshold * s) sample.status = SampleStatus::kRejectedNoise;
  }
  if (count_status(samples, SampleStatus::kAccepted) < minimum) {
    sort_by_dispersion(samples);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i].status = i < minimum ? SampleStatus::kAccepted : SampleStatus::kRejectedNoise;
  }
  // q is the dispersion over the median dispersion; the 1e-12 floor avoids dividing by a zero
  // median. The weight is 1 / (1 + q²) clamped to [0.05, 1], so q 0 gives 1, q 1 gives 0.5 and q 3
  // gives 0.1.
  const double scale = std::max(m, 1e-12);
  for (RawSample& sample : samples) {
    const double q = sample.dispersion / scale;
    sample.weight = std::min(1.0, std::max(0.05, 1.0 / (1.0 + q * q)));
  }
}

// Candidates come in rising degree from 0, with the radial basis last when allowed; select_surface
// receives them in this order.
std::vector<SurfaceSpec> automatic_candidates(const AutomaticModel& a) {
  std::vector<SurfaceSpec> out;
  for (unsigned d = 0; d <= a.degree; ++d)
    out.push_back(PolynomialSpec{static_cast<std::uint8_t>(d), a.ridge});
  if (a.allow_radial_basis) out.push_back(RadialBasisSpec{a.rbf_smoothing, a.max_control_points});
  return out;
}

// Refits without the residual outliers while that leaves at least `minimum` samples; returns the
// number of completed refits.
std::expected<std::size_t, Error> reject_residuals(std::vector<RawSample>& samples,
                                                   FittedModel& model, const SurfaceSpec& spec,
                                                   const Image& image,
                                                   const BackgroundConfig& config,
                                                   std::size_t minimum) {
  const std::size_t ch = image.pixels.channels();
  std::size_t refits = 0;
  // A limit of 0 returns before any residual is computed, keeping the first fit and all statuses.
  if (config.fit_rejection_iterations == 0) return refits;
  // Each round takes per-channel residual medians and robust sigmas, marks outliers, refits and
  // repeats. It stops without refitting when no channel has spread above 1e-12, when nothing is an
  // outlier, or when removal would leave fewer than minimum.
  for (;;) {
    const std::vector<SampleResidual> res =
        residuals(samples, model, image.pixels.width(), image.pixels.height(), ch);
    std::vector<double> centre(ch), sigma(ch);
    std::vector<double> column;
    bool any_spread = false;
    for (std::size_t c = 0; c < ch; ++c) {
      column.clear();
      for (const SampleResidual& r : res) column.push_back(r.residual[c]);
      centre[c] = quorb_stats::median_f64(column).value_or(0.0);
      sigma[c] = quorb_stats::robust_sigma_f64(column, centre[c]).value_or(0.0);
      any_spread = any_spread || sigma[c] > 1e-12;
    }
    if (!any_spread) break;
    std::vector<std::size_t> outliers;
    for (const SampleResidual& r : res) {
      for (std::size_t c = 0; c < ch; ++c) {
        if (sigma[c] > 1e-12 &&
            std::fabs(r.residual[c] - centre[c]) > config.fit_rejection_sigma * sigma[c]) {
          outliers.push_back(r.index);
          break;
        }
      }
    }
    if (outliers.empty()) break;
    // The remainder may equal minimum: residuals 10, 10.1, 9.9, 15 and 5 lose the far two and keep
    // the 3 that degree 0 needs. Falling below minimum marks none of this round's outliers.
    if (res.size() - outliers.size() < minimum) break;
    for (std::size_t i : outliers) samples[i].status = SampleStatus::kRejectedResidual;
    QUORB_ASSIGN_OR_RETURN(
        model, fit_surface(samples, image.pixels.width(), image.pixels.height(), ch, spec));
    ++refits;
    // Counts completed refits, so a limit of 3 allows at most 3 even if outliers remain.
    if (refits == config.fit_rejection_iterations) break;
  }
  return refits;
}

}  // namespace

// Without an explicit radius, R is 2.5% of the height, rounded and clamped to [3, 25]. r is capped
// at (shorter side - 1) / 4, and is at least 1. Borders are border_fraction of each side but never
// less than r. Example 1000 × 500: R = round(12.5) = 13, r = 13, border_x 30, border_y 15.
SampleGrid sample_grid(std::size_t width, std::size_t height, const BackgroundConfig& config) {
  SampleGrid g;
  g.requested_radius =
      config.sample_radius
          ? *config.sample_radius
          : std::clamp<std::size_t>(round_count(0.025 * static_cast<double>(height)), 3, 25);
  g.radius =
      std::min(std::max<std::size_t>((std::min(width, height) - 1) / 4, 1), g.requested_radius);
  g.border_x = std::max(round_count(config.border_fraction * static_cast<double>(width)), g.radius);
  g.border_y =
      std::max(round_count(config.border_fraction * static_cast<double>(height)), g.radius);
  // Pulling lo in and pushing hi up keeps lo <= hi even when the borders exceed the image, as on a
  // 3 × 3 image.
  g.x_lo = std::min(saturating_sub(width, g.radius + 1), g.border_x);
  g.x_hi = std::max(saturating_sub(width, g.border_x + 1), g.x_lo);
  g.y_lo = std::min(saturating_sub(height, g.radius + 1), g.border_y);
  g.y_hi = std::max(saturating_sub(height, g.border_y + 1), g.y_lo);
  const double longer = static_cast<double>(std::max(width, height));
  const double n = static_cast<double>(config.samples_per_axis);
  // The longer side gets samples_per_axis windows and the shorter side a proportional count, never
  // below 3. A 2000 × 100 image still gets 3 rows, and 1000 × 500 gets round(12 · 500 / 1000) = 6.
  const std::size_t nx =
      std::max<std::size_t>(round_count(static_cast<double>(width) * n / longer), 3);
  const std::size_t ny =
      std::max<std::size_t>(round_count(n * static_cast<double>(height) / longer), 3);
  g.columns = grid_positions(g.x_lo, g.x_hi, nx);
  g.rows = grid_positions(g.y_lo, g.y_hi, ny);
  return g;
}

std::size_t minimum_sample_count(const BackgroundModelChoice& model) noexcept {
  unsigned degree = 0;
  if (const auto* p = std::get_if<PolynomialModel>(&model)) {
    degree = p->degree;
  } else if (const auto* a = std::get_if<AutomaticModel>(&model)) {
    degree = a->degree;
  } else {
    // The radial basis needs a fixed 8 samples whatever its settings.
    return 8;
  }
  const std::size_t t = polynomial_terms(degree);
  // Example: 6 polynomial terms need max(8, 12) = 12 samples.
  return std::max(t + 2, 2 * t);
}

std::expected<BackgroundFit, Error> fit_background_masked(
    quorb_base::ImageView<const float> pixels, std::optional<std::span<const std::uint8_t>> mask,
    const BackgroundConfig& config) {
  // Validation runs first, so the grid only ever sees non-zero dimensions and checked settings.
  QUORB_TRY(validate_request(pixels, mask, config));
  const Image image{pixels, mask};
  const std::size_t width = pixels.width();
  const std::size_t height = pixels.height();
  const std::size_t channels = pixels.channels();
  const SampleGrid grid = sample_grid(width, height, config);

  std::vector<RawSample> samples;
  samples.reserve(grid.columns.size() * grid.rows.size());
  std::set<std::pair<std::size_t, std::size_t>> centres;
  for (std::size_t gy : grid.rows) {
    for (std::size_t gx : grid.columns) {
      std::optional<RawSample> s = searched_sample(image, grid, gx, gy, config.search_steps);
      if (!s) continue;
      // Grid points whose searches end on the same centre yield one sample, the first in grid
      // order. On a 3 × 3 image every column and row sits at 1, which leaves a single sample.
      if (!centres.insert({s->x, s->y}).second) continue;
      samples.push_back(std::move(*s));
    }
  }
  const std::size_t minimum = minimum_sample_count(config.model);
  // The count is checked before noise rejection, which changes only statuses and order, never the
  // length.
  if (samples.size() < minimum)
    return std::unexpected(Error::not_enough_samples(samples.size(), minimum));

  reject_noise_and_weigh(samples, config.sample_rejection_sigma, minimum);

  SurfaceSpec spec;
  std::optional<ModelSelectionDiagnostics> selection;
  // A fixed model maps straight to its spec. Only the automatic model runs a selection and records
  // diagnostics.
  if (const auto* p = std::get_if<PolynomialModel>(&config.model)) {
    spec = PolynomialSpec{p->degree, p->ridge};
  } else if (const auto* r = std::get_if<RadialBasisModel>(&config.model)) {
    spec = RadialBasisSpec{r->rbf_smoothing, r->max_control_points};
  } else {
    const auto& a = std::get<AutomaticModel>(config.model);
    const std::vector<SurfaceSpec> candidates = automatic_candidates(a);
    QUORB_ASSIGN_OR_RETURN(SurfaceChoice choice, select_surface(samples, width, height, channels,
                                                                candidates, a.minimum_improvement));
    spec = choice.spec;
    selection = std::move(choice.diagnostics);
  }

  QUORB_ASSIGN_OR_RETURN(FittedModel model, fit_surface(samples, width, height, channels, spec));
  QUORB_ASSIGN_OR_RETURN(std::size_t refits,
                         reject_residuals(samples, model, spec, image, config, minimum));
  QUORB_ASSIGN_OR_RETURN(std::vector<double> reference, reference_levels(samples, channels));

  BackgroundFit fit;
  fit.width = width;
  fit.height = height;
  fit.channels = channels;
  fit.reference = std::move(reference);
  fit.model = std::move(model);
  fit.model_selection = std::move(selection);
  // Every count is read before samples is moved into fit.samples below.
  fit.candidate_samples = samples.size();
  fit.accepted_samples = count_status(samples, SampleStatus::kAccepted);
  fit.rejected_noise = count_status(samples, SampleStatus::kRejectedNoise);
  fit.rejected_residual = count_status(samples, SampleStatus::kRejectedResidual);
  fit.rejection_iterations = refits;
  fit.sample_radius = grid.radius;
  fit.protected_regions = 0;
  fit.samples = to_background_samples(std::move(samples));
  // A fit that cannot be rendered (non-finite coefficients from a near-singular system) fails
  // here rather than in a later render or correction.
  QUORB_TRY(fit.validate());
  return fit;
}

}  // namespace quorb_background
