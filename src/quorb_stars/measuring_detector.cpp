// Frame preparation of the measuring detector: hot-pixel filter, binning, noise reduction,
// structure map and its smoothing, kappa-sigma noise estimate and median.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "quorb_base/pool.hpp"
#include "quorb_imgproc/wavelets.hpp"
#include "quorb_stars/hocus_focus_star_detection.hpp"
#include "quorb_stars/internal/detector.hpp"
#include "quorb_stars/internal/kernel_sum.hpp"
#include "quorb_stars/internal/median9.hpp"
#include "quorb_stars/internal/unit_sum.hpp"
#include "quorb_stats/radix_select.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

constexpr std::size_t kRowGrain = 8;
// Rows per band of the in-place smoothing; each band keeps 2r rows of its neighbours (a few
// bands per thread, so that the kept rows stay small beside the map).
constexpr std::size_t kSmoothBand = 256;
// From this many values on, the median histograms bit patterns instead of copying and selecting.
constexpr std::size_t kRadixMedianFrom = std::size_t{1} << 16;

// Normalised (2r + 1)^2 Gaussian weights, kernel row by kernel row.
std::vector<double> gaussian_kernel(std::size_t radius, double sigma) {
  const std::size_t k = 2 * radius + 1;
  const double r = static_cast<double>(radius);
  std::vector<double> w(k * k);
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const double dj = static_cast<double>(j) - r;
      const double di = static_cast<double>(i) - r;
      w[i * k + j] = std::exp(-(dj * dj + di * di) / (2.0 * sigma * sigma));
      sum += w[i * k + j];
    }
  }
  for (double& v : w) v /= sum;
  return w;
}

// width > 2r without overflow.
bool kernel_fits(std::size_t size, std::size_t radius) {
  return size > 0 && radius <= (size - 1) / 2;
}

// The k x k sums of output rows [lo, hi) of a kernel of radius r. `fetch(row, dst)` writes input
// row `row` as `width` doubles; each row is fetched once, into a ring of k rows, before any
// output row at or below it is emitted. `emit(y, sums)` receives the sums of columns
// r ... width - r - 1 of output row y.
template <typename Fetch, typename Emit>
void sum_rows(std::size_t width, std::size_t radius, const std::vector<double>& w, std::size_t lo,
              std::size_t hi, Fetch&& fetch, Emit&& emit) {
  const std::size_t k = 2 * radius + 1;
  std::vector<double> ring(k * width);
  std::vector<double> sums(width - 2 * radius);
  std::vector<const double*> rows(k);
  const auto slot = [&](std::size_t row) { return ring.data() + (row % k) * width; };
  for (std::size_t row = lo - radius; row < lo + radius; ++row) fetch(row, slot(row));
  const internal::KernelSumFn kernel = internal::kernel_sum();
  for (std::size_t y = lo; y < hi; ++y) {
    fetch(y + radius, slot(y + radius));
    for (std::size_t a = 0; a < k; ++a) rows[a] = slot(y - radius + a);
    kernel(rows.data(), k, w.data(), sums.size(), sums.data());
    emit(y, sums.data());
  }
}

// Rows [first, end) of a plane of `width` samples rewritten in place by `rewrite(lo, hi, row_of)`
// in bands of `band` rows, side by side: each band first keeps the `halo` rows above it and below
// it (their original samples), which its neighbours overwrite, and reads them through
// `row_of(row)`; its own rows are its own to read and write in order. The kept rows go to
// `scratch` when it is large enough, else to memory of their own.
template <typename T, typename Rewrite>
void rewrite_in_bands(T* plane, std::size_t width, std::size_t first, std::size_t end,
                      std::size_t halo, std::size_t band, std::span<T> scratch, Rewrite&& rewrite) {
  if (first >= end) return;
  const std::size_t bands = (end - first + band - 1) / band;
  const std::size_t kept_rows = 2 * halo;
  std::vector<T> own;
  std::span<T> kept = scratch;
  if (kept.size() < bands * kept_rows * width) {
    own.resize(bands * kept_rows * width);
    kept = own;
  }
  const auto band_of = [&](std::size_t b) {
    const std::size_t lo = first + b * band;
    return std::pair{lo, std::min(lo + band, end)};
  };
  quorb_base::pool::parallel_for(0, bands, 1, [&](std::size_t b_lo, std::size_t b_hi) {
    for (std::size_t b = b_lo; b < b_hi; ++b) {
      const auto [lo, hi] = band_of(b);
      T* keep = kept.data() + b * kept_rows * width;
      std::copy_n(plane + (lo - halo) * width, halo * width, keep);
      std::copy_n(plane + hi * width, halo * width, keep + halo * width);
    }
  });
  quorb_base::pool::parallel_for(0, bands, 1, [&](std::size_t b_lo, std::size_t b_hi) {
    for (std::size_t b = b_lo; b < b_hi; ++b) {
      const auto [lo, hi] = band_of(b);
      const T* keep = kept.data() + b * kept_rows * width;
      rewrite(lo, hi, [&, lo = lo, hi = hi](std::size_t row) -> const T* {
        return row < lo    ? keep + (row - (lo - halo)) * width
               : row >= hi ? keep + (halo + row - hi) * width
                           : plane + row * width;
      });
    }
  });
}

// The smallest difference |c - m| at which the hot-pixel filter replaces a sample, none when no
// difference does: for integers, |c - m| > threshold holds exactly from floor(threshold) + 1 on
// (every difference for a negative threshold, none for NaN or from the largest sample on).
std::optional<std::uint16_t> hotpixel_least(double threshold) {
  if (!(threshold < 65535.0)) return std::nullopt;
  if (threshold < 0.0) return 0;
  return static_cast<std::uint16_t>(std::floor(threshold) + 1.0);
}

// Rows per band of the in-place filters.
constexpr std::size_t kFilterBand = 64;

}  // namespace

void apply_hotpixel_filter(std::span<const std::uint16_t> source,
                           std::span<std::uint16_t> destination, std::size_t width,
                           std::size_t height, double threshold) {
  const std::optional<std::uint16_t> least = hotpixel_least(threshold);
  const std::uint16_t* src = source.data();
  std::uint16_t* dst = destination.data();
  const internal::Median9Fn median = internal::median9();
  quorb_base::pool::parallel_for(0, height, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      const std::uint16_t* row = src + y * width;
      std::uint16_t* out = dst + y * width;
      if (!least || width < 3 || y == 0 || y + 1 >= height) {
        std::copy_n(row, width, out);
        continue;
      }
      out[0] = row[0];
      out[width - 1] = row[width - 1];
      median(row - width, row, row + width, width - 2, *least, out + 1);
    }
  });
}

std::vector<std::uint16_t> bin_average(std::span<const std::uint16_t> image, std::size_t width,
                                       std::size_t height, std::size_t factor) {
  const std::size_t ow = width / factor, oh = height / factor;
  std::vector<std::uint16_t> out(ow * oh);
  // A 64-bit sum: no overflow even for factors above 256.
  const std::uint64_t area = static_cast<std::uint64_t>(factor) * factor;
  quorb_base::pool::parallel_for(0, oh, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      for (std::size_t x = 0; x < ow; ++x) {
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < factor; ++j) {
          const std::uint16_t* row = image.data() + (y * factor + j) * width + x * factor;
          for (std::size_t i = 0; i < factor; ++i) sum += row[i];
        }
        out[y * ow + x] = static_cast<std::uint16_t>((sum + area / 2) / area);
      }
    }
  });
  return out;
}

std::vector<std::uint16_t> apply_gaussian_blur(std::span<const std::uint16_t> image,
                                               std::size_t width, std::size_t height,
                                               std::size_t radius) {
  std::vector<std::uint16_t> out(image.begin(), image.end());
  internal::gaussian_blur_in_place(out, width, height, radius, {});
  return out;
}

std::vector<double> create_structure_map(std::span<const std::uint16_t> image, std::size_t width,
                                         std::size_t height, const DetectionParams& params) {
  std::vector<double> map(width * height);
  internal::create_structure_map_into(image, width, height, params, map);
  return map;
}

void smooth_gaussian(std::span<double> map, std::size_t width, std::size_t height,
                     std::size_t radius) {
  if (!kernel_fits(width, radius) || !kernel_fits(height, radius)) return;
  const double k = static_cast<double>(2 * radius + 1);
  const auto w = gaussian_kernel(radius, k / 3.0);
  double* plane = map.data();
  // Each row is read before it is written: the band's ring holds the rows its sums still need.
  rewrite_in_bands(
      plane, width, radius, height - radius, radius, kSmoothBand, std::span<double>{},
      [&](std::size_t lo, std::size_t hi, const auto& row_of) {
        sum_rows(
            width, radius, w, lo, hi,
            [&](std::size_t row, double* dst) { std::copy_n(row_of(row), width, dst); },
            [&](std::size_t y, const double* sums) {
              std::copy_n(sums, width - 2 * radius, plane + y * width + radius);
            });
      });
}

namespace {

// Terms per chunk of the ordered sum.
constexpr std::size_t kSumChunk = 8192;
constexpr double kTwo53 = 9007199254740992.0;

// One term of an ordered sum and whether it counts as kept.
struct Addend {
  double x = 0.0;
  bool kept = false;
};

struct OrderedSum {
  double sum = 0.0;
  std::size_t kept = 0;
};

// fl(... fl(fl(0 + x_0) + x_1) ... + x_{n-1}), x_i = term(i).x: the sum in index order, each
// addition rounded to nearest, bit for bit, with the count of kept terms. While the running sum
// s stays in the binade [2^e, 2^(e+1)], its grid is the multiples of u = 2^(e-52), so adding a
// non-negative x rounds to s + round(x / u) u, a tie to the even multiple: given the parity of s
// before it, a chunk's additions are one exact integer sum, which chunks compute side by side
// (`chunk(a, b, 1 / u)` is the kernel's reading of terms [a, b)). A chunk that leaves the binade,
// holds a negative or a large term is added one term after the other.
template <typename Run, typename Term>
OrderedSum ordered_sum(std::size_t n, Run&& chunk, Term&& term) {
  OrderedSum out;
  double& s = out.sum;
  std::size_t i = 0;
  const auto serial = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const Addend a = term(k);
      s += a.x;
      out.kept += a.kept ? 1 : 0;
    }
  };
  // Chunks speculated on the current binade; doubled after a round that held, cut back to the
  // chunks that held after one that did not.
  std::size_t span = 1;
  std::vector<internal::UnitSum> chunks;
  while (i < n) {
    if (!(s >= 0x1p-900 && s < 0x1p900)) {
      const std::size_t hi = std::min(n, i + kSumChunk);
      serial(i, hi);
      i = hi;
      continue;
    }
    const int e = std::ilogb(s);
    const double inv_u = std::ldexp(1.0, 52 - e);
    const double u = std::ldexp(1.0, e - 52);
    double units = s * inv_u;
    const std::size_t count = std::min(span, (n - i + kSumChunk - 1) / kSumChunk);
    chunks.assign(count, internal::UnitSum{});
    quorb_base::pool::parallel_for(0, count, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) {
        const std::size_t a = i + c * kSumChunk;
        chunks[c] = chunk(a, std::min(n, a + kSumChunk), inv_u);
      }
    });
    std::size_t held = 0;
    while (held < count && chunks[held].exact) {
      // units is an integer below 2^53.
      const std::size_t parity = static_cast<std::uint64_t>(units) & 1;
      const double next = units + chunks[held].units[parity];
      if (!(next < kTwo53)) break;
      units = next;
      out.kept += chunks[held].kept;
      ++held;
    }
    s = units * u;
    i = std::min(n, i + held * kSumChunk);
    if (held == count) {
      span = std::min<std::size_t>(span * 2, std::size_t{1} << 20);
    } else {
      const std::size_t hi = std::min(n, i + kSumChunk);
      serial(i, hi);
      i = hi;
      span = std::max<std::size_t>(held, 1);
    }
  }
  return out;
}

internal::UnitSum unit_sum_of(const double* values, std::size_t n, const internal::UnitPass& p) {
  return internal::unit_sum()(values, n, p);
}

internal::UnitSum unit_sum_of(const std::uint16_t* values, std::size_t n,
                              const internal::UnitPass& p) {
  return internal::unit_sum_u16()(values, n, p);
}

// Sums in index order in 64-bit floats, whatever the element type. A value left out adds +0,
// which leaves the sum as it is (the sum starts at +0 and so is never -0).
template <typename T>
std::pair<double, double> kappa_sigma(std::span<const T> values, double kappa) {
  if (values.empty()) return {1.0, 1.0};
  constexpr double kEps = 2.220446049250313e-16;
  // One sum of a pass: its chunks through the kernel, its single terms by the same rule.
  const auto sum = [&](const internal::UnitPass& pass) {
    const auto term = [&](std::size_t i) {
      const auto v = static_cast<double>(values[i]);
      const bool kept = pass.keep_all || (pass.lower < v && v < pass.upper);
      const double x = pass.squares ? (v - pass.mean) * (v - pass.mean) : v;
      return Addend{kept ? x : 0.0, kept};
    };
    const auto chunk = [&](std::size_t lo, std::size_t hi, double inv_u) {
      internal::UnitPass p = pass;
      p.inv_u = inv_u;
      return unit_sum_of(values.data() + lo, hi - lo, p);
    };
    return ordered_sum(values.size(), chunk, term);
  };
  // The sum and the count of the kept values in one pass, then the squares about their mean.
  const auto stats = [&](internal::UnitPass pass) -> std::optional<std::pair<double, double>> {
    const OrderedSum total = sum(pass);
    if (total.kept == 0) return std::nullopt;
    const double count = static_cast<double>(total.kept);
    pass.squares = true;
    pass.mean = total.sum / count;
    return std::pair{std::sqrt(sum(pass).sum / count), pass.mean};
  };
  auto [sigma, mean] = *stats(internal::UnitPass{});
  for (int pass = 0; pass < 4; ++pass) {
    const double upper = (mean + kappa * sigma) - kEps;
    const auto next = stats(internal::UnitPass{.keep_all = false, .lower = kEps, .upper = upper});
    if (!next) break;
    const bool converged = std::fabs(next->first - sigma) <= 1e-5;
    sigma = next->first;
    mean = next->second;
    if (converged) break;
  }
  return {sigma, mean};
}

}  // namespace

std::pair<double, double> kappa_sigma_noise_estimate(std::span<const double> values, double kappa) {
  return kappa_sigma(values, kappa);
}

double calculate_median(std::span<const double> values) {
  const std::size_t n = values.size();
  const std::size_t mid = n / 2;
  if (n >= kRadixMedianFrom) {
    // Read in place, no copy. The values are never NaN, so the total order and `<` agree on
    // them (the two zeros aside, which no map or sample list holds as -0).
    const quorb_stats::AdjacentRanks r = quorb_stats::radix_select_adjacent(values, mid);
    return n % 2 == 1 ? r.at : (r.below + r.at) / 2.0;
  }
  return quorb_stats::median_f64(values).value_or(0.0);
}

}  // namespace quorb_stars::hocus_focus_star_detection

namespace quorb_stars::internal {

std::pair<double, double> kappa_sigma_noise_estimate_u16(std::span<const std::uint16_t> values,
                                                         double kappa) {
  return hocus_focus_star_detection::kappa_sigma(values, kappa);
}

void hotpixel_filter_in_place(std::span<std::uint16_t> image, std::size_t width, std::size_t height,
                              double threshold) {
  using namespace hocus_focus_star_detection;
  const std::optional<std::uint16_t> least = hotpixel_least(threshold);
  if (!least || width < 3 || height < 3) return;
  const internal::Median9Fn median = internal::median9();
  std::uint16_t* plane = image.data();
  // Row y is written back once row y + 1, which reads it, has been filtered.
  rewrite_in_bands(plane, width, 1, height - 1, 1, kFilterBand, std::span<std::uint16_t>{},
                   [&](std::size_t lo, std::size_t hi, const auto& row_of) {
                     std::vector<std::uint16_t> rows(2 * width);
                     std::uint16_t* done = rows.data();
                     std::uint16_t* next = rows.data() + width;
                     for (std::size_t y = lo; y < hi; ++y) {
                       median(row_of(y - 1), plane + y * width, row_of(y + 1), width - 2, *least,
                              next + 1);
                       if (y > lo) std::copy_n(done + 1, width - 2, plane + (y - 1) * width + 1);
                       std::swap(done, next);
                     }
                     std::copy_n(done + 1, width - 2, plane + (hi - 1) * width + 1);
                   });
}

void gaussian_blur_in_place(std::span<std::uint16_t> image, std::size_t width, std::size_t height,
                            std::size_t radius, std::span<std::uint16_t> scratch) {
  using namespace hocus_focus_star_detection;
  std::uint16_t* plane = image.data();
  // A kernel that cannot fit would only produce the all-black image: it is never built.
  if (!kernel_fits(width, radius) || !kernel_fits(height, radius)) {
    quorb_base::pool::parallel_for(0, height, kRowGrain, [&](std::size_t lo, std::size_t hi) {
      std::fill(plane + lo * width, plane + hi * width, std::uint16_t{0});
    });
    return;
  }
  const auto w = gaussian_kernel(radius, static_cast<double>(radius) / 2.0);
  rewrite_in_bands(plane, width, radius, height - radius, radius, kFilterBand, scratch,
                   [&](std::size_t lo, std::size_t hi, const auto& row_of) {
                     sum_rows(
                         width, radius, w, lo, hi,
                         [&](std::size_t row, double* dst) {
                           const std::uint16_t* src = row_of(row);
                           for (std::size_t x = 0; x < width; ++x)
                             dst[x] = static_cast<double>(src[x]);
                         },
                         [&](std::size_t y, const double* sums) {
                           std::uint16_t* o = plane + y * width;
                           std::fill_n(o, radius, std::uint16_t{0});
                           for (std::size_t i = 0; i + 2 * radius < width; ++i)
                             o[radius + i] =
                                 static_cast<std::uint16_t>(std::clamp(sums[i], 0.0, 65535.0));
                           std::fill_n(o + width - radius, radius, std::uint16_t{0});
                         });
                   });
  // The black rows above and below the interior, read by the first and last bands from their
  // kept copies only.
  std::fill_n(plane, radius * width, std::uint16_t{0});
  std::fill_n(plane + (height - radius) * width, radius * width, std::uint16_t{0});
}

namespace {

// Samples per block of the in-place widening: a block is read whole before it is written.
constexpr std::size_t kWidenBlock = 512;
// Below this many samples left, the widening finishes on the calling thread.
constexpr std::size_t kWidenSerialTail = std::size_t{1} << 16;

// Turns the float plane held in the upper half of the map's storage into the map, front to back.
// Writing map[i] overwrites the plane's samples 2i - n and 2i + 1 - n, none above i: samples
// [lo, hi) can be widened side by side once every sample below 2hi - n has been read, so each
// parallel round widens half of what is left. `value(i, plane_sample)` gives map[i].
template <typename Value>
void widen_upper_plane(std::byte* storage, std::size_t n, Value&& value) {
  const std::byte* plane = storage + n * sizeof(float);
  const auto widen = [&](std::size_t lo, std::size_t hi) {
    float in[kWidenBlock];
    double out[kWidenBlock];
    for (std::size_t b = lo; b < hi; b += kWidenBlock) {
      const std::size_t m = std::min(kWidenBlock, hi - b);
      std::memcpy(in, plane + b * sizeof(float), m * sizeof(float));
      for (std::size_t i = 0; i < m; ++i) out[i] = value(b + i, in[i]);
      std::memcpy(storage + b * sizeof(double), out, m * sizeof(double));
    }
  };
  std::size_t done = 0;
  while (n - done > kWidenSerialTail) {
    const std::size_t hi = done + (n - done) / 2;
    quorb_base::pool::parallel_for(done, hi, std::size_t{1} << 16, widen);
    done = hi;
  }
  widen(done, n);
}

}  // namespace

void create_structure_map_into(std::span<const std::uint16_t> image, std::size_t width,
                               std::size_t height,
                               const hocus_focus_star_detection::DetectionParams& params,
                               std::span<double> map) {
  using hocus_focus_star_detection::StructureRemoval;
  const std::size_t n = width * height;
  if (map.size() != n || image.size() != n) throw std::logic_error("map and image sizes differ");
  if (n == 0) return;
  constexpr std::size_t kChunk = 1 << 16;
  // The float planes live in the map's own storage until the map is written over them: the lower
  // half is the remover's scratch plane, the upper half its working plane.
  auto* storage = reinterpret_cast<std::byte*>(map.data());
  const std::span<float> scratch(reinterpret_cast<float*>(storage), n);
  const std::span<float> work(reinterpret_cast<float*>(storage) + n, n);
  quorb_base::pool::parallel_for(0, n, kChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) work[i] = static_cast<float>(image[i]);
  });
  const quorb_imgproc::wavelets::StructureRemover remover{params.structure_layers};
  if (params.structure_removal == StructureRemoval::kAtrous) {
    remover.smooth_atrous_chain_into(work, scratch, width, height);
    // The chain's detail step, max(image - smoothed, 0) in floats, then widened.
    widen_upper_plane(storage, n, [&](std::size_t i, float smoothed) {
      const float d = static_cast<float>(image[i]) - smoothed;
      return static_cast<double>(d > 0.0f ? d : 0.0f);
    });
  } else {
    remover.remove_structures_filtered_f32_into(work, scratch, width, height);
    widen_upper_plane(storage, n, [&](std::size_t i, float residual) {
      const double d = static_cast<double>(image[i]) - static_cast<double>(residual);
      return d > 0.0 ? d : 0.0;
    });
  }
}

}  // namespace quorb_stars::internal
