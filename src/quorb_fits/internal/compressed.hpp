// Helpers shared by the files of the tile-compressed image reader.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "quorb_fits/error.hpp"

namespace quorb_fits::internal {

inline FitsError malformed(std::string text) {
  return FitsError::malformed(std::move(text));
}

/// Bytes of one element of each TFORM type letter; 0 for letters without a size.
constexpr std::uint64_t element_bytes(char letter) noexcept {
  switch (letter) {
    case 'A':
    case 'B':
    case 'L':
      return 1;
    case 'I':
      return 2;
    case 'E':
    case 'J':
      return 4;
    case 'C':
    case 'D':
    case 'K':
    case 'P':
      return 8;
    case 'M':
    case 'Q':
      return 16;
    default:
      return 0;
  }
}

}  // namespace quorb_fits::internal
