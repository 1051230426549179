// The pedestal (camera offset) of a light, estimated from how its sky follows the flat.
#pragma once

#include <expected>
#include <optional>

#include "quorb_base/image_view.hpp"
#include "quorb_calibration/error.hpp"

namespace quorb_calibration::pedestal {

/// Fits low tile sky levels of `light` against the flat levels of the same tiles and returns the
/// line's intercept, or none when the frame cannot support a fit (too few tiles, a flat too
/// uniform, a singular or negative-slope fit). Fails (invalid image) for colour frames and for
/// frames of different sizes.
[[nodiscard]] std::expected<std::optional<float>, Error> fit_flat_pedestal(
    quorb_base::ImageView<const float> light, quorb_base::ImageView<const float> flat);

}  // namespace quorb_calibration::pedestal
