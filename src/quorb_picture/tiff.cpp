// TIFF decoding and 16-bit encoding through libtiff. Gray and RGB pictures of 8 or 16 bits (and
// 32-bit float RGB) keep their samples; every other kind goes through libtiff's RGBA reader.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_picture/internal/decoders.hpp"

namespace quorb_picture {
namespace {

using quorb::raster::PixelType;
using quorb::raster::RasterImage;

// The first error libtiff reports for one file; warnings are dropped.
struct Messages {
  std::string first;
};

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  if (m->first.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m->first = module && *module ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffDeleter {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using Options = std::unique_ptr<TIFFOpenOptions, OptionsDeleter>;
using Tiff = std::unique_ptr<TIFF, TiffDeleter>;

Options make_options(Messages& messages) {
  Options o(TIFFOpenOptionsAlloc());
  if (o) {
    TIFFOpenOptionsSetErrorHandlerExtR(o.get(), on_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(o.get(), on_warning, &messages);
  }
  return o;
}

CodecError failure(const Messages& m, const char* what) {
  return CodecError(std::string("TIFF: ") + (m.first.empty() ? what : m.first));
}

PixelType layout(std::uint16_t spp, std::uint16_t bps) {
  if (bps == 32) return spp == 3 ? PixelType::kRgb32F : PixelType::kRgba32F;
  static constexpr PixelType k8[] = {PixelType::kLuma8, PixelType::kLumaA8, PixelType::kRgb8,
                                     PixelType::kRgba8};
  static constexpr PixelType k16[] = {PixelType::kLuma16, PixelType::kLumaA16, PixelType::kRgb16,
                                      PixelType::kRgba16};
  return bps == 16 ? k16[spp - 1] : k8[spp - 1];
}

template <typename T>
std::vector<T> typed(const std::vector<std::uint8_t>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Reads strips or tiles, contiguous or one plane per sample, into interleaved bytes.
std::expected<std::vector<std::uint8_t>, CodecError> read_direct(TIFF* tif, const Messages& m,
                                                                 std::uint32_t w, std::uint32_t h,
                                                                 std::uint16_t spp,
                                                                 std::uint16_t sample_bytes,
                                                                 bool separate) {
  const std::size_t pixel_bytes = std::size_t{spp} * sample_bytes;
  std::vector<std::uint8_t> out(std::size_t{w} * h * pixel_bytes);
  const std::size_t unit = separate ? sample_bytes : pixel_bytes;
  const std::uint16_t passes = separate ? spp : 1;
  // Copies a block of bw × bh units at (x0, y0) of plane `s` from `src` (rows `stride` apart).
  const auto place = [&](const std::uint8_t* src, std::size_t stride, std::uint32_t x0,
                         std::uint32_t y0, std::uint32_t bw, std::uint32_t bh, std::uint16_t s) {
    for (std::uint32_t y = 0; y < bh && y0 + y < h; ++y) {
      const std::uint32_t cols = std::min(bw, w - x0);
      std::uint8_t* dst = out.data() + (std::size_t{y0 + y} * w + x0) * pixel_bytes;
      const std::uint8_t* row = src + y * stride;
      if (!separate) {
        std::memcpy(dst, row, cols * pixel_bytes);
      } else {
        for (std::uint32_t x = 0; x < cols; ++x)
          std::memcpy(dst + x * pixel_bytes + s * sample_bytes, row + x * unit, sample_bytes);
      }
    }
  };
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) return std::unexpected(failure(m, "invalid tile size"));
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize64(tif)));
    if (tile.size() < std::size_t{tw} * th * unit)
      return std::unexpected(failure(m, "invalid tile size"));
    for (std::uint16_t s = 0; s < passes; ++s)
      for (std::uint32_t y = 0; y < h; y += th)
        for (std::uint32_t x = 0; x < w; x += tw) {
          if (TIFFReadTile(tif, tile.data(), x, y, 0, s) < 0)
            return std::unexpected(failure(m, "cannot read tile"));
          place(tile.data(), tw * unit, x, y, tw, th, s);
        }
    return out;
  }
  std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize64(tif)));
  if (line.size() < w * unit) return std::unexpected(failure(m, "invalid scanline size"));
  for (std::uint16_t s = 0; s < passes; ++s)
    for (std::uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, s) < 0)
        return std::unexpected(failure(m, "cannot read scanline"));
      place(line.data(), line.size(), 0, y, w, 1, s);
    }
  return out;
}

std::expected<RasterImage, CodecError> read_rgba(TIFF* tif, const Messages& m, std::uint32_t w,
                                                 std::uint32_t h) {
  char emsg[1024] = {};
  if (!TIFFRGBAImageOK(tif, emsg)) return std::unexpected(CodecError(std::string("TIFF: ") + emsg));
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif, 0, emsg))
    return std::unexpected(CodecError(std::string("TIFF: ") + emsg));
  // Rows and columns as stored: the EXIF orientation is applied by the caller.
  img.req_orientation = ORIENTATION_TOPLEFT;
  img.orientation = ORIENTATION_TOPLEFT;
  std::vector<std::uint32_t> packed(std::size_t{w} * h);
  const int ok = TIFFRGBAImageGet(&img, packed.data(), w, h);
  TIFFRGBAImageEnd(&img);
  if (!ok) return std::unexpected(failure(m, "cannot read image"));
  std::vector<std::uint8_t> rgba(packed.size() * 4);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    rgba[4 * i] = static_cast<std::uint8_t>(TIFFGetR(packed[i]));
    rgba[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(packed[i]));
    rgba[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(packed[i]));
    rgba[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(packed[i]));
  }
  return *RasterImage::create(w, h, PixelType::kRgba8, std::move(rgba));
}

}  // namespace

namespace internal {

std::expected<RasterImage, CodecError> decode_tiff(const std::filesystem::path& path) {
  Messages m;
  const Options options = make_options(m);
  if (!options) return std::unexpected(CodecError("TIFF: out of memory"));
  const Tiff tif(TIFFOpenExt(path.c_str(), "rm", options.get()));
  if (!tif) return std::unexpected(failure(m, "cannot open file"));
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return std::unexpected(failure(m, "missing image size"));
  std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  std::uint16_t photometric = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
  const bool integer = format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16);
  const bool real = format == SAMPLEFORMAT_IEEEFP && bps == 32 && rgb;
  const bool direct = (gray || rgb) && (integer || real);
  const std::uint16_t sample_bytes = direct ? static_cast<std::uint16_t>(bps / 8) : 1;
  QUORB_TRY(check_decoded_size(w, h, direct ? spp : 4, sample_bytes));
  if (!direct) return read_rgba(tif.get(), m, w, h);
  QUORB_ASSIGN_OR_RETURN(
      std::vector<std::uint8_t> bytes,
      read_direct(tif.get(), m, w, h, spp, sample_bytes, planar == PLANARCONFIG_SEPARATE));
  RasterImage::Samples samples;
  if (bps == 8) {
    samples = std::move(bytes);
  } else if (bps == 16) {
    samples = typed<std::uint16_t>(bytes);
  } else {
    samples = typed<float>(bytes);
  }
  return *RasterImage::create(w, h, layout(spp, bps), std::move(samples));
}

}  // namespace internal

std::expected<void, CodecError> encode_tiff16(int fd, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t channels,
                                              std::span<const std::uint16_t> samples) {
  if (channels != 1 && channels != 3)
    return std::unexpected(CodecError("TIFF: only gray and RGB pictures are written"));
  if (samples.size() != std::size_t{width} * height * channels)
    return std::unexpected(CodecError("TIFF: sample count does not match the size"));
  Messages m;
  const Options options = make_options(m);
  if (!options) return std::unexpected(CodecError("TIFF: out of memory"));
  // libtiff closes the descriptor it is given; the caller keeps its own.
  const int own = ::dup(fd);
  if (own < 0) return std::unexpected(CodecError(std::string("TIFF: ") + std::strerror(errno)));
  TIFF* raw = TIFFFdOpenExt(own, "picture", "w", options.get());
  if (!raw) {
    ::close(own);
    return std::unexpected(failure(m, "cannot open file"));
  }
  const Tiff tif(raw);
  TIFFSetField(raw, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(raw, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(raw, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(raw, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
  TIFFSetField(raw, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(raw, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(raw, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(raw, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(raw, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(raw, 0));
  const std::size_t row_samples = std::size_t{width} * channels;
  std::vector<std::uint16_t> line(row_samples);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::copy_n(samples.data() + y * row_samples, row_samples, line.data());
    if (TIFFWriteScanline(raw, line.data(), y, 0) < 0)
      return std::unexpected(failure(m, "cannot write scanline"));
  }
  if (!TIFFFlush(raw) || !m.first.empty()) return std::unexpected(failure(m, "cannot write file"));
  return {};
}

}  // namespace quorb_picture
