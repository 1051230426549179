// Choice of the batch PSF evaluation level, once per process.
#include "quorb_stars/internal/psf_eval.hpp"

namespace quorb_stars::internal {

const quorb_base::KernelLevels<PsfEvalFn>& psf_eval_levels() noexcept {
  static const quorb_base::KernelLevels<PsfEvalFn> levels{psf_eval_portable, nullptr,
                                                          psf_eval_avx2};
  return levels;
}

PsfEvalFn psf_eval() noexcept {
  static const PsfEvalFn best = psf_eval_levels().best();
  return best;
}

}  // namespace quorb_stars::internal
