// Choice of the batch PSF evaluation and normal-equation levels, once per process.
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

const quorb_base::KernelLevels<PsfNormalFn>& psf_normal_levels() noexcept {
  static const quorb_base::KernelLevels<PsfNormalFn> levels{psf_normal_portable, nullptr,
                                                            psf_normal_avx2};
  return levels;
}

PsfNormalFn psf_normal() noexcept {
  static const PsfNormalFn best = psf_normal_levels().best();
  return best;
}

}  // namespace quorb_stars::internal
