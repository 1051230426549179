// The one error type of the background engine: a failure kind, its values and its display text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorb_base/image_view.hpp"

namespace quorb_background {

/// A background failure; message() is the display text.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kInvalidImage,       ///< image checks and correction input: "invalid image: {}"
    kInvalidConfig,      ///< request checks: "invalid background configuration: {}"
    kInvalidFit,         ///< checks of a fitted background: "invalid fitted background: {}"
    kNotEnoughSamples,   ///< too few usable samples or control points (found, need)
    kSingularFit,        ///< a pivot at most 1e-14 (or NaN), or no scorable candidate
    kReferenceUnusable,  ///< division with a zero or non-finite reference level (channel)
    kDivisionUnsafe,   ///< division by a background near zero or of the wrong sign (x, y, channel)
    kInvalidStrength,  ///< a correction strength outside [0, 1] (the strength)
  };

  [[nodiscard]] static Error invalid_image(std::string text) {
    return Error(Kind::kInvalidImage, std::move(text));
  }
  /// A caller's samples that are no image: the view's own text ("invalid image: dimensions and
  /// channel count must be non-zero", …).
  [[nodiscard]] static Error invalid_image(const quorb_base::ImageViewError& why) {
    return invalid_image(why.message());
  }
  [[nodiscard]] static Error invalid_config(std::string text) {
    return Error(Kind::kInvalidConfig, std::move(text));
  }
  [[nodiscard]] static Error invalid_fit(std::string text) {
    return Error(Kind::kInvalidFit, std::move(text));
  }
  [[nodiscard]] static Error not_enough_samples(std::size_t found, std::size_t need);
  [[nodiscard]] static Error singular_fit() { return Error(Kind::kSingularFit, {}); }
  [[nodiscard]] static Error reference_unusable(std::size_t channel);
  [[nodiscard]] static Error division_unsafe(std::size_t x, std::size_t y, std::size_t channel);
  [[nodiscard]] static Error invalid_strength(double strength);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The check's own text for the three message variants, empty otherwise.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] std::size_t found() const noexcept { return a_; }
  [[nodiscard]] std::size_t need() const noexcept { return b_; }
  [[nodiscard]] std::size_t channel() const noexcept {
    return kind_ == Kind::kDivisionUnsafe ? c_ : a_;
  }
  [[nodiscard]] std::size_t x() const noexcept { return a_; }
  [[nodiscard]] std::size_t y() const noexcept { return b_; }
  [[nodiscard]] double strength() const noexcept { return strength_; }

  /// The display text: the variant's prefix and its values.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::size_t a_ = 0;
  std::size_t b_ = 0;
  std::size_t c_ = 0;
  double strength_ = 0.0;
};

}  // namespace quorb_background
