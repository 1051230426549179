// Erosion and dilation with rect, ellipse and cross elements under four border rules.
#include "quorb_imgproc/morphology.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_imgproc/border.hpp"
#include "quorb_imgproc/internal/morphology.hpp"
#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::morphology {

StructuringElement StructuringElement::create(ElementShape shape, std::size_t ksize) {
  if (ksize < 1) throw std::invalid_argument("assertion failed: ksize >= 1");
  if (ksize > SIZE_MAX / ksize) throw std::length_error("structuring element too large");
  StructuringElement e;
  e.kw = e.kh = ksize;
  e.mask.assign(ksize * ksize, 0);
  const std::size_t c = ksize / 2;
  switch (shape) {
    case ElementShape::kRect:
      std::fill(e.mask.begin(), e.mask.end(), std::uint8_t{1});
      break;
    case ElementShape::kEllipse: {
      const auto r = static_cast<std::int64_t>(c);
      const double inv_r2 = ksize >= 2 ? 1.0 / static_cast<double>(r * r) : 0.0;
      for (std::size_t i = 0; i < ksize; ++i) {
        const std::int64_t dy = static_cast<std::int64_t>(i) - r;
        const double q = static_cast<double>(r * r - dy * dy) * inv_r2;
        const auto dx = quorb_base::saturating_cast<std::uint64_t>(
            std::nearbyint(std::sqrt(q) * static_cast<double>(r)));
        const std::size_t x0 = dx >= c ? 0 : c - dx;
        const std::size_t x1 = std::min<std::uint64_t>(c + dx + 1, ksize);
        for (std::size_t x = x0; x < x1; ++x) e.mask[i * ksize + x] = 1;
      }
      break;
    }
    default:
      for (std::size_t x = 0; x < ksize; ++x) e.mask[c * ksize + x] = 1;
      for (std::size_t y = 0; y < ksize; ++y) e.mask[y * ksize + c] = 1;
      break;
  }
  return e;
}

std::vector<std::uint8_t> erode(std::span<const std::uint8_t> image, std::size_t width,
                                std::size_t height, const StructuringElement& element,
                                BorderMode border) {
  return morph(image, width, height, element, border, false);
}

std::vector<std::uint8_t> dilate(std::span<const std::uint8_t> image, std::size_t width,
                                 std::size_t height, const StructuringElement& element,
                                 BorderMode border) {
  return morph(image, width, height, element, border, true);
}

std::vector<std::uint8_t> morph(std::span<const std::uint8_t> image, std::size_t width,
                                std::size_t height, const StructuringElement& element,
                                BorderMode border, bool dilate) {
  return internal::morph_with(internal::kernels(), image, width, height, element, border, dilate);
}

void morph_into(std::span<const std::uint8_t> image, std::size_t width, std::size_t height,
                const StructuringElement& element, BorderMode border, bool dilate,
                std::span<std::uint8_t> out) {
  internal::require_samples(image.size(), width, height);
  internal::require_samples(out.size(), width, height);
  internal::morph_into(internal::kernels(), image, width, height, element, border, dilate,
                       out.data());
}

quorb_base::LargeBuffer<std::uint8_t> morph_buffer(std::span<const std::uint8_t> image,
                                                   std::size_t width, std::size_t height,
                                                   const StructuringElement& element,
                                                   BorderMode border, bool dilate) {
  internal::require_samples(image.size(), width, height);
  quorb_base::LargeBuffer<std::uint8_t> out(image.size(), quorb_base::Fill::kUninitialised);
  internal::morph_into(internal::kernels(), image, width, height, element, border, dilate,
                       out.data());
  return out;
}

}  // namespace quorb_imgproc::morphology

namespace quorb_imgproc::internal {

using morphology::BorderMode;

namespace {

struct Offset {
  std::int64_t dy;
  std::int64_t dx;
};

border::BorderMode blur_rule(BorderMode mode) {
  switch (mode) {
    case BorderMode::kReplicate:
      return border::BorderMode::kReplicate;
    case BorderMode::kReflect101:
      return border::BorderMode::kReflect101;
    default:
      return border::BorderMode::kReflect;
  }
}

}  // namespace

std::vector<std::uint8_t> morph_with(const Kernels& k, std::span<const std::uint8_t> image,
                                     std::size_t width, std::size_t height,
                                     const morphology::StructuringElement& element,
                                     BorderMode border, bool dilate) {
  require_samples(image.size(), width, height);
  std::vector<std::uint8_t> out(width * height);
  morph_into(k, image, width, height, element, border, dilate, out.data());
  return out;
}

void morph_into(const Kernels& k, std::span<const std::uint8_t> image, std::size_t width,
                std::size_t height, const morphology::StructuringElement& element,
                BorderMode border, bool dilate, std::uint8_t* out) {
  require_samples(image.size(), width, height);
  if (width == 0 || height == 0) return;
  const std::size_t kw = element.kw, kh = element.kh;
  std::vector<Offset> offsets;
  for (std::size_t r = 0; r < kh; ++r) {
    for (std::size_t c = 0; c < kw; ++c) {
      if (element.mask[r * kw + c] == 1) {
        offsets.push_back({static_cast<std::int64_t>(r) - static_cast<std::int64_t>(kh / 2),
                           static_cast<std::int64_t>(c) - static_cast<std::int64_t>(kw / 2)});
      }
    }
  }
  const std::uint8_t* in = image.data();
  const auto W = static_cast<std::int64_t>(width);
  const auto H = static_cast<std::int64_t>(height);
  const bool ignore = border == BorderMode::kIgnore;
  const border::BorderMode rule = blur_rule(border);

  const auto pixel = [&](std::size_t y, std::size_t x) {
    bool any = false;
    std::uint8_t best = 0;
    for (const Offset& o : offsets) {
      std::int64_t yy = static_cast<std::int64_t>(y) + o.dy;
      std::int64_t xx = static_cast<std::int64_t>(x) + o.dx;
      if (yy < 0 || yy >= H || xx < 0 || xx >= W) {
        if (ignore) continue;
        yy = border::map_index(yy, H, rule);
        xx = border::map_index(xx, W, rule);
      }
      const std::uint8_t v =
          in[static_cast<std::size_t>(yy) * width + static_cast<std::size_t>(xx)];
      if (!any) {
        best = v;
        any = true;
      } else {
        best = dilate ? std::max(best, v) : std::min(best, v);
      }
    }
    return any ? best : in[y * width + x];
  };

  // Interior: every offset stays inside, so each row span is a min/max of shifted source spans.
  const bool interior = (kh & ~std::size_t{1}) < height && (kw & ~std::size_t{1}) < width;
  const std::size_t y0 = interior ? kh / 2 : height, y1 = interior ? height - kh / 2 : height;
  const std::size_t x0 = interior ? kw / 2 : width, x1 = interior ? width - kw / 2 : width;
  const std::size_t n = x1 > x0 ? x1 - x0 : 0;
  const auto combine_rows = dilate ? k.max_rows_u8 : k.min_rows_u8;
  const auto combine_run = dilate ? k.max_run_u8 : k.min_run_u8;

  // Each element row splits into runs of consecutive members. A run of length one reads the
  // source span itself; a longer one reads the span extremum over the run, kept for the kh
  // source rows in use in a ring of rows (slot = source row % kh) per distinct column run.
  struct Run {
    std::size_t row;
    std::size_t column;
    std::size_t length;
    std::size_t ring;  // index into rings, for length > 1
  };
  struct Ring {
    std::size_t column;
    std::size_t length;
    std::vector<std::uint8_t> rows;
    std::vector<std::size_t> tag;
  };
  std::vector<Run> runs;
  std::vector<Ring> rings;
  for (std::size_t r = 0; r < kh; ++r) {
    for (std::size_t c = 0; c < kw;) {
      if (element.mask[r * kw + c] != 1) {
        ++c;
        continue;
      }
      std::size_t e = c;
      while (e < kw && element.mask[r * kw + e] == 1) ++e;
      Run run{r, c, e - c, 0};
      if (run.length > 1) {
        std::size_t i = 0;
        while (i < rings.size() && !(rings[i].column == c && rings[i].length == run.length)) ++i;
        if (i == rings.size()) rings.push_back({c, run.length, {}, {}});
        run.ring = i;
      }
      runs.push_back(run);
      c = e;
    }
  }
  // Every member span read directly costs one load per member and output step; the rings cost
  // one load per run member plus a store per ring (one new ring row per output row) and then one
  // load per run. Small elements (the 3 x 3 cross) and large ones with many distinct runs (whose
  // rings would not fit in memory comfortably) read every member span directly instead.
  std::size_t members = 0, ring_cost = runs.size() + 1;
  for (const Run& run : runs) members += run.length;
  for (const Ring& ring : rings) ring_cost += ring.length + 1;
  constexpr std::size_t kMaxRingBytes = std::size_t{16} << 20;
  if (n > 0 && !rings.empty() &&
      (members + 1 <= ring_cost || rings.size() * kh > kMaxRingBytes / n)) {
    std::vector<Run> singles;
    for (const Run& run : runs) {
      for (std::size_t i = 0; i < run.length; ++i)
        singles.push_back({run.row, run.column + i, 1, 0});
    }
    runs = std::move(singles);
    rings.clear();
  }
  if (n > 0) {
    for (Ring& ring : rings) {
      ring.rows.resize(kh * n);
      ring.tag.assign(kh, SIZE_MAX);
    }
  }
  const auto source_span = [&](std::size_t source_row, std::size_t column) {
    return in + source_row * width + x0 + column - kw / 2;
  };
  const auto operand = [&](const Run& run, std::size_t y) -> const std::uint8_t* {
    const std::size_t source_row = y + run.row - kh / 2;
    const std::uint8_t* base = source_span(source_row, run.column);
    if (run.length == 1) return base;
    Ring& ring = rings[run.ring];
    std::uint8_t* slot = ring.rows.data() + (source_row % kh) * n;
    if (ring.tag[source_row % kh] != source_row) {
      combine_run(slot, base, run.length, n);
      ring.tag[source_row % kh] = source_row;
    }
    return slot;
  };

  // In the rows near the top and bottom, the columns cx0 <= x < cx1 keep every column offset
  // inside, so only the rows of the offsets need the border rule: each such row span is one pass
  // over the member spans of the mapped rows (none with ignore and every row outside: the input).
  const bool columns_inside = (kw & ~std::size_t{1}) < width;
  const std::size_t cx0 = columns_inside ? kw / 2 : width;
  const std::size_t cx1 = columns_inside ? width - kw / 2 : width;
  const auto edge_row = [&](std::size_t y, std::vector<const std::uint8_t*>& spans) {
    spans.clear();
    for (const Offset& o : offsets) {
      std::int64_t yy = static_cast<std::int64_t>(y) + o.dy;
      if (yy < 0 || yy >= H) {
        if (ignore) continue;
        yy = border::map_index(yy, H, rule);
      }
      spans.push_back(in + static_cast<std::size_t>(yy) * width +
                      static_cast<std::size_t>(static_cast<std::int64_t>(cx0) + o.dx));
    }
    std::uint8_t* dst = out + y * width + cx0;
    if (spans.empty()) {
      std::copy(in + y * width + cx0, in + y * width + cx1, dst);
    } else {
      combine_rows(dst, spans.data(), spans.size(), cx1 - cx0);
    }
  };

  // Each interior row span is one pass over the operands of all runs.
  std::vector<const std::uint8_t*> operands(runs.size()), spans;
  for (std::size_t y = 0; y < height; ++y) {
    const bool row_inside = y >= y0 && y < y1 && x0 < x1;
    if (row_inside && !runs.empty()) {
      for (std::size_t i = 0; i < runs.size(); ++i) operands[i] = operand(runs[i], y);
      combine_rows(out + y * width + x0, operands.data(), operands.size(), n);
      for (std::size_t x = 0; x < x0; ++x) out[y * width + x] = pixel(y, x);
      for (std::size_t x = x1; x < width; ++x) out[y * width + x] = pixel(y, x);
    } else if (cx0 < cx1 && !offsets.empty()) {
      edge_row(y, spans);
      for (std::size_t x = 0; x < cx0; ++x) out[y * width + x] = pixel(y, x);
      for (std::size_t x = cx1; x < width; ++x) out[y * width + x] = pixel(y, x);
    } else {
      for (std::size_t x = 0; x < width; ++x) out[y * width + x] = pixel(y, x);
    }
  }
}

}  // namespace quorb_imgproc::internal
