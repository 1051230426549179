// Suzuki-Abe border following on a framed label plane.
#include "quorb_imgproc/contours.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "quorb_base/large_buffer.hpp"
#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::contours {
namespace {

struct Record {
  BorderType type;
  std::int32_t parent;
};

}  // namespace

std::vector<Contour> find_external_contours(std::span<const std::uint8_t> image, std::size_t width,
                                            std::size_t height) {
  internal::require_samples(image.size(), width, height);
  if (width == 0 || height == 0) return {};
  const std::size_t fw = width + 2, fh = height + 2;
  if (fw > static_cast<std::size_t>(INT32_MAX) / fh) {
    throw std::length_error("image too large for contour labels");
  }
  // The label plane is kept as a byte code per pixel (kZero, kOne: a non-zero pixel not yet on a
  // border, kPositive / kNegative: on a border, labelled +nbd / -nbd) with the nbd of the coded
  // border pixels in a side plane that only border pixels ever touch.
  constexpr std::uint8_t kZero = 0, kOne = 1, kPositive = 2, kNegative = 3;
  // Both planes are large buffers left uninitialised: the code plane is written in full below,
  // and a label is read only where its code says it was written.
  quorb_base::LargeBuffer<std::uint8_t> code_plane(fw * fh, quorb_base::Fill::kUninitialised);
  quorb_base::LargeBuffer<std::int32_t> label_plane(fw * fh, quorb_base::Fill::kUninitialised);
  std::uint8_t* const f = code_plane.data();
  std::int32_t* const label = label_plane.data();
  std::fill_n(f, fw, kZero);
  std::fill_n(f + (fh - 1) * fw, fw, kZero);
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* row = f + (y + 1) * fw;
    const std::uint8_t* src = image.data() + y * width;
    row[0] = kZero;
    for (std::size_t x = 0; x < width; ++x) row[x + 1] = src[x] != 0 ? kOne : kZero;
    row[width + 1] = kZero;
  }
  const auto step = static_cast<std::ptrdiff_t>(fw);
  // Direction offsets 0..7: right, up-right, up, up-left, left, down-left, down, down-right.
  const std::ptrdiff_t dir[8] = {1, -step + 1, -step, -step - 1, -1, step - 1, step, step + 1};
  static constexpr std::int32_t kDirX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  static constexpr std::int32_t kDirY[8] = {0, -1, -1, -1, 0, 1, 1, 1};
  const auto word_at = [&](std::ptrdiff_t q) {
    std::uint64_t w;
    std::memcpy(&w, f + q, sizeof w);
    return w;
  };
  constexpr std::uint64_t kAllOne = 0x0101010101010101u;

  std::vector<Record> records{{BorderType::kHole, 0}, {BorderType::kHole, 0}};
  // The reported borders in border order; one point buffer serves every trace.
  std::vector<Contour> out;
  Contour points;
  std::int32_t nbd = 1;

  for (std::size_t i = 1; i <= height; ++i) {
    std::int32_t lnbd = 1;
    for (std::size_t j = 1; j <= width; ++j) {
      const auto p = static_cast<std::ptrdiff_t>(i * fw + j);
      // Eight pixels that are all zero, or all unlabelled with non-zero neighbours on both
      // sides, start no border and leave lnbd alone.
      if (j + 8 <= width) {
        const std::uint64_t w = word_at(p);
        if (w == 0 || (w == kAllOne && word_at(p - 1) == kAllOne && word_at(p + 1) == kAllOne)) {
          j += 7;
          continue;
        }
      }
      const std::uint8_t v = f[p];
      if (v == kZero) continue;
      int d0 = -1;
      BorderType type = BorderType::kOuter;
      if (v == kOne && f[p - 1] == kZero) {
        d0 = 4;
        type = BorderType::kOuter;
      } else if (v != kNegative && f[p + 1] == kZero) {
        d0 = 0;
        type = BorderType::kHole;
        if (v == kPositive) lnbd = label[p];
      }
      if (d0 >= 0) {
        ++nbd;
        const Record& last = records[static_cast<std::size_t>(lnbd)];
        std::int32_t parent;
        if (type == BorderType::kOuter) {
          parent = last.type == BorderType::kHole ? lnbd : last.parent;
        } else {
          parent = last.type == BorderType::kHole ? last.parent : lnbd;
        }
        records.push_back({type, parent});
        const bool report = type == BorderType::kOuter && parent == 1;
        points.clear();

        // Clockwise search for the first non-zero neighbour.
        std::ptrdiff_t p1 = -1;
        int d = 0;  // direction from the current pixel p3 to the previous one p2
        for (int k = 0; k < 8; ++k) {
          const int dk = (d0 - k + 8) & 7;
          const std::ptrdiff_t q = p + dir[dk];
          if (f[q] != kZero) {
            p1 = q;
            d = dk;
            break;
          }
        }
        // The image coordinates of p3 follow its moves (no division per point).
        Point at{static_cast<std::int32_t>(j) - 1, static_cast<std::int32_t>(i) - 1};
        if (p1 < 0) {
          f[p] = kNegative;
          label[p] = nbd;
          if (report) points.push_back(at);
        } else {
          std::ptrdiff_t p3 = p;
          // The point list is simplified as it is traced: all moves are single steps, so a point
          // stays unless the move into it and the move out of it (for the last point, the move
          // back to the start) have the same direction; the first point always stays. Lists of
          // up to two points never lose one (their moves in and out are opposite).
          int in_dir = -1;
          while (true) {
            // Counter-clockwise from the previous pixel; that pixel itself is non-zero, so the
            // search always ends by k = 8.
            std::ptrdiff_t p4 = p3;
            int d4 = d;
            bool right_zero = false;
            for (int k = 1; k <= 8; ++k) {
              const int dk = (d + k) & 7;
              const std::ptrdiff_t q = p3 + dir[dk];
              if (f[q] != kZero) {
                p4 = q;
                d4 = dk;
                break;
              }
              if (dk == 0) right_zero = true;
            }
            if (right_zero) {
              f[p3] = kNegative;
              label[p3] = nbd;
            } else if (f[p3] == kOne) {
              f[p3] = kPositive;
              label[p3] = nbd;
            }
            if (report && d4 != in_dir) points.push_back(at);
            in_dir = d4;
            if (p4 == p && p3 == p1) break;
            p3 = p4;
            at.x += kDirX[d4];
            at.y += kDirY[d4];
            d = (d4 + 4) & 7;
          }
        }
        if (report) out.emplace_back(points.begin(), points.end());
      }
      if (f[p] != kOne) lnbd = label[p];
    }
  }

  return out;
}

double contour_area(std::span<const Point> points) noexcept {
  const std::size_t n = points.size();
  if (n < 3) return 0.0;
  double s = 0.0;
  Point prev = points[n - 1];
  for (const Point& q : points) {
    s = s + (static_cast<double>(prev.x) * static_cast<double>(q.y) -
             static_cast<double>(prev.y) * static_cast<double>(q.x));
    prev = q;
  }
  return std::fabs(s * 0.5);
}

}  // namespace quorb_imgproc::contours
