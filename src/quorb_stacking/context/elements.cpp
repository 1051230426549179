// The context's compressed stream, its element readers and writers, and the plane checks.
#include "quorb_stacking/context/elements.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/io_error.hpp"

namespace quorb_stacking::context {
namespace {

// Value runs go between the planes and the streams as their own bytes: the file's order is
// little-endian, which is the order of every machine this builds for.
static_assert(std::endian::native == std::endian::little);

// The file is read in pieces of the decompressor's own input block size: smaller pieces make it
// stage every block before decoding it, which costs half as much again as the decoding.
constexpr std::size_t kFileBufferBytes = std::size_t{128} << 10;
// Storage for a run or section is never ahead of the bytes that came by more than this.
constexpr std::size_t kGrowthBytes = std::size_t{4} << 20;

// The early-end text is taken from IoError, so it matches the library's other short reads.
std::string eof_text() {
  return quorb_base::IoError::unexpected_eof().message();
}

std::string alloc_text() {
  return std::string(kPlaneMemoryMessage);
}

// Grows the vector in steps, each the larger of its current size and 4 MiB of T, capped by what
// remains. For floats that gives 1M, 1M, 2M, 4M… values. Each step is filled before the next is
// allocated, so an inflated count fails on an early end before storage runs far past the delivered
// bytes.
template <typename T>
std::expected<std::vector<T>, std::string> read_values(PayloadReader& in, std::uint64_t count) {
  std::vector<T> out;
  constexpr std::size_t kGrowth = kGrowthBytes / sizeof(T);
  // A failed reserve is ignored; the loop below grows the vector without it.
  try {
    // Address space for the whole run when the file can hold it; pages are only touched as the
    // bytes arrive, chunk by chunk, and never copied on growth.
    if (count <= in.deliverable() / sizeof(T)) out.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  try {
    while (out.size() < count) {
      const std::size_t have = out.size();
      const std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(count - have, std::max(have, kGrowth)));
      out.resize(have + step);
      auto bytes = std::as_writable_bytes(std::span(out).subspan(have));
      QUORB_TRY(in.read(bytes));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(alloc_text());
  } catch (const std::length_error&) {
    return std::unexpected(alloc_text());
  }
  return out;
}

// Unlike read_values, the whole buffer is allocated up front and filled by one read. The SIZE_MAX
// test rejects counts whose byte size would not fit in size_t.
template <typename T>
std::expected<quorb_base::LargeBuffer<T>, std::string> read_plane(PayloadReader& in,
                                                                  std::uint64_t count) {
  if (count > SIZE_MAX / sizeof(T)) return std::unexpected(alloc_text());
  quorb_base::LargeBuffer<T> out;
  try {
    out = quorb_base::LargeBuffer<T>(static_cast<std::size_t>(count),
                                     quorb_base::Fill::kUninitialised);
  } catch (const std::bad_alloc&) {
    return std::unexpected(alloc_text());
  }
  QUORB_TRY(in.read(std::as_writable_bytes(out.span())));
  return out;
}

// Reads up to out.size() bytes; the count read is short only at the end of the frame.
std::expected<std::size_t, std::string> gather(PayloadReader& in, std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    QUORB_ASSIGN_OR_RETURN(auto n, in.read_some(out.subspan(got)));
    // read_some returns 0 only once the frame has ended, so the loop stops short there.
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Allowed pairs: 1 with 1, or a 3-channel reference with 1 or 3. A 1-channel reference with a
// 3-channel master fails.
bool channels_compatible(std::size_t reference, std::size_t buffer) {
  return (reference == 1 && buffer == 1) || (reference == 3 && (buffer == 1 || buffer == 3));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PayloadReader

struct PayloadReader::Stream {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~Stream() { ZSTD_freeDCtx(ctx); }
};

// The reader owns fd and closes it on destruction. The file size is recorded only when fstat
// succeeds with a positive size.
PayloadReader::PayloadReader(int fd) : fd_(fd), stream_(std::make_unique<Stream>()) {
  input_.reserve(kFileBufferBytes);
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) file_size_ = static_cast<std::uint64_t>(st.st_size);
}

// Upper bound on the decoded bytes still to come: unread compressed bytes (rest of the file plus
// buffered input) times 32768, plus 1 MiB held. E.g. 1000 bytes left gives 32,768,000 + 1,048,576.
// The min keeps the subtraction from wrapping if more than the recorded size was read.
std::uint64_t PayloadReader::deliverable() const noexcept {
  constexpr std::uint64_t kMaxExpansion = 32768;
  // The decompressor may hold up to a block it has taken in but not yet handed out, and a
  // decoded block not yet flushed: at most 128 KiB of output each.
  constexpr std::uint64_t kHeld = std::uint64_t{1} << 20;
  const std::uint64_t unread =
      file_size_ - std::min(file_size_, file_read_) + (input_.size() - input_pos_);
  // Saturates to UINT64_MAX rather than letting the multiply overflow.
  if (unread > (UINT64_MAX - kHeld) / kMaxExpansion) return UINT64_MAX;
  return unread * kMaxExpansion + kHeld;
}
// The source's descriptor becomes -1, so its destructor closes nothing.
PayloadReader::PayloadReader(PayloadReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      stream_(std::move(o.stream_)),
      input_(std::move(o.input_)),
      input_pos_(o.input_pos_),
      file_end_(o.file_end_),
      frame_end_(o.frame_end_),
      position_(o.position_),
      file_size_(o.file_size_),
      file_read_(o.file_read_) {}
PayloadReader& PayloadReader::operator=(PayloadReader&& o) noexcept {
  if (this != &o) {
    // Closes this reader's own descriptor before taking the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    stream_ = std::move(o.stream_);
    input_ = std::move(o.input_);
    input_pos_ = o.input_pos_;
    file_end_ = o.file_end_;
    frame_end_ = o.frame_end_;
    position_ = o.position_;
    file_size_ = o.file_size_;
    file_read_ = o.file_read_;
  }
  return *this;
}
PayloadReader::~PayloadReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns true while buffered input remains, false once the file has ended, and otherwise reads
// the next block. After end of file it never calls read again. EINTR retries the read.
std::expected<bool, std::string> PayloadReader::fill() {
  if (input_pos_ < input_.size()) return true;
  if (file_end_) return false;
  input_.resize(kFileBufferBytes);
  input_pos_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, input_.data(), input_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      input_.clear();
      return std::unexpected(quorb_base::IoError::from_errno().message());
    }
    input_.resize(static_cast<std::size_t>(n));
    file_read_ += static_cast<std::uint64_t>(n);
    if (n == 0) file_end_ = true;
    return n > 0;
  }
}

// Copies bytes straight from the file buffer, bypassing the decompressor. Running out of file is
// an early end.
std::expected<void, std::string> PayloadReader::read_plain(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    QUORB_ASSIGN_OR_RETURN(auto more, fill());
    if (!more) return std::unexpected(eof_text());
    const std::size_t k = std::min(out.size() - got, input_.size() - input_pos_);
    std::memcpy(out.data() + got, input_.data() + input_pos_, k);
    input_pos_ += k;
    got += k;
  }
  return {};
}

// Peeks at the frame header in the buffered input without consuming it. Gives no size when the
// header omits it or cannot be parsed from those bytes.
std::expected<std::optional<std::uint64_t>, std::string> PayloadReader::declared_size() {
  QUORB_TRY(fill());
  const unsigned long long size =
      ZSTD_getFrameContentSize(input_.data() + input_pos_, input_.size() - input_pos_);
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// Loops until at least one byte is decoded or the frame ends, since a call may consume input
// without producing output. Reaching end of file before the frame ends is an early end.
std::expected<std::size_t, std::string> PayloadReader::read_some(std::span<std::byte> out) {
  if (out.empty() || frame_end_) return 0;
  for (;;) {
    QUORB_ASSIGN_OR_RETURN(auto more, fill());
    if (!more) return std::unexpected(eof_text());
    ZSTD_inBuffer in{input_.data(), input_.size(), input_pos_};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(stream_->ctx, &o, &in);
    input_pos_ = in.pos;
    if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    position_ += o.pos;
    // A zero return means the frame is fully decoded and flushed.
    if (ret == 0) frame_end_ = true;
    if (o.pos > 0 || frame_end_) return o.pos;
  }
}

// Succeeds only with exactly out.size() bytes; a frame ending sooner is an early end.
std::expected<void, std::string> PayloadReader::read(std::span<std::byte> out) {
  QUORB_ASSIGN_OR_RETURN(auto got, gather(*this, out));
  if (got < out.size()) return std::unexpected(eof_text());
  return {};
}

// Probing one byte both catches extra decoded data and drives the decoder to the frame end. Any
// file bytes after the frame, including another frame, are then trailing data.
std::expected<void, std::string> PayloadReader::expect_end() {
  std::byte probe{};
  QUORB_ASSIGN_OR_RETURN(auto n, read_some(std::span(&probe, 1)));
  if (n > 0) return std::unexpected("context has trailing payload data");
  QUORB_ASSIGN_OR_RETURN(auto more, fill());
  if (more) return std::unexpected("context has trailing payload data");
  return {};
}

// ---------------------------------------------------------------------------------------------
// PayloadWriter

struct PayloadWriter::Stream {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~Stream() { ZSTD_freeCCtx(ctx); }
};

// Uses compression level 1 with a content checksum. The pledged size goes into the frame header,
// where declared_size can read it, and zstd reports an error if the bytes written differ from
// content_size.
PayloadWriter::PayloadWriter(quorb_base::ByteSink& sink, std::uint64_t content_size)
    : sink_(&sink), stream_(std::make_unique<Stream>()), output_(ZSTD_CStreamOutSize()) {
  ZSTD_CCtx_setParameter(stream_->ctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(stream_->ctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(stream_->ctx, content_size);
}
PayloadWriter::PayloadWriter(PayloadWriter&&) noexcept = default;
PayloadWriter::~PayloadWriter() = default;

// Compresses and hands each output chunk to the sink. In continue mode it is done once all input
// is consumed. In end mode it is done only when the return is 0, meaning the frame end and
// checksum are fully flushed.
std::expected<void, std::string> PayloadWriter::drain(int mode, std::span<const std::byte> bytes) {
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{output_.data(), output_.size(), 0};
    const std::size_t ret =
        ZSTD_compressStream2(stream_->ctx, &o, &in, static_cast<ZSTD_EndDirective>(mode));
    if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    if (o.pos > 0) {
      auto w = sink_->write(std::span(output_.data(), o.pos));
      if (!w) return std::unexpected(w.error().message());
    }
    const bool done = mode == ZSTD_e_end ? ret == 0 : in.pos == in.size;
    if (done) return {};
  }
}

std::expected<void, std::string> PayloadWriter::write(std::span<const std::byte> bytes) {
  // Empty writes skip the compressor entirely.
  if (bytes.empty()) return {};
  return drain(ZSTD_e_continue, bytes);
}

// Closes the frame; it must follow the last write.
std::expected<void, std::string> PayloadWriter::finish() {
  return drain(ZSTD_e_end, {});
}

// ---------------------------------------------------------------------------------------------
// Elements

std::expected<std::uint64_t, std::string> read_u64(PayloadReader& in) {
  // Eight little-endian bytes, matching write_u64. A short stream is an early end.
  std::array<std::byte, 8> b{};
  QUORB_TRY(in.read(b));
  return quorb_base::load_le<std::uint64_t>(b.data());
}

std::expected<std::vector<float>, std::string> read_f32_values(PayloadReader& in,
                                                               std::uint64_t count) {
  return read_values<float>(in, count);
}
std::expected<std::vector<std::uint32_t>, std::string> read_u32_values(PayloadReader& in,
                                                                       std::uint64_t count) {
  return read_values<std::uint32_t>(in, count);
}
std::expected<quorb_base::LargeBuffer<float>, std::string> read_f32_plane(PayloadReader& in,
                                                                          std::uint64_t count) {
  return read_plane<float>(in, count);
}
std::expected<quorb_base::LargeBuffer<std::uint32_t>, std::string> read_u32_plane(
    PayloadReader& in, std::uint64_t count) {
  return read_plane<std::uint32_t>(in, count);
}

// Fails if the shape's sample count cannot be computed or if create rejects the samples. The
// samples are read with stepped growth, not one up-front allocation.
std::expected<quorb_raster::LinearImage, std::string> read_image(PayloadReader& in,
                                                          const ImageMetadata& shape) {
  QUORB_ASSIGN_OR_RETURN(auto n, shape.sample_count());
  QUORB_ASSIGN_OR_RETURN(auto samples, read_f32_values(in, n));
  auto img =
      quorb_raster::LinearImage::create(shape.width, shape.height, shape.channels, std::move(samples));
  if (!img) return std::unexpected(img.error().message());
  return std::move(*img);
}

// Without a shape nothing is read from the stream.
std::expected<std::optional<quorb_raster::LinearImage>, std::string> read_optional_image(
    PayloadReader& in, const std::optional<ImageMetadata>& shape) {
  if (!shape) return std::nullopt;
  QUORB_ASSIGN_OR_RETURN(auto img, read_image(in, *shape));
  return std::optional<quorb_raster::LinearImage>(std::move(img));
}

// Reads a u64 length, then that many bytes. Lengths over kMaxSectionBytes are rejected before any
// allocation. Growth steps double from 4 MiB as in read_values, and reading uses gather so a short
// frame gives the caller's own truncated message.
std::expected<std::vector<std::byte>, std::string> read_section(PayloadReader& in,
                                                                std::string_view too_large,
                                                                std::string_view truncated) {
  // A missing length is an early end like any other fixed-size value.
  QUORB_ASSIGN_OR_RETURN(auto declared, read_u64(in));
  const std::uint64_t length = declared;
  if (length > kMaxSectionBytes) return std::unexpected(std::string(too_large));
  std::vector<std::byte> out;
  try {
    while (out.size() < length) {
      const std::size_t have = out.size();
      const std::size_t step = static_cast<std::size_t>(
          std::min<std::uint64_t>(length - have, std::max(have, kGrowthBytes)));
      out.resize(have + step);
      QUORB_ASSIGN_OR_RETURN(auto n, gather(in, std::span(out).subspan(have)));
      // A short gather means the frame ended inside the section.
      if (n < step) return std::unexpected(std::string(truncated));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(alloc_text());
  }
  return out;
}

// Builds both messages from the name, e.g. "weight records" gives "weight records are too large"
// and "weight records are truncated".
std::expected<std::vector<std::byte>, std::string> read_section(PayloadReader& in,
                                                                std::string_view name) {
  return read_section(in, std::string(name) + " are too large",
                      std::string(name) + " are truncated");
}

std::expected<void, std::string> write_u64(PayloadWriter& out, std::uint64_t v) {
  std::array<std::byte, 8> b{};
  quorb_base::store_le<std::uint64_t>(b.data(), v);
  return out.write(b);
}

// Writes the values' native bytes, which the static_assert above fixes as little-endian.
std::expected<void, std::string> write_f32_values(PayloadWriter& out,
                                                  std::span<const float> values) {
  return out.write(std::as_bytes(values));
}

std::expected<void, std::string> write_u32_values(PayloadWriter& out,
                                                  std::span<const std::uint32_t> values) {
  return out.write(std::as_bytes(values));
}

// An absent section writes nothing, not even a length, so the reader must know from elsewhere
// whether to read one. An empty section writes length 0.
std::expected<void, std::string> write_section(PayloadWriter& out,
                                               std::optional<std::span<const std::byte>> bytes) {
  if (!bytes) return {};
  QUORB_TRY(write_u64(out, bytes->size()));
  return out.write(*bytes);
}

// ---------------------------------------------------------------------------------------------
// Checks

std::expected<void, std::string> validate_live_arrays(std::uint64_t n, std::span<const float> mean,
                                                      std::span<const float> second_moment,
                                                      std::span<const std::uint32_t> coverage,
                                                      std::span<const std::uint32_t> rejection,
                                                      std::uint32_t accepted_frames) {
  // All four lengths must equal n before the loop, which also makes indexing every span by the
  // mean's indices safe.
  const std::pair<const char*, std::size_t> lengths[] = {{"mean", mean.size()},
                                                         {"second moment", second_moment.size()},
                                                         {"coverage", coverage.size()},
                                                         {"rejection", rejection.size()}};
  for (const auto& [name, length] : lengths)
    if (length != n)
      return std::unexpected("context " + std::string(name) + " buffer has " +
                             std::to_string(length) + " samples; expected " + std::to_string(n));
  // Accepted frames must be at least 1, the reference frame itself.
  if (accepted_frames < 1)
    return std::unexpected("context must contain at least its reference frame");
  for (std::size_t i = 0; i < mean.size(); ++i) {
    if (!std::isfinite(mean[i]) || !std::isfinite(second_moment[i]))
      return std::unexpected("context has a non-finite accumulator at sample " + std::to_string(i));
    // E.g. 20 accepted frames with coverage 21 at some sample fails there.
    if (coverage[i] > accepted_frames)
      return std::unexpected("context coverage " + std::to_string(coverage[i]) +
                             " exceeds accepted frame count " + std::to_string(accepted_frames) +
                             " at sample " + std::to_string(i));
  }
  return {};
}

// Without weight sums the stack must be unweighted and carry no noise. With them it must be
// weighted, the sums must match the coverage length, and the noise must hold one finite positive
// value per channel.
std::expected<void, std::string> validate_weights(bool weighted, std::size_t channels,
                                                  std::span<const std::uint32_t> coverage,
                                                  std::optional<std::span<const float>> weight_sums,
                                                  std::span<const float> reference_noise) {
  if (!weight_sums) {
    if (weighted) return std::unexpected("weighted stack has no weight sums");
    if (!reference_noise.empty())
      return std::unexpected("equally weighted stack carries reference noise");
    return {};
  }
  if (!weighted) return std::unexpected("equally weighted stack carries weight sums");
  if (weight_sums->size() != coverage.size())
    return std::unexpected("context weight buffer has " + std::to_string(weight_sums->size()) +
                           " samples; expected " + std::to_string(coverage.size()));
  if (reference_noise.size() != channels ||
      !std::all_of(reference_noise.begin(), reference_noise.end(),
                   [](float v) { return std::isfinite(v) && v > 0.0f; }))
    return std::unexpected("context has invalid reference-frame noise");
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    const float w = (*weight_sums)[i];
    // Coverage 0 needs a weight of exactly 0, so coverage 0 with 0.5 fails. Positive coverage
    // needs a finite positive weight, so coverage 3 with 0 fails.
    const bool ok = coverage[i] == 0 ? w == 0.0f : (std::isfinite(w) && w > 0.0f);
    if (!ok)
      return std::unexpected("context has an invalid weight sum " + quorb_base::format_float(w) +
                             " for coverage " + std::to_string(coverage[i]) + " at sample " +
                             std::to_string(i));
  }
  return {};
}

// Every present master must have channels compatible with the reference and the same channel count
// as the others. When the reference is integrated, each master must also match the reference's
// width and height. Otherwise the masters must match each other's width and height.
std::expected<void, std::string> validate_calibration(const quorb_raster::LinearImage& reference,
                                                      const calibration::CalibrationMasters& m,
                                                      bool reference_integrated) {
  const std::pair<const char*, const std::optional<quorb_raster::LinearImage>*> buffers[] = {
      {"bias", &m.bias}, {"dark signal", &m.dark_signal}, {"flat response", &m.flat_response}};
  const quorb_raster::LinearImage* first = nullptr;
  for (const auto& [name, slot] : buffers) {
    if (!*slot) continue;
    const quorb_raster::LinearImage& b = **slot;
    if (reference_integrated &&
        (b.width() != reference.width() || b.height() != reference.height()))
      return std::unexpected(std::string(name) +
                             " dimensions do not match the registration reference");
    if (!channels_compatible(reference.channels(), b.channels()))
      return std::unexpected(std::string(name) +
                             " channels are incompatible with the registration reference");
    if (first != nullptr &&
        (b.channels() != first->channels() ||
         (!reference_integrated && (b.width() != first->width() || b.height() != first->height()))))
      return std::unexpected("calibration buffers have inconsistent dimensions");
    // The first present master becomes the yardstick for the rest.
    if (first == nullptr) first = &b;
  }
  // The layouts are compared only when both are set.
  if (m.dark_bayer && m.flat_bayer && !(*m.dark_bayer == *m.flat_bayer))
    return std::unexpected("master dark and flat have different Bayer layouts");
  if (m.dark_bayer && !(m.dark_signal && m.dark_signal->channels() == 1))
    return std::unexpected("dark signal Bayer metadata requires a one-channel buffer");
  if (m.flat_bayer && !(m.flat_response && m.flat_response->channels() == 1))
    return std::unexpected("flat response Bayer metadata requires a one-channel buffer");
  return {};
}

}  // namespace quorb_stacking::context
