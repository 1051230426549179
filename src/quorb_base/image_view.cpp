// Display texts of the image view's construction errors.
#include "quorb_base/image_view.hpp"

namespace quorb_base {

// The switch names every kind; the return after it is reached only for a value outside the
// enumerators, and it reuses the zero-size text.
std::string ImageViewError::message() const {
  switch (kind) {
    case Kind::kZeroSize:
      return "dimensions and channel count must be non-zero";
    case Kind::kOverflow:
      return "image dimensions overflow";
    case Kind::kLength:
      return "pixel buffer has " + std::to_string(samples) + " samples; expected " +
             std::to_string(expected);
  }
  return "dimensions and channel count must be non-zero";
}

}  // namespace quorb_base
