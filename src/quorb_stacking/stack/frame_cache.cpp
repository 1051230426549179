// Frame cache files, slots and the scratch directory.
#include "quorb_stacking/stack/frame_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "quorb_base/byte_sink.hpp"
#include "quorb_base/bytes.hpp"
#include "quorb_base/positional_file.hpp"

namespace quorb_stacking::stack {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kBlockSamples = 262144;  // 1 MiB of samples
constexpr std::size_t kWriteBuffer = 4194304;  // 4 MiB
// read_band reads as many whole rows as fit in this many bytes. For example, a row of 6000 × 3
// floats is 72000 bytes, so 14 rows are read per call.
constexpr std::size_t kChunkBytes = 1048576;
// Directory creation tries this many random names before giving up with file_exists.
constexpr int kAttempts = 65536;

CacheIoError io_error(int err, const fs::path& path) {
  std::error_code code(err, std::generic_category());
  return {code, code.message() + " at path " + path.string()};
}

// Each suffix is six characters drawn from 62. The generator is thread_local and seeded once per
// thread, so concurrent creators do not share its state.
std::string name_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s(6, 'A');
  for (char& c : s) c = kChars[pick(rng)];
  return s;
}

// A buffered writer over one descriptor.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  // Bytes are copied into the buffer, which is flushed each time it reaches exactly kWriteBuffer.
  // A partial remainder stays buffered until flush. The first failed flush stops the copy.
  bool put(const void* p, std::size_t n) {
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
      std::size_t room = kWriteBuffer - buf_.size();
      std::size_t take = n < room ? n : room;
      buf_.insert(buf_.end(), b, b + take);
      b += take;
      n -= take;
      if (buf_.size() == kWriteBuffer && !flush()) return false;
    }
    return true;
  }
  // The buffer is emptied even when the write fails. The failing errno is kept for err().
  bool flush() {
    auto r = quorb_base::write_all(fd_, std::as_bytes(std::span(buf_.data(), buf_.size())));
    buf_.clear();
    if (!r) {
      err_ = r.error().value();
      return false;
    }
    return true;
  }
  // EIO is reported when a failure left no recorded errno.
  int err() const { return err_ ? err_ : EIO; }

 private:
  int fd_;
  std::vector<char> buf_;
  int err_ = 0;
};

// A short read counts as failure just as an error does. `why` receives the reason only when it is
// not null.
bool read_exact(const quorb_base::PositionalFile& f, std::uint64_t offset, void* out, std::size_t n,
                std::string* why) {
  auto got = f.read_at(offset, std::span(static_cast<std::byte*>(out), n));
  if (!got) {
    if (why) *why = got.error().message();
    return false;
  }
  if (*got != n) {
    if (why) *why = "failed to fill whole buffer";
    return false;
  }
  return true;
}

// Removal errors are ignored; this only cleans up partial files after a failed write.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// Every slot starts kEmpty and holds no file until keep writes one.
FrameCache::FrameCache(fs::path dir, std::size_t count,
                       std::optional<normalization::BackgroundSamples> layout)
    : dir_(std::move(dir)), layout_(std::move(layout)) {
  for (std::size_t i = 0; i < count; ++i)
    slots_.push_back(std::make_unique<Slot>(CacheSlot::kEmpty));
}

// The whole cache directory, with every frame, samples and staged file in it, is removed when the
// cache is destroyed. Errors are ignored.
FrameCache::~FrameCache() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::expected<std::unique_ptr<FrameCache>, CacheIoError> FrameCache::create(
    const std::optional<fs::path>& scratch_directory, std::size_t count,
    std::optional<normalization::BackgroundSamples> layout) {
  // The process id in the name separates caches of concurrent processes. The random suffix
  // separates caches within one process.
  const std::string pid = std::to_string(::getpid());
  fs::path base;
  std::string prefix;
  if (scratch_directory) {
    prefix = ".quorb-reintegrate-" + pid + "-";
    base = *scratch_directory;
    // A relative scratch path is resolved against the working directory once, at creation, so
    // later directory changes do not move the cache.
    if (base.is_relative()) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return std::unexpected(CacheIoError{ec, ec.message()});
      base = cwd / base;
    }
  } else {
    prefix = "quorb-reintegrate-" + pid + "-";
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path candidate = base / (prefix + name_suffix());
    // mkdir fails with EEXIST when the name is taken, which makes the check for a free name and
    // its creation one step.
    if (::mkdir(candidate.c_str(), 0700) == 0) {  // private to this user
      return std::unique_ptr<FrameCache>(new FrameCache(candidate, count, std::move(layout)));
    }
    // Any error other than a name collision ends the search at once.
    if (errno != EEXIST) return std::unexpected(io_error(errno, candidate));
  }
  return std::unexpected(CacheIoError{std::make_error_code(std::errc::file_exists),
                                      "too many temporary files exist at path " + base.string()});
}

std::size_t FrameCache::size() const {
  std::lock_guard lock(slots_mutex_);
  return slots_.size();
}

// Slots are held through unique_ptr, so the returned reference stays valid when append_slot grows
// the vector. An out-of-range index throws logic_error.
FrameCache::Slot& FrameCache::slot_ref(std::size_t index) const {
  std::lock_guard lock(slots_mutex_);
  if (index >= slots_.size()) throw std::logic_error("frame cache slot index out of range");
  return *slots_[index];
}

fs::path FrameCache::frame_path(std::size_t index) const {
  return dir_ / ("frame-" + std::to_string(index) + ".f32");
}
fs::path FrameCache::samples_path(std::size_t index) const {
  return dir_ / ("frame-" + std::to_string(index) + ".samples");
}

// This returns a copy of the state, taken through with_slot.
CacheSlot FrameCache::slot(std::size_t index) const {
  return with_slot(index, [](CacheSlot& s) { return s; });
}

void FrameCache::append_slot(CacheSlot state) {
  std::lock_guard lock(slots_mutex_);
  slots_.push_back(std::make_unique<Slot>(state));
}

// The staged files are committed under the index the new slot will get, which is the size before
// the append. Without a staged frame, the appended slot is kEmpty.
void FrameCache::commit(std::optional<StagedFrame> staged) {
  CacheSlot state = CacheSlot::kEmpty;
  if (staged) state = staged->commit(dir_, size());
  append_slot(state);
}

// The file layout is the header words as little-endian 64-bit integers, followed by each float's
// bit pattern as a little-endian 32-bit integer.
std::expected<void, CacheIoError> FrameCache::write_values(const fs::path& path,
                                                           std::span<const std::uint64_t> header,
                                                           std::span<const float> values,
                                                           bool keep_signed_zeros) {
  // A new file only: never an existing name or a symbolic link planted in the directory.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno, path));
  Writer w(fd);
  bool ok = true;
  for (std::uint64_t word : header) {
    std::byte b[8];
    quorb_base::store_le<std::uint64_t>(b, word);
    ok = ok && w.put(b, 8);
  }
  // Samples are converted in blocks of at most kBlockSamples, so the conversion buffer stays 1 MiB
  // whatever the image size.
  std::vector<std::byte> block(kBlockSamples * 4, std::byte{0});
  for (std::size_t at = 0; ok && at < values.size(); at += kBlockSamples) {
    const std::size_t n = std::min(kBlockSamples, values.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t bits = std::bit_cast<std::uint32_t>(values[at + i]);
      // The pattern with only the sign bit set is −0.0f. Unless signed zeros are kept, it is
      // written as +0.0f.
      if (!keep_signed_zeros && bits == 0x80000000u) bits = 0;
      quorb_base::store_le<std::uint32_t>(block.data() + 4 * i, bits);
    }
    ok = w.put(block.data(), 4 * n);
  }
  ok = ok && w.flush();
  // The writer's error is captured before close, so an errno from close cannot replace it.
  const int err = ok ? 0 : w.err();
  // A close failure is reported only when writing succeeded; otherwise the write's own error is
  // reported.
  if (::close(fd) != 0 && ok) return std::unexpected(io_error(errno, path));
  if (!ok) return std::unexpected(io_error(err, path));
  return {};
}

// An empty slot becomes kKept once the frame is written, or kFailed if the write fails, and the
// partial file is removed. A kept slot becomes kKeptWithSamples only when its samples file is
// written. A failed samples write leaves the slot kKept, so a later call can retry just the
// samples. A kFailed slot is left unchanged.
void FrameCache::keep(std::size_t index, const quorb_raster::LinearImage& image,
                      std::optional<std::vector<float>> samples, bool keep_signed_zeros) {
  with_slot(index, [&](CacheSlot& state) {
    if (state == CacheSlot::kEmpty) {
      const std::uint64_t header[3] = {image.width(), image.height(), image.channels()};
      if (!write_values(frame_path(index), header, image.samples(), keep_signed_zeros)) {
        remove_quietly(frame_path(index));
        state = CacheSlot::kFailed;
        return;
      }
      state = CacheSlot::kKept;
    }
    if (state == CacheSlot::kKept && samples) {
      const std::uint64_t header[1] = {samples->size()};
      if (write_values(samples_path(index), header, *samples, false)) {
        state = CacheSlot::kKeptWithSamples;
      } else {
        remove_quietly(samples_path(index));
      }
    }
  });
}

std::optional<std::vector<float>> FrameCache::samples(std::size_t index) const {
  if (!layout_ || slot(index) != CacheSlot::kKeptWithSamples) return std::nullopt;
  const std::uint64_t total = layout_->total();
  // This guards the computation of 8 + 4·total against overflow.
  if (total > (std::numeric_limits<std::uint64_t>::max() - 8) / 4) return std::nullopt;
  auto f = quorb_base::PositionalFile::open(samples_path(index));
  if (!f) return std::nullopt;
  std::byte head[8];
  if (!read_exact(*f, 0, head, 8, nullptr)) return std::nullopt;
  const auto count = quorb_base::load_le<std::uint64_t>(head);
  // The stored count must equal the layout's total, and the file must be exactly one header word
  // plus the data. Anything else is treated as absent.
  if (count != total || f->size() != 8 + 4 * count) return std::nullopt;
  std::vector<std::byte> raw(static_cast<std::size_t>(4 * count), std::byte{0});
  if (!read_exact(*f, 8, raw.data(), raw.size(), nullptr)) return std::nullopt;
  std::vector<float> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::bit_cast<float>(quorb_base::load_le<std::uint32_t>(raw.data() + 4 * i));
  return out;
}

std::optional<StagedFrame> FrameCache::stage(const quorb_raster::LinearImage& image,
                                             std::optional<std::vector<float>> samples,
                                             bool keep_signed_zeros) {
  // fetch_add gives every call its own number, so concurrent stages never write the same staged
  // file.
  const std::uint64_t k = staged_.fetch_add(1);
  const fs::path frame = dir_ / ("staged-" + std::to_string(k) + ".f32");
  const std::uint64_t header[3] = {image.width(), image.height(), image.channels()};
  // If the frame cannot be written, nothing is staged and no samples are attempted.
  if (!write_values(frame, header, image.samples(), keep_signed_zeros)) {
    remove_quietly(frame);
    return std::nullopt;
  }
  std::optional<fs::path> kept_samples;
  if (samples) {
    const fs::path sp = dir_ / ("staged-" + std::to_string(k) + ".samples");
    const std::uint64_t sh[1] = {samples->size()};
    // A failed samples write still stages the frame, just without samples.
    if (write_values(sp, sh, *samples, false)) {
      kept_samples = sp;
    } else {
      remove_quietly(sp);
    }
  }
  return StagedFrame(frame, std::move(kept_samples));
}

std::optional<std::vector<float>> FrameCache::background_samples(
    const quorb_raster::LinearImage& image) const {
  if (!layout_) return std::nullopt;
  auto s = layout_->of(image);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The caller's buffer is resized and filled, so its storage can be reused across reads.
std::optional<quorb_raster::LinearImage> FrameCache::read(const fs::path& path,
                                                          std::vector<float> buffer) {
  auto f = quorb_base::PositionalFile::open(path);
  if (!f) return std::nullopt;
  std::byte head[24];
  if (!read_exact(*f, 0, head, 24, nullptr)) return std::nullopt;
  const auto w = quorb_base::load_le<std::uint64_t>(head);
  const auto h = quorb_base::load_le<std::uint64_t>(head + 8);
  const auto c = quorb_base::load_le<std::uint64_t>(head + 16);
  std::uint64_t product = 0, bytes = 0;
  // Each step of w·h·c·4 + 24 is checked for overflow. A header that overflows is refused instead
  // of wrapping.
  if (__builtin_mul_overflow(w, h, &product) || __builtin_mul_overflow(product, c, &product) ||
      __builtin_mul_overflow(product, 4, &bytes) || __builtin_add_overflow(bytes, 24, &bytes))
    return std::nullopt;
  // The size must match exactly. For example, a 4 × 3 × 1 frame must be 24 + 48 = 72 bytes long.
  if (f->size() != bytes) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(product));
  std::vector<std::byte> block(kBlockSamples * 4, std::byte{0});
  for (std::uint64_t at = 0; at < product; at += kBlockSamples) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSamples, product - at));
    if (!read_exact(*f, 24 + 4 * at, block.data(), 4 * n, nullptr)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
      buffer[at + i] =
          std::bit_cast<float>(quorb_base::load_le<std::uint32_t>(block.data() + 4 * i));
  }
  // The image is built from the header's dimensions; if LinearImage::create refuses them, nothing
  // is returned.
  auto img = quorb_raster::LinearImage::create(w, h, c, std::move(buffer));
  if (!img) return std::nullopt;
  return std::move(*img);
}

// Rows start_row onward of frame n's cache file are read into `out`. The error message numbers
// frames from 1.
std::expected<void, Error> FrameCache::read_band(
    std::size_t n, std::uint64_t width, std::uint64_t height, std::uint64_t channels,
    std::uint64_t start_row, std::span<float> out,
    const std::function<void(std::span<const float>, std::uint64_t)>& hook) const {
  const fs::path path = frame_path(n);
  auto fail = [&](const std::string& why) {
    return std::unexpected(Error::with_message(
        Error::Kind::kStacking, "cannot read admitted frame " + std::to_string(n + 1) +
                                    " back from " + path.string() + ": " + why));
  };
  auto f = quorb_base::PositionalFile::open(path);
  if (!f) return fail(f.error().message());
  std::byte head[24];
  std::string why;
  if (!read_exact(*f, 0, head, 24, &why)) return fail(why);
  const std::uint64_t row = width * channels;
  // The header must match the expected shape and the file length must be exact. `out` must also
  // hold whole rows that fit below start_row. For example, with width 10 and one channel, a
  // 30-float `out` at start_row 5 needs a height of at least 8.
  const bool shape_ok = quorb_base::load_le<std::uint64_t>(head) == width &&
                        quorb_base::load_le<std::uint64_t>(head + 8) == height &&
                        quorb_base::load_le<std::uint64_t>(head + 16) == channels && row > 0 &&
                        f->size() == 24 + 4 * row * height && out.size() % row == 0 &&
                        start_row + out.size() / row <= height;
  if (!shape_ok) return fail("it does not match the stack's shape");
  const std::uint64_t rows = out.size() / row;
  // At least one row is read per pass, even when a single row is wider than 1 MiB.
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kChunkBytes / (4 * row));
  std::vector<std::byte> chunk(static_cast<std::size_t>(per_chunk * row * 4), std::byte{0});
  for (std::uint64_t r = 0; r < rows; r += per_chunk) {
    const std::uint64_t take = std::min(per_chunk, rows - r);
    const std::size_t bytes = static_cast<std::size_t>(take * row * 4);
    // Reads are placed by absolute row: header, then 4·row bytes for each row before start_row +
    // r.
    if (!read_exact(*f, 24 + 4 * row * (start_row + r), chunk.data(), bytes, &why))
      return fail(why);
    float* dst = out.data() + r * row;
    for (std::size_t i = 0; i < take * row; ++i)
      dst[i] = std::bit_cast<float>(quorb_base::load_le<std::uint32_t>(chunk.data() + 4 * i));
    // The hook sees each chunk once it is converted, together with the frame row its first value
    // belongs to.
    if (hook)
      hook(std::span<const float>(dst, static_cast<std::size_t>(take * row)), start_row + r);
  }
  return {};
}

}  // namespace quorb_stacking::stack
