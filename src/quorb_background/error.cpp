// Display texts of the background engine's errors.
#include "quorb_background/error.hpp"

#include "quorb_base/float_format.hpp"

namespace quorb_background {

// The count found goes in a_ and the minimum need goes in b_. found() and need() read these slots
// back, and other kinds reuse the same slots for their own values.
Error Error::not_enough_samples(std::size_t found, std::size_t need) {
  Error e(Kind::kNotEnoughSamples, {});
  e.a_ = found;
  e.b_ = need;
  return e;
}

// The channel goes in a_. channel() reads a_ for every kind except kDivisionUnsafe, which keeps
// its channel in c_.
Error Error::reference_unusable(std::size_t channel) {
  Error e(Kind::kReferenceUnusable, {});
  e.a_ = channel;
  return e;
}

// The pixel position fills a_ and b_, so the channel moves to c_. x() and y() then read a_ and b_
// back.
Error Error::division_unsafe(std::size_t x, std::size_t y, std::size_t channel) {
  Error e(Kind::kDivisionUnsafe, {});
  e.a_ = x;
  e.b_ = y;
  e.c_ = channel;
  return e;
}

Error Error::invalid_strength(double strength) {
  Error e(Kind::kInvalidStrength, {});
  e.strength_ = strength;
  return e;
}

// Only the three text kinds append detail_. The others format their numeric slots, and
// kSingularFit has a fixed text.
std::string Error::message() const {
  switch (kind_) {
    case Kind::kInvalidImage:
      return "invalid image: " + detail_;
    case Kind::kInvalidConfig:
      return "invalid background configuration: " + detail_;
    case Kind::kInvalidFit:
      return "invalid fitted background: " + detail_;
    case Kind::kNotEnoughSamples:
      return "not enough usable background samples: found " + std::to_string(a_) +
             ", need at least " + std::to_string(b_);
    case Kind::kSingularFit:
      return "background surface fit is singular";
    case Kind::kReferenceUnusable:
      return "multiplicative background reference is zero or non-finite for channel " +
             std::to_string(a_);
    case Kind::kDivisionUnsafe:
      return "multiplicative background is unsafe at (" + std::to_string(a_) + ", " +
             std::to_string(b_) + "), channel " + std::to_string(c_);
    case Kind::kInvalidStrength:
      return "invalid correction strength: expected a finite value in [0, 1], got " +
             quorb_base::format_float(strength_);
  }
  // Reached only when kind_ holds a value that is none of the enumerators; the text is then empty.
  return {};
}

}  // namespace quorb_background
