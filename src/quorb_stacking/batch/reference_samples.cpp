// Normalization reference of local-background reintegrations: samples, band and task routes.
#include "quorb_stacking/batch/reference_samples.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/tasks.hpp"
#include "quorb_stacking/batch/bands.hpp"
#include "quorb_stacking/batch/cache_bands.hpp"
#include "quorb_stacking/replay/context.hpp"

namespace quorb_stacking::batch {

namespace {

// Wraps a message as a normalization error, the kind every failure raised in this file carries.
Error normalization_error(std::string text) {
  return Error::with_message(Error::Kind::kNormalization, std::move(text));
}

/// Adds the finite values of `x` to positions offset .. offset + x.size() - 1.
void accumulate(std::span<float> sums, std::span<std::uint16_t> counts, std::size_t offset,
                std::span<const float> x) {
  for (std::size_t j = 0; j < x.size(); ++j) {
    // Non-finite values add neither to the sum nor to the count, so mean() averages only finite
    // values and yields NaN where there were none.
    if (!std::isfinite(x[j])) continue;
    sums[offset + j] += x[j];
    counts[offset + j] = static_cast<std::uint16_t>(counts[offset + j] + 1);
  }
}

// Splits the positions into 16384-sample chunks and gives each task whole chunks across all
// frames. As a result no two tasks write the same position, and each position still sums its
// frames in the given order. The length comes from the first frame, so all frames must be at least
// that long. For example, n = 40000 gives 3 chunks, the last 40000 − 32768 = 7232 long.
void accumulate_parallel(std::span<float> sums, std::span<std::uint16_t> counts, std::size_t offset,
                         std::span<const std::span<const float>> frames) {
  constexpr std::size_t kChunk = 16384;
  const std::size_t n = frames.empty() ? 0 : frames.front().size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = lo; c < hi; ++c) {
      const std::size_t b = c * kChunk;
      const std::size_t len = std::min(kChunk, n - b);
      for (const auto& f : frames) accumulate(sums, counts, offset + b, f.subspan(b, len));
    }
  });
}

// Keeps the first kReferenceFrames entries of the ledger's normalization reference order, so at
// most 20 frames enter the reference.
std::vector<std::size_t> chosen_frames(const stack::LiveStacker& stacker) {
  std::vector<std::size_t> order =
      stack::LiveStacker::normalization_reference_order(stacker.ledger());
  if (order.size() > kReferenceFrames) order.resize(kReferenceFrames);
  return order;
}

// Calibrates each frame with the masters of its own calibration set, so frames from different sets
// can share one reference. A failing master load returns its error before the frame is prepared.
std::expected<LinearImage, Error> reference_frame_image(const stack::LiveStacker& stacker,
                                                        std::size_t index,
                                                        replay::MastersCache& masters,
                                                        const stack::FrameCache* cache) {
  QUORB_ASSIGN_OR_RETURN(auto own,
                         masters.get(stacker, stacker.ledger().frames.at(index).calibration));
  return stacker.normalization_reference_frame(index, *own, cache);
}

// Gives at least 1, so the loop below always has a frame in flight, and never more than 2. For
// example, 4 threads give 1, 8 give 1, 12 give 2 and 32 give 2.
std::size_t look_ahead_window() {
  const std::size_t threads = quorb_base::pool::thread_count();
  return threads < 6 ? 1 : std::min<std::size_t>(threads / 6, 2);
}

}  // namespace

// Each position divides its float sum by its count, and an uncovered position becomes a quiet NaN
// rather than a division by zero.
std::vector<float> mean(std::vector<float> sums, std::vector<std::uint16_t> counts) {
  const std::size_t n = std::min(sums.size(), counts.size());
  std::vector<float> out(n);
  quorb_base::pool::parallel_for(0, n, 16384, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      out[j] = counts[j] == 0 ? std::numeric_limits<float>::quiet_NaN()
                              : sums[j] / static_cast<float>(counts[j]);
    }
  });
  return out;
}

std::expected<LinearImage, Error> normalization_reference_image(const stack::LiveStacker& stacker,
                                                                std::span<const std::size_t> chosen,
                                                                replay::MastersCache& masters,
                                                                const stack::FrameCache* cache,
                                                                const BatchStackOptions& options) {
  const LinearImage& ref = stacker.reference();
  const std::uint64_t w = ref.width(), h = ref.height(), c = ref.channels();
  const std::size_t length = ref.samples().size();
  // Kept frames are read from the cache only on demosaic stacks; on any other stack both routes
  // ignore the cache.
  const stack::FrameCache* usable =
      stacker.options().cfa_integration == stack::CfaIntegration::kDemosaic ? cache : nullptr;
  std::vector<float> sums(length, 0.0f);
  std::vector<std::uint16_t> counts(length, 0);
  const auto& frames = stacker.ledger().frames;
  // The && short-circuits once band_route is false, so a null cache is never dereferenced. With no
  // chosen frames and a cache present, the band route is still taken.
  bool band_route = usable != nullptr;
  for (std::size_t i : chosen) {
    band_route = band_route && i < usable->size() && stack::holds_frame(usable->slot(i));
  }
  if (band_route) {
    // Every chosen frame's source is checked before any band is read, and the first changed source
    // ends the call with its error.
    for (std::size_t i : chosen) QUORB_TRY(stacker.source_unchanged(frames.at(i)));
    std::vector<normalization::NormalizationMap> maps;
    for (std::size_t i : chosen) {
      // Each frame's map is reduced to its global equivalent, validated, and required to match the
      // reference dimensions before CacheBands reads with it.
      normalization::NormalizationMap map = frames[i].mapping.normalization().global_equivalent();
      QUORB_TRY(map.validate());
      if (map.width != w || map.height != h || map.channels != c) {
        return std::unexpected(
            normalization_error("normalization map and image dimensions do not match"));
      }
      maps.push_back(std::move(map));
    }
    CacheBands source(*usable, std::vector<std::size_t>(chosen.begin(), chosen.end()),
                      std::move(maps), w, h, c);
    // g is the number of samples in one row, so band k starts at k × rows × g. For example, width
    // 1000 and 3 channels give g = 3000, and with 64 rows band 2 starts at 384000.
    const std::size_t g = static_cast<std::size_t>(w * c);
    const std::size_t rows = band_rows(options.memory_budget, chosen.size(), g, h);
    // Rounds up, so a short last band covers the remaining rows: h = 1000 with 64 rows gives 16
    // bands.
    const std::size_t bands = (h + rows - 1) / rows;
    auto band = [&](std::size_t k,
                    std::span<const std::span<const float>> spans) -> std::expected<void, Error> {
      accumulate_parallel(sums, counts, k * rows * g, spans);
      return {};
    };
    // With nothing chosen no band is read; all counts stay 0 and the mean comes out NaN
    // everywhere.
    if (!chosen.empty()) {
      QUORB_TRY(for_each_band(source, chosen.size(), g, h, rows, bands, options, band));
    }
  } else {
    namespace tasks = quorb_base::tasks;
    using Outcome = std::expected<LinearImage, Error>;
    const std::size_t window = look_ahead_window();
    QUORB_TRY(tasks::ahead([&](tasks::Ahead& ahead) -> std::expected<void, Error> {
      tasks::ThreadScope threads;
      std::deque<tasks::Started<Outcome>> in_flight;
      std::size_t next = 0;
      // Each round fills the window with new tasks, then joins the oldest. Frames therefore
      // accumulate in chosen order whatever order they finish in.
      for (std::size_t done = 0; done < chosen.size(); ++done) {
        while (next < chosen.size() && in_flight.size() < window) {
          const std::size_t index = chosen[next++];
          // A pool worker loads the frame's set before its task starts; the task meets any
          // error of the load again.
          if (quorb_base::pool::is_worker())
            (void)masters.get(stacker, stacker.ledger().frames.at(index).calibration);
          // Lists the cached frame file when the slot holds a frame, else the ledger's source path
          // if there is one, else nothing. The list is handed to spawn along with the task.
          auto files = [&stacker, index, usable] {
            std::vector<std::filesystem::path> list;
            if (usable != nullptr && index < usable->size() &&
                stack::holds_frame(usable->slot(index))) {
              list.push_back(usable->frame_path(index));
            } else if (stacker.ledger().frames.at(index).source) {
              list.push_back(stacker.ledger().frames[index].source->path);
            }
            return list;
          };
          in_flight.push_back(
              ahead.spawn<Outcome>(threads, files, [&stacker, index, &masters, usable] {
                return reference_frame_image(stacker, index, masters, usable);
              }));
        }
        Outcome image = ahead.join(in_flight.front());
        in_flight.pop_front();
        // The first failing frame ends the whole route with that frame's error.
        if (!image) return std::unexpected(std::move(image.error()));
        std::span<const float> x = image->samples();
        // Only the first `length` samples of a frame are accumulated, so a longer frame cannot
        // write past the sums.
        const std::span<const float> one[] = {x.first(std::min(length, x.size()))};
        accumulate_parallel(sums, counts, 0, one);
      }
      return {};
    }));
  }
  // A raster failure while building the image is converted into this module's error type.
  auto made = LinearImage::create(w, h, c, mean(std::move(sums), std::move(counts)));
  if (!made) return std::unexpected(Error::from_raster(made.error()));
  return std::move(*made);
}

std::expected<std::vector<float>, Error> normalization_reference(
    const stack::LiveStacker& stacker, const normalization::BackgroundSamples& plan,
    replay::MastersCache& masters, const stack::FrameCache* cache,
    const BatchStackOptions& options) {
  const std::vector<std::size_t> chosen = chosen_frames(stacker);
  const auto& frames = stacker.ledger().frames;
  // The kept background samples are used only when a cache exists and every chosen slot holds
  // samples. As before, the && keeps a null cache from being dereferenced.
  bool samples_route = cache != nullptr;
  for (std::size_t i : chosen) {
    samples_route =
        samples_route && i < cache->size() && cache->slot(i) == stack::CacheSlot::kKeptWithSamples;
  }
  if (samples_route) {
    for (std::size_t i : chosen) QUORB_TRY(stacker.source_unchanged(frames.at(i)));
    const std::uint64_t total = plan.total();
    std::vector<float> sums(total, 0.0f);
    std::vector<std::uint16_t> counts(total, 0);
    // If any chosen frame's samples cannot be read, the partial sums are dropped and the mean
    // image route below is used instead.
    bool complete = true;
    for (std::size_t i : chosen) {
      std::optional<std::vector<float>> samples = cache->samples(i);
      if (!samples) {
        complete = false;
        break;
      }
      const normalization::NormalizationMap map =
          frames[i].mapping.normalization().global_equivalent();
      QUORB_TRY(map.validate());
      // Only a global map has the single gain and offset per channel that the loop below applies.
      if (!map.is_global())
        return std::unexpected(normalization_error("normalization map is not global"));
      if (map.channels != plan.channels() || samples->size() != total) {
        return std::unexpected(
            normalization_error("background samples do not match the normalization"));
      }
      const std::span<const std::uint64_t> offsets = plan.offsets();
      const std::size_t channels = static_cast<std::size_t>(plan.channels());
      // Consecutive offsets bound segments, and segment m belongs to channel m % channels. With 3
      // channels, segments 0, 3 and 6 use channel 0's gain and offset.
      for (std::size_t m = 0; m + 1 < offsets.size(); ++m) {
        const std::size_t ch = m % channels;
        for (std::uint64_t p = offsets[m]; p < offsets[m + 1]; ++p) {
          float& s = (*samples)[p];
          // Applies gain and offset with one rounding and leaves non-finite values as they are, so
          // accumulate skips them.
          if (std::isfinite(s)) s = std::fma(s, map.gains[ch], map.offsets[ch]);
        }
      }
      accumulate(sums, counts, 0, *samples);
    }
    if (complete) return mean(std::move(sums), std::move(counts));
  }
  // This route samples the mean image at the plan's positions and is reached when a sample is
  // missing or the samples route does not apply.
  QUORB_ASSIGN_OR_RETURN(LinearImage image,
                         normalization_reference_image(stacker, chosen, masters, cache, options));
  return plan.of(image);
}

}  // namespace quorb_stacking::batch
