// Joining the CSV answers of overlapping cones on a 1e-5 degree grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"
#include "quorb_sources/csv.hpp"

namespace quorb_sources {
namespace {

constexpr double kCell = 1e-5;
constexpr std::int64_t kRaCells = 36'000'000;
constexpr double kMatch = 1e-5;
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// The kept positions are filed by block of 64 x 64 grid cells in an open-addressing table, so a
// duplicate test usually reads one block instead of nine cells; each entry keeps its own cell
// and only entries of the nine neighbouring cells are compared. 36,000,000 is a multiple of 64,
// so the wrap of the right ascension cells never splits a block.
constexpr int kBlockShift = 6;

struct Entry {
  std::int64_t x;
  std::int64_t y;
  double ra;
  double dec;
  std::uint32_t next;
};

constexpr std::uint32_t kEnd = 0xFFFFFFFFu;

class BlockTable {
 public:
  BlockTable() : slots_(1024) {}

  /// Room for `blocks` blocks without growing.
  void reserve(std::size_t blocks) {
    std::size_t n = slots_.size();
    while (n < 2 * blocks + 2) n *= 2;
    if (n != slots_.size()) {
      slots_.assign(n, Slot{});
      used_ = 0;
    }
  }

  /// The first entry of block (bx, by), or kEnd.
  [[nodiscard]] std::uint32_t find(std::int64_t bx, std::int64_t by) const {
    for (std::size_t i = hash(bx, by) & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.head == kEnd) return kEnd;
      if (s.bx == bx && s.by == by) return s.head;
    }
  }

  /// The head of block (bx, by), created empty when missing.
  std::uint32_t& head(std::int64_t bx, std::int64_t by) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (std::size_t i = hash(bx, by) & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.head == kEnd) {
        s.bx = bx;
        s.by = by;
        ++used_;
        return s.head;
      }
      if (s.bx == bx && s.by == by) return s.head;
    }
  }

 private:
  // An empty slot has head kEnd; a block is only created to receive an entry, so a used slot
  // never holds kEnd once `head` has returned and been assigned.
  struct Slot {
    std::int64_t bx = 0;
    std::int64_t by = 0;
    std::uint32_t head = kEnd;
  };

  static std::size_t hash(std::int64_t bx, std::int64_t by) noexcept {
    // splitmix64 finaliser over both coordinates.
    std::uint64_t h =
        static_cast<std::uint64_t>(bx) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(by);
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
  }
  [[nodiscard]] std::size_t mask() const noexcept { return slots_.size() - 1; }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.head == kEnd) continue;
      std::size_t i = hash(s.bx, s.by) & mask();
      while (slots_[i].head != kEnd) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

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

class Merger {
 public:
  void add(std::string_view text) {
    LineReader lines(text);
    const auto header = lines.next();
    if (!header) return;
    if (out_.empty()) start(*header);
    while (auto line = lines.next()) {
      if (quorb_base::trim_unicode_white_space(*line).empty()) continue;
      if (keep(*line)) {
        out_ += *line;
        out_ += '\n';
      }
    }
  }

  // The output never outgrows the inputs plus one line ending per text, nor keeps more rows
  // than there are lines.
  void reserve(std::size_t bytes, std::size_t lines) {
    out_.reserve(bytes);
    entries_.reserve(lines);
    blocks_.reserve(lines);
  }

  std::string take() { return std::move(out_); }

 private:
  void start(std::string_view header) {
    out_ += header;
    out_ += '\n';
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

  bool keep(std::string_view line) {
    if (columns_) {
      const auto ra_cell = nth_cell(line, columns_->first);
      const auto dec_cell = nth_cell(line, columns_->second);
      if (ra_cell && dec_cell) {
        const auto ra = quorb_base::parse_f64(*ra_cell);
        const auto dec = quorb_base::parse_f64(*dec_cell);
        if (ra && dec) return keep_position(*ra, *dec);
      }
    }
    return texts_.emplace(line).second;
  }

  bool keep_position(double ra, double dec) {
    double ra_w = std::fmod(ra, 360.0);
    if (ra_w < 0.0) ra_w += 360.0;
    const std::int64_t x = quorb_base::saturating_cast<std::int64_t>(std::floor(ra_w / kCell));
    const std::int64_t y = quorb_base::saturating_cast<std::int64_t>(std::floor(dec / kCell));
    const double c = std::cos(dec * kDegToRad);
    const std::int64_t xs[3] = {wrap_ra_cell(x - 1), wrap_ra_cell(x), wrap_ra_cell(x + 1)};
    const std::int64_t y_lo = y == std::numeric_limits<std::int64_t>::min() ? y : y - 1;
    const std::int64_t y_hi = y == std::numeric_limits<std::int64_t>::max() ? y : y + 1;
    // The distinct blocks of the nine cells: up to two columns and two rows of blocks.
    std::int64_t bxs[3];
    int nbx = 0;
    for (std::int64_t cx : xs) {
      const std::int64_t b = cx >> kBlockShift;
      if (std::find(bxs, bxs + nbx, b) == bxs + nbx) bxs[nbx++] = b;
    }
    const std::int64_t by_lo = y_lo >> kBlockShift;
    const std::int64_t by_hi = y_hi >> kBlockShift;
    for (int i = 0; i < nbx; ++i) {
      for (std::int64_t by = by_lo;; ++by) {
        for (std::uint32_t k = blocks_.find(bxs[i], by); k != kEnd; k = entries_[k].next) {
          const Entry& e = entries_[k];
          if (e.y < y_lo || e.y > y_hi || (e.x != xs[0] && e.x != xs[1] && e.x != xs[2])) continue;
          double d = std::fabs(ra_w - e.ra);
          d = std::fmin(d, 360.0 - d);
          if (std::hypot(d * c, dec - e.dec) < kMatch) return false;
        }
        if (by == by_hi) break;
      }
    }
    // Filed under the wrapped cell, the one the lookups visit: a small negative right
    // ascension wraps to exactly 360, whose cell would otherwise lie past the last one.
    const std::int64_t cell_x = xs[1];
    std::uint32_t& head = blocks_.head(cell_x >> kBlockShift, y >> kBlockShift);
    entries_.push_back(Entry{cell_x, y, ra_w, dec, head});
    head = static_cast<std::uint32_t>(entries_.size() - 1);
    return true;
  }

  std::string out_;
  std::optional<std::pair<std::size_t, std::size_t>> columns_;
  BlockTable blocks_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string_view> texts_;
};

}  // namespace

std::string merge_csv(const std::vector<std::string_view>& texts) {
  Merger merger;
  std::size_t bytes = 0, lines = 0;
  for (std::string_view text : texts) {
    bytes += text.size() + 1;
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  }
  merger.reserve(bytes, lines);
  for (std::string_view text : texts) merger.add(text);
  return merger.take();
}

}  // namespace quorb_sources
