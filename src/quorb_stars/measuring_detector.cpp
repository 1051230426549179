// Frame preparation of the measuring detector: hot-pixel filter, binning, noise reduction,
// structure map and its smoothing, kappa-sigma noise estimate and median.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "quorb_base/pool.hpp"
#include "quorb_imgproc/wavelets.hpp"
#include "quorb_stars/hocus_focus_star_detection.hpp"
#include "quorb_stars/internal/detector.hpp"
#include "quorb_stars/internal/kernel_sum.hpp"
#include "quorb_stats/radix_select.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

constexpr std::size_t kRowGrain = 8;
// Rows per task of the kernel sums: each task first fills its ring with 2r rows.
constexpr std::size_t kSumGrain = 32;
// Rows per band of the in-place smoothing; each band keeps 2r rows of its neighbours.
constexpr std::size_t kSmoothBand = 128;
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

inline void sort2(std::uint16_t* a, std::uint16_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t lo = std::min(a[i], b[i]);
    const std::uint16_t hi = std::max(a[i], b[i]);
    a[i] = lo;
    b[i] = hi;
  }
}

}  // namespace

void apply_hotpixel_filter(std::span<const std::uint16_t> source,
                           std::span<std::uint16_t> destination, std::size_t width,
                           std::size_t height, double threshold) {
  std::copy(source.begin(), source.end(), destination.begin());
  if (width < 3 || height < 3) return;
  const std::size_t n = width - 2;
  quorb_base::pool::parallel_for(1, height - 1, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::uint16_t> buf(9 * n);
    std::uint16_t* p[9];
    for (std::size_t k = 0; k < 9; ++k) p[k] = buf.data() + k * n;
    for (std::size_t y = lo; y < hi; ++y) {
      for (std::size_t dy = 0; dy < 3; ++dy) {
        const std::uint16_t* row = source.data() + (y + dy - 1) * width;
        for (std::size_t dx = 0; dx < 3; ++dx) std::copy_n(row + dx, n, p[dy * 3 + dx]);
      }
      // The 19-exchange median-of-nine network; the median ends in p[4].
      constexpr int kNet[19][2] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2},
                                   {4, 5}, {7, 8}, {0, 3}, {5, 8}, {4, 7}, {3, 6}, {1, 4},
                                   {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
      for (const auto& e : kNet) sort2(p[e[0]], p[e[1]], n);
      const std::uint16_t* centre = source.data() + y * width + 1;
      std::uint16_t* out = destination.data() + y * width + 1;
      for (std::size_t x = 0; x < n; ++x) {
        const double m = p[4][x];
        if (std::fabs(static_cast<double>(centre[x]) - m) > threshold) out[x] = p[4][x];
      }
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
  std::vector<std::uint16_t> out(width * height, 0);
  // A kernel that cannot fit would only produce the all-black image: it is never built.
  if (!kernel_fits(width, radius) || !kernel_fits(height, radius)) return out;
  const auto w = gaussian_kernel(radius, static_cast<double>(radius) / 2.0);
  quorb_base::pool::parallel_for(
      radius, height - radius, kSumGrain, [&](std::size_t lo, std::size_t hi) {
        sum_rows(
            width, radius, w, lo, hi,
            [&](std::size_t row, double* dst) {
              const std::uint16_t* src = image.data() + row * width;
              for (std::size_t x = 0; x < width; ++x) dst[x] = static_cast<double>(src[x]);
            },
            [&](std::size_t y, const double* sums) {
              std::uint16_t* o = out.data() + y * width + radius;
              for (std::size_t i = 0; i + 2 * radius < width; ++i)
                o[i] = static_cast<std::uint16_t>(std::clamp(sums[i], 0.0, 65535.0));
            });
      });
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
  // In place, band by band. Each band first keeps the r rows above and below it, which its
  // neighbours overwrite; its own rows are read before it writes them.
  const std::size_t first = radius, end = height - radius;
  const std::size_t bands = (end - first + kSmoothBand - 1) / kSmoothBand;
  const std::size_t halo_rows = 2 * radius;
  std::vector<double> halo(bands * halo_rows * width);
  const auto band_of = [&](std::size_t b) {
    const std::size_t lo = first + b * kSmoothBand;
    return std::pair{lo, std::min(lo + kSmoothBand, end)};
  };
  quorb_base::pool::parallel_for(0, bands, 1, [&](std::size_t b_lo, std::size_t b_hi) {
    for (std::size_t b = b_lo; b < b_hi; ++b) {
      const auto [lo, hi] = band_of(b);
      double* kept = halo.data() + b * halo_rows * width;
      std::copy_n(map.data() + (lo - radius) * width, radius * width, kept);
      std::copy_n(map.data() + hi * width, radius * width, kept + radius * width);
    }
  });
  quorb_base::pool::parallel_for(0, bands, 1, [&](std::size_t b_lo, std::size_t b_hi) {
    for (std::size_t b = b_lo; b < b_hi; ++b) {
      const auto [lo, hi] = band_of(b);
      const double* kept = halo.data() + b * halo_rows * width;
      sum_rows(
          width, radius, w, lo, hi,
          [&](std::size_t row, double* dst) {
            const double* src = row < lo    ? kept + (row - (lo - radius)) * width
                                : row >= hi ? kept + (radius + row - hi) * width
                                            : map.data() + row * width;
            std::copy_n(src, width, dst);
          },
          [&](std::size_t y, const double* sums) {
            std::copy_n(sums, width - 2 * radius, map.data() + y * width + radius);
          });
    }
  });
}

namespace {

// Terms per chunk of the ordered sum.
constexpr std::size_t kSumChunk = 8192;

// One chunk's terms scaled to units u of the running sum's last place and rounded to integers,
// with whether that stands for the chunk's additions: every term non-negative, below 2^52 u and
// not a tie. The integers are summed as doubles in four lanes: below 2^53 every partial sum is
// exact whatever the order, and a sum that reaches 2^53 stays there, which the caller refuses.
struct ChunkUnits {
  double units = 0.0;
  bool exact = false;
};

template <typename Term>
ChunkUnits chunk_units(Term& term, std::size_t lo, std::size_t hi, double inv_u) {
  constexpr double kTwo52 = 4503599627370496.0;
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  bool exact = true;
  const auto add = [&](std::size_t i, double& acc) {
    const double q = term(i) * inv_u;
    // q + 2^52 - 2^52 rounds q to the nearest integer, ties to even, for 0 <= q < 2^52.
    const double r = (q + kTwo52) - kTwo52;
    const bool ok = (q >= 0.0) & (q < kTwo52) & (std::fabs(r - q) != 0.5);
    exact &= ok;
    acc += ok ? r : 0.0;
  };
  std::size_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) add(i + k, lane[k]);
  }
  for (; i < hi; ++i) add(i, lane[0]);
  return {(lane[0] + lane[1]) + (lane[2] + lane[3]), exact};
}

// fl(... fl(fl(0 + x_0) + x_1) ... + x_{n-1}), x_i = term(i): the sum in index order, each
// addition rounded to nearest, bit for bit. While the running sum s stays in the binade
// [2^e, 2^(e+1)], its grid is the multiples of u = 2^(e-52), so adding a non-negative x that
// is no tie rounds to s + round(x / u) u: a chunk's additions are one exact integer sum, which
// chunks compute side by side. A chunk that leaves the binade, holds a tie, a negative or a
// large term is added one term after the other.
template <typename Term>
double ordered_sum(std::size_t n, Term&& term) {
  constexpr double kTwo53 = 9007199254740992.0;
  double s = 0.0;
  std::size_t i = 0;
  const auto serial = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) s += term(k);
  };
  // Chunks speculated on the current binade; doubled after a round that held, cut back to the
  // chunks that held after one that did not.
  std::size_t span = 1;
  std::vector<ChunkUnits> chunks;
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
    chunks.assign(count, ChunkUnits{});
    quorb_base::pool::parallel_for(0, count, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) {
        const std::size_t a = i + c * kSumChunk;
        chunks[c] = chunk_units(term, a, std::min(n, a + kSumChunk), inv_u);
      }
    });
    std::size_t held = 0;
    while (held < count && chunks[held].exact && units + chunks[held].units < kTwo53) {
      units += chunks[held].units;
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
  return s;
}

template <typename T, typename Keep>
std::size_t count_kept(std::span<const T> values, Keep& keep) {
  std::atomic<std::size_t> count{0};
  quorb_base::pool::parallel_for(0, values.size(), 1 << 16, [&](std::size_t lo, std::size_t hi) {
    std::size_t local = 0;
    for (std::size_t i = lo; i < hi; ++i) local += keep(static_cast<double>(values[i])) ? 1 : 0;
    count.fetch_add(local, std::memory_order_relaxed);
  });
  return count.load();
}

// Sums in index order in 64-bit floats, whatever the element type. A value left out adds +0,
// which leaves the sum as it is (the sum starts at +0 and so is never -0).
template <typename T>
std::pair<double, double> kappa_sigma(std::span<const T> values, double kappa) {
  if (values.empty()) return {1.0, 1.0};
  constexpr double kEps = 2.220446049250313e-16;
  auto stats = [&](auto keep) -> std::optional<std::pair<double, double>> {
    const std::size_t count = count_kept(values, keep);
    if (count == 0) return std::nullopt;
    const double sum = ordered_sum(values.size(), [&](std::size_t i) {
      const auto v = static_cast<double>(values[i]);
      return keep(v) ? v : 0.0;
    });
    const double mean = sum / static_cast<double>(count);
    const double sq = ordered_sum(values.size(), [&](std::size_t i) {
      const auto v = static_cast<double>(values[i]);
      return keep(v) ? (v - mean) * (v - mean) : 0.0;
    });
    return std::pair{std::sqrt(sq / static_cast<double>(count)), mean};
  };
  auto [sigma, mean] = *stats([](double) { return true; });
  for (int pass = 0; pass < 4; ++pass) {
    const double upper = (mean + kappa * sigma) - kEps;
    const auto next = stats([&](double v) { return kEps < v && v < upper; });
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
