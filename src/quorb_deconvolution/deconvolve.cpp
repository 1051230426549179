// The damped Richardson–Lucy engine: option checks, the PSF kernel, the per-channel restoration
// and the parallel run over the channels.
#include "quorb_deconvolution/deconvolve.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_deconvolution {
namespace {

using quorb_base::Fill;
using quorb_base::LargeBuffer;

using ChannelResult = std::expected<RestoredChannel, DeconvolutionError>;

// Smallest normal f32: the floor of every divisor.
constexpr float kTiny = 0x1p-126f;
// Elements per pool task of the element-wise steps.
constexpr std::size_t kElementGrain = 65536;

constexpr const char* kLayout = "dimensions must be non-zero and channel count must be 1 or 3";

std::unexpected<DeconvolutionError> fail(std::string message) {
  return std::unexpected(DeconvolutionError(std::move(message)));
}

// Runs body(lo, hi) over [0, n) on the pool; every step writes disjoint ranges only.
template <typename Body>
void for_elements(std::size_t n, Body&& body) {
  quorb_base::pool::parallel_for(0, n, kElementGrain, body);
}

std::optional<std::string> check_options(const DeconvolutionOptions& o) {
  if (!(std::isfinite(o.psf_fwhm) && o.psf_fwhm >= 0.25f && o.psf_fwhm <= 100.0f))
    return "PSF FWHM must be finite and in [0.25, 100] pixels";
  if (o.iterations < 1 || o.iterations > 50) return "iterations must be in 1..=50";
  if (!(std::isfinite(o.amount) && o.amount >= 0.0f && o.amount <= 1.0f))
    return "amount must be finite and in [0, 1]";
  if (!(std::isfinite(o.noise_fraction) && o.noise_fraction >= 0.0f && o.noise_fraction <= 0.25f))
    return "noise fraction must be finite and in [0, 0.25]";
  if (!(std::isfinite(o.max_correction) && o.max_correction >= 1.0f && o.max_correction <= 100.0f))
    return "maximum correction must be finite and in [1, 100]";
  return std::nullopt;
}

struct Extent {
  float min = 0.0f;
  float max = 0.0f;
  bool any_finite = false;
  bool any_non_finite = false;

  // Folds the next samples in index order: the first minimum and maximum seen are kept.
  void add(float v) {
    if (!std::isfinite(v)) {
      any_non_finite = true;
    } else if (!any_finite) {
      min = max = v;
      any_finite = true;
    } else {
      if (v < min) min = v;
      if (v > max) max = v;
    }
  }
  void add(const Extent& later) {
    any_non_finite = any_non_finite || later.any_non_finite;
    if (!later.any_finite) return;
    add(later.min);
    add(later.max);
  }
};

// Samples per block of the extent scan: a fixed split, so the blocks combined in index order
// give the sequential scan's values for any number of threads.
constexpr std::size_t kExtentBlock = 65536;

// Min and max over the finite samples.
std::expected<Extent, DeconvolutionError> extent_of(std::span<const float> x, bool masked) {
  const std::size_t blocks = (x.size() + kExtentBlock - 1) / kExtentBlock;
  std::vector<Extent> parts(blocks);
  quorb_base::pool::parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      const std::size_t end = std::min(x.size(), (b + 1) * kExtentBlock);
      for (std::size_t i = b * kExtentBlock; i < end; ++i) parts[b].add(x[i]);
    }
  });
  Extent e;
  for (const Extent& part : parts) e.add(part);
  if (e.any_non_finite && !masked) return fail("all input samples must be finite");
  if (!e.any_finite) return fail("at least one input sample must be finite");
  return e;
}

double sum_f64(std::span<const float> v) {
  double total = 0.0;
  for (const float x : v) total += static_cast<double>(x);
  return total;
}

LargeBuffer<float> copy_of(std::span<const float> x) {
  LargeBuffer<float> out(x.size(), Fill::kUninitialised);
  for_elements(x.size(), [&](std::size_t lo, std::size_t hi) {
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(lo),
              x.begin() + static_cast<std::ptrdiff_t>(hi), out.begin() + lo);
  });
  return out;
}

// The observation of a sample: shifted to be non-negative, 0 where the sample is missing.
inline float observed(float x, float offset) {
  return std::isfinite(x) ? std::max(x + offset, 0.0f) : 0.0f;
}

// The working planes of one channel, allocated once before the iterations. The observation and
// the mask are recomputed from the samples where needed; the mask's plane is the ratio's until
// the first iteration, and the blur of the ratio overwrites the ratio (the convolver reads its
// source before writing the destination).
struct Planes {
  explicit Planes(std::size_t n, bool mask)
      : estimate(n, Fill::kUninitialised),
        blurred(n, Fill::kUninitialised),
        ratio(n, Fill::kUninitialised),
        scratch(n, Fill::kUninitialised),
        weight(mask ? n : 0, Fill::kUninitialised) {}
  LargeBuffer<float> estimate, blurred, ratio, scratch, weight;
};

}  // namespace

std::vector<float> psf_kernel(float psf_fwhm) {
  const float sigma = psf_fwhm * 0.4246609f;
  const auto r = static_cast<std::ptrdiff_t>(std::max(1.0f, std::ceil(3.0f * sigma)));
  std::vector<float> w(static_cast<std::size_t>(2 * r + 1));
  for (std::ptrdiff_t i = -r; i <= r; ++i) {
    const float q = static_cast<float>(i) / sigma;
    w[static_cast<std::size_t>(i + r)] = std::exp(-0.5f * (q * q));
  }
  float sum = 0.0f;
  for (const float v : w) sum += v;
  for (float& v : w) v /= sum;
  return w;
}

std::expected<RestoredChannel, DeconvolutionError> restore_channel(
    std::span<const float> x, const SeparableConvolver& convolver,
    const DeconvolutionOptions& options, bool masked) {
  const std::size_t n = x.size();
  QUORB_ASSIGN_OR_RETURN(const Extent extent, extent_of(x, masked));
  const float range = extent.max - extent.min;
  if (range <= 0x1p-23f || options.amount == 0.0f) return RestoredChannel{copy_of(x)};

  const float offset = std::max(0.0f, -extent.min);
  const bool use_mask = masked && extent.any_non_finite;
  Planes p(n, use_mask);
  float* const e = p.estimate.data();
  float* const b = p.blurred.data();
  float* const ratio = p.ratio.data();
  float* const w = p.weight.data();

  for_elements(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      e[i] = observed(x[i], offset);
      if (use_mask) ratio[i] = std::isfinite(x[i]) ? 1.0f : 0.0f;
    }
  });
  const double total_observed = sum_f64(p.estimate.span());
  if (use_mask) convolver.convolve_into(p.ratio.span(), p.weight.span(), p.scratch.span());

  const float eps = std::max(1e-7f * range, kTiny);
  const float noise = range * options.noise_fraction;
  const float high = options.max_correction;
  const float low = 1.0f / high;
  for (std::size_t iteration = 0; iteration < options.iterations; ++iteration) {
    convolver.convolve_into(p.estimate.span(), p.blurred.span(), p.scratch.span());
    for_elements(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        // With the mask, blurs are averages over the valid samples under the kernel
        // (P / max(W, tiny)), and masked samples take no ratio.
        if (use_mask && !std::isfinite(x[i])) {
          b[i] = 0.0f;
          ratio[i] = 0.0f;
          continue;
        }
        if (use_mask) b[i] /= std::max(w[i], kTiny);
        ratio[i] = std::clamp(observed(x[i], offset) / std::max(b[i], eps), low, high);
      }
    });
    convolver.convolve_into(p.ratio.span(), p.ratio.span(), p.scratch.span());
    const float* const c = ratio;
    for_elements(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        if (use_mask && !std::isfinite(x[i])) continue;  // the estimate stays 0 there
        const float ci = use_mask ? c[i] / std::max(w[i], kTiny) : c[i];
        const float d = std::abs(observed(x[i], offset) - b[i]);
        const float f = noise > 0.0f ? d / (noise + d) : 1.0f;
        e[i] = std::fma(f, std::max(ci * e[i], 0.0f) - e[i], e[i]);
      }
    });
  }

  const double total_estimate = sum_f64(p.estimate.span());
  const float scale = total_estimate > static_cast<double>(eps)
                          ? static_cast<float>(total_observed / total_estimate)
                          : 1.0f;
  // The blurred plane is free now: it becomes the output.
  const float amount = options.amount;
  for_elements(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float xi = x[i];
      b[i] = std::isfinite(xi) ? std::fma(amount, std::fma(e[i], scale, -offset) - xi, xi) : xi;
    }
  });
  return RestoredChannel{std::move(p.blurred)};
}

DeconvolutionError refusal(const DeconvolutionOptions& options,
                           const quorb_base::ImageViewError& why) {
  if (auto message = check_options(options)) return DeconvolutionError(std::move(*message));
  if (why.kind == quorb_base::ImageViewError::Kind::kZeroSize) return DeconvolutionError(kLayout);
  return DeconvolutionError(why.message());
}

std::expected<DeconvolutionResult, DeconvolutionError> deconvolve_impl(
    quorb_base::ImageView<const float> image, const DeconvolutionOptions& options, bool masked,
    quorb_base::SimdLevel level) {
  if (auto message = check_options(options)) return fail(std::move(*message));
  const std::size_t channels = image.channels();
  if (channels != 1 && channels != 3) return fail(kLayout);
  const std::size_t width = image.width();
  const std::size_t height = image.height();
  const std::size_t plane = image.pixel_count();
  const std::span<const float> samples = image.samples();
  const std::size_t expected = samples.size();

  const std::vector<float> kernel = psf_kernel(options.psf_fwhm);
  const SeparableConvolver convolver(kernel, width, height, level);
  if (channels == 1) {
    QUORB_ASSIGN_OR_RETURN(RestoredChannel restored,
                           restore_channel(samples, convolver, options, masked));
    return DeconvolutionResult{std::move(restored.samples)};
  }

  // One pool task per channel; the steps inside each run on the same pool.
  std::array<std::optional<ChannelResult>, 3> restored;
  quorb_base::pool::parallel_for(0, 3, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = lo; c < hi; ++c) {
      LargeBuffer<float> channel(plane, Fill::kUninitialised);
      for_elements(plane, [&](std::size_t a, std::size_t z) {
        for (std::size_t k = a; k < z; ++k) channel[k] = samples[c + 3 * k];
      });
      restored[c] = restore_channel(channel.span(), convolver, options, masked);
    }
  });
  for (const auto& r : restored) QUORB_TRY(*r);
  DeconvolutionResult result{LargeBuffer<float>(expected, Fill::kUninitialised)};
  float* const out = result.samples.data();
  for_elements(plane, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float* in = (*restored[c])->samples.data();
      for (std::size_t k = lo; k < hi; ++k) out[c + 3 * k] = in[k];
    }
  });
  return result;
}

std::expected<DeconvolutionResult, DeconvolutionError> deconvolve(
    quorb_base::ImageView<const float> image, const DeconvolutionOptions& options) {
  return deconvolve_impl(image, options, false);
}

std::expected<DeconvolutionResult, DeconvolutionError> deconvolve_masked(
    quorb_base::ImageView<const float> image, const DeconvolutionOptions& options) {
  return deconvolve_impl(image, options, true);
}

}  // namespace quorb_deconvolution
