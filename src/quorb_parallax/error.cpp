// Display texts of the pipeline error.
#include "quorb_parallax/error.hpp"

namespace quorb_parallax {

// Kinds with a carried text wrap it in a fixed prefix; kOptions shows the text alone.
std::string Error::message() const {
  switch (kind_) {
    case Kind::kOptions:
      return text_;
    case Kind::kOpen:
      return "failed to open " + path_.string() + ": " + text_;
    case Kind::kGaiaArchive:
      return "Gaia archive query failed: " + text_;
    case Kind::kNoBackgroundDistance:
      return "no catalogued object or Gaia distances near the focus point to place the "
             "background at; give its distance";
    case Kind::kFont:
      return "the labels' font: " + text_;
    case Kind::kEncode:
      // An encode error shows the wrapped error's own message; text_ is only a fallback when none
      // is attached.
      return encode_ ? encode_->message() : text_;
    case Kind::kStopped:
      return "stopped before finishing";
  }
  // Reached only for a kind value outside the enumerators.
  return text_;
}

}  // namespace quorb_parallax
