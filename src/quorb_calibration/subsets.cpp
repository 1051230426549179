// Combinable subsets of calibration frames and their order by closeness in time.
#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb_calibration/matching.hpp"

namespace quorb_calibration::matching {
namespace {

// Absent and non-finite values both count as unknown, so member skips the test that needs them
// instead of rejecting the frame.
bool usable(const std::optional<double>& v) noexcept {
  return v && std::isfinite(*v);
}

// |a − b| as an unsigned value, exact for every pair of signed 64-bit values.
std::uint64_t distance(std::int64_t a, std::int64_t b) noexcept {
  // The casts wrap modulo 2^64, and subtracting the smaller from the larger is then exact: for a =
  // INT64_MAX and b = INT64_MIN, ua − ub wraps to 2^64 − 1.
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

// The temperature test applies to every kind of frame, while the time and rotation tests apply
// only to flats; a value missing on either side skips its test.
bool member(const FrameSignature& anchor, const FrameSignature& c, bool flats,
            const MatchTolerances& t) noexcept {
  if (usable(anchor.camera_temp_c) && usable(c.camera_temp_c) &&
      !(std::fabs(*anchor.camera_temp_c - *c.camera_temp_c) <= t.master_temperature_c))
    return false;
  if (!flats) return true;
  if (anchor.captured_at_unix && c.captured_at_unix &&
      distance(*anchor.captured_at_unix, *c.captured_at_unix) > t.flat_session_seconds)
    return false;
  if (usable(anchor.rotation_deg) && usable(c.rotation_deg) &&
      !(rotation_gap(*anchor.rotation_deg, *c.rotation_deg) <= t.rotation_deg))
    return false;
  return true;
}

}  // namespace

// Each candidate in turn is the anchor, and its group is every candidate that member accepts
// against it. The first group that is non-empty and reaches `minimum` is returned; otherwise the
// group of candidate 0 is returned, and empty input gives an empty result.
std::vector<std::size_t> coherent_subset_indices(std::span<const FrameSignature> candidates,
                                                 bool flats, std::size_t minimum,
                                                 const MatchTolerances& tolerances) {
  std::vector<std::size_t> first;
  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    group.clear();
    for (std::size_t j = 0; j < candidates.size(); ++j)
      if (member(candidates[i], candidates[j], flats, tolerances)) group.push_back(j);
    if (!group.empty() && group.size() >= minimum) return group;
    // Kept as the fallback when no anchor's group reaches `minimum`.
    if (i == 0) first = group;
  }
  return first;
}

void sort_by_proximity(std::span<FrameSignature> frames,
                       std::optional<std::int64_t> reference_unix) {
  // Without a reference, or without a capture time, the key is the largest value, so those frames
  // sort after every timed frame; the stable sort keeps their input order among ties.
  const auto key = [&](const FrameSignature& f) {
    if (!reference_unix || !f.captured_at_unix) return std::numeric_limits<std::uint64_t>::max();
    return distance(*reference_unix, *f.captured_at_unix);
  };
  std::stable_sort(
      frames.begin(), frames.end(),
      [&](const FrameSignature& a, const FrameSignature& b) { return key(a) < key(b); });
}

}  // namespace quorb_calibration::matching
