// Surface fitting, the dense solver and the point evaluation.
#include "quorb_background/surface.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_background {

double normalized(std::size_t i, std::size_t size) noexcept {
  // A size of 0 or 1 would divide by zero below, so such an axis maps to 0.
  if (size <= 1) return 0.0;
  // Index 0 maps to -1 and index size−1 maps to +1; for example, on 11 pixels index 5 maps to 0.
  return (2.0 * static_cast<double>(i)) / static_cast<double>(size - 1) - 1.0;
}

double int_power(double u, unsigned k) noexcept {
  double result = 1.0;
  double square = u;
  while (k != 0) {
    // Odd bits multiply the running square into the result. For k=3 this gives u·(u·u), the exact
    // grouping the tests compare bit for bit.
    if (k & 1u) result *= square;
    square *= square;
    k >>= 1u;
  }
  return result;
}

double thin_plate(double r2) noexcept {
  // Returning 0 near zero distance avoids log(0), which covers each centre's own entry.
  if (r2 <= 1e-24) return 0.0;
  return (0.5 * r2) * std::log(r2);
}

double squared_distance(double u, double v, double cu, double cv) noexcept {
  const double du = u - cu;
  const double dv = v - cv;
  return std::fma(du, du, dv * dv);
}

std::expected<std::vector<double>, Error> solve_linear_system(std::vector<std::vector<double>> a,
                                                              std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = j;
    for (std::size_t r = j + 1; r < n; ++r) {
      // A row replaces the current pivot unless it is strictly smaller, so equal magnitudes go to
      // the later row and NaN counts as largest.
      if (!quorb_base::total_less(std::fabs(a[r][j]), std::fabs(a[p][j]))) p = r;
    }
    // A NaN pivot fails as well: the comparison is written so that NaN does not pass.
    if (!(std::fabs(a[p][j]) > 1e-14)) return std::unexpected(Error::singular_fit());
    std::swap(a[j], a[p]);
    std::swap(b[j], b[p]);
    const double e = a[j][j];
    std::vector<double>& pivot_row = a[j];
    // Columns before j are already zero in this row, so scaling starts at j.
    for (std::size_t k = j; k < n; ++k) pivot_row[k] /= e;
    b[j] /= e;
    // Rows above the pivot are eliminated too (Gauss–Jordan), so b ends up holding the solution
    // and no back substitution is needed; `a` must be n×n with n taken from b.
    for (std::size_t l = 0; l < n; ++l) {
      if (l == j) continue;
      const double h = a[l][j];
      if (h == 0.0) continue;  // NaN is not equal to 0 and is eliminated
      std::vector<double>& row = a[l];
      for (std::size_t k = j; k < n; ++k) row[k] -= pivot_row[k] * h;
      b[l] -= h * b[j];
    }
  }
  return b;
}

namespace {

std::expected<FittedModel, Error> fit_polynomial_channels(std::span<const RawSample> samples,
                                                          std::size_t width, std::size_t height,
                                                          std::size_t channels,
                                                          const PolynomialSpec& spec) {
  const unsigned degree = spec.degree;
  const std::size_t n = polynomial_terms(degree);
  // Basis exponents in term order: for t, u^t, u^(t-1) v, …, v^t.
  std::vector<std::pair<unsigned, unsigned>> terms;
  for (unsigned t = 0; t <= degree; ++t)
    for (unsigned k = t + 1; k-- > 0;) terms.emplace_back(k, t - k);

  PolynomialSurface surface;
  surface.degree = spec.degree;
  std::vector<double> p(n);
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
    std::vector<double> b(n, 0.0);
    // Weighted normal equations: A accumulates w·p·pᵀ and b accumulates w·p·z over the accepted
    // samples only.
    for (const RawSample& s : samples) {
      if (s.status != SampleStatus::kAccepted) continue;
      const double u = normalized(s.x, width);
      const double v = normalized(s.y, height);
      for (std::size_t k = 0; k < n; ++k)
        p[k] = int_power(u, terms[k].first) * int_power(v, terms[k].second);
      const double w = s.weight;
      const double z = s.values[c];
      for (std::size_t j = 0; j < n; ++j) {
        const double pw = p[j] * w;
        b[j] += pw * z;
        for (std::size_t k = 0; k < n; ++k) a[j][k] += pw * p[k];
      }
    }
    double trace = -0.0;
    for (std::size_t i = 0; i < n; ++i) trace += a[i][i];
    const double mean = trace / static_cast<double>(n);
    // The ridge scales with the mean diagonal but never below the ridge itself; a NaN mean uses
    // factor 1. For example, a mean diagonal of 0.2 with ridge 1 gives lambda 1.
    const double lambda = spec.ridge * (std::isnan(mean) ? 1.0 : std::max(mean, 1.0));
    // Starting at 1 leaves the constant term unregularised. A fit with no accepted samples
    // therefore keeps a zero pivot there and fails as singular.
    for (std::size_t i = 1; i < n; ++i) a[i][i] += lambda;
    QUORB_ASSIGN_OR_RETURN(std::vector<double> coefficients,
                           solve_linear_system(std::move(a), std::move(b)));
    surface.coefficients.push_back(std::move(coefficients));
  }
  return surface;
}

std::expected<std::vector<double>, Error> fit_radial_channel(
    const std::vector<const RawSample*>& points, const std::vector<Center>& centers,
    std::size_t channel, double smoothing) {
  const std::size_t n = centers.size();
  const std::size_t size = n + 3;
  // The (n+3)-square system has a kernel block, the affine columns 1, u, v, and rows making the
  // weights sum to zero and be orthogonal to u and v. The lower-right 3×3 block stays zero.
  std::vector<std::vector<double>> a(size, std::vector<double>(size, 0.0));
  std::vector<double> b(size, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const Center ci = centers[i];
    for (std::size_t j = 0; j < n; ++j)
      a[i][j] = thin_plate(squared_distance(ci.u, ci.v, centers[j].u, centers[j].v));
    // A lower weight divides by less and so smooths more. With zero smoothing the surface
    // interpolates, and duplicate centres give equal rows, making the system singular.
    a[i][i] += smoothing / std::fmax(points[i]->weight, 0.05);  // fmax: a NaN weight is 0.05
    a[i][n] = 1.0;
    a[i][n + 1] = ci.u;
    a[i][n + 2] = ci.v;
    a[n][i] = 1.0;
    a[n + 1][i] = ci.u;
    a[n + 2][i] = ci.v;
    b[i] = points[i]->values[channel];
  }
  return solve_linear_system(std::move(a), std::move(b));
}

std::expected<FittedModel, Error> fit_radial_basis(std::span<const RawSample> samples,
                                                   std::size_t width, std::size_t height,
                                                   std::size_t channels,
                                                   const RadialBasisSpec& spec) {
  std::vector<const RawSample*> accepted;
  for (const RawSample& s : samples)
    if (s.status == SampleStatus::kAccepted) accepted.push_back(&s);
  // Sorting by row then column makes the control-point choice independent of list order, and
  // stable_sort keeps equal positions in list order.
  std::stable_sort(accepted.begin(), accepted.end(), [](const RawSample* a, const RawSample* b) {
    return a->y != b->y ? a->y < b->y : a->x < b->x;
  });
  std::vector<const RawSample*> points;
  for (std::size_t i : control_point_indices(accepted.size(), spec.max_control_points))
    points.push_back(accepted[i]);
  // Four points are required because fewer than four control points are rejected here, before any
  // solve.
  if (points.size() < 4) return std::unexpected(Error::not_enough_samples(points.size(), 4));

  RadialBasisSurface surface;
  surface.smoothing = spec.smoothing;
  for (const RawSample* s : points)
    surface.centers.push_back({normalized(s->x, width), normalized(s->y, height)});

  std::vector<std::optional<std::expected<std::vector<double>, Error>>> results(channels);
  // Each channel writes only its own slot, while points and centers are only read, so the channels
  // do not share writes.
  quorb_base::pool::parallel_for(0, channels, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = lo; c < hi; ++c)
      results[c] = fit_radial_channel(points, surface.centers, c, spec.smoothing);
  });
  // Scanning results in channel order after the parallel solve makes the reported error the lowest
  // failing channel, whatever order the pool ran them in.
  for (auto& r : results) {  // the lowest failing channel is reported
    QUORB_ASSIGN_OR_RETURN(auto weights, std::move(*r));
    surface.weights.push_back(std::move(weights));
  }
  return surface;
}

}  // namespace

std::vector<std::size_t> control_point_indices(std::size_t accepted, std::size_t max_points) {
  std::vector<std::size_t> out;
  const std::size_t keep = std::min(accepted, max_points);
  // This keeps all points when none need dropping, and also when keep is 0 or 1, which would
  // otherwise divide by keep−1 = 0.
  if (keep == accepted || keep < 2) {
    for (std::size_t i = 0; i < keep; ++i) out.push_back(i);
    return out;
  }
  // The spread includes both ends. For 100 accepted samples and 16 kept, (99·o)/15 gives 0, 6, 13,
  // …, 99.
  for (std::size_t o = 0; o < keep; ++o) out.push_back((accepted - 1) * o / (keep - 1));
  return out;
}

std::expected<FittedModel, Error> fit_surface(std::span<const RawSample> samples, std::size_t width,
                                              std::size_t height, std::size_t channels,
                                              const SurfaceSpec& spec) {
  if (const auto* p = std::get_if<PolynomialSpec>(&spec))
    return fit_polynomial_channels(samples, width, height, channels, *p);
  return fit_radial_basis(samples, width, height, channels, std::get<RadialBasisSpec>(spec));
}

double evaluate_model_normalized(const FittedModel& model, std::size_t channel, double u,
                                 double v) noexcept {
  if (const auto* p = std::get_if<PolynomialSurface>(&model)) {
    const std::vector<double>& coefficients = p->coefficients[channel];
    double sum = 0.0;
    std::size_t j = 0;
    // This walks the same term order as fit_polynomial_channels, so j lines up with the
    // coefficient list.
    for (unsigned t = 0; t <= p->degree; ++t) {
      for (unsigned k = t + 1; k-- > 0;) {
        sum += (int_power(u, k) * coefficients[j]) * int_power(v, t - k);
        ++j;
      }
    }
    return sum;
  }
  const auto& r = std::get<RadialBasisSurface>(model);
  const std::vector<double>& w = r.weights[channel];
  double s = -0.0;
  for (std::size_t i = 0; i < r.centers.size() && i < w.size(); ++i)
    s += w[i] * thin_plate(squared_distance(u, v, r.centers[i].u, r.centers[i].v));
  const std::size_t n = r.centers.size();
  // The last three weights form the affine tail a0 + a1·u + a2·v after the n kernel weights.
  return ((s + w[n]) + w[n + 1] * u) + w[n + 2] * v;
}

std::expected<std::vector<double>, Error> reference_levels(std::span<const RawSample> samples,
                                                           std::size_t channels) {
  std::vector<double> out;
  std::vector<double> values;
  for (std::size_t c = 0; c < channels; ++c) {
    values.clear();
    for (const RawSample& s : samples)
      if (s.status == SampleStatus::kAccepted) values.push_back(s.values[c]);
    const std::optional<double> m = quorb_stats::median_f64(values);
    // An empty list has no median, which gives found 0, need 1.
    if (!m) return std::unexpected(Error::not_enough_samples(0, 1));
    out.push_back(*m);
  }
  return out;
}

std::vector<SampleResidual> residuals(std::span<const RawSample> samples, const FittedModel& model,
                                      std::size_t width, std::size_t height, std::size_t channels) {
  std::vector<SampleResidual> out;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const RawSample& s = samples[i];
    if (s.status != SampleStatus::kAccepted) continue;
    const double u = normalized(s.x, width);
    const double v = normalized(s.y, height);
    // index is the position in the full sample list, not among accepted samples; for example, it
    // is 2 even when earlier rejected samples are skipped.
    SampleResidual r{i, std::vector<double>(channels)};
    for (std::size_t c = 0; c < channels; ++c)
      r.residual[c] = s.values[c] - evaluate_model_normalized(model, c, u, v);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorb_background
