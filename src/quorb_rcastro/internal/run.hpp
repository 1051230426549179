// The run with its silence limit as a parameter, so tests reach the kill path in seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_rcastro/run.hpp"

namespace quorb_rcastro::internal {

/// What the event lines of one run reported.
struct RunEvents {
  std::vector<std::string> outputs;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::optional<std::string> device;
};

/// Reads one standard-output line of a run (any bytes; JSON objects with an "event" member are
/// events, everything else is ignored) into `events`, reporting progress through `progress`.
void handle_line(std::string_view raw, RunEvents& events, const ProgressReport& progress);

[[nodiscard]] std::expected<ExternalToolRun, Error> run_on_file(
    const RcAstroCli& cli, const ExternalToolSchema& schema, const ExternalToolRequest& request,
    const std::filesystem::path& input, const std::filesystem::path& output,
    const CancelPoll& cancel, const ProgressReport& progress,
    std::chrono::milliseconds silence_limit);

/// Splits standard output into lines (line feed included), each cut to kMaxLineBytes with the
/// rest dropped up to its line feed.
class LineSplitter {
 public:
  /// Adds bytes; calls `line(text)` for every line completed.
  template <typename F>
  void feed(std::string_view bytes, F&& line) {
    for (char c : bytes) {
      if (current_.size() < kMaxLineBytes) current_ += c;
      if (c == '\n') {
        line(std::string_view(current_));
        current_.clear();
      }
    }
  }
  /// The last line without line feed, when it holds any bytes.
  template <typename F>
  void finish(F&& line) {
    if (!current_.empty()) line(std::string_view(current_));
    current_.clear();
  }

 private:
  std::string current_;
};

}  // namespace quorb_rcastro::internal
