// Display text of the core error.
#include "quorb/error.hpp"

namespace quorb {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kImage:
      return "image error: " + text_;
    case Kind::kCatalog:
      return "catalog error: " + text_;
    case Kind::kSolve:
      return "solve failed: " + text_;
  }
  return text_;
}

}  // namespace quorb
