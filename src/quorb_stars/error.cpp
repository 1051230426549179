// Display texts of the star-measurement errors.
#include "quorb_stars/error.hpp"

namespace quorb_stars {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kTriangleAngleNotFinite:
      return "triangle angle must be finite";
  }
  return "unknown star-measurement error";
}

}  // namespace quorb_stars
