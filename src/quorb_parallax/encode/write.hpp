// Writing every frame of a video into a frame folder or a video file made by ffmpeg.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_parallax/encode/sinks.hpp"
#include "quorb_parallax/error.hpp"

namespace quorb_parallax::encode {

/// The video codecs ffmpeg is asked for.
enum class Codec : std::uint8_t { kH264, kHevc };

/// The codec a name selects after trimming and ASCII lower-casing ("h264", "x264", "avc",
/// "h.264"; "hevc", "h265", "x265", "h.265"), or none.
[[nodiscard]] std::optional<Codec> parse_codec(std::string_view name);

/// The ffmpeg format name of the output's extension ("mp4", "m4v" → "mp4", "mov", "mkv" →
/// "matroska"), or none.
[[nodiscard]] std::optional<std::string> container_format(const std::filesystem::path& output);

/// The encoder arguments for `codec` from an encoder listing, or the missing-encoder error.
[[nodiscard]] std::expected<std::vector<std::string>, Error> encoder_arguments(
    Codec codec, std::string_view listing, std::uint32_t width, std::uint32_t height,
    std::uint32_t fps);

/// The whole ffmpeg argument list up to (not including) the "file:" output argument.
[[nodiscard]] std::vector<std::string> ffmpeg_arguments(const std::vector<std::string>& encoder,
                                                        std::string_view format,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fps);

/// Creates the folder (and its parents), removes old "frame-NNNNN.png" files from it, and gives
/// a PNG sink numbering from 0.
[[nodiscard]] std::expected<std::unique_ptr<FrameSink>, Error> open_frame_folder(
    const std::filesystem::path& directory, std::uint32_t width, std::uint32_t height);

/// Checks the sides and the output name, probes `program` for its encoders and starts it.
[[nodiscard]] std::expected<std::unique_ptr<FrameSink>, Error> open_video(
    const std::filesystem::path& output, std::uint32_t width, std::uint32_t height,
    std::uint32_t fps, Codec codec, const std::string& program);

/// Where the frames come from: a filmed video, or anything drawing frames of one size.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  [[nodiscard]] virtual std::uint64_t frame_count() const = 0;
  [[nodiscard]] virtual std::uint32_t width() const = 0;
  [[nodiscard]] virtual std::uint32_t height() const = 0;
  /// Frame `index`: width × height × 3 bytes, RGB, rows from the top.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, quorb_parallax::Error> frame(
      std::uint64_t index) const = 0;
};

/// Frame progress: frames done and the total.
using FrameProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
/// The stop poll, asked before each frame.
using StopPoll = std::function<bool()>;

/// Renders every frame in order, one at a time, into `sink` and finishes it: true when done,
/// false when `stop` said stop (the sink is then dropped unfinished), or the first error.
[[nodiscard]] std::expected<bool, quorb_parallax::Error> write_frames(
    const FrameSource& source, std::unique_ptr<FrameSink> sink, const FrameProgress& progress,
    const StopPoll& stop);

}  // namespace quorb_parallax::encode
