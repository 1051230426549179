// The validated geometry and sample type of a FITS image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "quorb_fits/error.hpp"
#include "quorb_fits/header.hpp"

namespace quorb_fits {

/// Geometry checked from the image cards. Invariant: sample_count = width × height × planes,
/// between 1 and 2,000,000,000.
struct ImageSpec {
  std::int64_t bitpix = 0;  ///< one of 8, 16, 32, 64, -32, -64
  std::size_t width = 0;    ///< NAXIS1
  std::size_t height = 0;   ///< NAXIS2
  std::size_t planes = 0;   ///< 1 to 3 (only the first three planes of a cube are read)
  std::uint64_t sample_count = 0;

  /// Validates BITPIX, NAXIS, NAXIS1, NAXIS2 and NAXIS3 (first card of each name).
  [[nodiscard]] static std::expected<ImageSpec, FitsError> from_headers(
      std::span<const HeaderCard> cards);

  [[nodiscard]] std::size_t bytes_per_sample() const noexcept {
    return static_cast<std::size_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
  }
};

}  // namespace quorb_fits
