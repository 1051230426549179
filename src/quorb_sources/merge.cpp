// Joining the CSV answers of overlapping cones on a 1e-5 degree grid.
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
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

struct Cell {
  std::int64_t x;
  std::int64_t y;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct CellHash {
  std::size_t operator()(const Cell& c) const noexcept {
    // Mix both coordinates (splitmix64 finaliser) so neighbouring cells spread over buckets.
    std::uint64_t h =
        static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(c.y);
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
  }
};

// Kept positions of one cell form a chain through `Merger::positions_` (the order inside a cell
// does not change which rows are duplicates).
struct Position {
  double ra;
  double dec;
  std::uint32_t next;
};

constexpr std::uint32_t kEnd = 0xFFFFFFFFu;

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
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        std::int64_t yy = 0;
        if (__builtin_add_overflow(y, dy, &yy)) continue;
        const auto found = grid_.find(Cell{wrap_ra_cell(x + dx), yy});
        if (found == grid_.end()) continue;
        for (std::uint32_t k = found->second; k != kEnd; k = positions_[k].next) {
          const Position& p = positions_[k];
          double d = std::fabs(ra_w - p.ra);
          d = std::fmin(d, 360.0 - d);
          if (std::hypot(d * c, dec - p.dec) < kMatch) return false;
        }
      }
    }
    // Stored under the wrapped cell, the one the lookups visit: a small negative right
    // ascension wraps to exactly 360, whose cell would otherwise lie past the last one.
    const auto slot = grid_.try_emplace(Cell{wrap_ra_cell(x), y}, kEnd).first;
    positions_.push_back(Position{ra_w, dec, slot->second});
    slot->second = static_cast<std::uint32_t>(positions_.size() - 1);
    return true;
  }

  std::string out_;
  std::optional<std::pair<std::size_t, std::size_t>> columns_;
  std::unordered_map<Cell, std::uint32_t, CellHash> grid_;
  std::vector<Position> positions_;
  std::unordered_set<std::string_view> texts_;
};

}  // namespace

std::string merge_csv(const std::vector<std::string_view>& texts) {
  Merger merger;
  for (std::string_view text : texts) merger.add(text);
  return merger.take();
}

}  // namespace quorb_sources
