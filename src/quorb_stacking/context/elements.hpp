// The compressed stream of a context file and the elements inside it: little-endian value runs,
// images and byte sections with their limits, and the consistency checks of the decoded planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_base/byte_sink.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/context/metadata.hpp"

namespace quorb_stacking::context {

/// The largest byte section, 2^32 bytes.
inline constexpr std::uint64_t kMaxSectionBytes = std::uint64_t{1} << 32;
/// The largest metadata document, 8 MiB.
inline constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t{8} << 20;
/// The message of a plane or image the reader cannot or may not allocate.
inline constexpr std::string_view kPlaneMemoryMessage =
    "not enough memory for the context's planes";

/// Reads a file through a 128 KiB buffer and decompresses the one zstd frame that follows its
/// header. Data after the frame (a second frame or anything else) is never decompressed.
class PayloadReader {
 public:
  /// Takes ownership of `fd`, positioned at the start of the file.
  explicit PayloadReader(int fd);
  PayloadReader(PayloadReader&&) noexcept;
  PayloadReader& operator=(PayloadReader&&) noexcept;
  ~PayloadReader();

  /// Exactly `out.size()` plain bytes of the file, before the compressed stream starts.
  [[nodiscard]] std::expected<void, std::string> read_plain(std::span<std::byte> out);
  /// Exactly `out.size()` decompressed bytes; "unexpected end of file" when the frame ends first.
  [[nodiscard]] std::expected<void, std::string> read(std::span<std::byte> out);
  /// Up to `out.size()` decompressed bytes; 0 only at the end of the frame.
  [[nodiscard]] std::expected<std::size_t, std::string> read_some(std::span<std::byte> out);
  /// Whether the frame ends here: reading on gives no byte, the checksum holds and the file has
  /// nothing after the frame ("context has trailing payload data" otherwise).
  [[nodiscard]] std::expected<void, std::string> expect_end();
  /// The decompressed size the frame header declares, when it declares one (call after
  /// read_plain, before the first read).
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> declared_size();
  /// Decompressed bytes delivered so far.
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  /// The most decompressed bytes the rest of the file can hold: a zstd block expands at most
  /// 32768-fold (4 bytes of run-length block for 128 KiB), plus what the decompressor already
  /// holds, so this bounds what an honest file can still deliver.
  [[nodiscard]] std::uint64_t deliverable() const noexcept;

 private:
  [[nodiscard]] std::expected<bool, std::string> fill();

  struct Stream;
  int fd_ = -1;
  std::unique_ptr<Stream> stream_;
  std::vector<std::byte> input_;
  std::size_t input_pos_ = 0;
  bool file_end_ = false;
  bool frame_end_ = false;
  std::uint64_t position_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t file_read_ = 0;
};

/// Compresses one zstd frame (level 1, content checksum, declared content size) into a sink.
class PayloadWriter {
 public:
  /// `content_size` is the exact number of bytes that will be written.
  PayloadWriter(quorb_base::ByteSink& sink, std::uint64_t content_size);
  PayloadWriter(PayloadWriter&&) noexcept;
  ~PayloadWriter();

  [[nodiscard]] std::expected<void, std::string> write(std::span<const std::byte> bytes);
  /// Ends the frame and hands the rest of the compressed bytes to the sink.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  [[nodiscard]] std::expected<void, std::string> drain(int mode, std::span<const std::byte> in);

  struct Stream;
  quorb_base::ByteSink* sink_;
  std::unique_ptr<Stream> stream_;
  std::vector<std::byte> output_;
};

// Element readers; each failure is a plain message.

[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(PayloadReader& in);
/// Exactly `count` values; storage grows as the bytes arrive, never ahead of them by more than
/// 4 MiB, and an allocation failure is an error.
[[nodiscard]] std::expected<std::vector<float>, std::string> read_f32_values(PayloadReader& in,
                                                                             std::uint64_t count);
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> read_u32_values(
    PayloadReader& in, std::uint64_t count);
/// A plane into a large buffer; the caller has already read at least as many bytes as the plane
/// holds from the same stream (the reference image), so the buffer is bounded by data that came.
[[nodiscard]] std::expected<quorb_base::LargeBuffer<float>, std::string> read_f32_plane(
    PayloadReader& in, std::uint64_t count);
[[nodiscard]] std::expected<quorb_base::LargeBuffer<std::uint32_t>, std::string> read_u32_plane(
    PayloadReader& in, std::uint64_t count);
/// The shape's samples as an image (the shape's own message, or the image's refusal).
[[nodiscard]] std::expected<quorb_raster::LinearImage, std::string> read_image(
    PayloadReader& in, const ImageMetadata& shape);
[[nodiscard]] std::expected<std::optional<quorb_raster::LinearImage>, std::string>
read_optional_image(PayloadReader& in, const std::optional<ImageMetadata>& shape);
/// A u64 length (above 2^32: "{name} are too large") and that many bytes, gathered as they
/// arrive ("{name} are truncated" when the stream ends first). `name` is plural.
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> read_section(
    PayloadReader& in, std::string_view name);
/// The same with the texts given whole (the ledger's "... is too large" / "... is truncated").
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> read_section(
    PayloadReader& in, std::string_view too_large, std::string_view truncated);

// Element writers.

[[nodiscard]] std::expected<void, std::string> write_u64(PayloadWriter& out, std::uint64_t v);
[[nodiscard]] std::expected<void, std::string> write_f32_values(PayloadWriter& out,
                                                                std::span<const float> values);
[[nodiscard]] std::expected<void, std::string> write_u32_values(
    PayloadWriter& out, std::span<const std::uint32_t> values);
/// Nothing when absent, else the u64 length and the bytes.
[[nodiscard]] std::expected<void, std::string> write_section(
    PayloadWriter& out, std::optional<std::span<const std::byte>> bytes);

// Checks shared by the reader and the writer.

[[nodiscard]] std::expected<void, std::string> validate_live_arrays(
    std::uint64_t sample_count, std::span<const float> mean, std::span<const float> second_moment,
    std::span<const std::uint32_t> coverage, std::span<const std::uint32_t> rejection,
    std::uint32_t accepted_frames);
[[nodiscard]] std::expected<void, std::string> validate_weights(
    bool weighted, std::size_t channels, std::span<const std::uint32_t> coverage,
    std::optional<std::span<const float>> weight_sums, std::span<const float> reference_noise);
[[nodiscard]] std::expected<void, std::string> validate_calibration(
    const quorb_raster::LinearImage& reference, const calibration::CalibrationMasters& masters,
    bool reference_integrated);

}  // namespace quorb_stacking::context
