// Gaussian and Moffat PSF models and their bounded Levenberg-style fit.
#include "quorb_stars/psf_fitting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "quorb_stars/internal/psf_eval.hpp"
#include "quorb_stars/internal/psf_models.inl"

namespace quorb_stars::psf_fitting {
namespace {

// Solves (a) x = b by LU with partial pivoting; false when a pivot is exactly zero.
bool solve7(std::array<std::array<double, 7>, 7> a, std::array<double, 7> b,
            std::array<double, 7>& x) {
  // Forward elimination column by column; the row with the largest magnitude in column k is
  // swapped up first, so every multiplier l has magnitude at most 1. The same swap is applied to b
  // so the rows stay paired.
  for (std::size_t k = 0; k < 7; ++k) {
    std::size_t pivot = k;
    for (std::size_t i = k + 1; i < 7; ++i) {
      if (std::fabs(a[i][k]) > std::fabs(a[pivot][k])) pivot = i;
    }
    if (pivot != k) {
      std::swap(a[pivot], a[k]);
      std::swap(b[pivot], b[k]);
    }
    // Only an exactly zero pivot fails; a tiny pivot passes and can yield a huge step, which the
    // caller then clamps to its bounds.
    if (a[k][k] == 0.0) return false;
    for (std::size_t i = k + 1; i < 7; ++i) {
      const double l = a[i][k] / a[k][k];
      for (std::size_t j = k + 1; j < 7; ++j) a[i][j] -= l * a[k][j];
      b[i] -= l * b[k];
    }
  }
  // Back substitution from row 6 down to row 0; `k-- > 0` counts an unsigned index down without
  // wrapping. Entries x[j] with j > k are already solved when row k reads them.
  for (std::size_t k = 7; k-- > 0;) {
    double sum = b[k];
    for (std::size_t j = k + 1; j < 7; ++j) sum -= a[k][j] * x[j];
    x[k] = sum / a[k][k];
  }
  return true;
}

// Parallel arrays: index i of dx, dy and z describe the same sample, as an offset from the
// requested centre and its interpolated value.
struct Samples {
  std::vector<double> dx, dy, z;
};

// Walks offsets from -half to +half in steps of `step`, including +half when a step lands on it
// exactly. With half 16 and step 0.5 that is 65 offsets per axis. Points outside the frame are
// skipped, so the sample count depends on where the centre lies.
Samples sample_window(std::span<const std::uint16_t> frame, std::size_t width, std::size_t height,
                      double cx, double cy, double half, double step) {
  Samples s;
  const double wmax = static_cast<double>(width - 1);
  const double hmax = static_cast<double>(height - 1);
  auto at = [&](std::size_t x, std::size_t y) { return static_cast<double>(frame[y * width + x]); };
  for (std::size_t iy = 0;; ++iy) {
    const double dy = -half + static_cast<double>(iy) * step;
    if (!(dy <= half)) break;
    const double y = cy + dy;
    // The negated test also drops NaN coordinates. A y in [height - 1, height) is kept; the clamp
    // below then maps it onto the last row.
    if (!(y >= 0.0) || y >= static_cast<double>(height)) continue;
    for (std::size_t ix = 0;; ++ix) {
      const double dx = -half + static_cast<double>(ix) * step;
      if (!(dx <= half)) break;
      const double x = cx + dx;
      if (!(x >= 0.0) || x >= static_cast<double>(width)) continue;
      const double xc = std::clamp(x, 0.0, wmax);
      const double yc = std::clamp(y, 0.0, hmax);
      const double fx0 = std::floor(xc), fy0 = std::floor(yc);
      const auto x0 = static_cast<std::size_t>(fx0);
      const auto y0 = static_cast<std::size_t>(fy0);
      // At the last column or row x1 (or y1) equals x0, and the fraction is 0. For example, x =
      // 63.5 in a 64-wide frame clamps to 63, so fx is 0.
      const std::size_t x1 = std::min(x0 + 1, width - 1);
      const std::size_t y1 = std::min(y0 + 1, height - 1);
      const double fx = xc - fx0, fy = yc - fy0;
      const double p00 = at(x0, y0), p10 = at(x1, y0), p01 = at(x0, y1), p11 = at(x1, y1);
      // Bilinear blend: at xc = 10.25 the x weights are 0.75 for column 10 and 0.25 for column 11,
      // and fy does the same between the two rows.
      const double z =
          (p11 * fx + p01 * (1.0 - fx)) * fy + (p10 * fx + p00 * (1.0 - fx)) * (1.0 - fy);
      s.dx.push_back(dx);
      s.dy.push_back(dy);
      s.z.push_back(z);
    }
  }
  return s;
}

// One model pass over the window: residuals and, when `jacobian` is given, the derivative columns.
struct Evaluator {
  // Model code passed to the batch evaluator: fit_star uses 1 for Gaussian and 2 for Moffat.
  std::uint8_t model;
  internal::PsfSamples samples;
  internal::PsfEvalFn eval = internal::psf_eval();

  void operator()(const Params& p, double* residual, double* jacobian) const {
    // Cosine and sine of the angle are computed once per pass, not per sample.
    eval(model, p.data(), std::cos(p[6]), std::sin(p[6]), samples, residual, jacobian);
  }
};

// The sum of squared residuals, in sample order.
double sum_of_squares(const Evaluator& eval, const Params& p, std::vector<double>& scratch) {
  // scratch must already hold one entry per sample; every entry is summed.
  eval(p, scratch.data(), nullptr);
  double sum = 0.0;
  for (double r : scratch) sum += r * r;
  return sum;
}

PSFFitResult fit_samples(std::uint8_t model, const Samples& s, double box_width, double box_height,
                         double background, double peak) {
  const std::size_t n = s.z.size();
  const Evaluator eval{model, {s.dx.data(), s.dy.data(), s.z.data(), n}};
  const double w = box_width, hgt = box_height;
  // Upper bound for both widths: half the box diagonal, for example about 8.49 for a 12 x 12 box.
  const double half_diagonal = 0.5 * std::sqrt(w * w + hgt * hgt);
  // The centre may move at most an eighth of the box (±1 px for an 8 px box), widths stay at or
  // above 0.1 and the angle stays within ±pi/2. The upper bounds cap the amplitude at twice the
  // given peak excess and the background at the peak.
  const Params lower{0.0, 0.0, -w / 8.0, -hgt / 8.0, 0.1, 0.1, -std::numbers::pi / 2.0};
  const Params upper{
      2.0 * (peak - background), peak, w / 8.0, hgt / 8.0, half_diagonal, half_diagonal,
      std::numbers::pi / 2.0};
  // Start: the whole peak excess as amplitude, the given centre, and widths of a third of the box
  // (9 x 6 gives 3 and 2).
  Params p{peak - background, background, 0.0, 0.0, w / 3.0, hgt / 3.0, 0.0};

  double lambda = 0.01;
  // `best` is updated only at the top of an iteration, from the sum at the current p, and it is
  // what gets reported.
  double best_sum = std::numeric_limits<double>::max();
  Params best = p;
  std::vector<double> residual(n);
  std::vector<double> scratch(n);
  // Column-major: derivative k of sample i at k * n + i.
  std::vector<double> jacobian(n * 7);
  const internal::PsfNormalFn normal_sums = internal::psf_normal();
  bool done = false;
  for (int iteration = 1; iteration <= 100 && !done; ++iteration) {
    eval(p, residual.data(), jacobian.data());
    internal::NormalEquations sums;
    normal_sums(residual.data(), jacobian.data(), n, sums);
    const double sum = sums.sum_of_squares;
    const std::array<double, 7>& rhs = sums.rhs;
    if (sum < best_sum) {
      best = p;
      best_sum = sum;
    }
    // A start already below 1e-6 returns unchanged; a peak 1e-5 above a flat background does this.
    if (sum < 1e-6) break;
    const auto& normal = sums.normal;
    // Retries the same iteration with ten times the damping until a step strictly lowers the sum
    // or the damping passes 1e10.
    while (true) {
      auto damped = normal;
      for (std::size_t k = 0; k < 7; ++k) damped[k][k] += lambda;
      std::array<double, 7> delta{};
      bool accepted = false;
      if (solve7(damped, rhs, delta)) {
        Params candidate;
        for (std::size_t k = 0; k < 7; ++k) {
          double v = p[k] + delta[k];
          // Each component is clamped into [lower, upper], and NaN becomes the lower bound, so a
          // fit can end exactly on a bound.
          if (std::isnan(v) || v < lower[k]) v = lower[k];
          if (v > upper[k]) v = upper[k];
          candidate[k] = v;
        }
        if (sum_of_squares(eval, candidate, scratch) < sum) {
          p = candidate;
          accepted = true;
        }
      }
      if (accepted) {
        lambda /= 10.0;
        if (iteration == 100) done = true;
        break;
      }
      lambda *= 10.0;
      // From lambda 0.01, the thirteenth straight rejection raises it to 1e11 and ends the fit.
      if (lambda > 1e10) {
        done = true;
        break;
      }
    }
  }

  // n is at least 10 here (fit_star's check), so the mean has no division by zero.
  double mean = 0.0;
  for (double z : s.z) mean += z;
  mean /= static_cast<double>(n);
  eval(best, scratch.data(), nullptr);
  double ss_tot = 0.0, ss_res = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = s.z[i] - mean;
    ss_tot += d * d;
    ss_res += scratch[i] * scratch[i];
  }
  PSFFitResult out;
  out.amplitude = best[0];
  out.background = best[1];
  out.x0 = best[2];
  out.y0 = best[3];
  out.width_x = std::fabs(best[4]);
  out.width_y = std::fabs(best[5]);
  out.angle = best[6];
  // A window of identical values gives ss_tot 0 and an R² of 0, not NaN.
  out.r_squared = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
  out.rms = std::sqrt(ss_res / static_cast<double>(n));
  const double big = std::max(out.width_x, out.width_y);
  const double small = std::min(out.width_x, out.width_y);
  // Widths 3 and 2 give sqrt(1 - 4/9), about 0.745; zero widths give 0.
  out.eccentricity = big > 0.0 ? std::sqrt(1.0 - (small / big) * (small / big)) : 0.0;
  return out;
}

}  // namespace

// Per-point evaluation for callers. The fit itself goes through the batched Evaluator instead.
double GaussianPSF::value(const Params& p, double x, double y) const {
  return internal::GaussianModel::value(
      p.data(), internal::width_terms(p.data()),
      internal::rotate(p.data(), std::cos(p[6]), std::sin(p[6]), x, y));
}

void GaussianPSF::gradient(const Params& p, std::span<double, 7> out, double x, double y) const {
  (void)internal::GaussianModel::value_and_gradient(
      p.data(), internal::width_terms(p.data()),
      internal::rotate(p.data(), std::cos(p[6]), std::sin(p[6]), x, y), out.data(), 1);
}

double GaussianPSF::sigma_to_fwhm(double width) const {
  // At width 1 the test checks this against 2·sqrt(2·ln 2).
  return 2.0 * width * 1.1774100225154747;
}

double Moffat4PSF::value(const Params& p, double x, double y) const {
  return internal::Moffat4Model::value(
      p.data(), internal::width_terms(p.data()),
      internal::rotate(p.data(), std::cos(p[6]), std::sin(p[6]), x, y));
}

void Moffat4PSF::gradient(const Params& p, std::span<double, 7> out, double x, double y) const {
  (void)internal::Moffat4Model::value_and_gradient(
      p.data(), internal::width_terms(p.data()),
      internal::rotate(p.data(), std::cos(p[6]), std::sin(p[6]), x, y), out.data(), 1);
}

double Moffat4PSF::sigma_to_fwhm(double width) const {
  // At width 1 the test checks this against 2·sqrt(2^0.25 − 1).
  return 2.0 * width * 0.43497944204608224;
}

std::optional<PSFFitResult> PSFFitter::fit_star(std::span<const std::uint16_t> frame,
                                                std::size_t width, std::size_t height,
                                                double center_x, double center_y, double box_width,
                                                double box_height, double background,
                                                double peak) const {
  // A zero width or height returns early, before sample_window computes width - 1 and height - 1.
  if (psf_type == PSFType::kNone || width == 0 || height == 0) return std::nullopt;
  const Samples s = sample_window(frame, width, height, center_x, center_y,
                                  static_cast<double>(window_size) / 2.0, sample_step);
  // Fewer than 10 in-frame samples gives no result. For example, a centre of (-15, -15) leaves 3 ×
  // 3 = 9 samples.
  if (s.z.size() < 10) return std::nullopt;
  // The window is evaluated in batches (no virtual call per sample); the result's width goes
  // through the interface's conversion.
  PSFFitResult out;
  if (psf_type == PSFType::kGaussian) {
    out = fit_samples(1, s, box_width, box_height, background, peak);
    // The FWHM uses the mean of the two widths; widths 3 and 2 give 2.5.
    out.fwhm = GaussianPSF{}.sigma_to_fwhm((out.width_x + out.width_y) / 2.0);
  } else {
    out = fit_samples(2, s, box_width, box_height, background, peak);
    out.fwhm = Moffat4PSF{}.sigma_to_fwhm((out.width_x + out.width_y) / 2.0);
  }
  out.psf_type = psf_type;
  return out;
}

}  // namespace quorb_stars::psf_fitting
