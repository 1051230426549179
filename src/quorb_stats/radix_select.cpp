// Radix selection: each pass histograms one 16-bit digit of the keys that share the digits
// already fixed, until the bucket holding the wanted rank is small enough to select directly.
#include "quorb_stats/radix_select.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorb_base/total_order.hpp"

namespace quorb_stats {
namespace {

constexpr int kDigitBits = 16;
constexpr std::size_t kBins = std::size_t{1} << kDigitBits;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Unsigned key whose order is the IEEE total order.
inline std::uint64_t key_of(double v) noexcept {
  return static_cast<std::uint64_t>(quorb_base::total_order_key(v)) ^ kSignBit;
}

inline double value_of(std::uint64_t key) noexcept {
  const std::uint64_t signed_key = key ^ kSignBit;
  // The mapping flips the magnitude bits of negatives only, so it is its own inverse.
  return std::bit_cast<double>(signed_key ^ ((signed_key >> 63) ? ~kSignBit : 0));
}

// Largest key below `limit`; the caller knows one exists.
std::uint64_t max_key_below(std::span<const double> values, std::uint64_t limit) noexcept {
  std::uint64_t best = 0;
  for (double v : values) {
    const std::uint64_t key = key_of(v);
    if (key < limit && key > best) best = key;
  }
  return best;
}

// Ranks k - 1 and k among the keys in [lo, hi]: the between keys sorted around position
// k - below, where `below` keys lie under lo; false when the pair does not lie among them.
bool finish_between(std::uint64_t* between, std::size_t count, std::size_t below, std::size_t k,
                    std::uint64_t& below_key, std::uint64_t& at_key) {
  if (k < below || k - below >= count || (k > 0 && k == below)) return false;
  const std::size_t rank = k - below;
  std::uint64_t* nth = between + rank;
  std::nth_element(between, nth, between + count);
  at_key = *nth;
  below_key = rank > 0 ? *std::max_element(between, nth) : at_key;
  return true;
}

// Expected single pass: two pivots taken from an evenly spaced sample bracket rank k; one pass
// counts the keys under the lower pivot and copies the keys between the pivots. False (and
// nothing decided) when the sample was unlucky or too many keys lie between.
bool select_by_pivots(std::span<const double> values, std::size_t k, std::uint64_t& below_key,
                      std::uint64_t& at_key) {
  const std::size_t n = values.size();
  constexpr std::size_t kSample = 16384;
  // About four standard deviations of a sample rank on either side.
  constexpr std::size_t kSpread = 256;
  if (n < 16 * kSample) return false;
  std::vector<std::uint64_t> sample(kSample);
  for (std::size_t i = 0; i < kSample; ++i) sample[i] = key_of(values[i * (n / kSample)]);
  std::sort(sample.begin(), sample.end());
  const std::size_t at =
      static_cast<std::size_t>(static_cast<double>(k) / static_cast<double>(n) * kSample);
  const std::uint64_t lo = sample[at > kSpread ? at - kSpread : 0];
  const std::uint64_t hi = sample[std::min(at + kSpread, kSample - 1)];
  // About twice the expected share between the pivots; left uninitialised, so that only the
  // pages actually written are ever touched.
  const std::size_t cap = n / 16;
  const std::unique_ptr<std::uint64_t[]> between(new std::uint64_t[cap + 1]);
  std::size_t below = 0, count = 0;
  for (double v : values) {
    const std::uint64_t key = key_of(v);
    below += key < lo ? 1 : 0;
    // Written unconditionally and kept only when between: no branch on the data.
    between[count] = key;
    count += (key >= lo && key <= hi) ? 1 : 0;
    if (count == cap) return false;
  }
  return finish_between(between.get(), count, below, k, below_key, at_key);
}

}  // namespace

AdjacentRanks radix_select_adjacent(std::span<const double> values, std::size_t k) {
  const std::size_t n = values.size();
  {
    std::uint64_t below_key = 0, at_key = 0;
    if (select_by_pivots(values, k, below_key, at_key))
      return {value_of(below_key), value_of(at_key)};
  }
  // A bucket this small is copied out and finished with a comparison selection.
  const std::size_t collect_at = std::max<std::size_t>(4096, n / 16);
  std::vector<std::size_t> hist(kBins);
  std::uint64_t prefix = 0;  // the digits fixed so far
  std::size_t rank = k;      // rank of the wanted value among the keys that share them
  int shift = 64;            // the fixed digits are key >> shift
  std::size_t bucket = n;
  while (shift > 0 && bucket > collect_at) {
    shift -= kDigitBits;
    std::fill(hist.begin(), hist.end(), 0);
    if (shift + kDigitBits == 64) {
      for (double v : values) ++hist[key_of(v) >> shift];
    } else {
      for (double v : values) {
        const std::uint64_t key = key_of(v);
        if ((key >> (shift + kDigitBits)) == prefix) ++hist[(key >> shift) & (kBins - 1)];
      }
    }
    std::size_t digit = 0;
    while (rank >= hist[digit]) rank -= hist[digit++];
    prefix = (prefix << kDigitBits) | digit;
    bucket = hist[digit];
  }
  AdjacentRanks out;
  std::uint64_t at_key = 0, below_key = 0;
  bool below_found = false;
  if (shift == 0) {
    // Every bit fixed: the bucket holds copies of one value.
    at_key = prefix;
    below_key = prefix;
    below_found = rank > 0;
  } else {
    std::vector<std::uint64_t> keys;
    keys.reserve(bucket);
    for (double v : values) {
      const std::uint64_t key = key_of(v);
      if (shift == 64 || (key >> shift) == prefix) keys.push_back(key);
    }
    const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(keys.begin(), nth, keys.end());
    at_key = *nth;
    if (rank > 0) {
      below_key = *std::max_element(keys.begin(), nth);
      below_found = true;
    }
  }
  if (!below_found) {
    // The wanted value opens its bucket: rank k - 1 is the largest key of the buckets below.
    below_key = k == 0 ? at_key : max_key_below(values, shift == 64 ? 0 : prefix << shift);
  }
  out.at = value_of(at_key);
  out.below = value_of(below_key);
  return out;
}

}  // namespace quorb_stats
