// Body of the batch PSF evaluation, compiled once per processor level (private copy per
// including file). Samples are independent: the Moffat profile puts adjacent samples in the lanes
// of a vector, each lane performing the scalar model's operations in their order. (The
// Gaussian's exponential is a library call per sample, so it stays scalar.)
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorb_stars/internal/psf_eval.hpp"

#include "quorb_stars/internal/psf_models.inl"

namespace quorb_stars::internal {
namespace {

// The native vector width of the level: four lanes with AVX2, two with the baseline SSE2.
#if defined(__AVX2__)
using Lanes = double __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;
#else
using Lanes = double __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 2;
#endif

inline Lanes load(const double* at) {
  Lanes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline void store(double* at, const Lanes& v) {
  std::memcpy(at, &v, sizeof v);
}

// Samples from `i` on, one at a time.
template <typename Model>
void eval_scalar(const double* p, double c, double s, const PsfSamples& in, std::size_t i,
                 double* residual, double* jacobian) {
  const std::size_t n = in.n;
  const WidthTerms w = width_terms(p);
  for (; i < n; ++i) {
    const Rotated<double> r = rotate(p, c, s, in.dx[i], in.dy[i]);
    if (jacobian == nullptr) {
      residual[i] = in.z[i] - Model::value(p, w, r);
    } else {
      residual[i] = in.z[i] - Model::value_and_gradient(p, w, r, jacobian + i, n);
    }
  }
}

// The Moffat profile a vector of samples at a time, then the remaining ones singly.
void eval_moffat(const double* p, double c, double s, const PsfSamples& in, double* residual,
                 double* jacobian) {
  const std::size_t n = in.n;
  const WidthTerms w = width_terms(p);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Rotated<Lanes> r = rotate(p, c, s, load(in.dx + i), load(in.dy + i));
    if (jacobian == nullptr) {
      store(residual + i, load(in.z + i) - Moffat4Model::value(p, w, r));
      continue;
    }
    Lanes g[7];
    store(residual + i, load(in.z + i) - Moffat4Model::value_and_gradient(p, w, r, g, 1));
    for (std::size_t k = 0; k < 7; ++k) store(jacobian + k * n + i, g[k]);
  }
  eval_scalar<Moffat4Model>(p, c, s, in, i, residual, jacobian);
}

inline Lanes broadcast(double x) {
#if defined(__AVX2__)
  return Lanes{x, x, x, x};
#else
  return Lanes{x, x};
#endif
}

// Derivatives q * kLanes ... of sample i, built in a register (lanes past the seventh are 0).
inline Lanes derivatives(const double* jacobian, std::size_t n, std::size_t i, std::size_t q) {
  const auto at = [&](std::size_t k) { return k < 7 ? jacobian[k * n + i] : 0.0; };
  const std::size_t k = q * kLanes;
#if defined(__AVX2__)
  return Lanes{at(k), at(k + 1), at(k + 2), at(k + 3)};
#else
  return Lanes{at(k), at(k + 1)};
#endif
}

// The upper half of Jt * J runs in vector lanes, row by row: entry (a, b) adds g[a] * g[b]
// sample by sample, as in the plain product. Its chains, those of Jt * r and that of the sum of
// squares are independent of one another.
void psf_normal_body(const double* residual, const double* jacobian, std::size_t n,
                     NormalEquations& out) {
  constexpr std::size_t kVecs = (7 + kLanes - 1) / kLanes;
  Lanes acc[7][kVecs] = {};
  double sum = 0.0;
  double rhs[7] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const double r = residual[i];
    Lanes g[kVecs];
    for (std::size_t q = 0; q < kVecs; ++q) g[q] = derivatives(jacobian, n, i, q);
    sum += r * r;
    for (std::size_t k = 0; k < 7; ++k) rhs[k] += jacobian[k * n + i] * r;
    for (std::size_t a = 0; a < 7; ++a) {
      const Lanes ga = broadcast(jacobian[a * n + i]);
      for (std::size_t q = a / kLanes; q < kVecs; ++q) acc[a][q] += ga * g[q];
    }
  }
  out.sum_of_squares = sum;
  for (std::size_t k = 0; k < 7; ++k) out.rhs[k] = rhs[k];
  for (std::size_t a = 0; a < 7; ++a) {
    for (std::size_t b = a; b < 7; ++b) {
      const double v = acc[a][b / kLanes][b % kLanes];
      out.normal[a][b] = v;
      out.normal[b][a] = v;
    }
  }
}

void psf_eval_body(std::uint8_t model, const double* p, double c, double s,
                   const PsfSamples& samples, double* residual, double* jacobian) {
  if (model == 1) {
    eval_scalar<GaussianModel>(p, c, s, samples, 0, residual, jacobian);
  } else {
    eval_moffat(p, c, s, samples, residual, jacobian);
  }
}

}  // namespace
}  // namespace quorb_stars::internal
