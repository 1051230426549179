// Display texts of the calibration error.
#include "quorb_calibration/error.hpp"

namespace quorb_calibration {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kInvalidImage:
      return "invalid image: " + detail_;
    case Kind::kResidualFlat:
      return "residual flat: " + detail_;
    case Kind::kFrameQuality:
      return "frame quality: " + detail_;
  }
  return detail_;
}

}  // namespace quorb_calibration
