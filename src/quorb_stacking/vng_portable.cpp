// VNG demosaicing: the tables, the rule for one pixel, and the portable kernel.
#include <cmath>
#include <limits>

#include "quorb_stacking/internal/vng.hpp"

namespace quorb_stacking::image {
namespace {

// Unit steps (dx, dy) with y growing downward. Entry d is the direction for row d of kPairs and of
// the neighbour and count tables.
constexpr int kDir[kVngDirections][2] = {{0, -1},  {0, 1},  {-1, 0}, {1, 0},
                                         {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

// Gradient pairs as (dx, dy) offsets: [direction][pair][end][dx, dy].
constexpr int kPairs[kVngDirections][4][2][2] = {
    {{{0, -1}, {0, 1}}, {{0, -2}, {0, 0}}, {{1, -1}, {1, 1}}, {{-1, -1}, {-1, 1}}},
    {{{0, 1}, {0, -1}}, {{0, 2}, {0, 0}}, {{-1, 1}, {-1, -1}}, {{1, 1}, {1, -1}}},
    {{{-1, 0}, {1, 0}}, {{-2, 0}, {0, 0}}, {{-1, -1}, {1, -1}}, {{-1, 1}, {1, 1}}},
    {{{1, 0}, {-1, 0}}, {{2, 0}, {0, 0}}, {{1, 1}, {-1, 1}}, {{1, -1}, {-1, -1}}},
    {{{-1, -1}, {1, 1}}, {{-2, -2}, {0, 0}}, {{0, -2}, {2, 0}}, {{-2, 0}, {0, 2}}},
    {{{1, -1}, {-1, 1}}, {{2, -2}, {0, 0}}, {{2, 0}, {0, 2}}, {{0, -2}, {-2, 0}}},
    {{{-1, 1}, {1, -1}}, {{-2, 2}, {0, 0}}, {{-2, 0}, {0, -2}}, {{0, 2}, {2, 0}}},
    {{{1, 1}, {-1, -1}}, {{2, 2}, {0, 0}}, {{0, 2}, {-2, 0}}, {{2, 0}, {0, -2}}},
};

// Row-major index into the 5 x 5 window for offsets in -2..2, so (0, 0) maps to 12, the centre.
// Example: (1, -2) gives 0 * 5 + 3 = 3.
constexpr std::uint8_t position(int dx, int dy) {
  return static_cast<std::uint8_t>((dy + 2) * 5 + (dx + 2));
}

}  // namespace

// Precomputes window indices so that the kernels only index arrays. The pairs are shared by all
// parities. Centre colour, neighbours and counts are built for each of the four pixel parities,
// since the colours around a pixel depend on them.
VngTables vng_tables(const BayerLayout& layout) {
  VngTables t{};
  for (int d = 0; d < kVngDirections; ++d)
    for (int p = 0; p < 4; ++p)
      for (int e = 0; e < 2; ++e)
        t.pairs[d][p][e] = position(kPairs[d][p][e][0], kPairs[d][p][e][1]);
  for (int py = 0; py < 2; ++py) {
    for (int px = 0; px < 2; ++px) {
      const int parity = py * 2 + px;
      // Parity plus 2 keeps the coordinates non-negative; only their parity matters.
      const auto color = [&](int dx, int dy) {
        return static_cast<std::uint8_t>(layout.color_at(static_cast<std::size_t>(px + dx + 2),
                                                         static_cast<std::size_t>(py + dy + 2)));
      };
      t.center[parity] = color(0, 0);
      for (int d = 0; d < kVngDirections; ++d) {
        const int ddx = kDir[d][0], ddy = kDir[d][1];
        std::array<std::uint8_t, 3> counts{};
        // Starts at one for the centre colour, because vng_pixel seeds that colour's sum with the
        // centre sample.
        counts[t.center[parity]] = 1;
        int n = 0;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            // ahead projects the offset onto the direction and across is their cross product.
            // Cells with ahead > 0 and |across| <= 1 form a band three wide in front of the pixel,
            // which gives every direction six cells. For (0, -1) these are dx -1..1 in rows -1 and
            // -2.
            const int ahead = dx * ddx + dy * ddy;
            const int across = dx * ddy - dy * ddx;
            if (ahead <= 0 || across >= 2 || across <= -2) continue;
            t.neighbours[parity][d][n++] = {position(dx, dy), color(dx, dy)};
            ++counts[color(dx, dy)];
          }
        t.counts[parity][d] = counts;
      }
    }
  }
  return t;
}

}  // namespace quorb_stacking::image

namespace quorb_stacking::internal {

// Needs two samples on each side of (x, y). Each non-own channel becomes the centre plus the
// average, over the kept directions, of that colour's mean minus the own colour's mean.
void vng_pixel(const float* samples, std::size_t width, const image::VngTables& t, std::size_t x,
               std::size_t y, float* rgb) {
  float win[25];
  for (int dy = 0; dy < 5; ++dy)
    for (int dx = 0; dx < 5; ++dx) win[dy * 5 + dx] = samples[(y + dy - 2) * width + (x + dx - 2)];
  const int parity = static_cast<int>((y & 1) * 2 + (x & 1));
  const int own = t.center[parity];
  const float c = win[12];
  float g[image::kVngDirections];
  float gmin = std::numeric_limits<float>::infinity();
  float gmax = -std::numeric_limits<float>::infinity();
  for (int d = 0; d < image::kVngDirections; ++d) {
    const auto& p = t.pairs[d];
    // The first two pairs have full weight: the two sides along the direction, and two steps ahead
    // against the centre. The other two pairs have half weight.
    g[d] = (std::fabs(win[p[0][0]] - win[p[0][1]]) + std::fabs(win[p[1][0]] - win[p[1][1]])) +
           0.5f * (std::fabs(win[p[2][0]] - win[p[2][1]]) + std::fabs(win[p[3][0]] - win[p[3][1]]));
    if (g[d] < gmin) gmin = g[d];
    if (g[d] > gmax) gmax = g[d];
  }
  // Example: gmin 4 and gmax 20 give 14, so directions with g[d] up to 14 are kept.
  const float threshold = 1.5f * gmin + 0.5f * (gmax - gmin);
  float acc[3] = {0, 0, 0};
  float n = 0;
  for (int d = 0; d < image::kVngDirections; ++d) {
    float sum[3] = {0, 0, 0};
    sum[own] = c;
    for (const auto& nb : t.neighbours[parity][d]) sum[nb.color] = sum[nb.color] + win[nb.position];
    if (threshold < g[d]) continue;
    float mean[3];
    for (int k = 0; k < 3; ++k) mean[k] = sum[k] / static_cast<float>(t.counts[parity][d][k]);
    for (int k = 0; k < 3; ++k)
      if (k != own) acc[k] = acc[k] + (mean[k] - mean[own]);
    n = n + 1;
  }
  // When no direction is kept, rgb is left unchanged.
  if (n > 0)
    for (int k = 0; k < 3; ++k)
      if (k != own) rgb[k] = c + acc[k] / n;
}

// Covers columns 2 to width - 3. Out row r holds source row first_row + r, and its two outer
// pixels on each side are not written.
void vng_kernel_portable(const float* samples, std::size_t width, std::size_t /*height*/,
                         const image::VngTables& tables, std::size_t first_row, std::size_t rows,
                         float* out) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t x = 2; x + 2 < width; ++x)
      vng_pixel(samples, width, tables, x, first_row + r, out + (r * width + x) * 3);
}

}  // namespace quorb_stacking::internal
