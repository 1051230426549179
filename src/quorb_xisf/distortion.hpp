// Distortion models of an XISF astrometric solution: surface splines per direction.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_xisf {

class Properties;

/// Basis functions, in code order.
enum class BasisFunction : std::uint8_t {
  kThinPlateSpline,
  kVariableOrder,
  kGaussian,
  kMultiquadric,
  kInverseMultiquadric,
  kInverseQuadratic,
};
/// The basis function's property value and display name.
[[nodiscard]] std::string_view basis_name(BasisFunction basis) noexcept;

/// One surface spline as stored.
struct Spline {
  std::optional<double> shape_parameter;
  std::vector<std::pair<double, double>> nodes;
  std::vector<double> coefficients;
  std::array<double, 3> normalization{};
};

struct SplinePair {
  Spline x;
  Spline y;
};

struct LocalTerm {
  Spline x;
  Spline y;
  std::pair<double, double> center{};
  double radius = 0;
};

struct Fallback {
  SplinePair splines;
  double threshold = 0;
};

/// One direction of the distortion layer.
struct DistortionModel {
  BasisFunction basis = BasisFunction::kThinPlateSpline;
  std::uint32_t order = 2;
  bool polynomial = true;
  std::optional<SplinePair> global;
  std::vector<LocalTerm> local;
  std::optional<Fallback> fallback;
};

/// The reading context of one model's spline records.
class SplineRecord {
 public:
  SplineRecord(const Properties& properties, std::uint64_t polynomial_terms, BasisFunction basis)
      : properties_(properties), polynomial_terms_(polynomial_terms), basis_(basis) {}

  /// A global or fallback pair under `prefix` (ending in "Global:" or "Fallback:").
  [[nodiscard]] std::expected<SplinePair, std::string> pair(std::string_view prefix) const;
  /// The local terms under `prefix` (ending in "Local:").
  [[nodiscard]] std::expected<std::vector<LocalTerm>, std::string> local(
      std::string_view prefix) const;
  /// N packed splines of one axis; `x_splines` given when reading axis Y.
  [[nodiscard]] std::expected<std::vector<Spline>, std::string> packed(
      std::string_view prefix, std::string_view axis, std::uint64_t count,
      const std::vector<Spline>* x_splines) const;

 private:
  [[nodiscard]] std::expected<Spline, std::string> pair_axis(std::string_view prefix,
                                                             std::string_view axis,
                                                             const Spline* x_spline) const;
  const Properties& properties_;
  std::uint64_t polynomial_terms_;
  BasisFunction basis_;
};

/// Values taken two at a time.
[[nodiscard]] std::vector<std::pair<double, double>> pairs(const std::vector<double>& values);

/// Reads and checks the model whose keys begin with `prefix`.
[[nodiscard]] std::expected<DistortionModel, std::string> distortion_model(
    const Properties& properties, std::string_view prefix);

}  // namespace quorb_xisf
