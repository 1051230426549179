/*
 * Tests for the frame sinks, the frame-size and encoder-name parsers, and the write.hpp entry
 * points that build on them: frame folders, codec and container choice, ffmpeg arguments, and
 * `write_frames`. Where ffmpeg would run, small `/bin/sh` scripts written into a `TempDir` stand
 * in for it. They read frames from standard input, print to standard error and exit with chosen
 * codes. Each scenario then checks the returned error text and which files are left in the
 * temporary directory. A leftover temporary file, or a replaced earlier output, shows up as a
 * wrong directory listing.
 */
#include "quorb_parallax/encode/sinks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_parallax/encode/write.hpp"
#include "quorb_picture/codec.hpp"

namespace quorb_parallax::encode {
namespace {

using quorb_base::test_support::outcome;
using quorb_base::test_support::TempDir;

// Byte i is (i*7 + seed) mod 256, so seed 1 starts 1, 8, 15, 22. Different seeds give different
// frames, which lets a decoded or muxed file be compared with the exact frame that was pushed.
std::vector<std::uint8_t> pattern_frame(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// The frame view of `bytes` as a w × h RGB frame.
FrameView frame(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& bytes) {
  return *FrameView::create(bytes, w, h, 3);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An executable shell script standing in for ffmpeg.
std::string fake_ffmpeg(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::filesystem::path p = dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p.string();
}

// Returns bare file names, not paths.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Sorting makes the comparisons with expected vectors independent of the directory iteration
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

// Turns a result into "WxH", or into the refusal message, so a single table can check both
// accepted and refused inputs.
std::string size_text(std::string_view text) {
  auto r = parse_frame_size(text);
  if (!r) return r.error();
  return std::to_string(r->first) + "x" + std::to_string(r->second);
}

TEST(ParseFrameSize, NamedSizesAndWidthByHeight) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" 1080P ", "1920x1080"},
      {"720p-portrait", "720x1280"},
      {"1080p-portrait", "1080x1920"},
      {"4K", "3840x2160"},
      {"2160p", "3840x2160"},
      {"1440p", "2560x1440"},
      {"1920X1080", "1920x1080"},
      {"1920 x 1080", "1920x1080"},
      {"+16x16", "16x16"},
      {"1921x1080", "1921x1080: sides must be even and at least 16"},
      {"8x8", "8x8: sides must be even and at least 16"},
      {"1920x1080-portrait", "1080-portrait: invalid digit found in string"},
      {"x1080", ": cannot parse integer from empty string"},
      {"99999999999999999999x16", "99999999999999999999: number too large to fit in target type"},
      {"square",
       "expected WIDTHxHEIGHT or one of 720p, 1080p, 1440p, 4k, 2160p (with -portrait for tall); "
       "got square"},
      {"-portrait",
       "expected WIDTHxHEIGHT or one of 720p, 1080p, 1440p, 4k, 2160p (with -portrait for tall); "
       "got -portrait"},
  };
  // Some cases trace the parser. In "1920x1080-portrait" the suffix is stripped only for the
  // named-size lookup, and the split uses the whole text, so "1080-portrait" fails as digits.
  // "-portrait" is 9 characters (more than 8), so it strips to an empty name, matches nothing, has
  // no 'x', and gets the list of names.
  for (const auto& [text, want] : cases) EXPECT_EQ(size_text(text), want) << text;
}

TEST(HasEncoder, WholeWordsOnly) {
  const std::string listing = " V....D libx264rgb  RGB\n V....D libx265\tH.265\u3000libopenh264";
  // "libx264rgb" contains "libx264" but is a different word, so it does not count.
  EXPECT_FALSE(has_encoder(listing, "libx264"));
  EXPECT_TRUE(has_encoder(listing, "libx265"));
  // U+3000 is Unicode white space but not ASCII white space. The final `word_is_name` check
  // catches a word that ends the listing.
  EXPECT_TRUE(has_encoder(listing, "libopenh264"));  // after an ideographic space, at the end
  EXPECT_TRUE(has_encoder(listing, "V....D"));
  EXPECT_FALSE(has_encoder("", "libx264"));
}

TEST(PngSequence, NamesSizesAndContent) {
  EXPECT_EQ(frame_file_name(0), "frame-00000.png");
  // %05 pads to at least five digits and never truncates, so index 100000 keeps all six.
  EXPECT_EQ(frame_file_name(100000), "frame-100000.png");
  TempDir dir;
  PngSequence sink(dir.path(), 20, 10);
  const auto small = pattern_frame(16, 10, 0);
  // The size check runs before any file is opened, so the refused frame leaves the folder empty.
  EXPECT_ERROR(sink.push(frame(16, 10, small)), "a frame is (16, 10), not the video's (20, 10)");
  EXPECT_TRUE(files_in(dir.path()).empty());
  const auto f0 = pattern_frame(20, 10, 1);
  const auto f1 = pattern_frame(20, 10, 2);
  ASSERT_OK(sink.push(frame(20, 10, f0)));
  ASSERT_OK(sink.push(frame(20, 10, f1)));
  ASSERT_OK(sink.finish());
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"frame-00000.png", "frame-00001.png"}));
  auto decoded = quorb_picture::decode_file(dir / "frame-00001.png");
  ASSERT_TRUE(decoded);
  const auto& img = decoded->image;
  ASSERT_EQ(img.width(), 20U);
  ASSERT_EQ(img.height(), 10U);
  ASSERT_EQ(img.pixel_type(), quorb_raster::PixelType::kRgb8);
  // Decoded samples equal the pushed bytes exactly, which shows the 8-bit RGB PNG round trip is
  // lossless.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(img.samples()), f1);
}

TEST(PngSequence, FailedWriteKeepsTheIndexAndSymlinksAreNotFollowed) {
  TempDir dir;
  const std::filesystem::path folder = dir / "frames";
  PngSequence sink(folder, 16, 16);
  const auto f = pattern_frame(16, 16, 3);
  const std::string missing = (folder / "frame-00000.png").string();
  // The folder does not exist yet, so `open` fails with ENOENT before any file exists.
  EXPECT_ERROR(sink.push(frame(16, 16, f)),
               "could not write PNG frame " + missing + ": No such file or directory (os error 2)");
  // A failed push leaves the index alone, so the retry after the folder is created writes
  // frame-00000 again.
  EXPECT_EQ(sink.next(), 0U);
  std::filesystem::create_directory(folder);
  ASSERT_OK(sink.push(frame(16, 16, f)));
  EXPECT_EQ(sink.next(), 1U);
  // A link planted at the next name is refused, and its target left as it was.
  dir.write("victim", "keep");
  std::filesystem::create_symlink(dir / "victim", folder / "frame-00001.png");
  // O_NOFOLLOW makes `open` fail with ELOOP on the link. The error text is the OS message and
  // number, here 40.
  EXPECT_ERROR(sink.push(frame(16, 16, f)),
               "could not write PNG frame " + (folder / "frame-00001.png").string() +
                   ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(dir / "victim"), "keep");
}

TEST(FrameFolder, CreatesAndCleansOnlyFiveDigitFrames) {
  TempDir dir;
  const std::filesystem::path folder = dir / "a" / "b";
  // The sink here is discarded. The call is made only for creating both missing levels of the
  // folder.
  ASSERT_OK(open_frame_folder(folder, 16, 16));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  dir.write("a/b/frame-00000.png", "old");
  dir.write("a/b/frame-1.png", "x");
  dir.write("a/b/frame-123456.png", "x");
  dir.write("a/b/notes.txt", "x");
  dir.write("a/b/frame-0000a.png", "x");
  // Reopening removes only names of the form frame-NNNNN.png with exactly five digits. Six digits,
  // one digit or a letter among the digits are kept, as is any other file.
  auto sink = open_frame_folder(folder, 16, 16);
  ASSERT_OK(sink);
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"frame-0000a.png", "frame-1.png",
                                                        "frame-123456.png", "notes.txt"}));
  dir.write("file", "x");
  // A regular file in the path makes creation fail with ENOTDIR, reported with the full requested
  // path.
  EXPECT_ERROR(open_frame_folder(dir / "file" / "sub", 16, 16),
               "creating " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)");
}

TEST(VideoOutput, CodecsContainersAndEncoderArguments) {
  // Codec names are matched after trimming and without regard to case.
  EXPECT_EQ(parse_codec(" H.265 "), Codec::kHevc);
  EXPECT_EQ(parse_codec("AVC"), Codec::kH264);
  EXPECT_EQ(parse_codec("x264"), Codec::kH264);
  EXPECT_EQ(parse_codec("vp9"), std::nullopt);
  for (const char* name : {"h264", "x264", "avc", "h.264"})
    EXPECT_EQ(parse_codec(name), Codec::kH264) << name;
  for (const char* name : {"hevc", "h265", "x265", "h.265"})
    EXPECT_EQ(parse_codec(name), Codec::kHevc) << name;
  // Containers are chosen by extension, case-insensitively. A name with no stem, such as ".mp4",
  // or with no extension at all gets no format.
  EXPECT_EQ(container_format("out.MP4"), "mp4");
  EXPECT_EQ(container_format("a/out.m4v"), "mp4");
  EXPECT_EQ(container_format("out.mov"), "mov");
  EXPECT_EQ(container_format("out.mkv"), "matroska");
  for (const char* bad : {"out.avi", "out", ".mp4", "dir/..", "out."})
    EXPECT_EQ(container_format(bad), std::nullopt) << bad;

  auto openh264 = encoder_arguments(Codec::kH264, "V libopenh264 x", 1920, 1080, 30);
  ASSERT_OK(openh264);
  // 31104000 equals 1920×1080×30/2.
  EXPECT_EQ(*openh264, (std::vector<std::string>{"-c:v", "libopenh264", "-b:v", "31104000",
                                                 "-allow_skip_frames", "0"}));
  auto capped = encoder_arguments(Codec::kH264, "libopenh264", 16384, 16384, 4000);
  ASSERT_OK(capped);
  // 16384×16384×4000/2 far exceeds 4294967295, the largest 32-bit unsigned value, at which the
  // bitrate stops.
  EXPECT_EQ((*capped)[3], "4294967295");
  auto x264 = encoder_arguments(Codec::kH264, "libopenh264 libx264", 16, 16, 30);
  ASSERT_OK(x264);
  // With both encoders listed, libx264 is picked over libopenh264.
  EXPECT_EQ((*x264)[1], "libx264");
  EXPECT_ERROR(encoder_arguments(Codec::kHevc, "libx264", 16, 16, 30),
               "ffmpeg failed: this ffmpeg has no libx265 HEVC encoder; use H.264");
  // "libx264rgb" is not the whole word "libx264", so neither H.264 encoder counts as present.
  EXPECT_ERROR(encoder_arguments(Codec::kH264, "libx265 libx264rgb", 16, 16, 30),
               "ffmpeg failed: this ffmpeg has neither the libx264 nor the libopenh264 H.264 "
               "encoder");

  // The expected list puts raw rgb24 input options from standard input first, then the encoder
  // arguments, the BT.709 limited-range conversion and tags, yuv420p and the container format. It
  // has no output path, because `FfmpegSink::start` appends "file:" and the temporary path.
  const auto args = ffmpeg_arguments({"-c:v", "libx264"}, "matroska", 64, 32, 24);
  const std::vector<std::string> want = {
      "-hide_banner",
      "-loglevel",
      "error",
      "-y",
      "-f",
      "rawvideo",
      "-pix_fmt",
      "rgb24",
      "-s",
      "64x32",
      "-r",
      "24",
      "-i",
      "-",
      "-c:v",
      "libx264",
      "-vf",
      "scale=out_color_matrix=bt709:out_range=tv,setparams=colorspace=bt709:color_primaries=bt709:"
      "color_trc=bt709:range=tv",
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
      "matroska"};
  EXPECT_EQ(args, want);
}

TEST(VideoOutput, ChecksBeforeStartingAnything) {
  TempDir dir;
  // Every refusal here comes before any file is created or any encoder is run.
  EXPECT_ERROR(open_video(dir / "v.mp4", 17, 16, 30, Codec::kHevc, "ffmpeg"),
               "frames for H.264 need even sides; got 17x16");
  EXPECT_ERROR(
      open_video(dir / "v.avi", 16, 16, 30, Codec::kH264, "ffmpeg"),
      (dir / "v.avi").string() + " is not a video file name: end it in .mp4, .m4v, .mov or .mkv");
  // A program that cannot be found fails at spawn, reported as a start error.
  EXPECT_ERROR(open_video(dir / "v.mp4", 16, 16, 30, Codec::kH264, (dir / "nope").string()),
               "ffmpeg could not start: No such file or directory (os error 2)");
  // This fake lists only libx264, so asking for HEVC is refused after the encoder listing is read.
  const std::string no265 = fake_ffmpeg(dir, "no265", "echo ' V..... libx264 H.264'\n");
  EXPECT_ERROR(open_video(dir / "v.mp4", 16, 16, 30, Codec::kHevc, no265),
               "ffmpeg failed: this ffmpeg has no libx265 HEVC encoder; use H.264");
  // Only the script remains: the refusals left no temporary or output file.
  EXPECT_TRUE(files_in(dir.path()) == (std::vector<std::string>{"no265"}));
}

// Shell commands writing a minimal whole MP4 around the raw frames on standard input: an empty
// index box, then a data box reaching to the end of the file.
const std::string kMuxed = "printf '\\000\\000\\000\\010moov\\000\\000\\000\\000mdat'; cat";

// A fake that lists libx264 on the probe and otherwise runs `body` with $out the file path.
std::string fake_encoder(const TempDir& dir, const std::string& name, const std::string& body) {
  // The loop leaves $out holding the last argument. The "file:" prefix added by `start` is
  // stripped so the shell can write to the path. A second argument of -encoders answers the
  // encoder probe.
  return fake_ffmpeg(dir, name,
                     "for a; do out=\"$a\"; done\n"
                     "if [ \"$2\" = -encoders ]; then echo ' V..... libx264 H.264'; exit 0; fi\n"
                     "out=${out#file:}\n" +
                         body);
}

TEST(FfmpegSink, AMissingOutputDirectoryIsNamed) {
  TempDir dir;
  const std::string prog = fake_encoder(dir, "fine", "cat > \"$out\"\n");
  // `AtomicFile::create` fails in the missing directory, and the error names that directory rather
  // than the output file.
  EXPECT_ERROR(
      open_video(dir / "missing" / "v.mp4", 16, 16, 30, Codec::kH264, prog),
      "creating " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(FfmpegSink, StopsMidStreamWithItsErrorAndLeavesTheEarlierVideo) {
  TempDir dir;
  const auto output = dir / "v.mp4";
  dir.write("v.mp4", "earlier video");
  const std::string prog = fake_encoder(
      dir, "dies",
      "head -c 100 > \"$out\"; echo 'bad frame' >&2; echo 'last line  ' >&2; exit 3\n");
  auto sink = open_video(output, 64, 64, 30, Codec::kH264, prog);
  ASSERT_OK(sink);
  const auto f = pattern_frame(64, 64, 0);
  std::expected<void, Error> pushed;
  // At most 200 pushes of 12288 bytes each. The loop ends at the first failure, which is EPIPE
  // once the reader has exited.
  for (int i = 0; i < 200 && pushed; ++i) pushed = (*sink)->push(frame(64, 64, f));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(
      pushed.error().message(),
      "ffmpeg failed: stopped taking frames (Broken pipe (os error 32)): bad frame\nlast line");
  // The failing push closed ffmpeg's input, so each later push is refused before anything is
  // written.
  EXPECT_ERROR((*sink)->push(frame(64, 64, f)), "ffmpeg failed: ffmpeg has already stopped");
  // Dropping the sink removes the temporary file, leaving the earlier video and the script as the
  // only entries.
  sink->reset();
  EXPECT_EQ(read_file(output), "earlier video");
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"dies", "v.mp4"}));
}

TEST(FfmpegSink, FinishFailuresAndSuccess) {
  TempDir dir;
  const auto f = pattern_frame(16, 16, 5);
  {
    const std::string prog = fake_encoder(dir, "quiet", "cat > \"$out\"; exit 1\n");
    auto sink = open_video(dir / "q.mkv", 16, 16, 30, Codec::kH264, prog);
    ASSERT_OK(sink);
    ASSERT_OK((*sink)->push(frame(16, 16, f)));
    // A nonzero exit with nothing printed still fails. The message then ends in an empty text.
    EXPECT_ERROR((*sink)->finish(), "ffmpeg failed: ");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "q.mkv"));
  {
    // Writes far more to its standard error than a pipe holds before reading any frame, and
    // exits 0: what it printed at the error log level is the failure, its tail kept.
    const std::string prog = fake_encoder(
        dir, "chatty",
        "head -c 300000 /dev/zero | tr '\\0' 'e' >&2; { " + kMuxed + "; } > \"$out\"\n");
    auto sink = open_video(dir / "c.mov", 16, 16, 30, Codec::kH264, prog);
    ASSERT_OK(sink);
    for (int i = 0; i < 3; ++i) ASSERT_OK((*sink)->push(frame(16, 16, f)));
    // The kept text is exactly the last kStderrTail bytes, all 'e'.
    EXPECT_ERROR((*sink)->finish(), "ffmpeg failed: " + std::string(FfmpegSink::kStderrTail, 'e'));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "c.mov"));
  {
    // Exits 0 and prints nothing, but leaves no index: the earlier video stays.
    dir.write("r.mp4", "earlier video");
    // Plain `cat` writes raw frames with no boxes, so `is_complete_video` refuses the file and no
    // commit happens.
    const std::string prog = fake_encoder(dir, "raw", "cat > \"$out\"\n");
    auto sink = open_video(dir / "r.mp4", 16, 16, 30, Codec::kH264, prog);
    ASSERT_OK(sink);
    ASSERT_OK((*sink)->push(frame(16, 16, f)));
    EXPECT_ERROR((*sink)->finish(), "ffmpeg failed: the video file it wrote is incomplete");
  }
  EXPECT_EQ(read_file(dir / "r.mp4"), "earlier video");
  {
    const std::string prog = fake_encoder(dir, "muxer", "{ " + kMuxed + "; } > \"$out\"\n");
    auto sink = open_video(dir / "m.mov", 16, 16, 30, Codec::kH264, prog);
    ASSERT_OK(sink);
    for (int i = 0; i < 3; ++i) ASSERT_OK((*sink)->push(frame(16, 16, f)));
    ASSERT_OK((*sink)->finish());
  }
  const std::string muxed = read_file(dir / "m.mov");
  // 16 header bytes plus three 16×16 RGB frames of 768 bytes each gives 2320.
  EXPECT_EQ(muxed.size(), 16U + 3U * 16 * 16 * 3);
  EXPECT_EQ(muxed.substr(0, 16), std::string("\0\0\0\10moov\0\0\0\0mdat", 16));
  // The data box carries the first pushed frame unchanged, right after the header.
  EXPECT_EQ(muxed.substr(16, 768), std::string(reinterpret_cast<const char*>(f.data()), 768));
  {
    // Killed when dropped unfinished, with the temporary file removed.
    const std::string prog = fake_encoder(dir, "slow", "cat > \"$out\"\n");
    auto sink = open_video(dir / "s.mp4", 16, 16, 30, Codec::kH264, prog);
    ASSERT_OK(sink);
    // The sink is dropped here without `finish`. Its destructor kills the script and the temporary
    // file is removed, so the listing below has neither s.mp4 nor a temporary name.
    ASSERT_OK((*sink)->push(frame(16, 16, f)));
  }
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"chatty", "m.mov", "muxer", "quiet",
                                                            "r.mp4", "raw", "slow"}));
}

// A frame source that draws pattern frames seeded by their index and counts the draws. `short_by`
// trims each frame to exercise the byte-count check in `write_frames`.
class Counter final : public FrameSource {
 public:
  Counter(std::uint64_t n, std::uint32_t w, std::uint32_t h) : n_(n), w_(w), h_(h) {}
  std::uint64_t frame_count() const override { return n_; }
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  std::expected<std::vector<std::uint8_t>, quorb_parallax::Error> frame(
      std::uint64_t index) const override {
    // `frame` is const, so the counter is mutable.
    ++drawn;
    auto bytes = pattern_frame(w_, h_, static_cast<std::uint8_t>(index));
    bytes.resize(bytes.size() - short_by);
    return bytes;
  }
  mutable std::uint64_t drawn = 0;
  std::size_t short_by = 0;  // bytes missing from each frame

 private:
  std::uint64_t n_;
  std::uint32_t w_, h_;
};

TEST(WriteFrames, ProgressStopAndErrors) {
  TempDir dir;
  Counter source(4, 16, 16);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
  auto sink = open_frame_folder(dir.path(), 16, 16);
  ASSERT_OK(sink);
  auto done = write_frames(source, std::move(*sink),
                           [&](std::uint64_t d, std::uint64_t t) {
                             heard.push_back({d, t});
                           },
                           {});
  ASSERT_OK(done);
  EXPECT_TRUE(*done);
  // Progress is reported after each frame as (frames done, frame count).
  EXPECT_EQ(heard,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_EQ(files_in(dir.path()).size(), 4U);

  // A stop after two frames ends without finishing.
  int polls = 0;
  const std::string prog = fake_encoder(dir, "enc", "cat > \"$out\"\n");
  auto video = open_video(dir / "v.mp4", 16, 16, 30, Codec::kH264, prog);
  ASSERT_OK(video);
  // The stop callback returns true on its third poll. `write_frames` then returns false rather
  // than an error, and the unfinished video sink never creates v.mp4.
  auto stopped = write_frames(source, std::move(*video), {}, [&] { return ++polls > 2; });
  ASSERT_OK(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(std::filesystem::exists(dir / "v.mp4"));

  // A frame of another size is the sink's error, carried by the encode kind.
  Counter wrong(2, 32, 16);
  auto folder = open_frame_folder(dir / "f", 16, 16);
  ASSERT_OK(folder);
  auto failed = write_frames(wrong, std::move(*folder), {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), quorb_parallax::Error::Kind::kEncode);
  // The sink's size refusal comes back as a parallax error of kind kEncode, with the sink's
  // message kept.
  EXPECT_EQ(failed.error().message(), "a frame is (32, 16), not the video's (16, 16)");

  // A source whose frame is not width × height × 3 bytes is refused before any sink sees it.
  Counter cut(2, 16, 16);
  cut.short_by = 1;
  auto other = open_frame_folder(dir / "g", 16, 16);
  ASSERT_OK(other);
  failed = write_frames(cut, std::move(*other), {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), quorb_parallax::Error::Kind::kEncode);
  // 767 is 16×16×3 − 1, and the empty folder shows the check runs before any push.
  EXPECT_EQ(failed.error().message(), "a frame holds 767 bytes; expected 768");
  EXPECT_TRUE(files_in(dir / "g").empty());
}

}  // namespace
}  // namespace quorb_parallax::encode
