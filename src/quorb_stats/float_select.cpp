// Selection on 32-bit total-order keys: one pass around two sample pivots, then histogram rounds
// across the span of the keys kept, and a comparison selection for the few keys left.
#include "quorb_stats/float_select.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "quorb_base/total_order.hpp"
#include "quorb_stats/internal/keep_between.hpp"

namespace quorb_stats {
namespace {

using internal::KeyKind;
using internal::KeySource;
using Key = std::int32_t;
constexpr Key kMinKey = std::numeric_limits<Key>::min();
constexpr Key kMaxKey = std::numeric_limits<Key>::max();

// Lists up to this long are selected by comparison alone.
constexpr std::size_t kDirectAt = 256;
// At or below this many keys left a comparison selection is cheaper than another round.
constexpr std::size_t kFinishAt = 32;
// Keys sampled for the first pass, and how many sample ranks the pivots keep on either side of
// the wanted ranks: two and a half standard deviations of a sample rank at the median.
constexpr std::size_t kSample = 64;
constexpr std::size_t kSpread = 10;
// Bins of a histogram round.
constexpr int kBinBits = 6;
constexpr std::size_t kBins = std::size_t{1} << kBinBits;

inline float value_of(Key key) noexcept {
  const auto bits = static_cast<std::uint32_t>(key);
  // The key flips the magnitude bits of negatives only, so the mapping is its own inverse.
  return std::bit_cast<float>(bits ^ ((bits >> 31) != 0 ? 0x7fffffffu : 0u));
}

Key key_of(const KeySource& s, std::size_t i) noexcept {
  switch (s.kind) {
    case KeyKind::kValue:
      return quorb_base::total_order_key(s.values[i]);
    case KeyKind::kDeviation:
      return quorb_base::total_order_key(std::fabs(s.values[i] - s.centre));
    case KeyKind::kStored:
      break;
  }
  return s.keys[i];
}

// The ranks still wanted among the current keys: [0] is rank k - 1, [1] rank k. A rank no
// longer open has its key settled.
struct Wanted {
  std::size_t rank[2];
  bool open[2];
  Key key[2];

  [[nodiscard]] bool done() const noexcept { return !open[0] && !open[1]; }
  [[nodiscard]] std::size_t lowest() const noexcept { return open[0] ? rank[0] : rank[1]; }
  [[nodiscard]] std::size_t highest() const noexcept { return open[1] ? rank[1] : rank[0]; }
  void drop(std::size_t count) noexcept {
    for (int s = 0; s < 2; ++s) rank[s] -= open[s] ? count : 0;
  }
  void settle(int s, Key k) noexcept {
    key[s] = k;
    open[s] = false;
  }
};

struct Pivots {
  Key lo, hi;
};

// Pivots from an evenly spaced sample that bracket the wanted ranks with high probability; an
// open side where the bracket reaches past the sample's end. Requires size >= kSample.
Pivots pick_pivots(const KeySource& keys, std::size_t size, const Wanted& want) noexcept {
  std::array<Key, kSample> sample;
  const std::size_t stride = size / kSample;
  // The offset within each stride walks round it, so that a tile copied row by row is not
  // sampled in one column.
  const std::size_t step = 37 % stride;
  for (std::size_t i = 0, offset = 0; i < kSample; ++i) {
    sample[i] = key_of(keys, i * stride + offset);
    offset += step;
    offset -= offset >= stride ? stride : 0;
  }
  const std::size_t at0 = want.lowest() * kSample / size;
  const std::size_t at1 = want.highest() * kSample / size;
  Pivots p{kMinKey, kMaxKey};
  auto first = sample.begin();
  if (at0 >= kSpread) {
    first += static_cast<std::ptrdiff_t>(at0 - kSpread);
    std::nth_element(sample.begin(), first, sample.end());
    p.lo = *first++;
  }
  if (at1 + kSpread < kSample) {
    const auto upper = sample.begin() + static_cast<std::ptrdiff_t>(at1 + kSpread);
    std::nth_element(first, upper, sample.end());
    p.hi = *upper;
  }
  return p;
}

// The open ranks among `size` stored keys by a comparison selection.
void finish(Key* keys, std::size_t size, Wanted& want) noexcept {
  Key* nth = keys + want.highest();
  std::nth_element(keys, nth, keys + size);
  if (want.open[1]) {
    want.settle(1, *nth);
    // Both open: rank k - 1 is the largest key before rank k.
    if (want.open[0]) want.settle(0, *std::max_element(keys, nth));
  } else {
    want.settle(0, *nth);
  }
}

// Every open rank is the one key left.
void settle_all(Wanted& want, Key key) noexcept {
  for (int s = 0; s < 2; ++s)
    if (want.open[s]) want.settle(s, key);
}

// A histogram round over `size` stored keys spanning [lo, hi] (lo < hi): 64 bins across the span.
// The bin of the open ranks brackets them more narrowly (its keys are kept in `next`); when
// rank k - 1 and rank k fall in different bins, the two keys are the largest of the lower bins
// and the smallest of the upper ones; a bin of one key settles them.
internal::KeepResult narrow_by_histogram(const Key* keys, std::size_t size, Key lo, Key hi,
                                         Key* next, Wanted& want,
                                         internal::KeepBetweenFn keep) noexcept {
  const auto base = static_cast<std::uint32_t>(lo);
  const std::uint32_t range = static_cast<std::uint32_t>(hi) - base;
  const int shift = std::max(0, static_cast<int>(std::bit_width(range)) - kBinBits);
  // Two interleaved histograms, so that runs of equal keys do not wait on one counter.
  std::array<std::array<std::size_t, kBins>, 2> counts{};
  std::size_t i = 0;
  for (; i + 2 <= size; i += 2) {
    ++counts[0][(static_cast<std::uint32_t>(keys[i]) - base) >> shift];
    ++counts[1][(static_cast<std::uint32_t>(keys[i + 1]) - base) >> shift];
  }
  if (i < size) ++counts[0][(static_cast<std::uint32_t>(keys[i]) - base) >> shift];
  std::array<std::size_t, kBins> count;
  for (std::size_t b = 0; b < kBins; ++b) count[b] = counts[0][b] + counts[1][b];
  std::size_t bin = 0, before = 0;
  while (before + count[bin] <= want.lowest()) before += count[bin++];
  const std::size_t through = before + count[bin];
  // The largest key of bin b.
  const auto last_of = [&](std::size_t b) {
    const std::uint64_t top = ((std::uint64_t{b} + 1) << shift) - 1;
    return static_cast<Key>(base + static_cast<std::uint32_t>(std::min<std::uint64_t>(top, range)));
  };
  if (want.open[0] && want.open[1] && through == want.rank[1]) {
    // Rank k - 1 closes its bin, so rank k opens the next non-empty one.
    const Key edge = last_of(bin);
    Key below = kMinKey, above = kMaxKey;
    for (std::size_t j = 0; j < size; ++j) {
      below = std::max(below, keys[j] <= edge ? keys[j] : kMinKey);
      above = std::min(above, keys[j] > edge ? keys[j] : kMaxKey);
    }
    want.settle(0, below);
    want.settle(1, above);
    return {};
  }
  want.drop(before);
  const Key first = static_cast<Key>(base + (static_cast<std::uint32_t>(bin) << shift));
  if (shift == 0) {
    settle_all(want, first);
    return {};
  }
  return keep(KeySource{KeyKind::kStored, nullptr, 0.0f, keys}, size, first, last_of(bin), next);
}

AdjacentRanksF select(KeySource source, std::size_t n, std::size_t k, bool need_below,
                      std::vector<Key>& scratch) {
  if (scratch.size() < 2 * n) scratch.resize(2 * n);
  Key* current = scratch.data();  // the keys still in play
  Key* next = current + n;
  Wanted want{{k > 0 ? k - 1 : 0, k}, {need_below && k > 0, true}, {0, 0}};
  const internal::KeepBetweenFn keep = internal::keep_between_kernel();
  std::size_t size = n;
  if (n > kDirectAt) {
    // The first round brackets the ranks between two sample pivots, which outliers (stars,
    // NaNs, infinities) do not move.
    Pivots p = pick_pivots(source, n, want);
    internal::KeepResult r = keep(source, n, p.lo, p.hi, current);
    if (want.lowest() < r.below || want.highest() >= r.below + r.kept) {
      // The sample missed: the bracket opens on the side it missed and the pass runs again.
      if (want.lowest() < r.below) p.lo = kMinKey;
      if (want.highest() >= r.below + r.kept) p.hi = kMaxKey;
      r = keep(source, n, p.lo, p.hi, current);
    }
    want.drop(r.below);
    // Then histograms across the span of the keys kept: each round shrinks it 64-fold.
    while (!want.done()) {
      size = r.kept;
      if (r.lowest == r.highest) {
        settle_all(want, r.lowest);
      } else if (size > kFinishAt) {
        r = narrow_by_histogram(current, size, r.lowest, r.highest, next, want, keep);
        std::swap(current, next);
        continue;
      }
      break;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) current[i] = key_of(source, i);
  }
  if (!want.done()) finish(current, size, want);
  if (!need_below || k == 0) want.key[0] = want.key[1];
  return {value_of(want.key[0]), value_of(want.key[1])};
}

// The median from its ranks, as median_in_place forms it: of an even count the mean of the middle
// pair in single precision. A sum of two NaNs is the first operand's (made quiet), which in place
// is the lower one; it is spelt out here, since the compiler may put the operands of a sum
// either way round.
float middle(const AdjacentRanksF& r, std::size_t n) noexcept {
  if (n % 2 == 1) return r.at;
  const float sum = std::isnan(r.below) ? r.below + 0.0f : r.below + r.at;
  return sum * 0.5f;
}

KeySource values_of(std::span<const float> values) noexcept {
  return {KeyKind::kValue, values.data(), 0.0f, nullptr};
}

KeySource deviations_of(std::span<const float> values, float centre) noexcept {
  return {KeyKind::kDeviation, values.data(), centre, nullptr};
}

}  // namespace

AdjacentRanksF FloatSelector::adjacent(std::span<const float> values, std::size_t k) {
  return select(values_of(values), values.size(), k, true, keys_);
}

AdjacentRanksF FloatSelector::adjacent_deviation(std::span<const float> values, float centre,
                                                 std::size_t k) {
  return select(deviations_of(values, centre), values.size(), k, true, keys_);
}

std::optional<float> FloatSelector::median(std::span<const float> values) {
  const std::size_t n = values.size();
  if (n == 0) return std::nullopt;
  return middle(select(values_of(values), n, n / 2, n % 2 == 0, keys_), n);
}

std::optional<float> FloatSelector::robust_sigma(std::span<const float> values, float centre) {
  const std::size_t n = values.size();
  if (n == 0) return std::nullopt;
  return middle(select(deviations_of(values, centre), n, n / 2, n % 2 == 0, keys_), n) * 1.4826f;
}

}  // namespace quorb_stats
