// Choice of the batch PSF evaluation and normal-equation levels, once per process.
#include "quorb_stars/internal/psf_eval.hpp"

namespace quorb_stars::internal {

// The table is constexpr, so the pairing of levels with kernels is fixed at compile time.
const PsfEvalTable& psf_eval_levels() noexcept {
  static constexpr PsfEvalTable levels = quorb_base::kernel_table<PsfEvalFn>({
      {quorb_base::SimdLevel::kPortable, &psf_eval_portable},
      {quorb_base::SimdLevel::kAvx2, &psf_eval_avx2},
  });
  return levels;
}

PsfEvalFn psf_eval() noexcept {
  // A function-local static, so best() runs once at the first call and later calls return the
  // cached pointer.
  static const PsfEvalFn best = psf_eval_levels().best();
  return best;
}

// The same pairing for the normal-equation sums.
const PsfNormalTable& psf_normal_levels() noexcept {
  static constexpr PsfNormalTable levels = quorb_base::kernel_table<PsfNormalFn>({
      {quorb_base::SimdLevel::kPortable, &psf_normal_portable},
      {quorb_base::SimdLevel::kAvx2, &psf_normal_avx2},
  });
  return levels;
}

PsfNormalFn psf_normal() noexcept {
  static const PsfNormalFn best = psf_normal_levels().best();
  return best;
}

}  // namespace quorb_stars::internal
