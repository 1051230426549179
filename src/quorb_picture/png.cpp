// PNG decoding and 16-bit encoding through libpng.
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "quorb_base/input_limits.hpp"
#include "quorb_picture/internal/decoders.hpp"

namespace quorb_picture {
namespace {

using quorb_raster::PixelType;
using quorb_raster::RasterImage;

// libpng reports through callbacks; the message is kept here and the call unwinds by longjmp
// to the setjmp of the function that owns the png structures (no C++ frames lie in between).
struct Context {
  // The last error text from on_error, which png_failure prefixes with "PNG: ".
  std::string message;
  // The descriptor write_to_fd writes to; set only when encoding.
  int fd = -1;
};

// Must not return to libpng: png_longjmp lands in the setjmp branch of decode_png or encode_png,
// which destroys the structures and returns this message. A null text becomes "unknown error".
[[noreturn]] void on_error(png_structp png, png_const_charp text) {
  auto* ctx = static_cast<Context*>(png_get_error_ptr(png));
  ctx->message = text ? text : "unknown error";
  png_longjmp(png, 1);
}

// Warnings are dropped.
void on_warning(png_structp, png_const_charp) {}

// The most bytes one byte of a deflate stream can stand for (258 per two one-bit codes), with
// room for the stream's header and final block.
constexpr std::uint64_t kDeflateMostExpansion = 1040;

// Retries a write interrupted by a signal and continues after a short one. A failed or zero-byte
// write becomes a png_error with the errno text (EIO for zero bytes), so it unwinds like any
// libpng error.
void write_to_fd(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<Context*>(png_get_io_ptr(png));
  while (length > 0) {
    const ssize_t n = ::write(ctx->fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) png_error(png, std::strerror(n < 0 ? errno : EIO));
    data += n;
    length -= static_cast<png_size_t>(n);
  }
}

// Writes go straight to the descriptor with nothing buffered here, so there is nothing to flush.
void flush_nothing(png_structp) {}

// Indexed by channels - 1: gray, gray with alpha, RGB, RGBA. Callers keep channels in 1..4, and
// any depth other than 16 takes the 8-bit table.
PixelType layout(int channels, int depth) {
  static constexpr PixelType k8[] = {PixelType::kLuma8, PixelType::kLumaA8, PixelType::kRgb8,
                                     PixelType::kRgba8};
  static constexpr PixelType k16[] = {PixelType::kLuma16, PixelType::kLumaA16, PixelType::kRgb16,
                                      PixelType::kRgba16};
  return depth == 16 ? k16[channels - 1] : k8[channels - 1];
}

CodecError png_failure(const Context& ctx) {
  return CodecError("PNG: " + ctx.message);
}

}  // namespace

namespace internal {

// Reads the header, then refuses a declared size that the rest of the file could not inflate to.
// It sets the transforms and checks the decoded size with the channels they produce. Finally it
// reads the whole picture into one buffer through row pointers.
std::expected<RasterImage, CodecError> decode_png(std::FILE* file) {
  Context ctx;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  if (!png) return std::unexpected(CodecError("PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> bytes8;
  std::vector<std::uint16_t> bytes16;
  std::vector<png_bytep> rows;
  std::expected<void, CodecError> size_ok;
  // Every png_error from here on lands here, including those raised inside callbacks.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(png_failure(ctx));
  }
  // Checked after setjmp, so this failure takes the same path and message prefix as libpng's own
  // errors.
  if (!info) png_error(png, "out of memory");
  png_init_io(png, file);
  // The largest width and height PNG allows, so size is limited by the checks below rather than by
  // libpng.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, 0);
  // libpng gives these chunks a buffer of the size their header declares (benignly warning when
  // it exceeds the limit). The pixels need none of them, so they are skipped unread.
  static constexpr png_byte kSkipped[] = "iCCP\0sPLT\0tEXt\0zTXt\0iTXt\0eXIf\0pCAL\0sCAL";
  // Eight names of four letters, each followed by a NUL, so the count 8 must change with the list.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 8);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // The stored samples (before any filter byte or interlace rounding) come out of the deflate
  // streams in the rest of the file, which expand at most 1032 to 1.
  const auto left = bytes_left(file);
  // Errors are kept in size_ok so one cleanup path below serves both checks. `*left` is reached
  // only while size_ok still holds, and then left has a value.
  if (!left) size_ok = std::unexpected(left.error());
  // Stored bits are width × height × channels × depth; when checked_mul yields no value, the
  // needed byte count becomes UINT64_MAX and is refused. Example: 100 × 100 RGB at 16 bits is
  // 480000 bits, or 60000 bytes. At least 58 bytes must then follow the header, since 57 × 1040 =
  // 59280 falls short.
  const auto bits = quorb_base::limits::checked_mul(
      std::uint64_t{width} * height,
      std::uint64_t{png_get_channels(png, info)} * static_cast<std::uint64_t>(depth));
  if (size_ok)
    size_ok = check_expansion("PNG", bits ? *bits / 8 : UINT64_MAX, *left, kDeflateMostExpansion);
  if (!size_ok) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(size_ok.error());
  }
  // Palette pictures become RGB, gray below 8 bits becomes 8-bit, and a tRNS chunk becomes an
  // alpha channel.
  if (color == PNG_COLOR_TYPE_PALETTE || (color == PNG_COLOR_TYPE_GRAY && depth < 8) ||
      png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_expand(png);
  // PNG stores 16-bit samples big-endian; swapping on little-endian hosts leaves them in native
  // order.
  if (depth == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) png_set_swap(png);
  // Lets png_read_image fill whole rows from interlaced files.
  png_set_interlace_handling(png);
  // Afterwards channels and depth describe the output; a palette picture may go from 1 channel to
  // 3 or 4.
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int out_depth = png_get_bit_depth(png, info);
  // Keeps layout()'s table index in range.
  if (channels < 1 || channels > 4 || (out_depth != 8 && out_depth != 16))
    png_error(png, "unexpected sample layout");
  // Uses the output channels and sample width, so growth from palette or transparency expansion
  // counts toward the limit.
  size_ok = check_decoded_size(width, height, channels, out_depth / 8);
  if (!size_ok) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(size_ok.error());
  }
  const std::size_t row_samples = std::size_t{width} * static_cast<std::size_t>(channels);
  rows.resize(height);
  // One contiguous buffer of the output sample width, with a row pointer into it for each row.
  if (out_depth == 8) {
    bytes8.resize(row_samples * height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = bytes8.data() + y * row_samples;
  } else {
    bytes16.resize(row_samples * height);
    for (png_uint_32 y = 0; y < height; ++y)
      rows[y] = reinterpret_cast<png_bytep>(bytes16.data() + y * row_samples);
  }
  // A read error here longjmps to the setjmp branch above.
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  RasterImage::Samples samples;
  if (out_depth == 8) {
    samples = std::move(bytes8);
  } else {
    samples = std::move(bytes16);
  }
  return *RasterImage::create(width, height, layout(channels, out_depth), std::move(samples));
}

}  // namespace internal

namespace {

// Writes 8- or 16-bit gray or RGB samples; 16-bit samples are in native order.
template <typename Sample>
std::expected<void, CodecError> encode_png(int fd, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t channels,
                                           std::span<const Sample> samples) {
  // 8 or 16 bits, taken from the sample type.
  constexpr int kDepth = sizeof(Sample) * 8;
  Context ctx;
  ctx.fd = fd;
  // ctx carries the descriptor to write_to_fd and carries the error text back to this function.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  if (!png) return std::unexpected(CodecError("PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(png_failure(ctx));
  }
  // These checks run after setjmp and use png_error, so they fail through the same "PNG: " path as
  // libpng's own errors.
  if (!info) png_error(png, "out of memory");
  if (channels != 1 && channels != 3) png_error(png, "only gray and RGB pictures are written");
  // Samples are row-major and interleaved: width × height × channels of them.
  if (samples.size() != std::size_t{width} * height * channels)
    png_error(png, "sample count does not match the size");
  png_set_write_fn(png, &ctx, write_to_fd, flush_nothing);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // No interlacing, with default compression and filtering.
  png_set_IHDR(png, info, width, height, kDepth,
               channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Set after png_write_info and before the rows, so native-order input goes out big-endian as PNG
  // stores it.
  if (kDepth == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) png_set_swap(png);
  rows.resize(height);
  const std::size_t row_samples = std::size_t{width} * channels;
  // Rows point straight into the caller's samples; the const_cast only meets libpng's non-const
  // row pointer type.
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = reinterpret_cast<png_bytep>(const_cast<Sample*>(samples.data()) + y * row_samples);
  png_write_image(png, rows.data());
  // Writes the end of the file after the last row; the descriptor stays open for the caller.
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return {};
}

}  // namespace

std::expected<void, CodecError> encode_png16(int fd, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t channels,
                                             std::span<const std::uint16_t> samples) {
  return encode_png(fd, width, height, channels, samples);
}

std::expected<void, CodecError> encode_png8(int fd, std::uint32_t width, std::uint32_t height,
                                            std::uint32_t channels,
                                            std::span<const std::uint8_t> samples) {
  return encode_png(fd, width, height, channels, samples);
}

}  // namespace quorb_picture
