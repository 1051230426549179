// Analytic PSF models (elliptical Gaussian, Moffat with exponent 4) and their damped
// least-squares fit to the neighbourhood of one star.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorb_stars::psf_fitting {

/// Model parameters: amplitude, background, x0, y0, width_x, width_y, angle.
using Params = std::array<double, 7>;

/// The PSF model to fit; kNone makes no fit.
enum class PSFType : std::uint8_t { kNone = 0, kGaussian = 1, kMoffat4 = 2 };

/// A profile model over offsets from the star centre.
class PSFFunction {
 public:
  virtual ~PSFFunction() = default;
  /// The model at offset (x, y).
  [[nodiscard]] virtual double value(const Params& p, double x, double y) const = 0;
  /// The seven partial derivatives of `value`, in parameter order.
  virtual void gradient(const Params& p, std::span<double, 7> out, double x, double y) const = 0;
  /// Full width at half maximum of a circular profile of that width.
  [[nodiscard]] virtual double sigma_to_fwhm(double width) const = 0;
};

/// A * exp(-(u^2 / 2wx^2 + v^2 / 2wy^2)) + B.
class GaussianPSF final : public PSFFunction {
 public:
  [[nodiscard]] double value(const Params& p, double x, double y) const override;
  void gradient(const Params& p, std::span<double, 7> out, double x, double y) const override;
  [[nodiscard]] double sigma_to_fwhm(double width) const override;
};

/// A / (1 + u^2 / wx^2 + v^2 / wy^2)^4 + B.
class Moffat4PSF final : public PSFFunction {
 public:
  [[nodiscard]] double value(const Params& p, double x, double y) const override;
  void gradient(const Params& p, std::span<double, 7> out, double x, double y) const override;
  [[nodiscard]] double sigma_to_fwhm(double width) const override;
};

/// The outcome of a successful fit.
struct PSFFitResult {
  double amplitude = 0.0;
  double background = 0.0;
  double x0 = 0.0;
  double y0 = 0.0;
  double width_x = 0.0;
  double width_y = 0.0;
  double angle = 0.0;
  double r_squared = 0.0;
  double rms = 0.0;
  double fwhm = 0.0;
  double eccentricity = 0.0;
  PSFType psf_type = PSFType::kNone;
};

/// The fitter's settings.
struct PSFFitter {
  std::size_t window_size = 32;
  double sample_step = 0.5;
  PSFType psf_type = PSFType::kNone;

  /// Fits the model to a window around (center_x, center_y) of a 16-bit frame. No result for
  /// kNone or fewer than 10 samples inside the frame.
  [[nodiscard]] std::optional<PSFFitResult> fit_star(std::span<const std::uint16_t> frame,
                                                     std::size_t width, std::size_t height,
                                                     double center_x, double center_y,
                                                     double box_width, double box_height,
                                                     double background, double peak) const;
};

}  // namespace quorb_stars::psf_fitting
