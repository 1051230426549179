// Body of the hot-pixel median along a row, compiled once per processor level: each including
// file gets its own private copy (anonymous namespace) built with that file's instruction-set
// flags. Adjacent columns sit in vector lanes and go through the same exchange network.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorb_stars/internal/median9.hpp"

namespace quorb_stars::internal {
namespace {

constexpr std::size_t kLanes = 16;
using Lanes = std::uint16_t __attribute__((vector_size(kLanes * sizeof(std::uint16_t))));

// The 19-exchange median-of-nine network; the median ends in p[4].
constexpr int kNetwork[19][2] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2},
                                 {4, 5}, {7, 8}, {0, 3}, {5, 8}, {4, 7}, {3, 6}, {1, 4},
                                 {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};

template <typename V>
inline void exchange(V& a, V& b) {
  const V lo = a < b ? a : b;
  const V hi = a < b ? b : a;
  a = lo;
  b = hi;
}

inline void exchange(std::uint16_t& a, std::uint16_t& b) {
  const std::uint16_t lo = std::min(a, b), hi = std::max(a, b);
  a = lo;
  b = hi;
}

void median9_body(const std::uint16_t* above, const std::uint16_t* row, const std::uint16_t* below,
                  std::size_t count, std::uint16_t least, std::uint16_t* out) {
  const std::uint16_t* rows[3] = {above, row, below};
  Lanes least_lanes;
  for (std::size_t l = 0; l < kLanes; ++l) least_lanes[l] = least;
  std::size_t x = 0;
  for (; x + kLanes <= count; x += kLanes) {
    Lanes p[9];
    for (std::size_t dy = 0; dy < 3; ++dy)
      for (std::size_t dx = 0; dx < 3; ++dx)
        std::memcpy(&p[dy * 3 + dx], rows[dy] + x + dx, sizeof(Lanes));
    const Lanes c = p[4];
    for (const auto& e : kNetwork) exchange(p[e[0]], p[e[1]]);
    const Lanes m = p[4];
    const Lanes d = (c < m ? m : c) - (c < m ? c : m);
    const Lanes result = d >= least_lanes ? m : c;
    std::memcpy(out + x, &result, sizeof result);
  }
  for (; x < count; ++x) {
    std::uint16_t p[9];
    for (std::size_t dy = 0; dy < 3; ++dy)
      for (std::size_t dx = 0; dx < 3; ++dx) p[dy * 3 + dx] = rows[dy][x + dx];
    const std::uint16_t c = p[4];
    for (const auto& e : kNetwork) exchange(p[e[0]], p[e[1]]);
    const std::uint16_t m = p[4];
    const auto d = static_cast<std::uint16_t>(std::max(c, m) - std::min(c, m));
    out[x] = d >= least ? m : c;
  }
}

}  // namespace
}  // namespace quorb_stars::internal
