// The PNG-folder and ffmpeg frame sinks, the frame-size parser and the encoder-name test.
#include "quorb_parallax/encode/sinks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "quorb_base/expected.hpp"
#include "quorb_base/os_error.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_parallax/encode/internal/container.hpp"
#include "quorb_picture/codec.hpp"

namespace quorb_parallax::encode {
namespace {

using quorb_base::os_error_text;

std::expected<void, Error> check_size(FrameView frame, std::uint32_t width, std::uint32_t height) {
  if (frame.width() != width || frame.height() != height)
    return std::unexpected(Error::frame_size({frame.width(), frame.height()}, {width, height}));
  return {};
}

std::string trimmed(std::string_view text) {
  return std::string(quorb_base::trim_unicode_white_space(text));
}

// An unsigned decimal with an optional leading "+", or the integer parser's refusal.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

}  // namespace

std::string frame_file_name(std::uint64_t index) {
  char name[40];
  std::snprintf(name, sizeof name, "frame-%05llu.png", static_cast<unsigned long long>(index));
  return name;
}

std::expected<void, Error> PngSequence::push(FrameView frame) {
  QUORB_TRY(check_size(frame, width_, height_));
  const std::filesystem::path path = directory_ / frame_file_name(next_);
  // Never through a symbolic link planted at a frame's name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(Error::png(path, os_error_text(errno)));
  auto written = quorb_picture::encode_png8(fd, width_, height_, 3, frame.samples());
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (!written || close_errno != 0) {
    // A readable folder holds whole frames only: the cut-off file goes.
    ::unlink(path.c_str());
    if (!written) return std::unexpected(Error::png(path, written.error().message()));
    return std::unexpected(Error::png(path, os_error_text(close_errno)));
  }
  ++next_;
  return {};
}

// The bounded tail of ffmpeg's standard error, filled by the reader thread.
struct FfmpegSink::Tail {
  std::mutex mutex;
  std::string text;
  bool failed = false;  // a read failed: the text is dropped
};

FfmpegSink::FfmpegSink(quorb_base::AtomicFile file, quorb_base::ChildProcess child,
                       std::uint32_t width, std::uint32_t height)
    : file_(std::move(file)),
      child_(std::move(child)),
      width_(width),
      height_(height),
      tail_(std::make_shared<Tail>()) {
  // Drained on its own thread so that ffmpeg never blocks on a full pipe while frames stream.
  const int fd = child_.take_stderr();
  reader_ = std::thread([fd, tail = tail_] {
    std::array<char, 16384> buf{};
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      const std::lock_guard lock(tail->mutex);
      if (n < 0) tail->failed = true;
      if (n <= 0) break;
      tail->text.append(buf.data(), static_cast<std::size_t>(n));
      if (tail->text.size() > 2 * kStderrTail) tail->text.erase(0, tail->text.size() - kStderrTail);
    }
    ::close(fd);
  });
}

std::expected<std::unique_ptr<FfmpegSink>, Error> FfmpegSink::start(
    const std::string& program, std::vector<std::string> args, const std::filesystem::path& output,
    std::uint32_t width, std::uint32_t height) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      quorb_base::AtomicFile file, quorb_base::AtomicFile::create(output), [&](std::error_code e) {
        const std::filesystem::path dir =
            output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
        return Error::io("creating", dir, os_error_text(e));
      });
  // ffmpeg truncates the temporary in place, so its mode is the one the output gets.
  if (auto kept = file.keep_target_mode(); !kept)
    return std::unexpected(Error::io("creating", output, os_error_text(kept.error().value())));
  args.push_back("file:" + file.temp_path().string());
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      quorb_base::ChildProcess child,
      quorb_base::ChildProcess::spawn(program, args,
                                      {.in = quorb_base::ChildStream::kPipe,
                                       .err = quorb_base::ChildStream::kPipe,
                                       .search_path = true}),
      [](std::error_code e) { return Error::start(os_error_text(e)); });
  return std::unique_ptr<FfmpegSink>(
      new FfmpegSink(std::move(file), std::move(child), width, height));
}

std::string FfmpegSink::stop_and_collect() {
  child_.close_stdin();
  if (reader_.joinable()) reader_.join();
  const std::lock_guard lock(tail_->mutex);
  std::string text = tail_->text;
  if (tail_->failed || !quorb_base::is_valid_utf8(text)) text.clear();
  // ffmpeg names the file it was given, the temporary; the caller knows only the output.
  for (const std::string& named :
       {"file:" + file_.temp_path().string(), file_.temp_path().string()})
    for (std::size_t at = text.find(named); at != std::string::npos;
         at = text.find(named, at + file_.target().string().size()))
      text.replace(at, named.size(), file_.target().string());
  if (text.size() > kStderrTail) {
    // Keep the tail, cut at a character boundary.
    std::size_t cut = text.size() - kStderrTail;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
  }
  return trimmed(text);
}

std::expected<void, Error> FfmpegSink::push(FrameView frame) {
  QUORB_TRY(check_size(frame, width_, height_));
  if (child_.stdin_fd() < 0) return std::unexpected(Error::ffmpeg("ffmpeg has already stopped"));
  if (auto written = child_.write_stdin(std::as_bytes(frame.samples())); !written) {
    const std::string text = stop_and_collect();
    (void)child_.wait();
    return std::unexpected(
        Error::ffmpeg("stopped taking frames (" + os_error_text(written.error()) + "): " + text));
  }
  return {};
}

std::expected<void, Error> FfmpegSink::finish() {
  const std::string text = stop_and_collect();
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      const quorb_base::ExitStatus status, child_.wait(),
      [](std::error_code e) { return Error::io("waiting for", "ffmpeg", os_error_text(e)); });
  if (!status.success()) return std::unexpected(Error::ffmpeg(text));
  // ffmpeg exits 0 when only its trailer could not be written (a full disk, a file-size limit),
  // leaving a file no player opens. It runs at the error log level, so anything it printed is a
  // failure; and what it wrote must be a whole container before it replaces the output.
  if (!text.empty()) return std::unexpected(Error::ffmpeg(text));
  if (!internal::is_complete_video(file_.temp_path()))
    return std::unexpected(Error::ffmpeg("the video file it wrote is incomplete"));
  if (auto done = file_.commit(); !done)
    return std::unexpected(
        Error::io("creating", file_.target(), os_error_text(done.error().value())));
  finished_ = true;
  return {};
}

FfmpegSink::~FfmpegSink() {
  // Unfinished: ffmpeg is killed (so the reader sees the end of its pipe) and reaped by the
  // Child member, and the temporary file goes with the uncommitted AtomicFile.
  child_.close_stdin();
  if (!finished_) child_.kill();
  if (reader_.joinable()) reader_.join();
}

namespace {

struct NamedSize {
  std::string_view name;
  std::uint64_t width;
  std::uint64_t height;
};
constexpr NamedSize kNamedSizes[] = {{"720p", 1280, 720},
                                     {"1080p", 1920, 1080},
                                     {"1440p", 2560, 1440},
                                     {"4k", 3840, 2160},
                                     {"2160p", 3840, 2160}};

}  // namespace

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_frame_size(
    std::string_view text) {
  const std::string lower = quorb_base::to_ascii_lower(quorb_base::trim_unicode_white_space(text));
  constexpr std::string_view kPortrait = "-portrait";
  std::string_view name = lower;
  bool portrait = false;
  if (name.size() > 8 && name.ends_with(kPortrait)) {
    name.remove_suffix(kPortrait.size());
    portrait = true;
  }
  for (const NamedSize& n : kNamedSizes) {
    if (name == n.name) {
      if (portrait) return std::pair{n.height, n.width};
      return std::pair{n.width, n.height};
    }
  }
  const std::size_t x = lower.find('x');
  if (x == std::string::npos) {
    std::string names;
    for (const NamedSize& n : kNamedSizes) {
      if (!names.empty()) names += ", ";
      names += n.name;
    }
    return std::unexpected("expected WIDTHxHEIGHT or one of " + names +
                           " (with -portrait for tall); got " + std::string(text));
  }
  const std::string_view whole = lower;
  std::uint64_t sides[2] = {0, 0};
  const std::string_view parts[2] = {whole.substr(0, x), whole.substr(x + 1)};
  for (int i = 0; i < 2; ++i) {
    QUORB_ASSIGN_OR_RETURN_MAPPED(
        sides[i], parse_u64(quorb_base::trim_unicode_white_space(parts[i])),
        [&](const std::string& e) { return std::string(parts[i]) + ": " + e; });
  }
  for (std::uint64_t side : sides)
    if (side < 16 || side % 2 != 0)
      return std::unexpected(std::string(text) + ": sides must be even and at least 16");
  return std::pair{sides[0], sides[1]};
}

bool has_encoder(std::string_view listing, std::string_view name) {
  std::size_t start = 0;
  std::size_t i = 0;
  auto word_is_name = [&](std::size_t end) {
    return end > start && listing.substr(start, end - start) == name;
  };
  while (i < listing.size()) {
    const quorb_base::Utf8Char c = quorb_base::decode_utf8(listing, i);
    if (quorb_base::is_unicode_white_space(c.code)) {
      if (word_is_name(i)) return true;
      start = i + c.length;
    }
    i += c.length;
  }
  return word_is_name(listing.size());
}

}  // namespace quorb_parallax::encode
