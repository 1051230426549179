// The error of the frame sinks and of preparing a video output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace quorb_parallax::encode {

/// A frame width and height in pixels.
using Size = std::pair<std::uint64_t, std::uint64_t>;

/// One failure of a frame sink; `message()` is its display text.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kIo,         ///< "{action} {path}: {os error}"; action "creating", "removing", "waiting for"
    kStart,      ///< "ffmpeg could not start: {os error}"
    kFfmpeg,     ///< "ffmpeg failed: {text}"
    kMessage,    ///< the text alone
    kFrameSize,  ///< "a frame is (w, h), not the video's (W, H)"
    kOddSides,   ///< "frames for H.264 need even sides; got {w}x{h}"
    kPng,        ///< "could not write PNG frame {path}: {writer error}"
  };

  [[nodiscard]] static Error io(std::string action, std::filesystem::path path,
                                std::string os_error) {
    Error e(Kind::kIo);
    e.action_ = std::move(action);
    e.path_ = std::move(path);
    e.text_ = std::move(os_error);
    return e;
  }
  [[nodiscard]] static Error start(std::string os_error) {
    return with_text(Kind::kStart, std::move(os_error));
  }
  [[nodiscard]] static Error ffmpeg(std::string text) {
    return with_text(Kind::kFfmpeg, std::move(text));
  }
  [[nodiscard]] static Error message_only(std::string text) {
    return with_text(Kind::kMessage, std::move(text));
  }
  [[nodiscard]] static Error frame_size(Size frame, Size video) {
    Error e(Kind::kFrameSize);
    e.frame_ = frame;
    e.video_ = video;
    return e;
  }
  [[nodiscard]] static Error odd_sides(std::uint32_t width, std::uint32_t height) {
    Error e(Kind::kOddSides);
    e.frame_ = {width, height};
    return e;
  }
  [[nodiscard]] static Error png(std::filesystem::path path, std::string writer_error) {
    Error e(Kind::kPng);
    e.path_ = std::move(path);
    e.text_ = std::move(writer_error);
    return e;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  static Error with_text(Kind kind, std::string text) {
    Error e(kind);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::string action_;
  std::filesystem::path path_;
  std::string text_;
  Size frame_{0, 0};
  Size video_{0, 0};
};

}  // namespace quorb_parallax::encode
