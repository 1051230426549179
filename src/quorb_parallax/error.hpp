// The pipeline error of the parallax engine, shared by scene preparation and filming.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "quorb_parallax/encode/error.hpp"

namespace quorb_parallax {

/// One failure of the parallax pipeline; `message()` is its display text.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kOptions,               ///< a broken rule of the options: the text alone
    kOpen,                  ///< "failed to open {path}: {text}"
    kGaiaArchive,           ///< "Gaia archive query failed: {text}"
    kNoBackgroundDistance,  ///< no distance for the far field could be found
    kFont,                  ///< "the labels' font: {text}"
    kEncode,                ///< a frame-sink error, shown with its own text
    kStopped,               ///< the caller's stop check asked to stop
  };

  [[nodiscard]] static Error options(std::string text) {
    return Error(Kind::kOptions, {}, std::move(text));
  }
  [[nodiscard]] static Error open(std::filesystem::path path, std::string text) {
    return Error(Kind::kOpen, std::move(path), std::move(text));
  }
  [[nodiscard]] static Error gaia_archive(std::string text) {
    return Error(Kind::kGaiaArchive, {}, std::move(text));
  }
  [[nodiscard]] static Error no_background_distance() {
    return Error(Kind::kNoBackgroundDistance, {}, {});
  }
  [[nodiscard]] static Error font(std::string text) {
    return Error(Kind::kFont, {}, std::move(text));
  }
  [[nodiscard]] static Error encode(encode::Error error) {
    Error e(Kind::kEncode, {}, {});
    e.encode_ = std::make_shared<const encode::Error>(std::move(error));
    return e;
  }
  [[nodiscard]] static Error stopped() { return Error(Kind::kStopped, {}, {}); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// The carried text (empty for the kinds without one).
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::string message() const;

 private:
  Error(Kind kind, std::filesystem::path path, std::string text)
      : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string text_;
  std::shared_ptr<const encode::Error> encode_;  // set for kEncode only
};

/// For the QUORB_*_MAPPED macros: another component's error (anything with a message()) as an
/// options error.
[[nodiscard]] inline Error options_error(const auto& error) {
  return Error::options(std::string(error.message()));
}
/// For the QUORB_*_MAPPED macros: another component's error as the failure to open `path`.
[[nodiscard]] inline auto open_error(const std::filesystem::path& path) {
  return [&path](const auto& error) { return Error::open(path, std::string(error.message())); };
}

}  // namespace quorb_parallax
