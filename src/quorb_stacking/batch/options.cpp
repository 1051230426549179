// Reintegration options, channel weights, output planes and the finished result.
#include "quorb_stacking/batch/options.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "quorb_base/expected.hpp"

namespace quorb_stacking::batch {

// Tags the message with the stacking kind; as the tests show, the message then reads "stacking
// error: " followed by the text.
Error batch_error(std::string message) {
  return Error::with_message(Error::Kind::kStacking, std::move(message));
}

namespace {

// Fails for NaN, for either infinity, and for 0, -0.0 and negatives, because -0.0 > 0.0f is false.
bool finite_positive(float v) {
  return std::isfinite(v) && v > 0.0f;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned: the frame count, then the three
// sigmas, then the weight-list count, then each list. So a zero count is reported even when a
// sigma is also bad.
std::expected<void, Error> validate_options(std::uint64_t frames,
                                            const BatchStackOptions& options) {
  // The count must fit u32 because the result stores it as accepted_frames.
  if (frames == 0 || frames > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(batch_error("batch stack frame count must fit a nonzero u32"));
  }
  if (!finite_positive(options.sigma_low) || !finite_positive(options.sigma_high) ||
      !finite_positive(options.minimum_sigma)) {
    return std::unexpected(batch_error("invalid batch rejection options"));
  }
  if (!options.frame_weights) return {};
  const auto& lists = *options.frame_weights;
  if (lists.size() != frames) {
    return std::unexpected(batch_error("batch stack has " + std::to_string(lists.size()) +
                                       " frame weights for " + std::to_string(frames) + " frames"));
  }
  for (const auto& list : lists) {
    // An empty list fails as well, since it gives a frame no weight at all.
    bool bad = list.empty();
    for (float w : list) bad = bad || !finite_positive(w);
    if (bad) return std::unexpected(batch_error("batch frame weights must be finite and positive"));
  }
  return {};
}

// Converts each frame's weights to double and stores each reciprocal up front. Values are used as
// given; positivity is checked in validate_options. The first list whose length is not C fails,
// and the error names its index.
template <std::size_t C>
std::expected<ChannelWeights<C>, Error> ChannelWeights<C>::for_frames(
    const std::vector<std::vector<float>>& weights) {
  ChannelWeights out;
  out.entries.reserve(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto& list = weights[i];
    if (list.size() != C) {
      return std::unexpected(batch_error("frame " + std::to_string(i) + " has " +
                                         std::to_string(list.size()) + " weights for " +
                                         std::to_string(C) + " channel(s)"));
    }
    WeightEntry<C> e;
    for (std::size_t k = 0; k < C; ++k) {
      e.weights[k] = static_cast<double>(list[k]);
      e.inverses[k] = 1.0 / e.weights[k];
    }
    out.entries.push_back(e);
  }
  return out;
}

// Every one of the `frames` entries holds weight 1.0 with reciprocal 1.0.
template <std::size_t C>
ChannelWeights<C> ChannelWeights<C>::unit(std::size_t frames) {
  WeightEntry<C> e;
  e.weights.fill(1.0);
  e.inverses.fill(1.0);
  return ChannelWeights{std::vector<WeightEntry<C>>(frames, e)};
}

// The member templates are defined in this file, so only these two channel counts can be linked.
template struct ChannelWeights<1>;
template struct ChannelWeights<3>;

// In an equal-weight run the weight-sum plane has size zero, and weighted() and chunk_mut treat
// that emptiness as the mode flag. Every other plane starts zeroed.
Outputs::Outputs(std::size_t samples, bool weighted)
    : value_(samples),
      m2_(samples),
      weight_sum_(weighted ? samples : 0),
      coverage_(samples),
      rejected_(samples) {}

// Rounds up: [0, 2500) in 1024-sample chunks gives 3.
std::size_t Outputs::chunk_count(std::size_t start, std::size_t end, std::size_t chunk) {
  if (chunk == 0 || end < start) throw std::logic_error("output chunks need a valid range");
  return (end - start + chunk - 1) / chunk;
}

// Chunk k starts at start + k * chunk and is cut short at end. For example, start 2, end 10, chunk
// 4 and k 1 give samples 6..9.
OutputChunk Outputs::chunk_mut(std::size_t start, std::size_t end, std::size_t chunk,
                               std::size_t k) {
  if (end > value_.size() || k >= chunk_count(start, end, chunk)) {
    throw std::logic_error("output chunk outside the planes");
  }
  std::size_t lo = start + k * chunk;
  std::size_t n = std::min(chunk, end - lo);
  OutputChunk c;
  c.value = std::span<float>(value_).subspan(lo, n);
  c.m2 = std::span<float>(m2_).subspan(lo, n);
  if (!weight_sum_.empty()) c.weight_sum = std::span<float>(weight_sum_).subspan(lo, n);
  c.coverage = std::span<std::uint32_t>(coverage_).subspan(lo, n);
  c.rejected = std::span<std::uint32_t>(rejected_).subspan(lo, n);
  return c;
}

// Rvalue-qualified because it moves the planes into the result and leaves this object emptied.
std::expected<BatchStackResult, Error> Outputs::finish(std::size_t width, std::size_t height,
                                                       std::size_t channels,
                                                       std::uint32_t accepted_frames,
                                                       std::vector<FrameTally> frame_tallies) && {
  const float nan = std::bit_cast<float>(std::uint32_t{0x7FC00000u});
  for (std::size_t s = 0; s < value_.size(); ++s) {
    std::uint32_t c = coverage_[s];
    float variance = 0.0f;
    // An uncovered sample gets NaN and variance 0. With coverage 1 the value is kept and the
    // variance is 0. With coverage 2 or more the variance is m2 / (c - 1): m2 8 with coverage 3
    // gives 4.
    if (c == 0) {
      value_[s] = nan;
    } else if (c >= 2) {
      float q = m2_[s] / static_cast<float>(c - 1);
      // q > 0.0f is false for NaN as well as for negatives, so both become 0.
      variance = q > 0.0f ? q : 0.0f;  // negative or NaN quotient: 0
    }
    m2_[s] = variance;
  }
  // The weight sums are not part of the result and are released here.
  weight_sum_ = {};
  // Fails when width * height * channels differs from the plane length. The error is mapped to a
  // raster error.
  QUORB_ASSIGN_OR_RETURN_MAPPED(auto image,
                                LinearImage::create(width, height, channels, std::move(value_)),
                                Error::from_raster);
  QUORB_ASSIGN_OR_RETURN_MAPPED(auto variance,
                                LinearImage::create(width, height, channels, std::move(m2_)),
                                Error::from_raster);
  // This driver never counts rejected frames, so that field is 0.
  return BatchStackResult{std::move(image),        std::move(variance), std::move(coverage_),
                          std::move(rejected_),    accepted_frames,     0,
                          std::move(frame_tallies)};
}

// Rounds up to whole 32-code words, so 33 samples take 2 words and 0 samples take none.
PackedFates PackedFates::missing(std::uint64_t samples) {
  return PackedFates{std::vector<std::uint64_t>((samples + 31) / 32, 0), samples};
}

}  // namespace quorb_stacking::batch
