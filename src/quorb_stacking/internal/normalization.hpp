// The per-sample kernels of normalization maps per processor level (bodies in
// normalization_portable.cpp and normalization_avx2.cpp), for the dispatcher and the all-levels
// test. Every level gives the portable bits.
#pragma once

#include <cstddef>

#include "quorb_base/simd.hpp"

namespace quorb_stacking::internal {

/// Interleaved samples (`count` of them, a whole number of pixels of `channels`): each finite
/// sample s becomes fma(s, gain[c], offset[c]); non-finite samples are left unchanged.
using AffineKernel = void (*)(float* samples, std::size_t count, std::size_t channels,
                              const float* gains, const float* offsets);
/// Per sample i: gain = gu[i]·wy + gl[i]·(1 − wy), offset likewise (products and sum unfused),
/// then a finite sample becomes fma(s, gain, offset).
using InterpolatedKernel = void (*)(float* samples, std::size_t count, const float* gains_lower,
                                    const float* gains_upper, const float* offsets_lower,
                                    const float* offsets_upper, float row_weight);

struct NormalizationKernels {
  AffineKernel affine;
  InterpolatedKernel interpolated;
};

void apply_affine_portable(float* samples, std::size_t count, std::size_t channels,
                           const float* gains, const float* offsets);
void apply_interpolated_portable(float* samples, std::size_t count, const float* gains_lower,
                                 const float* gains_upper, const float* offsets_lower,
                                 const float* offsets_upper, float row_weight);
/// AVX2 with FMA: run only where quorb_base::has_fma() holds.
void apply_affine_avx2(float* samples, std::size_t count, std::size_t channels, const float* gains,
                       const float* offsets);
void apply_interpolated_avx2(float* samples, std::size_t count, const float* gains_lower,
                             const float* gains_upper, const float* offsets_lower,
                             const float* offsets_upper, float row_weight);

/// The kernels run at `level`: the AVX2 ones need FMA as well, else the portable ones.
[[nodiscard]] NormalizationKernels normalization_kernels_at(quorb_base::SimdLevel level) noexcept;
/// The kernels of this processor, chosen once by the first caller.
[[nodiscard]] const NormalizationKernels& normalization_kernels() noexcept;

}  // namespace quorb_stacking::internal
