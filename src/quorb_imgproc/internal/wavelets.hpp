// Structure-remover passes with an explicit kernel level and split (for the all-levels tests).
#pragma once

#include <span>

#include "quorb_imgproc/internal/kernels.hpp"

namespace quorb_imgproc::internal {

void atrous_rows_with(const Kernels& k, bool parallel, std::span<const float> source,
                      std::span<float> destination, std::size_t width, std::size_t height,
                      std::size_t step);
void atrous_columns_with(const Kernels& k, bool parallel, std::span<const float> source,
                         std::span<float> destination, std::size_t width, std::size_t height,
                         std::size_t step);
/// b[i] = max(a[i] - b[i], 0), NaN giving 0.
void detail_with(const Kernels& k, bool parallel, std::span<const float> a, std::span<float> b);

}  // namespace quorb_imgproc::internal
