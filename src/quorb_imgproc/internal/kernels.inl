// Kernel bodies, compiled once per processor level: each including file gets its own private copy
// (anonymous namespace), built with that file's instruction-set flags. Plain C++ written so that
// every output sample sees the same operations in the same order at any vector width.
#include <cstddef>
#include <cstdint>

#include "quorb_imgproc/internal/kernels.hpp"

namespace quorb_imgproc::internal {
namespace {

void blur_u8_row(const std::uint8_t* padded, std::uint16_t* out, std::size_t width,
                 const std::uint16_t* v, std::size_t ksize) {
  // Integer sums are exact in any order (the total never exceeds 256 * 255, and every partial
  // sum is below it), so taps with equal weights on both sides are paired.
  const std::size_t h = (ksize - 1) / 2;
  const std::uint8_t* c = padded + h;
  const std::uint16_t vh = v[h];
  for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<std::uint16_t>(vh * c[x]);
  for (std::size_t j = 1; j <= h; ++j) {
    const std::uint16_t va = v[h - j], vb = v[h + j];
    const std::uint8_t* a = c - j;
    const std::uint8_t* b = c + j;
    if (va == vb) {
      if (va == 0) continue;
      for (std::size_t x = 0; x < width; ++x) {
        const auto pair = static_cast<std::uint16_t>(a[x] + b[x]);
        out[x] = static_cast<std::uint16_t>(out[x] + static_cast<std::uint16_t>(va * pair));
      }
    } else {
      for (std::size_t x = 0; x < width; ++x) {
        out[x] = static_cast<std::uint16_t>(out[x] + static_cast<std::uint16_t>(va * a[x]) +
                                            static_cast<std::uint16_t>(vb * b[x]));
      }
    }
  }
}

void blur_u8_col(const std::uint16_t* const* rows, std::uint8_t* out, std::size_t width,
                 const std::uint16_t* v, std::size_t ksize) {
  const std::size_t h = (ksize - 1) / 2;
  constexpr std::size_t kBlock = 512;
  std::uint32_t acc[kBlock];
  for (std::size_t x0 = 0; x0 < width; x0 += kBlock) {
    const std::size_t n = width - x0 < kBlock ? width - x0 : kBlock;
    const std::uint32_t vh = v[h];
    const std::uint16_t* c = rows[h] + x0;
    for (std::size_t x = 0; x < n; ++x) acc[x] = vh * c[x];
    for (std::size_t j = 1; j <= h; ++j) {
      const std::uint32_t va = v[h - j], vb = v[h + j];
      const std::uint16_t* a = rows[h - j] + x0;
      const std::uint16_t* b = rows[h + j] + x0;
      if (va == vb) {
        if (va == 0) continue;
        for (std::size_t x = 0; x < n; ++x) {
          acc[x] += va * (static_cast<std::uint32_t>(a[x]) + static_cast<std::uint32_t>(b[x]));
        }
      } else {
        for (std::size_t x = 0; x < n; ++x) acc[x] += va * a[x] + vb * b[x];
      }
    }
    for (std::size_t x = 0; x < n; ++x) {
      const std::uint32_t q = (acc[x] + 32768u) >> 16;
      out[x0 + x] = static_cast<std::uint8_t>(q > 255u ? 255u : q);
    }
  }
}

void blur_f32_row(const float* padded, float* out, std::size_t width, const float* f,
                  std::size_t ksize) {
  // With c = padded + h, c[x + d] is s(d) at column x; m_k and p_k are c shifted by -k and +k.
  if (ksize == 1) {
    for (std::size_t x = 0; x < width; ++x) out[x] = f[0] * padded[x];
  } else if (ksize == 3) {
    const float *m1 = padded, *c = padded + 1, *p1 = padded + 2;
    const float f1 = f[1], f2 = f[2];
    for (std::size_t x = 0; x < width; ++x) out[x] = c[x] * f1 + (m1[x] + p1[x]) * f2;
  } else if (ksize == 5) {
    const float *m2 = padded, *m1 = padded + 1, *c = padded + 2, *p1 = padded + 3, *p2 = padded + 4;
    const float f2 = f[2], f3 = f[3], f4 = f[4];
    for (std::size_t x = 0; x < width; ++x) {
      out[x] = (c[x] * f2 + (m1[x] + p1[x]) * f3) + (m2[x] + p2[x]) * f4;
    }
  } else {
    const float fa = f[0];
    for (std::size_t x = 0; x < width; ++x) out[x] = fa * padded[x];
    for (std::size_t i = 1; i < ksize; ++i) {
      const float fi = f[i];
      const float* p = padded + i;
      for (std::size_t x = 0; x < width; ++x) out[x] = out[x] + fi * p[x];
    }
  }
}

void blur_f32_col(const float* const* rows, float* out, std::size_t width, const float* f,
                  std::size_t ksize) {
  const std::size_t h = (ksize - 1) / 2;
  const float* c = rows[h];
  if (ksize == 3) {
    const float* a = rows[0];
    const float* b = rows[2];
    const float f1 = f[1], f2 = f[2];
    for (std::size_t x = 0; x < width; ++x) out[x] = (a[x] + b[x]) * f2 + c[x] * f1;
    return;
  }
  const float fh = f[h];
  for (std::size_t x = 0; x < width; ++x) out[x] = fh * c[x];
  for (std::size_t j = 1; j <= h; ++j) {
    const float* a = rows[h - j];
    const float* b = rows[h + j];
    const float fj = f[h + j];
    for (std::size_t x = 0; x < width; ++x) out[x] = out[x] + (a[x] + b[x]) * fj;
  }
}

void sort2_u8(std::uint8_t* a, std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t x = a[i], y = b[i];
    a[i] = x < y ? x : y;
    b[i] = x < y ? y : x;
  }
}

void min_u8(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] < dst[i] ? src[i] : dst[i];
}

void max_u8(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] > dst[i] ? src[i] : dst[i];
}

void binary_gt_u8(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t t) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] > t ? 255 : 0;
}

void canny_vertical(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down,
                    std::int32_t* s, std::int32_t* d, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    s[x] = static_cast<std::int32_t>(up[x]) + 2 * static_cast<std::int32_t>(mid[x]) +
           static_cast<std::int32_t>(down[x]);
    d[x] = static_cast<std::int32_t>(down[x]) - static_cast<std::int32_t>(up[x]);
  }
}

void canny_horizontal(const std::int32_t* s, const std::int32_t* d, std::int32_t* dx,
                      std::int32_t* dy, std::int32_t* mag, std::size_t width) {
  for (std::size_t x = 1; x + 1 < width; ++x) {
    const std::int32_t gx = s[x + 1] - s[x - 1];
    const std::int32_t gy = d[x - 1] + 2 * d[x] + d[x + 1];
    dx[x] = gx;
    dy[x] = gy;
    mag[x] = (gx < 0 ? -gx : gx) + (gy < 0 ? -gy : gy);
  }
}

void atrous_row(const float* src, float* dst, std::size_t lo, std::size_t hi, std::size_t step) {
  // Callers guarantee 2 * step <= lo and hi + 2 * step <= the row length.
  if (hi <= lo) return;
  const float* m2 = src + lo - 2 * step;
  const float* m1 = src + lo - step;
  const float* c = src + lo;
  const float* p1 = src + lo + step;
  const float* p2 = src + lo + 2 * step;
  float* out = dst + lo;
  const std::size_t n = hi - lo;
  for (std::size_t x = 0; x < n; ++x) {
    out[x] =
        (((m2[x] * 0.0625f + m1[x] * 0.25f) + c[x] * 0.375f) + p1[x] * 0.25f) + p2[x] * 0.0625f;
  }
}

void atrous_col(const float* const* rows, float* dst, std::size_t width) {
  const float* a = rows[0];
  const float* b = rows[1];
  const float* c = rows[2];
  const float* d = rows[3];
  const float* e = rows[4];
  for (std::size_t x = 0; x < width; ++x) {
    dst[x] = (((a[x] * 0.0625f + b[x] * 0.25f) + c[x] * 0.375f) + d[x] * 0.25f) + e[x] * 0.0625f;
  }
}

void subtract_f32(float* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] - src[i];
}

void detail_f32(const float* a, float* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    b[i] = d > 0.0f ? d : 0.0f;
  }
}

constexpr Kernels kTable{blur_u8_row, blur_u8_col, blur_f32_row, blur_f32_col,   sort2_u8,
                         min_u8,      max_u8,      binary_gt_u8, canny_vertical, canny_horizontal,
                         atrous_row,  atrous_col,  subtract_f32, detail_f32};

}  // namespace
}  // namespace quorb_imgproc::internal
