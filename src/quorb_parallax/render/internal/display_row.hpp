// Versions of the display row kernel (linear light to 8-bit RGB), for dispatch and tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorb_base/simd.hpp"
#include "quorb_parallax/light.hpp"

namespace quorb_parallax::render::internal {

/// Converts `count` pixels to 3 * `count` bytes: 1 - e^-M on each pixel's brightest channel M
/// (channels below +0 or not a number taken as +0), the others in proportion, times 255,
/// rounded half up into [0, 255]; a pixel whose M is not above 0 gives three zeros.
using DisplayRowFn = void (*)(const Rgb* pixels, std::size_t count, std::uint8_t* bytes);

void display_row_portable(const Rgb* pixels, std::size_t count, std::uint8_t* bytes);
void display_row_avx2(const Rgb* pixels, std::size_t count, std::uint8_t* bytes);

using DisplayRowTable = quorb_base::KernelTable<DisplayRowFn, 2>;

/// Every version of the kernel, portable first.
[[nodiscard]] const DisplayRowTable& display_row_levels() noexcept;

/// Brightest channels from here up give 1 - e^-M = 1 exactly in f32 (e^-M is at most 2^-25),
/// so the lanes take their factor as 1 / M without an exponential.
inline constexpr float kDisplayNoExp = 17.5F;

/// The AVX2 kernel's bounds on e^-m for eight brightest channels in (0, kDisplayNoExp): the
/// f32 exponential lies in [lo, hi] for every such m (the all-floats test checks it). Exposed
/// for that test.
void display_exp_bounds_avx2(const float* m, float* lo, float* hi);

}  // namespace quorb_parallax::render::internal
