// AVX2 version of the counting pass (compiled with -mavx2 only): eight keys a step, the kept
// ones packed to the front of the vector through a table of lane permutations.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quorb_base/total_order.hpp"
#include "quorb_stats/internal/keep_between.hpp"

namespace quorb_stats::internal {
namespace {

// For each 8-bit mask of kept lanes: the kept lane numbers packed into the low bytes, and how
// many there are.
struct PackTable {
  // Example: mask 0b00000101 keeps lanes 0 and 2, so lanes[5] is 0x0200 (lane 0 in byte 0, lane 2
  // in byte 1) and count[5] is 2; bytes past the count stay zero.
  std::array<std::uint64_t, 256> lanes{};
  std::array<std::uint8_t, 256> count{};
};

// Built at compile time; the zero bytes above the count select lane 0, so the permutation fills
// the unkept slots with a copy of lane 0.
constexpr PackTable make_pack_table() {
  PackTable t;
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned n = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1u) t.lanes[mask] |= std::uint64_t{lane} << (8 * n++);
    }
    t.count[mask] = static_cast<std::uint8_t>(n);
  }
  return t;
}

constexpr PackTable kPack = make_pack_table();

// Steps per flush of the lane counters, far below their 32-bit range.
constexpr std::size_t kStepsPerFlush = std::size_t{1} << 24;

// `load` gives the eight keys at i as one vector and `key_of` gives the key at i alone, for the
// tail; the two must agree key for key, or the vector part and the tail would disagree with the
// portable version.
template <typename Load, typename KeyOf>
KeepResult keep(Load load, KeyOf key_of, std::size_t size, std::int32_t lo, std::int32_t hi,
                std::int32_t* out) noexcept {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const __m256i vlo = _mm256_set1_epi32(lo);
  const __m256i vhi = _mm256_set1_epi32(hi);
  __m256i vlowest = _mm256_set1_epi32(kMax);
  __m256i vhighest = _mm256_set1_epi32(kMin);
  std::size_t under = 0, kept = 0, i = 0;
  // `end` is the last multiple-of-eight boundary, capped at one flush block: for size 1100 and i =
  // 0 it is 1100 - 4 = 1096, so 137 vector steps run and the last 4 keys go to the scalar tail.
  while (i + 8 <= size) {
    const std::size_t end = std::min(size - (size - i) % 8, i + 8 * kStepsPerFlush);
    __m256i lanes = _mm256_setzero_si256();
    for (; i < end; i += 8) {
      const __m256i key = load(i);
      // A signed compare gives -1 in each lane where key < lo; subtracting that mask from `lanes`
      // adds one to that lane's count.
      const __m256i lt = _mm256_cmpgt_epi32(vlo, key);
      const __m256i outside = _mm256_or_si256(lt, _mm256_cmpgt_epi32(key, vhi));
      lanes = _mm256_sub_epi32(lanes, lt);
      // Lanes outside take the bound that cannot win.
      vlowest =
          _mm256_min_epi32(vlowest, _mm256_blendv_epi8(key, _mm256_set1_epi32(kMax), outside));
      vhighest =
          _mm256_max_epi32(vhighest, _mm256_blendv_epi8(key, _mm256_set1_epi32(kMin), outside));
      // movemask reads the sign bit of each 32-bit lane, so `mask` has bit j set exactly when lane
      // j lies within [lo, hi].
      const unsigned mask =
          ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
      // The packed lane bytes are widened to eight 32-bit indices, and the permutation moves the
      // kept keys to the front in their order.
      const __m256i order =
          _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPack.lanes[mask])));
      // All eight lanes are stored but only `count` of them advance `kept`; the rest are
      // overwritten by the next store. Since kept <= i, out + kept + 8 never passes out + size.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kept),
                          _mm256_permutevar8x32_epi32(key, order));
      kept += kPack.count[mask];
    }
    // Each lane counted at most kStepsPerFlush keys in this block, so the 32-bit counts are summed
    // into `under` before they could wrap.
    alignas(32) std::array<std::uint32_t, 8> counts;
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts.data()), lanes);
    for (std::uint32_t c : counts) under += c;
  }
  alignas(32) std::array<std::int32_t, 8> low, high;
  _mm256_store_si256(reinterpret_cast<__m256i*>(low.data()), vlowest);
  _mm256_store_si256(reinterpret_cast<__m256i*>(high.data()), vhighest);
  std::int32_t lowest = *std::min_element(low.begin(), low.end());
  std::int32_t highest = *std::max_element(high.begin(), high.end());
  // Unsigned wrap-around makes one compare test lo <= key <= hi. Example: lo = -5, hi = 2^30 gives
  // width 2^30 + 5; key -6 gives 0xFFFFFFFF, which is above width, so it is not kept.
  const std::uint32_t width = static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo);
  for (; i < size; ++i) {
    const std::int32_t key = key_of(i);
    const bool between = static_cast<std::uint32_t>(key) - static_cast<std::uint32_t>(lo) <= width;
    under += key < lo ? 1 : 0;
    // As in the portable pass, every key is written at out[kept], which stays inside `out` because
    // kept <= i < size.
    out[kept] = key;
    kept += between ? 1 : 0;
    lowest = std::min(lowest, between ? key : kMax);
    highest = std::max(highest, between ? key : kMin);
  }
  return {under, kept, lowest, highest};
}

}  // namespace

KeepResult keep_between_avx2(const KeySource& source, std::size_t size, std::int32_t lo,
                             std::int32_t hi, std::int32_t* out) noexcept {
  const float* values = source.values;
  switch (source.kind) {
    case KeyKind::kValue:
      return keep(
          [values](std::size_t i) {
            // The float bits are taken as integers directly; srai by 31 then srli by 1 gives
            // 0x7fffffff for a negative pattern and 0 otherwise.
            const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
            // Negatives have their magnitude bits flipped, as in total_order_key.
            return _mm256_xor_si256(bits, _mm256_srli_epi32(_mm256_srai_epi32(bits, 31), 1));
          },
          [values](std::size_t i) { return quorb_base::total_order_key(values[i]); }, size, lo, hi,
          out);
    case KeyKind::kDeviation: {
      const float centre = source.centre;
      const __m256 vcentre = _mm256_set1_ps(centre);
      // Masking with and_ps clears the same bit that std::fabs clears, NaN differences included,
      // so the vector keys and the scalar tail keys match.
      const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
      return keep(
          [values, vcentre, magnitude](std::size_t i) {
            // A value without its sign bit is its own key.
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(values + i), vcentre);
            return _mm256_castps_si256(_mm256_and_ps(d, magnitude));
          },
          [values, centre](std::size_t i) {
            // float minus float is rounded to single precision before fabs, the same rounding the
            // vector subtraction gives.
            return quorb_base::total_order_key(std::fabs(values[i] - centre));
          },
          size, lo, hi, out);
    }
    // kStored leaves the switch and reads `keys` below.
    case KeyKind::kStored:
      break;
  }
  const std::int32_t* keys = source.keys;
  return keep(
      [keys](std::size_t i) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
      },
      [keys](std::size_t i) { return keys[i]; }, size, lo, hi, out);
}

}  // namespace quorb_stats::internal
