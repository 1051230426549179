// The output kinds of a video, the ffmpeg probe and command line, and the frame loop.
#include "quorb_parallax/encode/write.hpp"

#include <algorithm>
#include <system_error>

#include "quorb_base/child_process.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/os_error.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_parallax::encode {
namespace {

using quorb_base::os_error_text;

// Accepts exactly 15 characters laid out as "frame-", five ASCII digits and ".png", as in
// "frame-00042.png"; "frame-0042.png" or "frame-00042.PNG" does not match, so such files survive
// the folder cleanup.
bool is_old_frame_name(std::string_view name) {
  if (name.size() != 15 || !name.starts_with("frame-") || !name.ends_with(".png")) return false;
  return std::all_of(name.begin() + 6, name.begin() + 11,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The text after the last "." of the last component; none for a leading dot or "..".
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Without this check ".." would find its dot at index 1 and yield an empty extension.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A leading dot as in ".mp4" gives no extension; a trailing dot as in "clip." still yields an
  // empty extension, which container_format matches to nothing.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Why a source's frame is not an image of its own size.
Error frame_error(const quorb_base::ImageViewError& e) {
  // Only a length mismatch gets the byte-count wording; every other kind keeps the view error's
  // own message.
  if (e.kind != quorb_base::ImageViewError::Kind::kLength) return Error::message_only(e.message());
  return Error::message_only("a frame holds " + std::to_string(e.samples) + " bytes; expected " +
                             std::to_string(e.expected));
}

}  // namespace

std::optional<Codec> parse_codec(std::string_view name) {
  // Trimming comes before lower-casing, so " H.264 " becomes "h.264" and selects kH264.
  const std::string n = quorb_base::to_ascii_lower(quorb_base::trim_unicode_white_space(name));
  if (n == "h264" || n == "x264" || n == "avc" || n == "h.264") return Codec::kH264;
  if (n == "hevc" || n == "h265" || n == "x265" || n == "h.265") return Codec::kHevc;
  return std::nullopt;
}

std::optional<std::string> container_format(const std::filesystem::path& output) {
  const std::optional<std::string> ext = extension_of(output);
  if (!ext || !quorb_base::is_valid_utf8(*ext)) return std::nullopt;
  const std::string e = quorb_base::to_ascii_lower(*ext);
  if (e == "mp4" || e == "m4v") return "mp4";
  if (e == "mov") return "mov";
  if (e == "mkv") return "matroska";
  return std::nullopt;
}

std::expected<std::vector<std::string>, Error> encoder_arguments(Codec codec,
                                                                 std::string_view listing,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::uint32_t fps) {
  // HEVC needs libx265 and has no fallback encoder, unlike H.264 below.
  if (codec == Codec::kHevc) {
    if (!has_encoder(listing, "libx265"))
      return std::unexpected(Error::ffmpeg("this ffmpeg has no libx265 HEVC encoder; use H.264"));
    // The hvc1 tag and the BT.709 limited-range parameters match the colour tags and filter that
    // ffmpeg_arguments adds.
    return std::vector<std::string>{
        "-c:v",
        "libx265",
        "-preset",
        "slow",
        "-crf",
        "18",
        "-tag:v",
        "hvc1",
        "-x265-params",
        "log-level=error:colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited"};
  }
  // libx264 is preferred when both H.264 encoders are listed; the listing is searched by
  // has_encoder, not parsed here.
  if (has_encoder(listing, "libx264"))
    return std::vector<std::string>{"-c:v", "libx264", "-preset", "slow", "-crf", "16"};
  if (has_encoder(listing, "libopenh264")) {
    // A bit rate of half a bit per pixel per frame, computed in 64 bits and capped at 4294967295:
    // 1920×1080 at 30 fps gives 31104000.
    const std::uint64_t rate =
        std::min<std::uint64_t>(std::uint64_t{width} * height * fps / 2, 4294967295ULL);
    return std::vector<std::string>{
        "-c:v", "libopenh264", "-b:v", std::to_string(rate), "-allow_skip_frames", "0"};
  }
  return std::unexpected(
      Error::ffmpeg("this ffmpeg has neither the libx264 nor the libopenh264 H.264 encoder"));
}

std::vector<std::string> ffmpeg_arguments(const std::vector<std::string>& encoder,
                                          std::string_view format, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t fps) {
  // The input is raw RGB24 read from standard input ("-i -"), so each frame written must be
  // exactly width × height × 3 bytes at the size given with "-s".
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel",
      "error",        "-y",
      "-f",           "rawvideo",
      "-pix_fmt",     "rgb24",
      "-s",           std::to_string(width) + "x" + std::to_string(height),
      "-r",           std::to_string(fps),
      "-i",           "-"};
  // Encoder options go after the input so ffmpeg applies them to the output.
  args.insert(args.end(), encoder.begin(), encoder.end());
  // Converts to 4:2:0 YUV in BT.709 limited range, tags the stream to match, moves the MP4/MOV
  // index to the front with +faststart and names the container with -f; the output path is passed
  // separately to FfmpegSink::start.
  const std::vector<std::string> tail = {
      "-vf",
      "scale=out_color_matrix=bt709:out_range=tv,setparams=colorspace=bt709:color_primaries="
      "bt709:color_trc=bt709:range=tv",
      "-colorspace",
      "bt709",
      "-color_primaries",
      "bt709",
      "-color_trc",
      "bt709",
      "-color_range",
      "tv",
      "-pix_fmt",
      "yuv420p",
      "-movflags",
      "+faststart",
      "-f",
      std::string(format)};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

std::expected<std::unique_ptr<FrameSink>, Error> open_frame_folder(
    const std::filesystem::path& directory, std::uint32_t width, std::uint32_t height) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(Error::io("creating", directory, os_error_text(ec.value())));
  // Listing failures are tolerated: if the folder cannot be read or an increment fails, cleanup
  // stops and the sink is still returned.
  std::filesystem::directory_iterator it(directory, ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      // Only names matching the old frame pattern are removed; every other file in the folder is
      // kept.
      if (!quorb_base::is_valid_utf8(name) || !is_old_frame_name(name)) continue;
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
      // The first failed removal aborts; files removed before it stay removed.
      if (rm) return std::unexpected(Error::io("removing", it->path(), os_error_text(rm.value())));
    }
  }
  return std::make_unique<PngSequence>(directory, width, height);
}

std::expected<std::unique_ptr<FrameSink>, Error> open_video(const std::filesystem::path& output,
                                                            std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps,
                                                            Codec codec,
                                                            const std::string& program) {
  // Odd sides are rejected before anything is spawned, since the yuv420p output halves both chroma
  // dimensions.
  if (width % 2 != 0 || height % 2 != 0) return std::unexpected(Error::odd_sides(width, height));
  const std::optional<std::string> format = container_format(output);
  if (!format)
    return std::unexpected(Error::message_only(
        output.string() + " is not a video file name: end it in .mp4, .m4v, .mov or .mkv"));
  // Probes the program's encoder list with standard output piped; a spawn failure becomes a start
  // error.
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      quorb_base::ChildProcess probe,
      quorb_base::ChildProcess::spawn(program, {"-hide_banner", "-encoders"},
                                      {.out = quorb_base::ChildStream::kPipe, .search_path = true}),
      [](std::error_code e) { return Error::start(os_error_text(e)); });
  // The whole listing; a failed read ends it where it failed.
  std::string listing;
  while (probe.read(quorb_base::ChildPipe::kOut, listing, 65536).value_or(0) > 0) {
  }
  (void)probe.wait();
  // The listing is converted lossily, so stray non-UTF-8 bytes cannot fail the probe.
  QUORB_ASSIGN_OR_RETURN(
      std::vector<std::string> encoder,
      encoder_arguments(codec, quorb_base::utf8_lossy(listing), width, height, fps));
  // The same program is started again, this time as the encoder fed by the sink.
  QUORB_ASSIGN_OR_RETURN(
      std::unique_ptr<FfmpegSink> sink,
      FfmpegSink::start(program, ffmpeg_arguments(encoder, *format, width, height, fps), output,
                        width, height));
  return std::unique_ptr<FrameSink>(std::move(sink));
}

std::expected<bool, quorb_parallax::Error> write_frames(const FrameSource& source,
                                                        std::unique_ptr<FrameSink> sink,
                                                        const FrameProgress& progress,
                                                        const StopPoll& stop) {
  const std::uint64_t total = source.frame_count();
  for (std::uint64_t i = 0; i < total; ++i) {
    // Checked before every frame including the first; returning false destroys the sink without
    // finish().
    if (stop && stop()) return false;
    {
      // The enclosing block frees the frame's bytes before the progress call, so only one frame is
      // held at a time.
      QUORB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, source.frame(i));
      // The view checks the byte count against width × height × 3; a 4×2 source must return 24
      // bytes.
      const auto view = FrameView::create(bytes, source.width(), source.height(), 3);
      if (!view) return std::unexpected(quorb_parallax::Error::encode(frame_error(view.error())));
      QUORB_TRY_MAPPED(sink->push(*view), quorb_parallax::Error::encode);
    }
    // Reported after the push, so the last call is (total, total).
    if (progress) progress(i + 1, total);
  }
  // Finished only after every frame; a source with zero frames still finishes the sink and returns
  // true.
  QUORB_TRY_MAPPED(sink->finish(), quorb_parallax::Error::encode);
  return true;
}

}  // namespace quorb_parallax::encode
