// Joining the CSV answers of overlapping cones on a 1e-5 degree grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tbb/parallel_sort.h>

#include "quorb_base/angles.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/text.hpp"
#include "quorb_sources/csv.hpp"

namespace quorb_sources {
namespace {

using quorb_base::kDegToRad;

constexpr double kCell = 1e-5;
constexpr std::int64_t kRaCells = 36'000'000;
constexpr double kMatch = 1e-5;

// Rows are matched in three passes instead of one probe of a hash table per row: the positions
// are sorted by grid cell and swept once, each against the three neighbouring cell rows, which
// lists every pair of rows close enough to be the same star (the later row's cos(dec) scales
// the right ascension difference); then the rows are walked in input order, and a row is dropped
// when it pairs with an earlier row that was kept. That is exactly the one-pass rule (a row is
// a duplicate when a kept row of the nine neighbouring cells lies within the radius), with
// sequential memory access.

struct Point {
  double ra;  // wrapped into [0, 360)
  double dec;
  std::int64_t y;
  std::int64_t x;  // wrapped into [0, kRaCells)
};

struct Key {
  std::int64_t y;
  std::int64_t x;
  std::size_t point;
};

bool key_less(std::int64_t y, std::int64_t x, const Key& k) {
  return y < k.y || (y == k.y && x < k.x);
}

std::int64_t wrap_ra_cell(std::int64_t x) {
  const std::int64_t m = x % kRaCells;
  return m < 0 ? m + kRaCells : m;
}

// The cell of `column` in a comma-split row, trimmed, without allocating.
std::optional<std::string_view> nth_cell(std::string_view line, std::size_t column) {
  for (std::size_t i = 0;; ++i) {
    const std::size_t comma = line.find(',');
    if (i == column) return quorb_base::trim_unicode_white_space(line.substr(0, comma));
    if (comma == std::string_view::npos) return std::nullopt;
    line.remove_prefix(comma + 1);
  }
}

constexpr std::size_t kTextRow = std::numeric_limits<std::size_t>::max();

// One row of the merge: its line and the index of its position among the points, or kTextRow.
struct Row {
  std::string_view line;
  std::size_t point;
};

// The rows and positions of one run of whole lines.
struct Chunk {
  std::string_view text;
  std::vector<Row> rows;
  std::vector<Point> points;
};

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Sorts by (y, x). When the declination cells span less than 2^37 (declinations within a
// range of 1.3 million degrees, so every real answer), one 64-bit number orders a key and a
// radix sort of those numbers takes the place of the comparison sort.
void sort_keys(std::vector<Key>& keys) {
  if (keys.empty()) return;
  const auto [lo, hi] = std::minmax_element(keys.begin(), keys.end(),
                                            [](const Key& a, const Key& b) { return a.y < b.y; });
  const std::int64_t y0 = lo->y;
  const std::uint64_t span = static_cast<std::uint64_t>(hi->y) - static_cast<std::uint64_t>(y0);
  if (span >= (std::uint64_t{1} << 37)) {
    quorb_base::pool::run([&] {
      tbb::parallel_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.y < b.y || (a.y == b.y && a.x < b.x);
      });
    });
    return;
  }
  struct Packed {
    std::uint64_t key;
    std::size_t point;
  };
  std::vector<Packed> a(keys.size()), b(keys.size());
  std::uint64_t all = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t dy = static_cast<std::uint64_t>(keys[i].y) - static_cast<std::uint64_t>(y0);
    a[i] = Packed{(dy << 26) | static_cast<std::uint64_t>(keys[i].x), keys[i].point};
    all |= a[i].key;
  }
  // Least significant digit first, 11 bits a pass, stable; passes above the highest set bit
  // are skipped.
  constexpr int kBits = 11;
  std::vector<std::size_t> count(std::size_t{1} << kBits);
  for (int shift = 0; shift < 64 && (all >> shift) != 0; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (const Packed& p : a) ++count[(p.key >> shift) & ((1u << kBits) - 1)];
    std::size_t sum = 0;
    for (std::size_t& c : count) sum += std::exchange(c, sum);
    for (const Packed& p : a) b[count[(p.key >> shift) & ((1u << kBits) - 1)]++] = p;
    a.swap(b);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Packed& p = a[i];
    keys[i] = Key{static_cast<std::int64_t>(static_cast<std::uint64_t>(y0) + (p.key >> 26)),
                  static_cast<std::int64_t>(p.key & ((std::uint64_t{1} << 26) - 1)), p.point};
  }
}

class Merger {
 public:
  explicit Merger(const std::vector<std::string_view>& texts) {
    std::vector<Chunk> chunks;
    for (std::string_view text : texts) {
      LineReader lines(text);
      const auto header = lines.next();
      if (!header) continue;
      if (!header_) start(*header);
      const std::size_t end = text.find('\n');
      if (end != std::string_view::npos) split(text.substr(end + 1), chunks);
    }
    quorb_base::pool::parallel_for(0, chunks.size(), 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) read(chunks[i]);
    });
    std::size_t rows = 0, points = 0;
    for (const Chunk& c : chunks) rows += c.rows.size(), points += c.points.size();
    rows_.reserve(rows);
    points_.reserve(points);
    for (Chunk& c : chunks) {
      const std::size_t offset = points_.size();
      for (Row r : c.rows) {
        if (r.point != kTextRow) r.point += offset;
        rows_.push_back(r);
      }
      points_.insert(points_.end(), c.points.begin(), c.points.end());
    }
  }

  std::string take() {
    if (!header_) return {};
    const std::vector<bool> kept_point = kept_points();
    // Output offsets of the kept rows; the copying itself runs on the pool.
    std::vector<std::size_t> at(rows_.size() + 1);
    std::unordered_set<std::string_view> texts;
    std::size_t bytes = header_->size() + 1;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      at[i] = bytes;
      const bool keep = r.point == kTextRow ? texts.emplace(r.line).second : kept_point[r.point];
      if (keep) bytes += r.line.size() + 1;
    }
    at[rows_.size()] = bytes;
    std::string out;
    // The lambda returns `bytes`, not its size argument: g++ 12 passes the capacity there.
    out.resize_and_overwrite(bytes, [&](char* data, std::size_t) {
      std::memcpy(data, header_->data(), header_->size());
      data[header_->size()] = '\n';
      quorb_base::pool::parallel_for(0, rows_.size(), 4096, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          if (at[i + 1] == at[i]) continue;
          std::memcpy(data + at[i], rows_[i].line.data(), rows_[i].line.size());
          data[at[i + 1] - 1] = '\n';
        }
      });
      return bytes;
    });
    return out;
  }

 private:
  // Cuts `body` into runs of whole lines of about kChunkBytes.
  static void split(std::string_view body, std::vector<Chunk>& chunks) {
    while (!body.empty()) {
      std::size_t end = body.size();
      if (body.size() > kChunkBytes) {
        const std::size_t nl = body.find('\n', kChunkBytes);
        if (nl != std::string_view::npos) end = nl + 1;
      }
      chunks.push_back(Chunk{body.substr(0, end), {}, {}});
      body.remove_prefix(end);
    }
  }

  void read(Chunk& chunk) const {
    LineReader lines(chunk.text);
    while (auto line = lines.next()) {
      if (quorb_base::trim_unicode_white_space(*line).empty()) continue;
      chunk.rows.push_back(Row{*line, point_of(*line, chunk.points)});
    }
  }

  void start(std::string_view header) {
    header_ = header;
    std::optional<std::size_t> ra, dec;
    std::size_t i = 0;
    for (std::string_view rest = header;; ++i) {
      const std::size_t comma = rest.find(',');
      std::string_view cell = quorb_base::trim_unicode_white_space(rest.substr(0, comma));
      while (!cell.empty() && cell.front() == '"') cell.remove_prefix(1);
      while (!cell.empty() && cell.back() == '"') cell.remove_suffix(1);
      if (!ra && cell == "ra") ra = i;
      if (!dec && cell == "dec") dec = i;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (ra && dec) columns_ = std::pair{*ra, *dec};
  }

  // Appends the row's position to `points` and returns its index there, or kTextRow.
  std::size_t point_of(std::string_view line, std::vector<Point>& points) const {
    if (!columns_) return kTextRow;
    const auto ra_cell = nth_cell(line, columns_->first);
    const auto dec_cell = nth_cell(line, columns_->second);
    if (!ra_cell || !dec_cell) return kTextRow;
    const auto ra = quorb_base::parse_f64(*ra_cell);
    const auto dec = quorb_base::parse_f64(*dec_cell);
    if (!ra || !dec) return kTextRow;
    double ra_w = std::fmod(*ra, 360.0);
    if (ra_w < 0.0) ra_w += 360.0;
    // The wrapped cell: a small negative right ascension wraps to exactly 360, whose cell
    // would otherwise lie past the last one and never be visited.
    const std::int64_t x =
        wrap_ra_cell(quorb_base::saturating_cast<std::int64_t>(std::floor(ra_w / kCell)));
    const std::int64_t y = quorb_base::saturating_cast<std::int64_t>(std::floor(*dec / kCell));
    points.push_back(Point{ra_w, *dec, y, x});
    return points.size() - 1;
  }

  // Pairs (later, earlier) of points in neighbouring cells within the match radius.
  std::vector<std::pair<std::size_t, std::size_t>> close_pairs() const {
    std::vector<Key> keys(points_.size());
    for (std::size_t i = 0; i < points_.size(); ++i) keys[i] = Key{points_[i].y, points_[i].x, i};
    sort_keys(keys);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t cursor[3] = {0, 0, 0};
    const auto test = [&](const Key& later, std::size_t from, std::int64_t y, std::int64_t x_hi) {
      const Point& p = points_[later.point];
      for (std::size_t k = from; k < keys.size() && !key_less(y, x_hi, keys[k]); ++k) {
        if (keys[k].point >= later.point) continue;
        const Point& q = points_[keys[k].point];
        double d = std::fabs(p.ra - q.ra);
        d = std::fmin(d, 360.0 - d);
        if (std::hypot(d * std::cos(p.dec * kDegToRad), p.dec - q.dec) < kMatch)
          pairs.emplace_back(later.point, keys[k].point);
      }
    };
    const auto lower = [&](std::int64_t y, std::int64_t x) {
      return static_cast<std::size_t>(
          std::partition_point(keys.begin(), keys.end(),
                               [&](const Key& k) { return k.y < y || (k.y == y && k.x < x); }) -
          keys.begin());
    };
    for (const Key& key : keys) {
      for (int dy = -1; dy <= 1; ++dy) {
        std::int64_t y = 0;
        if (__builtin_add_overflow(key.y, dy, &y)) continue;
        const std::int64_t x_lo = std::max<std::int64_t>(key.x - 1, 0);
        const std::int64_t x_hi = std::min<std::int64_t>(key.x + 1, kRaCells - 1);
        // (y, x_lo) never decreases along the sorted keys, so each cursor only moves forward.
        std::size_t& c = cursor[dy + 1];
        while (c < keys.size() && (keys[c].y < y || (keys[c].y == y && keys[c].x < x_lo))) ++c;
        test(key, c, y, x_hi);
        // Across the wrap of the right ascension cells.
        if (key.x == 0) test(key, lower(y, kRaCells - 1), y, kRaCells - 1);
        if (key.x == kRaCells - 1) test(key, lower(y, 0), y, 0);
      }
    }
    return pairs;
  }

  std::vector<bool> kept_points() const {
    auto pairs = close_pairs();
    std::sort(pairs.begin(), pairs.end());
    std::vector<bool> kept(points_.size(), true);
    std::size_t k = 0;
    for (std::size_t i = 0; i < points_.size(); ++i) {
      for (; k < pairs.size() && pairs[k].first == i; ++k)
        if (kept[pairs[k].second]) kept[i] = false;
    }
    return kept;
  }

  std::optional<std::string_view> header_;
  std::optional<std::pair<std::size_t, std::size_t>> columns_;
  std::vector<Row> rows_;
  std::vector<Point> points_;
};

}  // namespace

std::string merge_csv(const std::vector<std::string_view>& texts) {
  return Merger(texts).take();
}

}  // namespace quorb_sources
