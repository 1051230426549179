// Portable level of the batch PSF evaluation.
#include "quorb_stars/internal/psf_eval.inl"

namespace quorb_stars::internal {

// Forwards to the shared body with no added target flags; the tables list it as the portable
// level.
void psf_eval_portable(std::uint8_t model, const double* p, double c, double s,
                       const PsfSamples& samples, double* residual, double* jacobian) {
  psf_eval_body(model, p, c, s, samples, residual, jacobian);
}

void psf_normal_portable(const double* residual, const double* jacobian, std::size_t n,
                         NormalEquations& out) {
  psf_normal_body(residual, jacobian, n, out);
}

}  // namespace quorb_stars::internal
