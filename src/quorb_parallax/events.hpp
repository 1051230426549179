// Progress events of the parallax pipeline and the reporter that receives them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quorb_parallax::pipeline {

/// A note or a warning of the pipeline.
struct Event {
  enum class Kind : std::uint8_t { kNote, kWarning };
  Kind kind = Kind::kNote;
  std::string text;

  friend bool operator==(const Event&, const Event&) = default;
};

/// The caller's progress callable; empty when the caller gave none (events are then not sent).
using Reporter = std::function<void(const Event&)>;

/// Sends a note when the caller gave a reporter.
inline void note(const Reporter& reporter, std::string text) {
  if (reporter) reporter(Event{Event::Kind::kNote, std::move(text)});
}

/// Sends a warning when the caller gave a reporter.
inline void warn(const Reporter& reporter, std::string text) {
  if (reporter) reporter(Event{Event::Kind::kWarning, std::move(text)});
}

}  // namespace quorb_parallax::pipeline
