// Opening and querying the blind pattern index, and the quad shape conventions.
#include "quorb/blind/index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::blind {
namespace {

// The first eight bytes of every index; open compares them only after making sure the file holds a
// full 64-byte header.
constexpr char kMagic[8] = {'Q', 'U', 'O', 'R', 'B', 'B', 'I', '1'};
constexpr std::uint32_t kDescriptorSchema = 128;
constexpr std::uint32_t kTier = 1;
// Candidate and pattern counts must stay below 2^32 because offsets and candidates are stored as
// 32-bit words, so checked_candidate_at can return a pattern index as std::uint32_t.
constexpr std::uint64_t kFormatLimit = std::uint64_t{1} << 32;

std::uint32_t le32(const std::uint8_t* p) noexcept {
  return quorb_base::load_le<std::uint32_t>(p);
}
std::uint64_t le64(const std::uint8_t* p) noexcept {
  return quorb_base::load_le<std::uint64_t>(p);
}
float lef32(const std::uint8_t* p) noexcept {
  return quorb_base::load_le<float>(p);
}

bool add_checked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return !__builtin_add_overflow(a, b, &out);
}
bool mul_checked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

Error damaged(std::string_view message) {
  return Error::catalog("invalid blind index: " + std::string(message));
}

// The six pair distances in the order (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
constexpr std::array<std::pair<int, int>, 6> kPairs{
    {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};

std::array<double, 6> pair_distances(const std::array<Point, 4>& p) noexcept {
  std::array<double, 6> d{};
  for (std::size_t k = 0; k < kPairs.size(); ++k) {
    const auto [i, j] = kPairs[k];
    d[k] = std::hypot(p[i].first - p[j].first, p[i].second - p[j].second);
  }
  return d;
}

}  // namespace

// The sections follow the 64-byte header in this order: n_keys 8-byte keys, n_keys + 1 four-byte
// offsets, n_candidates four-byte candidates and n_patterns 44-byte patterns. Each step is
// checked, and the first overflow gives none.
std::optional<IndexLayout> index_layout(std::uint64_t n_keys, std::uint64_t n_candidates,
                                        std::uint64_t n_patterns) noexcept {
  IndexLayout l;
  l.keys = kHeaderSize;
  std::uint64_t key_bytes = 0, offset_count = 0, offset_bytes = 0, candidate_bytes = 0,
                pattern_bytes = 0;
  if (!mul_checked(n_keys, 8, key_bytes) || !add_checked(l.keys, key_bytes, l.offsets) ||
      !add_checked(n_keys, 1, offset_count) || !mul_checked(offset_count, 4, offset_bytes) ||
      !add_checked(l.offsets, offset_bytes, l.candidates) ||
      !mul_checked(n_candidates, 4, candidate_bytes) ||
      !add_checked(l.candidates, candidate_bytes, l.patterns) ||
      !mul_checked(n_patterns, kPatternSize, pattern_bytes) ||
      !add_checked(l.patterns, pattern_bytes, l.total))
    return std::nullopt;
  return l;
}

Error invalid_index(const std::filesystem::path& path, std::string_view message) {
  return Error::catalog("invalid blind index " + quorb_base::utf8_lossy(path.native()) + ": " +
                        std::string(message));
}

std::expected<BlindIndex, Error> BlindIndex::open(const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      std::shared_ptr<const quorb_base::MappedFile> map, quorb_base::MappedFile::open(path),
      [&path](const quorb_base::IoError& error) { return invalid_index(path, error.message()); });
  const std::size_t length = map->size();
  const auto* p = reinterpret_cast<const std::uint8_t*>(map->bytes().data());
  // A file that is too short fails here before any header field is read, so the fixed offsets
  // below stay inside the mapping.
  if (length < kHeaderSize || std::memcmp(p, kMagic, sizeof kMagic) != 0)
    return std::unexpected(invalid_index(path, "not a QUORBBI1 blind index"));
  const std::uint64_t n_keys = le64(p + 8);
  const std::uint64_t n_candidates = le64(p + 16);
  const std::uint64_t n_patterns = le64(p + 24);
  const float param_a = lef32(p + 32);
  const float param_b = lef32(p + 36);
  // The first parameter only has to be finite. The second must also be positive, and a NaN fails
  // the > 0 test.
  if (!std::isfinite(param_a) || !std::isfinite(param_b) || !(param_b > 0.0f))
    return std::unexpected(invalid_index(path, "invalid build parameters"));
  if (le32(p + 40) != kDescriptorSchema || le32(p + 44) != kTier)
    return std::unexpected(invalid_index(path, "unsupported descriptor or tier schema"));
  // This is checked before the layout, so huge counts report this message even when the layout
  // would also overflow.
  if (n_candidates >= kFormatLimit || n_patterns >= kFormatLimit)
    return std::unexpected(invalid_index(path, "index arrays exceed the format limits"));
  const auto layout = index_layout(n_keys, n_candidates, n_patterns);
  if (!layout) return std::unexpected(invalid_index(path, "index size overflows this platform"));
  // The length must match exactly, not just reach a minimum, so every section offset plus a
  // bounded index lands inside the file.
  if (layout->total != length)
    return std::unexpected(invalid_index(path, "file length is " + std::to_string(length) +
                                                   ", expected " + std::to_string(layout->total)));
  return BlindIndex(std::move(map), *layout, n_keys, n_candidates, n_patterns);
}

// A binary search over the key section, which must be sorted ascending; open does not check the
// order. A match takes its range from offsets mid and mid + 1, which both exist because there are
// n_keys + 1 offsets.
std::expected<CandidateRange, Error> BlindIndex::lookup(std::uint64_t key) const {
  const std::uint8_t* keys = bytes() + layout_.keys;
  std::uint64_t low = 0, high = n_keys_;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    const std::uint64_t at = le64(keys + 8 * mid);
    if (at > key) {
      high = mid;
    } else if (at < key) {
      low = mid + 1;
    } else {
      const std::uint8_t* offsets = bytes() + layout_.offsets;
      const std::uint64_t start = le32(offsets + 4 * mid);
      const std::uint64_t end = le32(offsets + 4 * (mid + 1));
      // Damage shows only when the damaged key is looked up; other keys still answer.
      if (start > end || end > n_candidates_)
        return std::unexpected(damaged("candidate range is out of bounds or reversed"));
      return CandidateRange{start, end};
    }
  }
  return CandidateRange{};
}

std::expected<std::uint32_t, Error> BlindIndex::checked_candidate_at(std::uint64_t position) const {
  if (position >= n_candidates_)
    return std::unexpected(damaged("candidate offset is out of bounds"));
  const std::uint32_t value = le32(bytes() + layout_.candidates + 4 * position);
  if (value >= n_patterns_)
    return std::unexpected(damaged("candidate refers past the pattern array"));
  return value;
}

// Each 44-byte record holds four (xi, eta) float pairs in bytes 0 to 31, then ra, dec and size at
// 32, 36 and 40.
QuadPattern BlindIndex::pattern_at(std::uint32_t index) const noexcept {
  const std::uint8_t* p = bytes() + layout_.patterns + kPatternSize * std::uint64_t{index};
  QuadPattern q;
  for (std::size_t k = 0; k < 4; ++k) q.points[k] = {lef32(p + 8 * k), lef32(p + 8 * k + 4)};
  q.ra = lef32(p + 32);
  q.dec = lef32(p + 36);
  q.size = lef32(p + 40);
  return q;
}

// Each point is ranked by its sum of distances to the other three. For (0,0), (4,0), (0,3), (1,1)
// the sums are about 8.41, 12.16, 10.24 and 6.81, giving the order (1,1), (0,0), (0,3), (4,0) and
// a size of 5.
std::optional<CanonicalQuad> canonical_quad(const std::array<Point, 4>& points) {
  const std::array<double, 6> d = pair_distances(points);
  std::array<double, 4> sums{};
  double size = 0.0;
  for (std::size_t k = 0; k < kPairs.size(); ++k) {
    sums[kPairs[k].first] += d[k];
    sums[kPairs[k].second] += d[k];
    // std::max keeps the current value when d[k] is NaN, so NaN distances never raise the size.
    size = std::max(size, d[k]);
  }
  if (!(size > 0.0)) return std::nullopt;
  std::array<int, 4> order{0, 1, 2, 3};
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return quorb_base::total_less(sums[a], sums[b]); });
  CanonicalQuad q;
  for (std::size_t k = 0; k < 4; ++k) q.points[k] = points[order[k]];
  q.size = size;
  return q;
}

std::array<double, 5> descriptor(const std::array<Point, 4>& points) {
  std::array<double, 6> d = pair_distances(points);
  std::stable_sort(d.begin(), d.end(), quorb_base::TotalLess{});
  // The 1e-12 floor only matters for coincident points; a quad even a nanometre across is divided
  // by its own largest distance.
  const double m = std::max(d[5], 1e-12);
  std::array<double, 5> out{};
  for (std::size_t k = 0; k < 5; ++k) out[k] = d[k] / m;
  return out;
}

// Each ratio times 128 gives a primary bin b and a fraction f. A fraction below 0.256 adds bin b -
// 1 when b > 0, and one above 0.744 adds bin b + 1 when b <= 254. For example, v = 10.8 gives b 10
// and f 0.8, so bin 11 is added. Every combination becomes a key, which gives 1 to 32 keys.
std::vector<std::uint64_t> descriptor_keys(const std::array<double, 5>& ratios) {
  std::array<std::array<std::int64_t, 2>, 5> bins{};
  std::array<std::size_t, 5> counts{};
  std::size_t total = 1;
  for (std::size_t j = 0; j < 5; ++j) {
    const double v = ratios[j] * kDescriptorBins;
    const auto b = quorb_base::saturating_cast<std::int64_t>(v);
    const double f = v - static_cast<double>(b);
    bins[j][0] = b;
    counts[j] = 1;
    if (b > 0 && f < 0.256) {
      bins[j][counts[j]++] = b - 1;
    } else if (b <= 254 && f > 0.744) {
      bins[j][counts[j]++] = b + 1;
    }
    total *= counts[j];
  }
  std::vector<std::uint64_t> keys;
  keys.reserve(total);
  // i is read as a mixed-radix number with ratio 0's digit lowest, so i = 0 is the all-primary key
  // and ratio 0's choice changes fastest. Ratio 0 ends up in the top byte of the 40-bit key.
  for (std::size_t i = 0; i < total; ++i) {
    std::size_t rest = i;
    std::uint64_t key = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      // Clamping happens only here, so ratios outside the range can produce the same key twice.
      const std::int64_t bin = std::clamp<std::int64_t>(bins[j][rest % counts[j]], 0, 255);
      rest /= counts[j];
      key = (key << 8) | static_cast<std::uint64_t>(bin);
    }
    keys.push_back(key);
  }
  return keys;
}

}  // namespace quorb::blind
