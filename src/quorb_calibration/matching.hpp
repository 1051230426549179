// Calibration matching (bodies in matching.cpp, describe.cpp and subsets.cpp): what a frame was
// shot with, the consistency and match rules between two frames, the texts that explain a failed
// rule, combinable subsets and proximity in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_base/debug_text.hpp"
#include "quorb_calibration/error.hpp"

namespace quorb_calibration::matching {

/// The facts calibration matching compares; every field optional, nothing normalised.
struct FrameSignature {
  std::optional<std::string> camera;
  std::optional<std::string> telescope;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> channels;
  std::optional<std::int64_t> binning_x;
  std::optional<std::int64_t> binning_y;
  std::optional<std::int64_t> gain;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> readout_mode;
  std::optional<std::string> bayer_pattern;
  std::optional<std::string> filter;
  std::optional<double> focal_length_mm;
  std::optional<double> rotation_deg;
  std::optional<double> exposure_seconds;
  std::optional<double> camera_temp_c;
  std::optional<std::int64_t> captured_at_unix;
};

/// How close two readings have to be to count as the same. Not validated: a negative or NaN
/// tolerance fails every comparison that reads it.
struct MatchTolerances {
  double exposure_seconds = 0.05;
  double exposure_fraction = 0.001;
  double dark_temperature_c = 3.0;
  double master_temperature_c = 1.0;
  double rotation_deg = 2.0;
  double focal_length_mm = 1.0;
  std::uint64_t flat_session_seconds = 86400;
};

/// Trimmed of Unicode white space at both ends, then equal with ASCII letters case-folded.
[[nodiscard]] bool text_equal(std::string_view a, std::string_view b) noexcept;
/// True when the reference is absent; false when only the candidate is; else text equality.
[[nodiscard]] bool text_equal_if_known(const std::optional<std::string>& reference,
                                       const std::optional<std::string>& candidate) noexcept;
/// True when either is absent; else text equality.
[[nodiscard]] bool text_equal_if_both_known(const std::optional<std::string>& a,
                                            const std::optional<std::string>& b) noexcept;
/// Angular distance of two angles in degrees, wrapped at 360 (no flip allowance).
[[nodiscard]] double rotation_gap(double a, double b) noexcept;

/// Same camera by name, else the same width and height on both sides.
[[nodiscard]] bool sensor_identity_matches(const FrameSignature& a,
                                           const FrameSignature& b) noexcept;
/// Symmetric sensor rule: fields are compared where both sides know them.
[[nodiscard]] bool sensor_consistent(const FrameSignature& a, const FrameSignature& b) noexcept;
/// Asymmetric sensor rule: what the reference records the candidate must record and agree on.
[[nodiscard]] bool sensor_matches(const FrameSignature& reference,
                                  const FrameSignature& candidate) noexcept;
/// Symmetric optical rule with the given rotation and focal-length tolerances.
[[nodiscard]] bool optics_consistent(const FrameSignature& a, const FrameSignature& b,
                                     double rotation_tolerance_deg,
                                     double focal_tolerance_mm) noexcept;
/// Asymmetric optical rule; rotation unknown on either side matches.
[[nodiscard]] bool optics_match(const FrameSignature& reference, const FrameSignature& candidate,
                                const MatchTolerances& tolerances) noexcept;
/// Two angles match when either is unknown or not finite, else by the rotation gap.
[[nodiscard]] bool rotation_matches(std::optional<double> reference,
                                    std::optional<double> candidate,
                                    double tolerance_deg = 2.0) noexcept;
/// |r − c| ≤ max(absolute, fraction × max(|r|, |c|)); a reference without exposure accepts.
[[nodiscard]] bool exposure_matches(std::optional<double> reference,
                                    std::optional<double> candidate, double absolute_seconds,
                                    double fraction) noexcept;
/// Dark temperature against the frame it corrects, within `dark_temperature_c`.
[[nodiscard]] bool temperature_matches(const FrameSignature& reference,
                                       const FrameSignature& candidate,
                                       const MatchTolerances& tolerances) noexcept;

/// "{label} light={light} master={master}" or "{label} light={light}, master did not record
/// one"; texts shown quoted and escaped.
[[nodiscard]] std::string describe_text(std::string_view label, std::string_view light,
                                        const std::optional<std::string>& master);
/// The same with numbers, each followed by `unit`.
[[nodiscard]] std::string describe_value(std::string_view label, double light,
                                         std::optional<double> master, std::string_view unit);
[[nodiscard]] std::string describe_value(std::string_view label, std::int64_t light,
                                         std::optional<std::int64_t> master, std::string_view unit);
/// Every sensor field the light records and the master lacks or contradicts, "; "-joined.
[[nodiscard]] std::string describe_sensor_mismatch(const FrameSignature& light,
                                                   const FrameSignature& master);
/// Every optical field the light records and the master lacks or contradicts, "; "-joined.
[[nodiscard]] std::string describe_optics_mismatch(const FrameSignature& light,
                                                   const FrameSignature& master,
                                                   const MatchTolerances& tolerances);
using quorb_base::debug_quoted;

/// Positions (ascending) of the first anchor's group that reaches `minimum`, else the first
/// anchor's group. Groups share temperature; flats also session and rotation.
[[nodiscard]] std::vector<std::size_t> coherent_subset_indices(
    std::span<const FrameSignature> candidates, bool flats, std::size_t minimum,
    const MatchTolerances& tolerances);
/// Stable sort by distance of the capture time from `reference_unix`; unknown times last.
void sort_by_proximity(std::span<FrameSignature> frames,
                       std::optional<std::int64_t> reference_unix);

}  // namespace quorb_calibration::matching
