// Decoded element sets (two-line elements and OMM records), their identity and SGP4 inputs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorb_satellites/sgp4.hpp"
#include "quorb_satellites/time.hpp"

namespace quorb_satellites {

/// One decoded NORAD two-line element set.
struct TleElements {
  std::string name;              ///< name line without a leading "0 "; "none" from two lines
  std::string intl_designator;   ///< columns 10-17 of line 1, blanks removed
  std::int64_t satnum = 0;       ///< catalogue number, Alpha-5 decoded
  int launch_year = 0;           ///< two-digit launch year of the designator
  int epoch_year = 0;            ///< four-digit epoch year
  double epoch_days = 0;         ///< day of the year with fraction, 1-based
  double jd_epoch = 0;           ///< Julian date of the epoch: whole part (x.5) ...
  double jd_epoch_fraction = 0;  ///< ... and the fraction of the day
  Instant epoch_instant = 0;
  double ndot = 0;   ///< first derivative of the mean motion / 2, rev / day^2
  double nddot = 0;  ///< second derivative of the mean motion / 6, rev / day^3
  double bstar = 0;  ///< drag term, 1 / earth radii
  double inclination_deg = 0, raan_deg = 0, eccentricity = 0, arg_perigee_deg = 0,
         mean_anomaly_deg = 0;
  double mean_motion = 0;  ///< rev / day
};

/// One decoded OMM record.
struct OmmElements {
  std::optional<std::string> object_name, object_id;
  std::optional<std::uint32_t> norad_cat_id;
  std::optional<std::string> mean_element_theory, time_system, ref_frame, center_name;
  Instant epoch_instant = 0;
  double mean_motion = 0, eccentricity = 0, inclination_deg = 0, raan_deg = 0,
         arg_pericenter_deg = 0, mean_anomaly_deg = 0;
  std::optional<double> bstar, mean_motion_dot, mean_motion_ddot;
};

/// Decodes two lines; the error is the reason.
[[nodiscard]] std::expected<TleElements, std::string> decode_two_line(std::string_view line1,
                                                                      std::string_view line2);
/// Decodes a name line and two lines; a leading "0 " of the name is dropped.
[[nodiscard]] std::expected<TleElements, std::string> decode_three_line(std::string_view name,
                                                                        std::string_view line1,
                                                                        std::string_view line2);

/// Who a record describes.
struct SatelliteIdentity {
  std::string name;
  std::optional<std::string> cospar_id;
  std::optional<std::uint32_t> norad_id;
};

/// What one search keeps of a record's model: the record's shared, never-changed model and
/// the search's own resonance integrator.
struct Sgp4Cache {
  const sgp4::State* state = nullptr;
  sgp4::Integrator integrator;
};

/// Positions and velocities (TEME, metres and metres per second) of one record at n instants.
struct PropagatedStates {
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<double, 3>> velocities;
  std::vector<std::uint8_t> codes;  ///< 0 valid, else the model's code 1 to 6
};

/// One element set: an OMM record (kind 0) or a TLE record (kind 1), each on the heap.
class ElementRecord {
 public:
  explicit ElementRecord(std::unique_ptr<OmmElements> omm);
  explicit ElementRecord(std::unique_ptr<TleElements> tle);

  [[nodiscard]] int kind() const noexcept { return static_cast<int>(value_.index()); }
  [[nodiscard]] const OmmElements* omm() const noexcept;
  [[nodiscard]] const TleElements* tle() const noexcept;

  [[nodiscard]] SatelliteIdentity identity() const;
  [[nodiscard]] Instant epoch_instant() const noexcept;
  /// The ten model inputs, after the OMM metadata checks.
  [[nodiscard]] std::expected<sgp4::Inputs, std::string> sgp4_inputs() const;
  /// Propagates to every instant. The model is initialised once per record, on first use, by
  /// one thread, and never changed after; `cache` holds the caller's integrator, so concurrent
  /// searches over one record do not race.
  [[nodiscard]] std::expected<PropagatedStates, std::string> propagate(
      std::span<const Instant> instants, Sgp4Cache& cache) const;
  /// Points `cache` at the record's model as `propagate` does; the failure text when the model
  /// cannot start.
  [[nodiscard]] std::expected<void, std::string> prepare(Sgp4Cache& cache) const;

 private:
  struct SharedModel;
  std::variant<std::unique_ptr<OmmElements>, std::unique_ptr<TleElements>> value_;
  std::shared_ptr<SharedModel> model_;
};

}  // namespace quorb_satellites
