// Body of the chunk kernel of the index-order sums, compiled once per processor level: each
// including file gets its own private copy (anonymous namespace) built with that file's
// instruction-set flags. Samples sit in vector lanes; every sample gets the scalar operations.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorb_stars/internal/unit_sum.hpp"

namespace quorb_stars::internal {
namespace {

using Lanes = double __attribute__((vector_size(32)));
using Mask = std::int64_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;
// Independent accumulators side by side.
constexpr std::size_t kGroups = 4;

using U16Lanes = std::uint16_t __attribute__((vector_size(kLanes * sizeof(std::uint16_t))));

// Lanes are passed by reference: a vector returned by value would change the calling convention
// between the levels.
inline void load_lanes(const double* p, Lanes& v) {
  std::memcpy(&v, p, sizeof v);
}

inline void load_lanes(const std::uint16_t* p, Lanes& v) {
  U16Lanes narrow;
  std::memcpy(&narrow, p, sizeof narrow);
  v = __builtin_convertvector(narrow, Lanes);
}

// The scalar definition of one sample's share, which the lanes follow operation by operation:
// `r` is q rounded to the nearest integer, ties to even (exact for 0 <= q < 2^52).
struct Share {
  double q = 0.0, r = 0.0;
  bool kept = false, ok = false, tie = false;
};

template <bool KeepAll, bool Squares>
Share share_of(double v, const UnitPass& p) {
  constexpr double kTwo52 = 4503599627370496.0;
  Share s;
  s.kept = KeepAll || (p.lower < v && v < p.upper);
  double x = v;
  if constexpr (Squares) x = (v - p.mean) * (v - p.mean);
  x = s.kept ? x : 0.0;
  s.q = x * p.inv_u;
  s.r = (s.q + kTwo52) - kTwo52;
  s.ok = s.q >= 0.0 && s.q < kTwo52;
  s.tie = s.r - s.q == 0.5 || s.r - s.q == -0.5;
  return s;
}

// Where the run stands after the samples read so far: the units of the samples that are no tie,
// the units the ties added for either parity of the sum before the run, and that sum's parity
// now for either start.
struct RunState {
  double plain = 0.0;
  double ties[2] = {0.0, 0.0};
  unsigned parity[2] = {0, 1};
  std::size_t kept = 0;
};

// One sample read on its own; false for a term out of range. `lanes_done`: the lanes already
// added its plain units and counted it, so only the parities and a tie are left.
template <bool KeepAll, bool Squares>
bool read_one(double v, const UnitPass& p, bool lanes_done, RunState& st) {
  const Share s = share_of<KeepAll, Squares>(v, p);
  if (!s.ok) return false;
  if (!lanes_done) st.kept += s.kept ? 1 : 0;
  if (s.tie) {
    // The running sum becomes even: k or k + 1 units, whichever gets it there.
    const double k = s.q - 0.5;
    const unsigned k_odd = static_cast<unsigned>(static_cast<std::uint64_t>(k) & 1);
    for (std::size_t start = 0; start < 2; ++start) {
      st.ties[start] += k + static_cast<double>((st.parity[start] ^ k_odd) & 1);
      st.parity[start] = 0;
    }
  } else {
    if (!lanes_done) st.plain += s.r;
    const unsigned odd = static_cast<unsigned>(static_cast<std::uint64_t>(s.r) & 1);
    st.parity[0] ^= odd;
    st.parity[1] ^= odd;
  }
  return true;
}

// Samples per block: the lanes add the block's plain terms and note its parity and whether it
// holds a tie or a term out of range; only such blocks are read again one sample at a time.
constexpr std::size_t kBlock = 32;
// Samples per segment, whose block notes are kept on the stack.
constexpr std::size_t kSegment = 8192;

template <bool KeepAll, bool Squares, typename T>
UnitSum unit_sum_pass(const T* values, std::size_t n, const UnitPass& p) {
  constexpr double kTwo52 = 4503599627370496.0;
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  const Lanes two52 = {kTwo52, kTwo52, kTwo52, kTwo52};
  const Lanes half = {0.5, 0.5, 0.5, 0.5};
  const Lanes lower = {p.lower, p.lower, p.lower, p.lower};
  const Lanes upper = {p.upper, p.upper, p.upper, p.upper};
  const Lanes mean = {p.mean, p.mean, p.mean, p.mean};
  const Lanes inv_u = {p.inv_u, p.inv_u, p.inv_u, p.inv_u};
  const Mask one = {1, 1, 1, 1};
  const Mask all = {-1, -1, -1, -1};
  UnitSum out;
  RunState st;
  Lanes acc[kGroups] = {};
  Mask kept_lanes = {};
  Mask stop_of[kSegment / kBlock], odd_of[kSegment / kBlock];
  for (std::size_t seg = 0; seg < n; seg += kSegment) {
    const std::size_t len = std::min(kSegment, n - seg);
    const std::size_t blocks = len / kBlock;
    const T* base = values + seg;
    Mask any_stop = {};
    for (std::size_t b = 0; b < blocks; ++b) {
      Mask stop = {}, odd = {};
      for (std::size_t j = 0; j < kBlock; j += kGroups * kLanes) {
        for (std::size_t g = 0; g < kGroups; ++g) {
          Lanes v;
          load_lanes(base + b * kBlock + j + g * kLanes, v);
          Mask keep = all;
          if constexpr (!KeepAll) keep = (lower < v) & (v < upper);
          Lanes x = v;
          if constexpr (Squares) x = (v - mean) * (v - mean);
          x = keep ? x : zero;
          const Lanes q = x * inv_u;
          const Lanes shifted = q + two52;
          const Lanes r = shifted - two52;
          const Lanes d = r - q;
          const Mask plain = ((q >= zero) & (q < two52)) & ~((d == half) | (d == -half));
          acc[g] += plain ? r : zero;
          Mask bits;
          std::memcpy(&bits, &shifted, sizeof bits);
          // q + 2^52 holds 2^52 + r exactly: its last bit is the parity of r.
          odd ^= bits & plain & one;
          kept_lanes -= keep;
          stop |= ~plain;
        }
      }
      stop_of[b] = stop;
      odd_of[b] = odd;
      any_stop |= stop;
    }
    const std::size_t tail = blocks * kBlock;
    if ((any_stop[0] | any_stop[1] | any_stop[2] | any_stop[3]) == 0 && tail == len) {
      // No tie and no term out of range: only the parity of the segment is left, which only a
      // later segment needs.
      if (seg + len == n) continue;
      Mask odd = {};
      for (std::size_t b = 0; b < blocks; ++b) odd ^= odd_of[b];
      const auto bit = static_cast<unsigned>((odd[0] ^ odd[1] ^ odd[2] ^ odd[3]) & 1);
      st.parity[0] ^= bit;
      st.parity[1] ^= bit;
      continue;
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      const Mask s = stop_of[b];
      if ((s[0] | s[1] | s[2] | s[3]) == 0) {
        const Mask o = odd_of[b];
        const auto bit = static_cast<unsigned>((o[0] ^ o[1] ^ o[2] ^ o[3]) & 1);
        st.parity[0] ^= bit;
        st.parity[1] ^= bit;
        continue;
      }
      for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i)
        if (!read_one<KeepAll, Squares>(static_cast<double>(base[i]), p, true, st)) return out;
    }
    for (std::size_t i = tail; i < len; ++i)
      if (!read_one<KeepAll, Squares>(static_cast<double>(base[i]), p, false, st)) return out;
  }
  double plain = st.plain;
  for (std::size_t g = 0; g < kGroups; ++g)
    for (std::size_t l = 0; l < kLanes; ++l) plain += acc[g][l];
  out.kept = st.kept;
  for (std::size_t l = 0; l < kLanes; ++l) out.kept += static_cast<std::size_t>(kept_lanes[l]);
  out.units[0] = plain + st.ties[0];
  out.units[1] = plain + st.ties[1];
  out.exact = true;
  return out;
}

template <typename T>
UnitSum unit_sum_body(const T* values, std::size_t n, const UnitPass& p) {
  if (p.keep_all) {
    return p.squares ? unit_sum_pass<true, true>(values, n, p)
                     : unit_sum_pass<true, false>(values, n, p);
  }
  return p.squares ? unit_sum_pass<false, true>(values, n, p)
                   : unit_sum_pass<false, false>(values, n, p);
}

}  // namespace
}  // namespace quorb_stars::internal
