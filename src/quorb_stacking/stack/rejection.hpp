// Online outlier rejection settings of a live stack.
#pragma once

#include <cstdint>

namespace quorb_stacking::stack {

/// Limits of the online delta-sigma test of one sample against the statistics gathered so far
/// at its position.
struct DeltaSigmaOptions {
  float low_sigma = 3.0f;            // a sample below mean - low_sigma * spread is rejected
  float high_sigma = 3.0f;           // a sample above mean + high_sigma * spread is rejected
  std::uint32_t warmup_samples = 5;  // tested only once the coverage reaches this (and 2)
  float minimum_sigma = 1.0e-6f;     // floor of the spread
  friend bool operator==(const DeltaSigmaOptions&, const DeltaSigmaOptions&) = default;
};

/// "none", or "delta-sigma" with its options.
struct RejectionMode {
  enum class Kind : std::uint8_t { none, delta_sigma };
  Kind kind = Kind::delta_sigma;
  DeltaSigmaOptions delta_sigma{};

  [[nodiscard]] static RejectionMode none() { return {Kind::none, {}}; }
  [[nodiscard]] static RejectionMode with(DeltaSigmaOptions o) { return {Kind::delta_sigma, o}; }
  friend bool operator==(const RejectionMode&, const RejectionMode&) = default;
};

}  // namespace quorb_stacking::stack
