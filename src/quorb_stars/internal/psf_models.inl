// The two PSF models as plain functions of a rotated offset, for every file that evaluates them
// (each including file gets a private copy, built with its own instruction-set flags): the
// virtual interface and every level of the batch kernel run these same operations in the same
// order, so all of them give the same bits.
#include <cmath>
#include <cstddef>

namespace quorb_stars::internal {
namespace {

// Offset (x, y) in the rotated frame of the parameters; c and s are the cosine and sine of the
// angle, computed once per parameter vector. T is double, or a vector of doubles holding several
// samples: the parameters stay scalars, and every operation is the same in each lane (a scalar
// operand is combined with each lane as it would be with a scalar).
template <typename T>
struct Rotated {
  double c, s;
  T u, v;
};

template <typename T>
inline Rotated<T> rotate(const double* p, double c, double s, T x, T y) {
  const T dx = x - p[2];
  const T dy = y - p[3];
  return {c, s, c * dx + s * dy, -s * dx + c * dy};
}

// The terms of the widths that every sample shares, computed once per parameter vector with
// the operations each sample would use.
struct WidthTerms {
  double wx2, wy2;  // p4 * p4, p5 * p5
  double wx3, wy3;  // wx2 * p4, wy2 * p5
  double cross;     // 1 / wx2 - 1 / wy2
  double gx, gy;    // 2 * p4 * p4, 2 * p5 * p5 (the Gaussian's denominators)
};

inline WidthTerms width_terms(const double* p) {
  const double wx = p[4], wy = p[5];
  const double wx2 = wx * wx, wy2 = wy * wy;
  return {
      wx2, wy2, wx2 * wx, wy2 * wy, 1.0 / wx2 - 1.0 / wy2, 2.0 * p[4] * p[4], 2.0 * p[5] * p[5]};
}

// The shared part of both gradients, with f = A * E (Gaussian) or 8 * A * T^-5 (Moffat);
// derivative k goes to out[k * stride].
template <typename T>
inline void fill_gradient(const WidthTerms& w, const Rotated<T>& r, T f, T d_amplitude, T* out,
                          std::size_t stride) {
  out[0] = d_amplitude;
  out[stride] = T{} + 1.0;
  out[2 * stride] = f * (r.c * r.u / w.wx2 - r.s * r.v / w.wy2);
  out[3 * stride] = f * (r.s * r.u / w.wx2 + r.c * r.v / w.wy2);
  out[4 * stride] = f * (r.u * r.u) / w.wx3;
  out[5 * stride] = f * (r.v * r.v) / w.wy3;
  out[6 * stride] = -f * r.u * r.v * w.cross;
}

// The exponential keeps the Gaussian on scalars.
struct GaussianModel {
  static double exponential(const WidthTerms& w, const Rotated<double>& r) {
    return std::exp(-((r.u * r.u) / w.gx + (r.v * r.v) / w.gy));
  }
  static double value(const double* p, const WidthTerms& w, const Rotated<double>& r) {
    return p[0] * exponential(w, r) + p[1];
  }
  // The value, with the gradient written to out[k * stride].
  static double value_and_gradient(const double* p, const WidthTerms& w, const Rotated<double>& r,
                                   double* out, std::size_t stride) {
    const double e = exponential(w, r);
    fill_gradient(w, r, p[0] * e, e, out, stride);
    return p[0] * e + p[1];
  }
};

struct Moffat4Model {
  template <typename T>
  static T t_of(const WidthTerms& w, const Rotated<T>& r) {
    return 1.0 + (r.u * r.u) / w.wx2 + (r.v * r.v) / w.wy2;
  }
  template <typename T>
  static T value(const double* p, const WidthTerms& w, const Rotated<T>& r) {
    const T t = t_of(w, r);
    const T t2 = t * t;
    return p[0] / (t2 * t2) + p[1];
  }
  template <typename T>
  static T value_and_gradient(const double* p, const WidthTerms& w, const Rotated<T>& r, T* out,
                              std::size_t stride) {
    const T t = t_of(w, r);
    const T t2 = t * t;
    const T t4 = t2 * t2;
    fill_gradient(w, r, 8.0 * p[0] / (t4 * t), 1.0 / t4, out, stride);
    return p[0] / t4 + p[1];
  }
};

}  // namespace
}  // namespace quorb_stars::internal
