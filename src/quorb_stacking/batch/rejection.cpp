// Rejection tables and the trimming of first estimates.
#include "quorb_stacking/batch/rejection.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/math/special_functions/beta.hpp>

namespace quorb_stacking::batch {

namespace {

constexpr double kSqrtTwoPi = 2.5066282746310007;
constexpr double kInf = std::numeric_limits<double>::infinity();

double normal_pdf(double g) {
  return std::exp(-0.5 * g * g) / kSqrtTwoPi;
}

// One grid point: the abscissa g, the standard normal density at g, and its distribution value.
struct GridRow {
  double g, phi, cdf;
};

// Builds 1601 points from −8 to 8 in steps of 0.01. Each abscissa is computed as 0.01 × i − 8
// rather than by adding steps, so rounding does not build up. The last point, 8.0, is appended
// with its density given as a literal.
std::vector<GridRow> normal_grid() {
  std::vector<GridRow> rows;
  rows.reserve(1601);
  for (int i = 0; i < 1600; ++i) {
    double g = 0.01 * i - 8.0;
    rows.push_back({g, normal_pdf(g), normal_cdf(g)});
  }
  rows.push_back({8.0, 5.052271083536892e-15, normal_cdf(8.0)});
  return rows;
}

}  // namespace

// NaN passes through, and the infinities map exactly to 1 and 0.
double normal_cdf(double x) {
  if (std::isnan(x)) return x;
  if (x == kInf) return 1.0;
  if (x == -kInf) return 0.0;
  return 0.5 * std::erfc(-x / 1.4142135623730951);
}

// Works on the smaller tail q and mirrors the sign, using t = sqrt(nu (1 − y) / y) with y from the
// inverse incomplete beta at 2q. If q ≤ 0, as for p = 0 or p = 1, it returns an infinite value. At
// p = 0.5 it gives 0.
double student_t_quantile(double nu, double p) {
  double q = p < 0.5 ? p : 1.0 - p;
  if (q <= 0.0) return p < 0.5 ? -kInf : kInf;
  double y = boost::math::ibeta_inv(nu / 2.0, 0.5, 2.0 * q);
  double t = std::sqrt(nu * (1.0 - y) / y);
  return p < 0.5 ? -t : t;
}

Rejection Rejection::create(std::uint64_t frames, const BatchStackOptions& options) {
  const std::size_t n_max = static_cast<std::size_t>(frames);
  Rejection r;
  const std::vector<GridRow> grid = normal_grid();
  r.expected_max_squares.assign(n_max + 1, 0.0);
  // A Riemann sum over the grid of g² · n Φ(g)^(n−1) φ(g) · 0.01, where n Φ^(n−1) φ is the density
  // of the largest of n standard normal values. Counts below 10 keep 0.
  for (std::size_t n = 10; n <= n_max; ++n) {
    double sum = 0.0;
    const double dn = static_cast<double>(n);
    for (const GridRow& row : grid) {
      sum += std::pow(row.cdf, dn - 1.0) * (row.g * row.g * dn * row.phi) * 0.01;
    }
    r.expected_max_squares[n] = sum;
  }
  const double sigma_low = options.sigma_low;
  const double sigma_high = options.sigma_high;
  const double p_low = normal_cdf(-sigma_low);
  const double p_high = normal_cdf(-sigma_high);
  r.thresholds.assign(n_max + 1, {kInf, kInf});
  // At coverage n the test has m = n − 1 peers, uses nu = m − 1 degrees of freedom and scales by
  // sqrt(1 + 1/m). For n = 5 that means m = 4, nu = 3 and a scale of about 1.118. Since p_low and
  // p_high are below 0.5, the quantiles are negative and the stored bounds are non-negative.
  for (std::size_t n = 3; n <= n_max; ++n) {
    const double m = static_cast<double>(n - 1);
    const double nu = m - 1.0;
    const double s = std::sqrt(1.0 + 1.0 / m);
    r.thresholds[n] = {-(s * student_t_quantile(nu, p_low)), -(s * student_t_quantile(nu, p_high))};
  }
  r.prediction_factors.resize(n_max + 1);
  r.prediction_factors[0] = kInf;
  for (std::size_t n = 1; n <= n_max; ++n) {
    r.prediction_factors[n] = 1.0 + 1.0 / static_cast<double>(n);
  }
  // Computes the variance of a standard normal truncated to [−a, b]. For a = b = 3, z ≈ 0.9973 and
  // the ratio is 0, so v ≈ 1 − 6 × 0.004432 / 0.9973 ≈ 0.9733 and the correction is about 1.027.
  // The clamp keeps v in [0.05, 1].
  const double a = sigma_low;
  const double b = sigma_high;
  const double z = normal_cdf(b) - normal_cdf(-a);
  const double pa = normal_pdf(a);
  const double pb = normal_pdf(b);
  const double ratio = (pa - pb) / z;
  const double v = 1.0 - (a * pa + b * pb) / z - ratio * ratio;
  r.truncation_correction = 1.0 / std::min(1.0, std::max(0.05, v));
  r.minimum_sigma = options.minimum_sigma;
  return r;
}

void FirstEstimate::finish(std::span<const double> table) {
  const std::uint32_t n = count;
  // Below 10 samples nothing is trimmed. The NaN extremes compare unequal to every sample, so pass
  // 2 always leaves the sample out, and both factors are 1.
  if (n < 10) {
    high = std::numeric_limits<float>::quiet_NaN();
    low = std::numeric_limits<float>::quiet_NaN();
    high_weight = 1.0f;
    low_weight = 1.0f;
    return;
  }
  if (n >= table.size())
    throw std::logic_error("a first estimate counts at most one sample a frame");
  const double hw = high_weight;
  const double lw = low_weight;
  const double hi = high;
  const double lo = low;
  bool emptied = true;
  // Removes the high extreme first and then the low one, the second working from the float-rounded
  // weight and mean. Each removal uses the same formula as leave_out.
  const double w1 = static_cast<double>(weight) - hw;
  if (w1 > 0.0) {
    const double mean0 = mean;
    const double mean1_wide = mean0 + (mean0 - hi) * hw / w1;
    const float mean1 = static_cast<float>(mean1_wide);
    const float m2_1 = static_cast<float>(
        std::max(0.0, static_cast<double>(m2) - (hi - mean1_wide) * (hi - mean0) * hw));
    const double w2 = static_cast<double>(static_cast<float>(w1)) - lw;
    if (w2 > 0.0) {
      const double mean2 = static_cast<double>(mean1) + (static_cast<double>(mean1) - lo) * lw / w2;
      const double m2_2 = std::max(
          0.0, static_cast<double>(m2_1) - (lo - mean2) * (lo - static_cast<double>(mean1)) * lw);
      mean = static_cast<float>(mean2);
      m2 = static_cast<float>(m2_2);
      weight = static_cast<float>(w2);
      count = n - 2;
      emptied = false;
    }
  }
  // If either removal leaves no positive weight, the record is reset to empty instead of keeping a
  // partial trim.
  if (emptied) {
    mean = 0.0f;
    m2 = 0.0f;
    weight = 0.0f;
    count = 0;
  }
  const double e = table[n];
  const double dn = n;
  // Both factors use the table's expected squared maximum e at count n: (n − 4) / (n − 2 − 2e) for
  // leave-one-out and (n − 3) / (n − 1 − 2e) for the trimmed case. Each falls back to 1 when its
  // denominator is not positive.
  const double d_loo = dn - 2.0 - 2.0 * e;
  const double d_trim = dn - 1.0 - 2.0 * e;
  high_weight = static_cast<float>(d_loo > 0.0 ? (dn - 4.0) / d_loo : 1.0);
  low_weight = static_cast<float>(d_trim > 0.0 ? (dn - 3.0) / d_trim : 1.0);
}

}  // namespace quorb_stacking::batch
