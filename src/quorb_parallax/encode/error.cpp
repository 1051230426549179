// Display texts of the frame-sink error.
#include "quorb_parallax/encode/error.hpp"

namespace quorb_parallax::encode {
namespace {

// Renders a Size as "(w, h)": {640, 480} gives "(640, 480)".
std::string pair_text(const Size& s) {
  return "(" + std::to_string(s.first) + ", " + std::to_string(s.second) + ")";
}

}  // namespace

std::string Error::message() const {
  // Each kind reads only the fields its factory filled in; the rest stay empty or {0, 0}.
  switch (kind_) {
    case Kind::kIo:
      return action_ + " " + path_.string() + ": " + text_;
    case Kind::kStart:
      return "ffmpeg could not start: " + text_;
    case Kind::kFfmpeg:
      return "ffmpeg failed: " + text_;
    case Kind::kMessage:
      return text_;
    case Kind::kFrameSize:
      return "a frame is " + pair_text(frame_) + ", not the video's " + pair_text(video_);
    case Kind::kOddSides:
      return "frames for H.264 need even sides; got " + std::to_string(frame_.first) + "x" +
             std::to_string(frame_.second);
    case Kind::kPng:
      return "could not write PNG frame " + path_.string() + ": " + text_;
  }
  // Reached only for a kind_ outside the listed enumerators, since every case above returns.
  return text_;
}

}  // namespace quorb_parallax::encode
