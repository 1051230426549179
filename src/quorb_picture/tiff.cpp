// TIFF decoding and 16-bit encoding through libtiff. Gray and RGB pictures of 8 or 16 bits (and
// 32-bit float RGB) keep their samples; every other kind goes through libtiff's RGBA reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_picture/internal/decoders.hpp"

namespace quorb_picture {
namespace {

using quorb_raster::PixelType;
using quorb_raster::RasterImage;

// The first error libtiff reports for one file; warnings are dropped.
struct Messages {
  // Stays empty until libtiff reports an error, and later messages never replace the first.
  // Callers test it for non-empty to catch errors libtiff reported without failing the call.
  std::string first;
};

// Formats into a 512-byte buffer, cutting longer text, and prefixes the module name when there is
// one. Returning 1 tells libtiff the message was handled.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  if (m->first.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m->first = module && *module ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;
}

// Drops warnings; returning 1 marks them handled.
int on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// Lets unique_ptr free the options and close a TIFF on every return path.
struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffDeleter {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using Options = std::unique_ptr<TIFFOpenOptions, OptionsDeleter>;
using Tiff = std::unique_ptr<TIFF, TiffDeleter>;

// The handlers receive `messages`, which must outlive every TIFF opened with these options. A null
// result means allocation failed, and callers check for it.
Options make_options(Messages& messages) {
  Options o(TIFFOpenOptionsAlloc());
  if (o) {
    TIFFOpenOptionsSetErrorHandlerExtR(o.get(), on_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(o.get(), on_warning, &messages);
  }
  return o;
}

// Client procedures over a descriptor the TIFF owns: libtiff's own ones give up on a read or
// write interrupted by a signal, and never map the file (mapping is left off here too).
int fd_of(thandle_t h) {
  // The descriptor is carried in the handle itself through intptr_t, with no separate state.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

// Reads until `size` bytes or end of file, retrying after a signal. A short count means end of
// file, and -1 means a read error.
tmsize_t read_proc(thandle_t h, void* data, tmsize_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd_of(h), p + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// write_fully retries after signals and short writes, and turns a zero-byte write into EIO.
tmsize_t write_proc(thandle_t h, void* data, tmsize_t size) {
  return internal::write_fully(fd_of(h), data, size);
}

// An offset beyond off_t would turn negative when cast, so it is refused with -1 instead.
toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  if (offset > static_cast<toff_t>(std::numeric_limits<off_t>::max()))
    return static_cast<toff_t>(-1);
  const off_t at = ::lseek(fd_of(h), static_cast<off_t>(offset), whence);
  return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

int close_proc(thandle_t h) {
  return ::close(fd_of(h));
}

// Returns 0 when fstat fails, so the file then looks empty to check_striles.
toff_t size_proc(thandle_t h) {
  struct stat st {};
  return ::fstat(fd_of(h), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

// Returning 0 reports no mapping, so libtiff reads through read_proc.
int map_proc(thandle_t, void**, toff_t*) {
  return 0;
}

void unmap_proc(thandle_t, void*, toff_t) {}

// Opens a TIFF over `fd`, which it owns from here on (closed on failure too).
TIFF* open_fd(int fd, const char* name, const char* mode, TIFFOpenOptions* options) {
  // The descriptor is packed into the handle that fd_of unpacks in each procedure.
  TIFF* t = TIFFClientOpenExt(name, mode, reinterpret_cast<thandle_t>(std::intptr_t{fd}), read_proc,
                              write_proc, seek_proc, close_proc, size_proc, map_proc, unmap_proc,
                              options);
  // When the open fails the descriptor is closed here, so open_fd owns it in every outcome.
  if (!t) ::close(fd);
  return t;
}

// Prefers the first message libtiff reported over the generic `what`.
CodecError failure(const Messages& m, const char* what) {
  return CodecError(std::string("TIFF: ") + (m.first.empty() ? what : m.first));
}

// Turns an errno value into its system message.
CodecError os_failure(int code) {
  return CodecError("TIFF: " + std::error_code(code, std::system_category()).message());
}

// 32 bits are reached only for RGB: three samples give RGB float and anything else RGBA float.
// Otherwise spp 1..4 indexes gray, gray with alpha, RGB and RGBA, and any bps other than 16 takes
// the 8-bit table.
PixelType layout(std::uint16_t spp, std::uint16_t bps) {
  if (bps == 32) return spp == 3 ? PixelType::kRgb32F : PixelType::kRgba32F;
  static constexpr PixelType k8[] = {PixelType::kLuma8, PixelType::kLumaA8, PixelType::kRgb8,
                                     PixelType::kRgba8};
  static constexpr PixelType k16[] = {PixelType::kLuma16, PixelType::kLumaA16, PixelType::kRgb16,
                                      PixelType::kRgba16};
  return bps == 16 ? k16[spp - 1] : k8[spp - 1];
}

// memcpy avoids alignment and aliasing problems with the byte buffer. libtiff has already put the
// samples in native order, and bytes past the last whole T are dropped.
template <typename T>
std::vector<T> typed(const std::vector<std::uint8_t>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The most bytes of decoded data one stored byte can stand for, by compression: exact for the
// simple codecs, and for the others a bound no real file comes near.
std::uint64_t most_expansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // two bytes repeat one byte 128 times
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1040;  // deflate's 1032 to 1, with room for the stream's own bytes
    case COMPRESSION_LZW:
      return 4096;  // one 9-bit code stands for at most 4096 bytes
    // Every other compression, JPEG included, gets this one loose bound.
    default:
      return 65536;
  }
}

// Every strip or tile must be there, inside the file, and hold enough bytes to decode to its
// declared size, so no buffer is sized from a declaration the file cannot back.
std::expected<void, CodecError> check_striles(TIFF* tif, std::uint64_t file_size, std::uint32_t h) {
  // Reads compression and rows per strip with libtiff's defaults, then tests each strip or tile in
  // turn.
  const bool tiled = TIFFIsTiled(tif);
  const char* kind = tiled ? "tile" : "strip";
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t ratio = most_expansion(compression);
  std::uint32_t rows = h;
  if (!tiled) TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  // Rows per strip are clamped to 1..h so the divisions below stay defined. Example: h = 100 with
  // 32 rows per strip gives 4 strips per plane. Strip 6, in the second plane of a separate file,
  // starts at row 6 % 4 × 32 = 64 and decodes 32 rows; strip 3 starts at row 96 and decodes only
  // 4.
  rows = std::clamp<std::uint32_t>(rows, 1, std::max<std::uint32_t>(h, 1));
  // Tiles all decode to the same size, so they need no row position.
  const std::uint32_t per_plane = tiled ? 0 : (h + rows - 1) / rows;
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
    const std::uint64_t bytes = TIFFGetStrileByteCount(tif, i);
    // A zero offset or byte count marks a strile the directory lists but the file lacks.
    if (bytes == 0 || offset == 0)
      return std::unexpected(
          CodecError("TIFF: missing " + std::string(kind) + " " + std::to_string(i)));
    // The strile's bytes are compared with the file size from size_proc; one reaching past the end
    // is refused.
    if (!quorb_base::limits::span_within(offset, bytes, file_size))
      return std::unexpected(CodecError("TIFF: " + std::string(kind) + " " + std::to_string(i) +
                                        " runs past the end of the file"));
    const std::uint32_t row = per_plane ? i % per_plane * rows : 0;
    const std::uint64_t decoded =
        tiled ? TIFFTileSize64(tif) : TIFFVStripSize64(tif, std::min(rows, h - row));
    // Fails when `bytes` stored bytes could not decode to `decoded` at the codec's ratio.
    QUORB_TRY(internal::check_expansion("TIFF", decoded, bytes, ratio));
  }
  return {};
}

// Reads strips or tiles, one at a time, contiguous or one plane per sample, into interleaved
// bytes.
std::expected<std::vector<std::uint8_t>, CodecError> read_direct(TIFF* tif, Messages& m,
                                                                 std::uint32_t w, std::uint32_t h,
                                                                 std::uint16_t spp,
                                                                 std::uint16_t sample_bytes,
                                                                 bool separate) {
  // With separate planes each block holds one sample per pixel, so a block's unit is one sample
  // rather than one pixel.
  const std::size_t pixel_bytes = std::size_t{spp} * sample_bytes;
  const std::size_t unit = separate ? sample_bytes : pixel_bytes;
  const std::uint16_t passes = separate ? spp : 1;
  // Strips span the whole width, so bw stays w and only bh changes.
  std::uint32_t bw = w, bh = h;
  const bool tiled = TIFFIsTiled(tif);
  if (tiled) {
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &bw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &bh) ||
        bw == 0 || bh == 0)
      return std::unexpected(failure(m, "invalid tile size"));
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &bh);
    // Clamped to at least one row and at most the height, which decode_tiff has already checked is
    // nonzero.
    bh = std::clamp<std::uint32_t>(bh, 1, h);
  }
  // A strip block is bh whole scanlines; a tile block is libtiff's tile size.
  const std::uint64_t block_bytes =
      tiled ? TIFFTileSize64(tif) : std::uint64_t{bh} * TIFFScanlineSize64(tif);
  // The block must hold at least bw × bh units so place() never reads past it. It must also stay
  // within the memory limit before it is allocated.
  if (block_bytes < std::uint64_t{bw} * bh * unit || block_bytes > kMaxDecodedBytes)
    return std::unexpected(failure(m, tiled ? "invalid tile size" : "invalid strip size"));
  std::vector<std::uint8_t> block(static_cast<std::size_t>(block_bytes));
  // For strips the stride is one scanline: the block size divided by the rows per strip.
  const std::size_t stride = tiled ? std::size_t{bw} * unit : block.size() / bh;
  std::vector<std::uint8_t> out(std::size_t{w} * h * pixel_bytes);
  // Copies the block of bw × bh units at (x0, y0) of plane `s` into place.
  const auto place = [&](std::uint32_t x0, std::uint32_t y0, std::uint16_t s) {
    // Edge tiles run past the picture, so only the part inside is copied: cols clips on the right
    // and the loop test clips at the bottom.
    const std::uint32_t cols = std::min(bw, w - x0);
    for (std::uint32_t y = 0; y < bh && y0 + y < h; ++y) {
      std::uint8_t* dst = out.data() + (std::size_t{y0 + y} * w + x0) * pixel_bytes;
      const std::uint8_t* row = block.data() + y * stride;
      // Contiguous rows copy straight across. With separate planes, sample s of each pixel is
      // scattered into its slot in the interleaved output.
      if (!separate) {
        std::memcpy(dst, row, cols * pixel_bytes);
      } else {
        for (std::uint32_t x = 0; x < cols; ++x)
          std::memcpy(dst + x * pixel_bytes + s * sample_bytes, row + x * unit, sample_bytes);
      }
    }
  };
  // Plane by plane, then rows of blocks, then columns; for strips the inner loop runs once since
  // bw equals w.
  for (std::uint16_t s = 0; s < passes; ++s)
    for (std::uint32_t y = 0; y < h; y += bh)
      for (std::uint32_t x = 0; x < w; x += bw) {
        // The last strip may be short: with h = 100 and 32 rows per strip, the strip at y = 96
        // must yield 4 × stride bytes, not a full block. Tiles must always fill the whole block.
        const std::uint64_t want =
            tiled ? block.size() : std::uint64_t{std::min(bh, h - y)} * stride;
        const tmsize_t got =
            tiled ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, s), block.data(),
                                        static_cast<tmsize_t>(block.size()))
                  : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, s), block.data(),
                                         static_cast<tmsize_t>(want));
        // A reported libtiff error fails the read even when enough bytes came back.
        if (got < 0 || static_cast<std::uint64_t>(got) < want || !m.first.empty())
          return std::unexpected(failure(m, tiled ? "cannot read tile" : "cannot read strip"));
        place(x, y, s);
      }
  return out;
}

std::expected<RasterImage, CodecError> read_rgba(TIFF* tif, const Messages& m, std::uint32_t w,
                                                 std::uint32_t h) {
  // TIFFRGBAImageOK writes the reason it refuses a picture into emsg.
  char emsg[1024] = {};
  if (!TIFFRGBAImageOK(tif, emsg)) return std::unexpected(CodecError(std::string("TIFF: ") + emsg));
  TIFFRGBAImage img{};
  // Stop at the first read error rather than leave its part of the picture blank.
  if (!TIFFRGBAImageBegin(&img, tif, 1, emsg))
    return std::unexpected(CodecError(std::string("TIFF: ") + emsg));
  // Rows and columns as stored: the EXIF orientation is applied by the caller.
  img.req_orientation = ORIENTATION_TOPLEFT;
  img.orientation = ORIENTATION_TOPLEFT;
  // One packed value per pixel; the TIFFGet macros take out its four 8-bit components.
  std::vector<std::uint32_t> packed(std::size_t{w} * h);
  const int ok = TIFFRGBAImageGet(&img, packed.data(), w, h);
  TIFFRGBAImageEnd(&img);
  // As in read_direct, errors libtiff reported during the read fail it too.
  if (!ok || !m.first.empty()) return std::unexpected(failure(m, "cannot read image"));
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

// Opens the file over its own descriptor and reads its size and sample layout. Gray or RGB integer
// samples of 8 or 16 bits, and RGB floats of 32, take the direct path; everything else goes
// through libtiff's RGBA reader. The decoded size and every strile are checked before any pixel
// buffer is allocated.
std::expected<RasterImage, CodecError> decode_tiff(const std::filesystem::path& path) {
  Messages m;
  const Options options = make_options(m);
  if (!options) return std::unexpected(CodecError("TIFF: out of memory"));
  // Retried while a signal interrupts the open; O_CLOEXEC keeps the descriptor out of child
  // processes.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_failure(errno));
  // "r" reads and "m" turns off memory mapping. The TIFF owns fd from here on, whether the open
  // succeeds or not.
  const Tiff tif(open_fd(fd, path.c_str(), "rm", options.get()));
  if (!tif) return std::unexpected(failure(m, "cannot open file"));
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return std::unexpected(failure(m, "missing image size"));
  // Both dimensions must be nonzero, because read_direct's clamps and loops rely on it.
  if (w == 0 || h == 0) return std::unexpected(failure(m, "invalid image size"));
  std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  std::uint16_t photometric = 0;
  // A missing photometric tag is taken as RGB for three or more samples, and otherwise as
  // min-is-black gray.
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
  const bool integer = format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16);
  const bool real = format == SAMPLEFORMAT_IEEEFP && bps == 32 && rgb;
  // Direct needs gray (one or two samples) or RGB (three or four) with unsigned 8- or 16-bit
  // samples, or RGB with 32-bit floats. Everything else, palettes and min-is-white included, goes
  // through the RGBA reader.
  const bool direct = (gray || rgb) && (integer || real);
  const std::uint16_t sample_bytes = direct ? static_cast<std::uint16_t>(bps / 8) : 1;
  // The RGBA path always yields four 8-bit channels, so a 1000 × 1000 palette picture is checked
  // as 4000000 bytes.
  QUORB_TRY(check_decoded_size(w, h, direct ? spp : 4, sample_bytes));
  // The file size comes from size_proc on the TIFF's own descriptor.
  QUORB_TRY(check_striles(tif.get(), size_proc(TIFFClientdata(tif.get())), h));
  // What libtiff reported while reading the directory did not stop it; from here on every
  // error it reports fails the picture.
  m.first.clear();
  if (!direct) return read_rgba(tif.get(), m, w, h);
  QUORB_ASSIGN_OR_RETURN(
      std::vector<std::uint8_t> bytes,
      read_direct(tif.get(), m, w, h, spp, sample_bytes, planar == PLANARCONFIG_SEPARATE));
  RasterImage::Samples samples;
  // bps here is 8, 16 or 32, the only values the direct path admits.
  if (bps == 8) {
    samples = std::move(bytes);
  } else if (bps == 16) {
    samples = typed<std::uint16_t>(bytes);
  } else {
    samples = typed<float>(bytes);
  }
  return *RasterImage::create(w, h, layout(spp, bps), std::move(samples));
}

// Short writes resume where they stopped, and interrupted ones are retried. A zero-byte write is
// reported as EIO because write then sets no errno.
std::ptrdiff_t write_fully(int fd, const void* data, std::ptrdiff_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::ptrdiff_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += n;
  }
  return done;
}

}  // namespace internal

// Writes an uncompressed 16-bit gray or RGB TIFF in contiguous strips, one scanline at a time.
std::expected<void, CodecError> encode_tiff16(int fd, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t channels,
                                              std::span<const std::uint16_t> samples) {
  // The argument checks run before any descriptor is duplicated.
  if (channels != 1 && channels != 3)
    return std::unexpected(CodecError("TIFF: only gray and RGB pictures are written"));
  if (samples.size() != std::size_t{width} * height * channels)
    return std::unexpected(CodecError("TIFF: sample count does not match the size"));
  Messages m;
  const Options options = make_options(m);
  if (!options) return std::unexpected(CodecError("TIFF: out of memory"));
  // The TIFF owns and closes a copy of the descriptor; the caller keeps its own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(os_failure(errno));
  TIFF* raw = open_fd(own, "picture", "w", options.get());
  if (!raw) return std::unexpected(failure(m, "cannot open file"));
  // From here the TIFF is closed on every return, early failures included.
  const Tiff tif(raw);
  const bool fields_set =
      TIFFSetField(raw, TIFFTAG_IMAGEWIDTH, width) &&
      TIFFSetField(raw, TIFFTAG_IMAGELENGTH, height) &&
      TIFFSetField(raw, TIFFTAG_BITSPERSAMPLE, 16) &&
      TIFFSetField(raw, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels)) &&
      TIFFSetField(raw, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
      TIFFSetField(raw, TIFFTAG_PHOTOMETRIC,
                   channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
      TIFFSetField(raw, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(raw, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
      TIFFSetField(raw, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(raw, 0));
  if (!fields_set) return std::unexpected(failure(m, "cannot set the picture fields"));
  const std::size_t row_samples = std::size_t{width} * channels;
  // TIFFWriteScanline takes a non-const buffer, so each row is first copied out of the caller's
  // read-only span.
  std::vector<std::uint16_t> line(row_samples);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::copy_n(samples.data() + y * row_samples, row_samples, line.data());
    if (TIFFWriteScanline(raw, line.data(), y, 0) < 0)
      return std::unexpected(failure(m, "cannot write scanline"));
  }
  // TIFFFlush writes pending data and the directory. An error libtiff reported along the way fails
  // the call even when the flush succeeds.
  if (!TIFFFlush(raw) || !m.first.empty()) return std::unexpected(failure(m, "cannot write file"));
  return {};
}

}  // namespace quorb_picture
