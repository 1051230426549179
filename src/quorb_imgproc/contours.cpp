// Suzuki-Abe border following on a framed label plane.
#include "quorb_imgproc/contours.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::contours {
namespace {

struct Record {
  BorderType type;
  std::int32_t parent;
};

int sign(std::int32_t v) {
  return (v > 0) - (v < 0);
}

Contour simplify(const Contour& p) {
  const std::size_t n = p.size();
  if (n <= 2) return p;
  Contour out;
  out.push_back(p[0]);
  for (std::size_t k = 1; k < n; ++k) {
    const Point& a = p[k - 1];
    const Point& b = p[k];
    const Point& c = p[(k + 1) % n];
    const bool same = sign(b.x - a.x) == sign(c.x - b.x) && sign(b.y - a.y) == sign(c.y - b.y);
    if (!same) out.push_back(b);
  }
  return out;
}

}  // namespace

std::vector<Contour> find_external_contours(std::span<const std::uint8_t> image, std::size_t width,
                                            std::size_t height) {
  internal::require_samples(image.size(), width, height);
  if (width == 0 || height == 0) return {};
  const std::size_t fw = width + 2, fh = height + 2;
  if (fw > static_cast<std::size_t>(INT32_MAX) / fh) {
    throw std::length_error("image too large for contour labels");
  }
  std::vector<std::int32_t> f(fw * fh, 0);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      f[(y + 1) * fw + x + 1] = image[y * width + x] != 0 ? 1 : 0;
    }
  }
  const auto step = static_cast<std::ptrdiff_t>(fw);
  // Direction offsets 0..7: right, up-right, up, up-left, left, down-left, down, down-right.
  const std::ptrdiff_t dir[8] = {1, -step + 1, -step, -step - 1, -1, step - 1, step, step + 1};
  const auto direction_to = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
    for (int d = 0; d < 8; ++d) {
      if (from + dir[d] == to) return d;
    }
    return 0;
  };

  std::vector<Record> records{{BorderType::kHole, 0}, {BorderType::kHole, 0}};
  std::vector<Contour> slots(2);
  std::int32_t nbd = 1;

  for (std::size_t i = 1; i <= height; ++i) {
    std::int32_t lnbd = 1;
    for (std::size_t j = 1; j <= width; ++j) {
      const auto p = static_cast<std::ptrdiff_t>(i * fw + j);
      const std::int32_t v = f[p];
      if (v == 0) continue;
      int d0 = -1;
      BorderType type = BorderType::kOuter;
      if (v == 1 && f[p - 1] == 0) {
        d0 = 4;
        type = BorderType::kOuter;
      } else if (v >= 1 && f[p + 1] == 0) {
        d0 = 0;
        type = BorderType::kHole;
        if (v > 1) lnbd = v;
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
        Contour points;

        // Clockwise search for the first non-zero neighbour.
        std::ptrdiff_t p1 = -1;
        for (int k = 0; k < 8; ++k) {
          const std::ptrdiff_t q = p + dir[(d0 - k + 8) % 8];
          if (f[q] != 0) {
            p1 = q;
            break;
          }
        }
        const auto point_of = [&](std::ptrdiff_t q) {
          const auto uq = static_cast<std::size_t>(q);
          return Point{static_cast<std::int32_t>(uq % fw) - 1,
                       static_cast<std::int32_t>(uq / fw) - 1};
        };
        if (p1 < 0) {
          f[p] = -nbd;
          if (report) points.push_back(point_of(p));
        } else {
          std::ptrdiff_t p2 = p1, p3 = p;
          while (true) {
            const int d = direction_to(p3, p2);
            std::ptrdiff_t p4 = p2;
            bool right_zero = false;
            for (int k = 1; k <= 8; ++k) {
              const int dk = (d + k) % 8;
              const std::ptrdiff_t q = p3 + dir[dk];
              if (f[q] != 0) {
                p4 = q;
                break;
              }
              if (dk == 0) right_zero = true;
            }
            if (right_zero) {
              f[p3] = -nbd;
            } else if (f[p3] == 1) {
              f[p3] = nbd;
            }
            if (report) points.push_back(point_of(p3));
            if (p4 == p && p3 == p1) break;
            p2 = p3;
            p3 = p4;
          }
        }
        slots.push_back(report ? std::move(points) : Contour{});
      }
      const std::int32_t after = f[p];
      if (after != 1) lnbd = std::abs(after);
    }
  }

  std::vector<Contour> out;
  for (std::size_t n = 2; n < slots.size(); ++n) {
    if (!slots[n].empty()) out.push_back(simplify(slots[n]));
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
