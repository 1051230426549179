// Normalization maps: identity and global forms, validation, axis weights, the row normalizer
// and the apply paths.
#include "quorb_stacking/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/internal/normalization.hpp"

namespace quorb_stacking::normalization {
namespace {

// Rows per parallel task in apply_region. Consecutive rows share tile-row pairs, so one band can
// reuse its cached coefficients.
constexpr std::uint64_t kBandRows = 64;
// Whole pixels per task in apply_global, so every chunk starts at channel 0.
constexpr std::uint64_t kChunkPixels = 4096;

Error failure(std::string message) {
  return Error::with_message(Error::Kind::kNormalization, std::move(message));
}

// b must be non-zero; callers pass constants or a tile size already checked by validate.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
  return a / b + (a % b != 0);
}

bool all_finite(const std::vector<float>& v) noexcept {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// g is the coordinate in tile units, measured from tile 0's centre. With tile_size 64 and 3 tiles,
// i = 96 gives g = 96.5 / 64 − 0.5 ≈ 1.008, so lower = 1, upper = 2 and weight ≈ 0.008. i = 10
// gives a negative g, clamped to tile 0. tiles must be at least 1, or tiles − 1 wraps.
AxisWeights axis_weights(std::uint64_t i, std::uint64_t tiles, std::uint64_t tile_size) noexcept {
  float g = (static_cast<float>(i) + 0.5F) / static_cast<float>(tile_size) - 0.5F;
  g = std::max(g, 0.0F);
  g = std::min(g, static_cast<float>(tiles - 1));
  const float fl = std::floor(g);
  const auto lower = static_cast<std::uint64_t>(fl);
  const std::uint64_t upper = std::min(lower + 1, tiles - 1);
  // When clamped to the last tile, or with a single tile, lower equals upper and the weight is
  // forced to 0.
  return {lower, upper, upper != lower ? g - fl : 0.0F};
}

std::vector<AxisWeights> axis_weights_range(std::uint64_t first, std::uint64_t count,
                                            std::uint64_t tiles, std::uint64_t tile_size) {
  std::vector<AxisWeights> out(count);
  for (std::uint64_t k = 0; k < count; ++k) out[k] = axis_weights(first + k, tiles, tile_size);
  return out;
}

// One tile of size max(width, height) makes both tile counts 1, so the map is global and passes
// validate when the dimensions are non-zero.
NormalizationMap NormalizationMap::identity_of(std::uint64_t width, std::uint64_t height,
                                               std::uint64_t channels) {
  NormalizationMap m;
  m.width = width;
  m.height = height;
  m.channels = channels;
  m.tile_size = std::max(width, height);
  m.tiles_x = 1;
  m.tiles_y = 1;
  m.gains.assign(channels, 1.0F);
  m.offsets.assign(channels, 0.0F);
  return m;
}

NormalizationMap NormalizationMap::identity(const LinearImage& image) {
  return identity_of(image.width(), image.height(), image.channels());
}

std::expected<void, Error> NormalizationMap::validate() const {
  if (schema_version != 1) {
    return std::unexpected(
        failure("unsupported normalization map schema version " + std::to_string(schema_version)));
  }
  // These must be non-zero before the checks below divide by tile_size.
  if (width == 0 || height == 0 || channels == 0 || tile_size == 0) {
    return std::unexpected(failure("normalization map dimensions must be non-zero"));
  }
  if (tiles_x != ceil_div(width, tile_size) || tiles_y != ceil_div(height, tile_size)) {
    return std::unexpected(failure("normalization tile grid does not match image dimensions"));
  }
  // A tile size under 16 is allowed only when one tile covers the whole image.
  if (tile_size < 16 && (tiles_x > 1 || tiles_y > 1)) {
    return std::unexpected(failure("local normalization tile size must be at least 16 pixels"));
  }
  std::uint64_t tiles = 0;
  std::uint64_t entries = 0;
  // The product is checked for overflow before sizes are compared, so a huge grid cannot wrap to a
  // small entry count.
  if (__builtin_mul_overflow(tiles_x, tiles_y, &tiles) ||
      __builtin_mul_overflow(tiles, channels, &entries)) {
    return std::unexpected(failure("normalization map dimensions overflow"));
  }
  if (gains.size() != entries || offsets.size() != entries) {
    return std::unexpected(failure("normalization coefficient count does not match the tile grid"));
  }
  if (!all_finite(gains) || !all_finite(offsets)) {
    return std::unexpected(failure("normalization coefficients must be finite"));
  }
  return {};
}

std::expected<void, Error> NormalizationMap::apply(LinearImage& image) const {
  QUORB_TRY(validate());
  if (image.width() != width || image.height() != height || image.channels() != channels) {
    return std::unexpected(failure("normalization map and image dimensions do not match"));
  }
  return apply_region(image, 0, 0);
}

// x0 and y0 place the image on the grid, so tiles are chosen by grid coordinates, not by the
// image's own coordinates.
std::expected<void, Error> NormalizationMap::apply_region(LinearImage& image, std::uint64_t x0,
                                                          std::uint64_t y0) const {
  QUORB_TRY(validate());
  std::uint64_t x_end = 0;
  std::uint64_t y_end = 0;
  if (__builtin_add_overflow(x0, image.width(), &x_end) ||
      __builtin_add_overflow(y0, image.height(), &y_end)) {
    return std::unexpected(failure("normalization region overflows"));
  }
  if (image.channels() != channels || x_end > width || y_end > height) {
    return std::unexpected(failure("normalization region exceeds the fitted image grid"));
  }
  // A global map has one gain and offset per channel, so the position of the region does not
  // matter.
  if (is_global()) return apply_global(image);
  // Column weights are computed once for the region and shared read-only by every worker.
  const RowNormalizer normalizer(*this, x0, image.width());
  const std::uint64_t row = image.width() * channels;
  const std::uint64_t rows = image.height();
  std::span<float> samples = image.samples();
  quorb_base::pool::parallel_for(
      0, ceil_div(rows, kBandRows), 1, [&](std::size_t lo, std::size_t hi) {
        RowCoefficients coefficients;
        for (std::size_t band = lo; band < hi; ++band) {
          const std::uint64_t first = band * kBandRows;
          const std::uint64_t count = std::min(kBandRows, rows - first);
          // y0 + first turns the band's first local row into a grid row for the vertical weights.
          normalizer.apply(coefficients, samples.subspan(first * row, count * row), y0 + first);
        }
      });
  return {};
}

std::expected<void, Error> NormalizationMap::apply_global(LinearImage& image) const {
  QUORB_TRY(validate());
  if (!is_global()) return std::unexpected(failure("normalization map is not global"));
  if (image.channels() != channels) {
    return std::unexpected(failure("normalization channel count does not match"));
  }
  const internal::AffineKernel affine = internal::normalization_kernels().affine;
  // The pixel count comes from the image, so a global map applies to any width and height with the
  // right channel count.
  const std::uint64_t pixels = image.width() * image.height();
  float* samples = image.samples().data();
  quorb_base::pool::parallel_for(
      0, ceil_div(pixels, kChunkPixels), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t chunk = lo; chunk < hi; ++chunk) {
          const std::uint64_t first = chunk * kChunkPixels;
          const std::uint64_t count = std::min(kChunkPixels, pixels - first);
          affine(samples + first * channels, count * channels, channels, gains.data(),
                 offsets.data());
        }
      });
  return {};
}

// A plain mean over tiles: edge tiles count as much as full ones. The map itself is not validated
// here.
NormalizationMap NormalizationMap::global_equivalent() const {
  NormalizationMap m = identity_of(width, height, channels);
  const std::uint64_t tiles = tiles_x * tiles_y;
  for (std::uint64_t c = 0; c < channels; ++c) {
    float g = 0.0F;
    float o = 0.0F;
    for (std::uint64_t t = 0; t < tiles; ++t) {
      g += gains[t * channels + c];
      o += offsets[t * channels + c];
    }
    m.gains[c] = g / static_cast<float>(tiles);
    m.offsets[c] = o / static_cast<float>(tiles);
  }
  return m;
}

// columns_ stays empty for a global map, whose apply path never reads it.
RowNormalizer::RowNormalizer(const NormalizationMap& map, std::uint64_t x0, std::uint64_t width)
    : map_(&map), width_(width) {
  if (!map.is_global()) columns_ = axis_weights_range(x0, width, map.tiles_x, map.tile_size);
}

void RowNormalizer::apply(RowCoefficients& coefficients, std::span<float> band,
                          std::uint64_t first_row) const {
  const NormalizationMap& m = *map_;
  const std::uint64_t channels = m.channels;
  const std::uint64_t row = width_ * channels;
  // This guards the division below against a zero width or zero channels.
  if (row == 0) return;
  // Rows are counted by truncation, so a partial trailing row is left unchanged.
  const std::uint64_t rows = band.size() / row;
  const internal::NormalizationKernels& kernels = internal::normalization_kernels();
  if (m.is_global()) {
    kernels.affine(band.data(), rows * row, channels, m.gains.data(), m.offsets.data());
    return;
  }
  // Only the vertical weight changes between rows that lie between the same two tile rows, so the
  // column blend is rebuilt only when that pair changes.
  for (std::uint64_t r = 0; r < rows; ++r) {
    const AxisWeights wy = axis_weights(first_row + r, m.tiles_y, m.tile_size);
    if (!coefficients.has_pair || coefficients.lower != wy.lower ||
        coefficients.upper != wy.upper) {
      coefficients.gains_lower.resize(row);
      coefficients.gains_upper.resize(row);
      coefficients.offsets_lower.resize(row);
      coefficients.offsets_upper.resize(row);
      for (std::uint64_t i = 0; i < width_; ++i) {
        const AxisWeights& wx = columns_[i];
        // weight goes to the upper tile column and rest to the lower.
        const float rest = 1.0F - wx.weight;
        for (std::uint64_t c = 0; c < channels; ++c) {
          const auto at = [&](std::uint64_t tx, std::uint64_t ty) {
            return (ty * m.tiles_x + tx) * channels + c;
          };
          const std::uint64_t k = i * channels + c;
          // The _lower vectors blend along tile row wy.lower and the _upper vectors along
          // wy.upper, one entry per column and channel.
          coefficients.gains_lower[k] =
              m.gains[at(wx.upper, wy.lower)] * wx.weight + m.gains[at(wx.lower, wy.lower)] * rest;
          coefficients.gains_upper[k] =
              m.gains[at(wx.upper, wy.upper)] * wx.weight + m.gains[at(wx.lower, wy.upper)] * rest;
          coefficients.offsets_lower[k] = m.offsets[at(wx.upper, wy.lower)] * wx.weight +
                                          m.offsets[at(wx.lower, wy.lower)] * rest;
          coefficients.offsets_upper[k] = m.offsets[at(wx.upper, wy.upper)] * wx.weight +
                                          m.offsets[at(wx.lower, wy.upper)] * rest;
        }
      }
      coefficients.has_pair = true;
      coefficients.lower = wy.lower;
      coefficients.upper = wy.upper;
    }
    // Both tile-row coefficient sets and the row's vertical weight go to the kernel, one row at a
    // time.
    kernels.interpolated(band.data() + r * row, row, coefficients.gains_lower.data(),
                         coefficients.gains_upper.data(), coefficients.offsets_lower.data(),
                         coefficients.offsets_upper.data(), wy.weight);
  }
}

}  // namespace quorb_stacking::normalization
