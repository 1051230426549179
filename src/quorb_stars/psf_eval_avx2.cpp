// AVX2 level of the batch PSF evaluation (the same body compiled with -mavx2, no fused
// multiply-add).
#include "quorb_stars/internal/psf_eval.inl"

namespace quorb_stars::internal {

void psf_eval_avx2(std::uint8_t model, const double* p, double c, double s,
                   const PsfSamples& samples, double* residual, double* jacobian) {
  psf_eval_body(model, p, c, s, samples, residual, jacobian);
}

void psf_normal_avx2(const double* residual, const double* jacobian, std::size_t n,
                     NormalEquations& out) {
  psf_normal_body(residual, jacobian, n, out);
}

}  // namespace quorb_stars::internal
