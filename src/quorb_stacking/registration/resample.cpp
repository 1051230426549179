// Resampling onto the reference grid: the checks, the Lanczos table, the inverse maps and the
// row loop on the pool; the interpolation kernels are in resample_portable.cpp/resample_avx2.cpp.
#include "quorb_stacking/registration/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::registration {
namespace {

using internal::SamplePoint;

constexpr std::size_t kBandRows = 16;
constexpr std::size_t kBlockColumns = 256;

Error resample_error(std::string text) {
  return Error::with_message(Error::Kind::kRegistration, std::move(text));
}

double lanczos3(double d) {
  const double t = std::abs(d);
  if (t < 1e-12) return 1.0;
  if (t >= 3.0) return 0.0;
  const double pt = t * std::numbers::pi;
  return (std::sin(pt) * 3.0) * std::sin(pt / 3.0) / (pt * pt);
}

LanczosTable build_lanczos_table() {
  LanczosTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double a = static_cast<double>(i) * 0.0009765625;
    const double w[6] = {lanczos3(-2.0 - a), lanczos3(-1.0 - a), lanczos3(-a),
                         lanczos3(1.0 - a),  lanczos3(2.0 - a),  lanczos3(3.0 - a)};
    const double sum = w[0] + w[1] + w[2] + w[3] + w[4] + w[5];
    for (std::size_t k = 0; k < 6; ++k) table[i][k] = static_cast<float>(w[k] / sum);
  }
  return table;
}

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Checks of the grid and the region; the output's sample count on success.
std::expected<std::size_t, Error> check_region(const quorb_raster::LinearImage& frame,
                                               std::uint64_t w, std::uint64_t h,
                                               const GridRegion& r) {
  if (w == 0 || h == 0)
    return std::unexpected(resample_error("resampling reference dimensions must be non-zero"));
  if (r.width == 0 || r.height == 0)
    return std::unexpected(resample_error("resampling region dimensions must be non-zero"));
  std::uint64_t end_x = 0;
  std::uint64_t end_y = 0;
  if (__builtin_add_overflow(r.x, r.width, &end_x) || __builtin_add_overflow(r.y, r.height, &end_y))
    return std::unexpected(resample_error("resampling region dimensions overflow"));
  if (end_x > w || end_y > h)
    return std::unexpected(resample_error("resampling region exceeds the reference grid"));
  std::uint64_t pixels = 0;
  std::uint64_t samples = 0;
  if (mul_overflows(r.width, r.height, pixels) || mul_overflows(pixels, frame.channels(), samples))
    return std::unexpected(resample_error("resampling output dimensions overflow"));
  std::uint64_t row = 0;
  if (mul_overflows(r.width, frame.channels(), row))
    return std::unexpected(resample_error("resampling row dimensions overflow"));
  return static_cast<std::size_t>(samples);
}

// The nearest photosite of each covered point: only its colour's channel takes the frame's
// sample; the pixel's other channels, and every channel of an uncovered pixel, are NaN.
void photosite_row(const quorb_base::ImageView<const float>& src, const image::BayerLayout& layout,
                   const double* xy, std::size_t count, float* out) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < count; ++i) {
    SamplePoint p;
    if (!internal::locate(xy[2 * i], xy[2 * i + 1], src.width(), src.height(), p)) {
      out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = kNan;
      continue;
    }
    const auto rx = std::min(static_cast<std::size_t>(std::floor(p.x + 0.5)), src.width() - 1);
    const auto ry = std::min(static_cast<std::size_t>(std::floor(p.y + 0.5)), src.height() - 1);
    const auto k = static_cast<std::size_t>(layout.color_at(rx, ry));
    const float* pixel = src.samples().data() + (ry * src.width() + rx) * 3;
    for (std::size_t ch = 0; ch < 3; ++ch) out[i * 3 + ch] = ch == k ? pixel[ch] : kNan;
  }
}

// Reference point (X, Y) to frame point for any map, called once per pixel.
template <typename PointMap>
struct AnyMap {
  struct Columns {
    double x[kBlockColumns];
  };
  const PointMap& map;
  // The X of `n` columns from `first` on.
  void columns(std::uint64_t first, std::size_t n, Columns& c) const {
    for (std::size_t i = 0; i < n; ++i) c.x[i] = static_cast<double>(first + i);
  }
  void row(double y, const Columns& c, std::size_t n, double* xy) const {
    for (std::size_t i = 0; i < n; ++i) {
      const auto [fx, fy] = map(c.x[i], y);
      xy[2 * i] = fx;
      xy[2 * i + 1] = fy;
    }
  }
};

// The inverse similarity x = a dx + b dy, y = a dy − b dx (dx = X − tx, dy = Y − ty) with the
// column terms a dx and b dx formed once per block of columns and the row terms once per row:
// the same operations on the same values as SimilarityInverse, so the same bits.
struct SimilarityMap {
  struct Columns {
    double a_dx[kBlockColumns];
    double b_dx[kBlockColumns];
  };
  const SimilarityInverse& inv;
  void columns(std::uint64_t first, std::size_t n, Columns& c) const {
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = static_cast<double>(first + i) - inv.translation_x;
      c.a_dx[i] = inv.a * dx;
      c.b_dx[i] = inv.b * dx;
    }
  }
  void row(double y, const Columns& c, std::size_t n, double* xy) const {
    const double dy = y - inv.translation_y;
    const double a_dy = inv.a * dy;
    const double b_dy = inv.b * dy;
    for (std::size_t i = 0; i < n; ++i) {
      xy[2 * i] = c.a_dx[i] + b_dy;
      xy[2 * i + 1] = a_dy - c.b_dx[i];
    }
  }
};

// `map` gives the frame points of a row of a block of columns (see AnyMap).
template <typename Map>
std::expected<quorb_raster::LinearImage, Error> resample(const quorb_raster::LinearImage& frame,
                                                         std::uint64_t w, std::uint64_t h,
                                                         const GridRegion& region, const Map& map,
                                                         const Sampling& sampling) {
  const auto* layout = std::get_if<image::BayerLayout>(&sampling);
  if (layout && frame.channels() != 3)
    return std::unexpected(
        resample_error("photosite sampling needs a debayered three-channel source"));
  QUORB_TRY(check_region(frame, w, h, region));
  const std::size_t c = frame.channels();
  const auto width = static_cast<std::size_t>(region.width);
  // Not written here: each row task writes every sample of its rows (NaN where no source
  // covers it), so the pages are first touched by the threads that fill them.
  auto out = [&]() -> std::expected<quorb_raster::LinearImage, Error> {
    try {
      auto made = quorb_raster::LinearImage::create_uninitialized(
          width, static_cast<std::size_t>(region.height), c);
      if (!made) return std::unexpected(Error::from_raster(made.error()));
      return std::move(*made);
    } catch (const std::bad_alloc&) {
      return std::unexpected(resample_error("resampling output is too large to allocate"));
    }
  }();
  // The checks above leave nothing for the image's own checks to refuse but the allocation.
  QUORB_TRY(out);
  float* const samples = out->samples().data();
  const quorb_base::ImageView<const float> src = frame.view();
  const LanczosTable* lanczos =
      !layout && std::get<Interpolation>(sampling) == Interpolation::kLanczos3 ? &lanczos3_weights()
                                                                               : nullptr;
  const internal::ResampleRowKernel kernel = internal::resample_row_kernel();
  // Bands of rows walked block by block across: a rotated map reads a few frame rows per block,
  // which stay in cache for the band's next row. Each pixel's result does not depend on the walk.
  const auto band = [&](std::size_t lo, std::size_t hi) {
    double xy[2 * kBlockColumns];
    typename Map::Columns columns;
    for (std::size_t i0 = 0; i0 < width; i0 += kBlockColumns) {
      const std::size_t n = std::min(kBlockColumns, width - i0);
      map.columns(region.x + i0, n, columns);
      for (std::size_t j = lo; j < hi; ++j) {
        map.row(static_cast<double>(region.y + j), columns, n, xy);
        float* block = samples + (j * width + i0) * c;
        if (layout)
          photosite_row(src, *layout, xy, n, block);
        else
          kernel(src, xy, n, lanczos, block);
      }
    }
  };
  quorb_base::pool::parallel_for(0, static_cast<std::size_t>(region.height), kBandRows, band);
  return out;
}

bool finite_similarity(const SimilarityTransform& t) {
  return std::isfinite(t.scale) && t.scale > 0.0 && std::isfinite(t.rotation) &&
         std::isfinite(t.translation_x) && std::isfinite(t.translation_y);
}

}  // namespace

const LanczosTable& lanczos3_weights() {
  static const LanczosTable table = build_lanczos_table();
  return table;
}

std::expected<quorb_raster::LinearImage, Error> resample_region_geometry(
    const quorb_raster::LinearImage& frame, std::uint64_t reference_width,
    std::uint64_t reference_height, const GridRegion& region, const RegistrationGeometry& geometry,
    const Sampling& sampling) {
  if (std::holds_alternative<image::BayerLayout>(sampling) && frame.channels() != 3)
    return std::unexpected(
        resample_error("photosite sampling needs a debayered three-channel source"));
  if (const auto* t = std::get_if<SimilarityTransform>(&geometry)) {
    if (!finite_similarity(*t))
      return std::unexpected(
          resample_error("resampling transform must be finite with a positive scale"));
    const SimilarityInverse inv = t->inverse_map();
    return resample(frame, reference_width, reference_height, region, SimilarityMap{inv}, sampling);
  }
  const auto& warp = std::get<PolynomialWarp>(geometry);
  if (!warp.is_valid())
    return std::unexpected(
        resample_error("polynomial warp must be order 1 or 2 with finite coefficients"));
  const auto apply = [&warp](double x, double y) { return warp.apply(x, y); };
  return resample(frame, reference_width, reference_height, region, AnyMap<decltype(apply)>{apply},
                  sampling);
}

std::expected<quorb_raster::LinearImage, Error> resample_region_with_inverse(
    const quorb_raster::LinearImage& frame, std::uint64_t reference_width,
    std::uint64_t reference_height, const GridRegion& region, const InverseMap& inverse,
    const Sampling& sampling) {
  return resample(frame, reference_width, reference_height, region, AnyMap<InverseMap>{inverse},
                  sampling);
}

}  // namespace quorb_stacking::registration
