// Channel coverage and crop (declarations in crop.hpp).
#include "quorb_color/crop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "quorb_base/pool.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_color::crop {
namespace {

Error failure(std::string message) {
  return Error::color_composition(std::move(message));
}

// Rows per task of the parallel row passes.
constexpr std::size_t kRowGrain = 16;

// Samples are read through the view's at(), so interleaved and planar layouts both work. One NaN
// or infinity in any sample leaves the whole pixel uncovered.
bool pixel_covered(const ChannelSamples& c, std::size_t x, std::size_t y) noexcept {
  for (std::size_t k = 0; k < c.image.channels(); ++k)
    if (!std::isfinite(c.image.at(x, y, k))) return false;
  return true;
}

// Per-row bounds computed in parallel, merged in row order on the calling thread.
template <typename Covered>
CoverageBounds reduce_rows(std::size_t width, std::size_t height, Covered covered) {
  // Each row has its own slot, so tasks never write to the same entry. A row with no covered pixel
  // keeps the empty default, which merge leaves unchanged.
  std::vector<CoverageBounds> rows(height);
  quorb_base::pool::parallel_for(0, height, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      CoverageBounds b;
      for (std::size_t x = 0; x < width; ++x) {
        if (!covered(x, y)) continue;
        // x rises across the row, so the first covered x sets min_x and the last one leaves max_x.
        if (b.count == 0) b.min_x = x;
        b.max_x = x;
        ++b.count;
      }
      // min_y and max_y are set only for a covered row, so an empty row stays the identity of
      // merge.
      if (b.count != 0) b.min_y = b.max_y = y;
      rows[y] = b;
    }
  });
  CoverageBounds total;
  // Merging runs in row order on one thread, so the total does not depend on how the pool
  // scheduled the tasks.
  for (const CoverageBounds& b : rows) total = total.merge(b);
  return total;
}

Rect rect_of(const CoverageBounds& b) noexcept {
  // The bounds are inclusive, hence the + 1. This is only called on bounds with count above zero,
  // checked in crop_report's coverage loop and in the kBounds case.
  return {b.min_x, b.min_y, b.max_x - b.min_x + 1, b.max_y - b.min_y + 1};
}

// Every channel is checked before any coverage is measured, so a later size error outranks an
// earlier channel that covers nothing. For each channel, size is tested before sample count.
std::expected<void, Error> validate(std::span<const ChannelSamples> channels) {
  const std::size_t w = channels[0].image.width();
  const std::size_t h = channels[0].image.height();
  for (const ChannelSamples& c : channels) {
    const std::string name(c.name);
    if (c.image.width() != w || c.image.height() != h)
      return std::unexpected(failure(name + " dimensions " + std::to_string(c.image.width()) + "x" +
                                     std::to_string(c.image.height()) + " do not match " +
                                     std::to_string(w) + "x" + std::to_string(h)));
    if (c.image.channels() != 1 && c.image.channels() != 3)
      return std::unexpected(failure(name + " must have one or three samples per pixel"));
  }
  return {};
}

void mark_off_center(std::vector<ChannelCoverage>& entries, std::size_t w, std::size_t h) {
  std::vector<double> cx, cy;
  for (const ChannelCoverage& e : entries) {
    // The centre of a rectangle is x + (width - 1) / 2. For example, x = 100 and width 400 give
    // 299.5.
    cx.push_back(static_cast<double>(e.region.x) + static_cast<double>(e.region.width - 1) * 0.5);
    cy.push_back(static_cast<double>(e.region.y) + static_cast<double>(e.region.height - 1) * 0.5);
  }
  const double mx = quorb_stats::median_f64(cx).value_or(0.0);
  const double my = quorb_stats::median_f64(cy).value_or(0.0);
  // The threshold is 2% of the longer grid side, but at least 32 pixels. A 1000x800 grid gives 32,
  // and a 3000x2000 grid gives 60.
  const double threshold = std::max(0.02 * static_cast<double>(std::max(w, h)), 32.0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].offset_x = cx[i] - mx;
    entries[i].offset_y = cy[i] - my;
    // Each offset is measured from the per-axis median of the centres. With two channels the tests
    // show each one sitting half their distance from the median, in opposite directions.
    entries[i].off_center = std::hypot(entries[i].offset_x, entries[i].offset_y) > threshold;
  }
}

}  // namespace

CoverageBounds CoverageBounds::merge(const CoverageBounds& other) const noexcept {
  return {std::min(min_x, other.min_x), std::max(max_x, other.max_x), std::min(min_y, other.min_y),
          std::max(max_y, other.max_y), count + other.count};
}

CoverageBounds ChannelSamples::coverage() const {
  return reduce_rows(image.width(), image.height(),
                     [this](std::size_t x, std::size_t y) { return pixel_covered(*this, x, y); });
}

std::vector<std::uint8_t> coverage(std::span<const ChannelSamples> channels) {
  const std::size_t w = channels[0].image.width();
  const std::size_t h = channels[0].image.height();
  std::vector<std::uint8_t> mask(w * h);
  // Each task writes only its own rows of the mask, and the loop reads only the first channel's
  // size, so every channel must share that grid.
  quorb_base::pool::parallel_for(0, h, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        bool all = true;
        for (const ChannelSamples& c : channels) all = all && pixel_covered(c, x, y);
        mask[y * w + x] = all ? 1 : 0;
      }
  });
  return mask;
}

CoverageBounds bounding_rectangle(std::span<const std::uint8_t> mask, std::size_t width,
                                  std::size_t height) {
  return reduce_rows(width, height, [mask, width](std::size_t x, std::size_t y) {
    return mask[y * width + x] != 0;
  });
}

// This scans rows while keeping a histogram. counter[x] is the run of set entries ending at row y
// in column x. The stack keeps start columns with strictly rising heights.
Rect largest_inside_rectangle(std::span<const std::uint8_t> mask, std::size_t width,
                              std::size_t height) {
  struct Entry {
    std::size_t start;
    std::size_t height;
  };
  std::vector<std::size_t> counter(width, 0);
  std::vector<Entry> stack;
  stack.reserve(width);
  Rect best;
  std::size_t best_area = 0;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) counter[x] = mask[y * width + x] ? counter[x] + 1 : 0;
    // The extra step at x == width acts as height 0 and empties the stack, so runs that reach the
    // right edge are still measured.
    for (std::size_t x = 0; x <= width; ++x) {
      const std::size_t h = x < width ? counter[x] : 0;
      std::size_t start = x;
      while (!stack.empty() && stack.back().height > h) {
        const Entry top = stack.back();
        stack.pop_back();
        // A popped height spans columns top.start to x - 1. Its bottom is row y, so its top is y +
        // 1 - height.
        const std::size_t area = top.height * (x - top.start);
        // The comparison is strict, so a tie keeps the rectangle found first. For example, in the
        // row {1, 0, 1} the left cell is popped at x = 1 and wins over the right one, which is
        // popped at x = 3.
        if (area > best_area) {
          best_area = area;
          best = {top.start, y + 1 - top.height, x - top.start, top.height};
        }
        // The new height inherits the leftmost start it covers, so its rectangle reaches back over
        // every taller column it popped.
        start = top.start;
      }
      // An equal height is not pushed, because the entry already on the stack with that height
      // starts further left and covers it.
      if (h > 0 && (stack.empty() || stack.back().height < h)) stack.push_back({start, h});
    }
  }
  return best;
}

std::expected<CropReport, Error> crop_report(std::span<const ChannelSamples> channels,
                                             CropMode mode) {
  // This is checked before validate, because validate reads channels[0].
  if (channels.empty()) return std::unexpected(failure("at least one channel is required"));
  if (auto ok = validate(channels); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t w = channels[0].image.width();
  const std::size_t h = channels[0].image.height();

  CropReport report;
  report.grid_width = w;
  report.grid_height = h;
  for (const ChannelSamples& c : channels) {
    const CoverageBounds b = c.coverage();
    // A channel that covers nothing fails at once, in list order, before any crop mode is looked
    // at.
    if (b.count == 0)
      return std::unexpected(failure(std::string(c.name) + " covers no pixel of the grid"));
    report.channels.push_back({std::string(c.name), rect_of(b), b.count});
  }
  // A lone channel keeps zero offsets and is never flagged off-centre.
  if (report.channels.size() >= 2) mark_off_center(report.channels, w, h);

  switch (mode) {
    case CropMode::kNone:
      // kNone still measures each channel and its offsets, but it keeps the full grid even when no
      // pixel is common to all channels.
      report.region = {0, 0, w, h};
      break;
    case CropMode::kBounds: {
      const std::vector<std::uint8_t> mask = coverage(channels);
      const CoverageBounds b = bounding_rectangle(mask, w, h);
      if (b.count == 0) return std::unexpected(failure("no pixel is covered by every channel"));
      report.region = rect_of(b);
      break;
    }
    case CropMode::kInscribed: {
      const std::vector<std::uint8_t> mask = coverage(channels);
      const Rect r = largest_inside_rectangle(mask, w, h);
      // A width of zero means the common mask has no set entry.
      if (r.width == 0 || r.height == 0)
        return std::unexpected(failure("no pixel is covered by every channel"));
      report.region = r;
      break;
    }
  }
  return report;
}

}  // namespace quorb_color::crop
