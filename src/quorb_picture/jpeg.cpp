// JPEG decoding through libjpeg-turbo: gray pictures stay gray, everything else becomes RGB.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// jerror.h needs jpeglib.h first.
#include <jerror.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_picture/internal/decoders.hpp"

namespace quorb_picture {
namespace {

using quorb_raster::PixelType;
using quorb_raster::RasterImage;

// libjpeg reports fatal errors through error_exit, which must not return: the message is kept
// and the call unwinds by longjmp to decode_jpeg (no C++ frames lie in between).
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool end_is_error = true;  // until the header shows a single Huffman-coded scan
  bool ended = false;        // the file ran out (libjpeg then feeds an end marker)
};

[[noreturn]] void on_error(j_common_ptr info) {
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

// Warnings are dropped, except those that say data is missing: a truncated picture would
// otherwise come back as success with its missing part filled in. The end of the file is such an
// error at once in the header, in multi-scan files (whose scans are all read before the first
// row) and under arithmetic coding (which reads missing data as zeros without a word); in a
// single Huffman-coded scan libjpeg reads ahead, so it counts only once the decoder then finds
// bits or a restart marker missing. Such a file lacking no more than its end marker decodes.
void on_emit(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  const int code = err->base.msg_code;
  if (code == JWRN_JPEG_EOF) {
    err->ended = true;
    if (err->end_is_error) on_error(info);
  } else if (code == JWRN_HIT_MARKER || (code == JWRN_MUST_RESYNC && err->ended)) {
    if (err->ended) err->base.msg_code = JWRN_JPEG_EOF;
    on_error(info);
  }
}

// Every 8 × 8 block of every component costs at least one bit of Huffman-coded data, so a file
// holds at most eight blocks per byte. Arithmetic coding has no such floor.
constexpr std::uint64_t kBlocksPerByte = 8;

}  // namespace

namespace internal {

std::expected<RasterImage, CodecError> decode_jpeg(std::FILE* file) {
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t stored, bytes_left(file));
  jpeg_decompress_struct info{};
  ErrorManager err{};
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.output_message = on_message;
  err.base.emit_message = on_emit;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> row;
  std::expected<void, CodecError> size_ok;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(CodecError(std::string("JPEG: ") + err.message));
  }
  jpeg_create_decompress(&info);
  // libjpeg's own buffers (whole-image coefficients of progressive files) share the limit.
  info.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  err.end_is_error = jpeg_has_multiple_scans(&info) || info.arith_code;
  const bool gray = info.num_components == 1;
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  const std::uint32_t channels = gray ? 1 : 3;
  size_ok = check_decoded_size(info.output_width, info.output_height, channels, 1);
  if (size_ok && !info.arith_code) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < info.num_components; ++c)
      blocks +=
          std::uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks;
    size_ok = check_expansion("JPEG", blocks, stored, kBlocksPerByte);
  }
  if (!size_ok) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(size_ok.error());
  }
  jpeg_start_decompress(&info);
  const std::size_t width = info.output_width;
  const std::size_t out_row = width * channels;
  const std::size_t total = out_row * info.output_height;
  // Without a floor on the coded size, the pixels grow with the rows really decoded.
  if (!info.arith_code) pixels.resize(total);
  row.resize(width * static_cast<std::size_t>(info.output_components));
  while (info.output_scanline < info.output_height) {
    const std::size_t y = info.output_scanline;
    if (pixels.size() < (y + 1) * out_row) {
      if (pixels.capacity() < (y + 1) * out_row)
        pixels.reserve(std::min(total, std::max(2 * pixels.capacity(), (y + 1) * out_row)));
      pixels.resize((y + 1) * out_row);
    }
    JSAMPROW target = cmyk ? row.data() : pixels.data() + y * out_row;
    if (jpeg_read_scanlines(&info, &target, 1) != 1) {
      jpeg_destroy_decompress(&info);
      return std::unexpected(CodecError("JPEG: no scanline could be read"));
    }
    if (cmyk) {
      // Adobe writes inverted CMYK; each channel is (1 - c)(1 - k) of white.
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* p = row.data() + 4 * x;
        std::uint8_t* q = pixels.data() + y * out_row + 3 * x;
        for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>((p[c] * p[3] + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(&info);
  const std::uint32_t w = info.output_width, h = info.output_height;
  jpeg_destroy_decompress(&info);
  return *RasterImage::create(w, h, gray ? PixelType::kLuma8 : PixelType::kRgb8, std::move(pixels));
}

}  // namespace internal
}  // namespace quorb_picture
