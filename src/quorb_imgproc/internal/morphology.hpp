// Morphology worker with an explicit kernel level (for the all-levels tests).
#pragma once

#include "quorb_imgproc/internal/kernels.hpp"
#include "quorb_imgproc/morphology.hpp"

namespace quorb_imgproc::internal {

[[nodiscard]] std::vector<std::uint8_t> morph_with(const Kernels& k,
                                                   std::span<const std::uint8_t> image,
                                                   std::size_t width, std::size_t height,
                                                   const morphology::StructuringElement& element,
                                                   morphology::BorderMode border, bool dilate);
/// The worker writing all width x height samples of `out`.
void morph_into(const Kernels& k, std::span<const std::uint8_t> image, std::size_t width,
                std::size_t height, const morphology::StructuringElement& element,
                morphology::BorderMode border, bool dilate, std::uint8_t* out);

}  // namespace quorb_imgproc::internal
