// Frame sinks: numbered PNG files in a folder, or an ffmpeg child fed raw rgb24 frames; and the
// frame-size text parser.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "quorb_base/atomic_file.hpp"
#include "quorb_base/child_process.hpp"
#include "quorb_base/image_view.hpp"
#include "quorb_parallax/encode/error.hpp"

namespace quorb_parallax::encode {

/// One finished frame: 8-bit RGB, three interleaved channels, rows from the top.
using FrameView = quorb_base::ImageView<const std::uint8_t>;

/// Receives the frames of a video in order; `finish` after the last one.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  /// Refuses a frame of another size than the video's.
  [[nodiscard]] virtual std::expected<void, Error> push(FrameView frame) = 0;
  /// Completes the output; the sink is spent afterwards.
  [[nodiscard]] virtual std::expected<void, Error> finish() = 0;
};

/// Frames as "frame-{:05}.png" files in `directory`, numbered from 0.
class PngSequence final : public FrameSink {
 public:
  PngSequence(std::filesystem::path directory, std::uint32_t width, std::uint32_t height)
      : directory_(std::move(directory)), width_(width), height_(height) {}
  [[nodiscard]] std::expected<void, Error> push(FrameView frame) override;
  [[nodiscard]] std::expected<void, Error> finish() override { return {}; }
  /// Index of the next file.
  [[nodiscard]] std::uint64_t next() const noexcept { return next_; }

 private:
  std::filesystem::path directory_;
  std::uint64_t next_ = 0;
  std::uint32_t width_;
  std::uint32_t height_;
};

/// The name of frame file `index`: "frame-00000.png", …, "frame-100000.png".
[[nodiscard]] std::string frame_file_name(std::uint64_t index);

/// A video made by an ffmpeg child reading raw frames on its standard input. It writes to a
/// temporary file beside the output, renamed over the output only by a successful `finish`: ffmpeg
/// exited 0, printed nothing (it runs at the error log level) and left a complete container. A
/// sink dropped unfinished kills ffmpeg and removes the temporary file, so an earlier file at
/// the output stays untouched.
class FfmpegSink final : public FrameSink {
 public:
  /// Most bytes of ffmpeg's standard error kept (its tail) while frames stream.
  static constexpr std::size_t kStderrTail = 64 * 1024;

  /// Starts `program` with `args_before_output` followed by "file:" and the temporary path.
  [[nodiscard]] static std::expected<std::unique_ptr<FfmpegSink>, Error> start(
      const std::string& program, std::vector<std::string> args_before_output,
      const std::filesystem::path& output, std::uint32_t width, std::uint32_t height);
  ~FfmpegSink() override;
  FfmpegSink(const FfmpegSink&) = delete;
  FfmpegSink& operator=(const FfmpegSink&) = delete;

  [[nodiscard]] std::expected<void, Error> push(FrameView frame) override;
  [[nodiscard]] std::expected<void, Error> finish() override;
  /// The file ffmpeg writes until `finish` renames it over the output.
  [[nodiscard]] const std::filesystem::path& temp_path() const noexcept {
    return file_.temp_path();
  }

 private:
  struct Tail;
  FfmpegSink(quorb_base::AtomicFile file, quorb_base::ChildProcess child, std::uint32_t width,
             std::uint32_t height);
  // Closes the input, joins the standard-error reader and gives its trimmed text.
  std::string stop_and_collect();

  quorb_base::AtomicFile file_;
  quorb_base::ChildProcess child_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<Tail> tail_;
  std::thread reader_;
  bool finished_ = false;
};

/// The frame size a text names ("1080p", "4k-portrait", "1280x720"), or the refusal's message.
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_frame_size(
    std::string_view text);

/// True when `name` is one whole word of `listing`, words separated by Unicode white space.
[[nodiscard]] bool has_encoder(std::string_view listing, std::string_view name);

}  // namespace quorb_parallax::encode
