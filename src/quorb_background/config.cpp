// The request checks of a background fit, in their fixed order.
#include "quorb_background/config.hpp"

#include <cmath>
#include <string>

#include "quorb_base/expected.hpp"

namespace quorb_background {

namespace internal {
// Accepts +0 and -0 but refuses NaN, both infinities and every value below zero; ridge, smoothing
// and border_fraction use it.
bool finite_non_negative(double v) noexcept {
  return std::isfinite(v) && v >= 0.0;  // -0.0 >= 0.0 holds
}
// Strictly greater than zero, so the smallest subnormal, 5e-324, passes while both zeros fail; the
// two rejection sigmas use it.
bool finite_positive(double v) noexcept {
  return std::isfinite(v) && v > 0.0;
}
}  // namespace internal

namespace {

// Every configuration failure goes through Error::invalid_config, so each message carries the same
// "invalid background configuration: " prefix.
std::unexpected<Error> config_error(std::string text) {
  return std::unexpected(Error::invalid_config(std::move(text)));
}

// Checks only the alternative the variant holds. The automatic model reuses the polynomial check
// and checks the radial-basis fields only when allow_radial_basis is set, so a smoothing of -1
// with 5 control points still passes without it.
std::expected<void, Error> validate_model(const BackgroundModelChoice& model) {
  if (const auto* p = std::get_if<PolynomialModel>(&model))
    return validate_polynomial(p->degree, p->ridge);
  if (const auto* r = std::get_if<RadialBasisModel>(&model))
    return validate_rbf(r->rbf_smoothing, r->max_control_points);
  const auto& a = std::get<AutomaticModel>(model);
  QUORB_TRY(validate_polynomial(a.degree, a.ridge));
  if (a.allow_radial_basis) QUORB_TRY(validate_rbf(a.rbf_smoothing, a.max_control_points));
  // The negated conjunction makes NaN fail too, since every comparison with NaN is false; both
  // ends of [0, 0.75] are accepted.
  if (!(std::isfinite(a.minimum_improvement) && a.minimum_improvement >= 0.0 &&
        a.minimum_improvement <= 0.75))
    return config_error("automatic minimum_improvement must be finite and in [0, 0.75]");
  return {};
}

}  // namespace

// Only the mask length is checked here: 3 entries for a 4 × 3 image fail with "has 3 entries;
// expected 12". An absent mask always passes.
std::expected<void, Error> validate_image(quorb_base::ImageView<const float> image,
                                          std::optional<std::span<const std::uint8_t>> mask) {
  const std::size_t pixel_count = image.pixel_count();
  if (mask && mask->size() != pixel_count)
    return std::unexpected(
        Error::invalid_image("exclusion mask has " + std::to_string(mask->size()) +
                             " entries; expected " + std::to_string(pixel_count)));
  return {};
}

std::expected<void, Error> validate_polynomial(std::uint8_t degree, double ridge) {
  if (degree > 4) return config_error("polynomial degree must be between 0 and 4");
  if (!internal::finite_non_negative(ridge))
    return config_error("polynomial ridge must be finite and non-negative");
  return {};
}

std::expected<void, Error> validate_rbf(double smoothing, std::size_t max_control_points) {
  if (!internal::finite_non_negative(smoothing))
    return config_error("radial-basis smoothing must be finite and non-negative");
  // Both ends are inclusive: 16 and 512 pass, 15 and 513 fail.
  if (max_control_points < 16 || max_control_points > 512)
    return config_error("radial-basis max_control_points must be between 16 and 512");
  return {};
}

// Returns only the first failure, in this order: mask, samples_per_axis, sample_radius,
// search_steps, fit_rejection_iterations, the two sigmas, border_fraction, then the model.
std::expected<void, Error> validate_request(quorb_base::ImageView<const float> image,
                                            std::optional<std::span<const std::uint8_t>> mask,
                                            const BackgroundConfig& config) {
  QUORB_TRY(validate_image(image, mask));
  if (config.samples_per_axis < 3) return config_error("samples_per_axis must be at least 3");
  if (config.samples_per_axis > 512) return config_error("samples_per_axis must not exceed 512");
  // An absent radius passes and is derived later from the image height; only an explicit zero is
  // refused.
  if (config.sample_radius && *config.sample_radius == 0)
    return config_error("sample_radius must be greater than zero");
  if (config.search_steps > 64) return config_error("search_steps must not exceed 64");
  if (config.fit_rejection_iterations > 16)
    return config_error("fit_rejection_iterations must not exceed 16");
  if (!internal::finite_positive(config.sample_rejection_sigma))
    return config_error("sample_rejection_sigma must be finite and greater than zero");
  if (!internal::finite_positive(config.fit_rejection_sigma))
    return config_error("fit_rejection_sigma must be finite and greater than zero");
  // The upper bound is exclusive: 0.4499 passes and 0.45 fails.
  if (!(internal::finite_non_negative(config.border_fraction) && config.border_fraction < 0.45))
    return config_error("border_fraction must be finite and in [0, 0.45)");
  return validate_model(config.model);
}

}  // namespace quorb_background
