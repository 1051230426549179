// Gaussian and Moffat PSF models and their bounded Levenberg-style fit.
#include "quorb_stars/psf_fitting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "quorb_stars/internal/dense.hpp"

namespace quorb_stars::psf_fitting {
namespace {

struct Rotated {
  double c, s, u, v;
};

Rotated rotate(const Params& p, double x, double y) {
  const double dx = x - p[2];
  const double dy = y - p[3];
  const double c = std::cos(p[6]);
  const double s = std::sin(p[6]);
  return {c, s, c * dx + s * dy, -s * dx + c * dy};
}

// The shared part of both gradients, with f = A * E (Gaussian) or 8 * A * T^-5 (Moffat).
void fill_gradient(const Params& p, const Rotated& r, double f, double d_amplitude,
                   std::span<double, 7> out) {
  const double wx = p[4], wy = p[5];
  const double wx2 = wx * wx, wy2 = wy * wy;
  out[0] = d_amplitude;
  out[1] = 1.0;
  out[2] = f * (r.c * r.u / wx2 - r.s * r.v / wy2);
  out[3] = f * (r.s * r.u / wx2 + r.c * r.v / wy2);
  out[4] = f * (r.u * r.u) / (wx2 * wx);
  out[5] = f * (r.v * r.v) / (wy2 * wy);
  out[6] = -f * r.u * r.v * (1.0 / wx2 - 1.0 / wy2);
}

double moffat_t(const Params& p, const Rotated& r) {
  return 1.0 + (r.u * r.u) / (p[4] * p[4]) + (r.v * r.v) / (p[5] * p[5]);
}

// Solves (a) x = b by LU with partial pivoting; false when a pivot is exactly zero.
bool solve7(std::array<std::array<double, 7>, 7> a, std::array<double, 7> b,
            std::array<double, 7>& x) {
  for (std::size_t k = 0; k < 7; ++k) {
    std::size_t pivot = k;
    for (std::size_t i = k + 1; i < 7; ++i) {
      if (std::fabs(a[i][k]) > std::fabs(a[pivot][k])) pivot = i;
    }
    if (pivot != k) {
      std::swap(a[pivot], a[k]);
      std::swap(b[pivot], b[k]);
    }
    if (a[k][k] == 0.0) return false;
    for (std::size_t i = k + 1; i < 7; ++i) {
      const double l = a[i][k] / a[k][k];
      for (std::size_t j = k + 1; j < 7; ++j) a[i][j] -= l * a[k][j];
      b[i] -= l * b[k];
    }
  }
  for (std::size_t k = 7; k-- > 0;) {
    double sum = b[k];
    for (std::size_t j = k + 1; j < 7; ++j) sum -= a[k][j] * x[j];
    x[k] = sum / a[k][k];
  }
  return true;
}

struct Samples {
  std::vector<double> dx, dy, z;
};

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
      const std::size_t x1 = std::min(x0 + 1, width - 1);
      const std::size_t y1 = std::min(y0 + 1, height - 1);
      const double fx = xc - fx0, fy = yc - fy0;
      const double p00 = at(x0, y0), p10 = at(x1, y0), p01 = at(x0, y1), p11 = at(x1, y1);
      const double z =
          (p11 * fx + p01 * (1.0 - fx)) * fy + (p10 * fx + p00 * (1.0 - fx)) * (1.0 - fy);
      s.dx.push_back(dx);
      s.dy.push_back(dy);
      s.z.push_back(z);
    }
  }
  return s;
}

double sum_of_squares(const PSFFunction& f, const Params& p, const Samples& s) {
  double sum = 0.0;
  for (std::size_t i = 0; i < s.z.size(); ++i) {
    const double r = s.z[i] - f.value(p, s.dx[i], s.dy[i]);
    sum += r * r;
  }
  return sum;
}

}  // namespace

double GaussianPSF::value(const Params& p, double x, double y) const {
  const Rotated r = rotate(p, x, y);
  const double e =
      std::exp(-((r.u * r.u) / (2.0 * p[4] * p[4]) + (r.v * r.v) / (2.0 * p[5] * p[5])));
  return p[0] * e + p[1];
}

void GaussianPSF::gradient(const Params& p, std::span<double, 7> out, double x, double y) const {
  const Rotated r = rotate(p, x, y);
  const double e =
      std::exp(-((r.u * r.u) / (2.0 * p[4] * p[4]) + (r.v * r.v) / (2.0 * p[5] * p[5])));
  fill_gradient(p, r, p[0] * e, e, out);
}

double GaussianPSF::sigma_to_fwhm(double width) const {
  return 2.0 * width * 1.1774100225154747;
}

double Moffat4PSF::value(const Params& p, double x, double y) const {
  const double t = moffat_t(p, rotate(p, x, y));
  const double t2 = t * t;
  return p[0] / (t2 * t2) + p[1];
}

void Moffat4PSF::gradient(const Params& p, std::span<double, 7> out, double x, double y) const {
  const Rotated r = rotate(p, x, y);
  const double t = moffat_t(p, r);
  const double t2 = t * t;
  const double t4 = t2 * t2;
  fill_gradient(p, r, 8.0 * p[0] / (t4 * t), 1.0 / t4, out);
}

double Moffat4PSF::sigma_to_fwhm(double width) const {
  return 2.0 * width * 0.43497944204608224;
}

std::optional<PSFFitResult> PSFFitter::fit_star(std::span<const std::uint16_t> frame,
                                                std::size_t width, std::size_t height,
                                                double center_x, double center_y, double box_width,
                                                double box_height, double background,
                                                double peak) const {
  static const GaussianPSF kGaussian;
  static const Moffat4PSF kMoffat;
  if (psf_type == PSFType::kNone || width == 0 || height == 0) return std::nullopt;
  const PSFFunction& model =
      psf_type == PSFType::kGaussian ? static_cast<const PSFFunction&>(kGaussian) : kMoffat;

  const Samples s = sample_window(frame, width, height, center_x, center_y,
                                  static_cast<double>(window_size) / 2.0, sample_step);
  const std::size_t n = s.z.size();
  if (n < 10) return std::nullopt;

  const double w = box_width, hgt = box_height;
  const double half_diagonal = 0.5 * std::sqrt(w * w + hgt * hgt);
  const Params lower{0.0, 0.0, -w / 8.0, -hgt / 8.0, 0.1, 0.1, -std::numbers::pi / 2.0};
  const Params upper{
      2.0 * (peak - background), peak, w / 8.0, hgt / 8.0, half_diagonal, half_diagonal,
      std::numbers::pi / 2.0};
  Params p{peak - background, background, 0.0, 0.0, w / 3.0, hgt / 3.0, 0.0};

  double lambda = 0.01;
  double best_sum = std::numeric_limits<double>::max();
  Params best = p;
  std::vector<double> residual(n);
  std::vector<double> jacobian(n * 7);
  bool done = false;
  for (int iteration = 1; iteration <= 100 && !done; ++iteration) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      residual[i] = s.z[i] - model.value(p, s.dx[i], s.dy[i]);
      sum += residual[i] * residual[i];
      model.gradient(p, std::span<double, 7>(jacobian.data() + i * 7, 7), s.dx[i], s.dy[i]);
    }
    if (sum < best_sum) {
      best = p;
      best_sum = sum;
    }
    if (sum < 1e-6) break;
    const auto normal = internal::gram7(jacobian, n);
    std::array<double, 7> rhs{};
    for (std::size_t k = 0; k < 7; ++k) {
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += jacobian[i * 7 + k] * residual[i];
      rhs[k] = acc;
    }
    while (true) {
      auto damped = normal;
      for (std::size_t k = 0; k < 7; ++k) damped[k][k] += lambda;
      std::array<double, 7> delta{};
      bool accepted = false;
      if (solve7(damped, rhs, delta)) {
        Params candidate;
        for (std::size_t k = 0; k < 7; ++k) {
          double v = p[k] + delta[k];
          if (std::isnan(v) || v < lower[k]) v = lower[k];
          if (v > upper[k]) v = upper[k];
          candidate[k] = v;
        }
        if (sum_of_squares(model, candidate, s) < sum) {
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
      if (lambda > 1e10) {
        done = true;
        break;
      }
    }
  }

  double mean = 0.0;
  for (double z : s.z) mean += z;
  mean /= static_cast<double>(n);
  double ss_tot = 0.0, ss_res = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = s.z[i] - mean;
    ss_tot += d * d;
    const double r = s.z[i] - model.value(best, s.dx[i], s.dy[i]);
    ss_res += r * r;
  }
  PSFFitResult out;
  out.amplitude = best[0];
  out.background = best[1];
  out.x0 = best[2];
  out.y0 = best[3];
  out.width_x = std::fabs(best[4]);
  out.width_y = std::fabs(best[5]);
  out.angle = best[6];
  out.r_squared = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
  out.rms = std::sqrt(ss_res / static_cast<double>(n));
  out.fwhm = model.sigma_to_fwhm((out.width_x + out.width_y) / 2.0);
  const double big = std::max(out.width_x, out.width_y);
  const double small = std::min(out.width_x, out.width_y);
  out.eccentricity = big > 0.0 ? std::sqrt(1.0 - (small / big) * (small / big)) : 0.0;
  out.psf_type = psf_type;
  return out;
}

}  // namespace quorb_stars::psf_fitting
