// JPEG decoding through libjpeg-turbo: gray pictures stay gray, everything else becomes RGB.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <string>
#include <vector>

#include "quorb_picture/internal/decoders.hpp"

namespace quorb_picture {
namespace {

using quorb::raster::PixelType;
using quorb::raster::RasterImage;

// libjpeg reports fatal errors through error_exit, which must not return: the message is kept
// and the call unwinds by longjmp to decode_jpeg (no C++ frames lie in between).
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr info) {
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

}  // namespace

namespace internal {

std::expected<RasterImage, CodecError> decode_jpeg(std::FILE* file) {
  jpeg_decompress_struct info{};
  ErrorManager err{};
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.output_message = on_message;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> row;
  std::expected<void, CodecError> size_ok;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(CodecError(std::string("JPEG: ") + err.message));
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  const bool gray = info.num_components == 1;
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  const std::uint32_t channels = gray ? 1 : 3;
  size_ok = check_decoded_size(info.output_width, info.output_height, channels, 1);
  if (!size_ok) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(size_ok.error());
  }
  jpeg_start_decompress(&info);
  const std::size_t width = info.output_width;
  const std::size_t out_row = width * channels;
  pixels.resize(out_row * info.output_height);
  row.resize(width * static_cast<std::size_t>(info.output_components));
  while (info.output_scanline < info.output_height) {
    const std::size_t y = info.output_scanline;
    JSAMPROW target = cmyk ? row.data() : pixels.data() + y * out_row;
    jpeg_read_scanlines(&info, &target, 1);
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
