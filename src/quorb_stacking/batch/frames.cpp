// The whole-frame reintegration driver.
#include "quorb_stacking/batch/frames.hpp"

#include <limits>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/batch/checksum.hpp"
#include "quorb_stacking/batch/passes.hpp"
#include "quorb_stacking/batch/rejection.hpp"

namespace quorb_stacking::batch {

namespace {

// Pixels per parallel work item. A chunk holds kChunkPixels * C samples, for example 3072 when C =
// 3. Because that is a multiple of 64, every chunk starts on a word boundary of both the
// 64-per-word inclusion bits and the 32-per-word fate codes, so chunks never share a word.
constexpr std::size_t kChunkPixels = 1024;

// Rejects a zero width or height, a channel count other than 1 or 3, a width*height*channels
// product that overflows size_t, and a buffer whose length differs from that product. For example,
// a 2x2x1 frame must hold exactly 4 samples.
bool valid_shape(const LinearImage& f) {
  if (f.width() == 0 || f.height() == 0 || (f.channels() != 1 && f.channels() != 3)) return false;
  std::size_t n = 0;
  if (__builtin_mul_overflow(f.width(), f.height(), &n) ||
      __builtin_mul_overflow(n, f.channels(), &n)) {
    return false;
  }
  return n == f.samples().size();
}

// Three passes over all frames, each pass reading every frame in index order. Pass 0 checksums
// each frame and adds it into the per-sample first estimates, which finish_chunk then closes with
// the rejection settings. Pass 1 re-reads each frame, requires the same checksum, refines the
// per-sample moments and records one inclusion bit per sample. Pass 2 re-reads again and
// integrates into the output planes using those moments and bits. C fixes the channel stride;
// kWeighted adds the weight-sum plane.
template <std::size_t C, bool kWeighted>
std::expected<BatchStackResult, Error> run(const BatchStackOptions& options,
                                           const ChannelWeights<C>& weights,
                                           LinearImage first_frame, FrameReader& reader,
                                           const FateSink* sink) {
  // The frame count comes from the weight entries, which integrate_frames builds with one entry
  // per frame.
  const std::size_t frames = weights.entries.size();
  const FrameShape shape{first_frame.width(), first_frame.height(), first_frame.channels()};
  // Every later frame is checked against `shape`, so n holds for all of them.
  const std::size_t n = first_frame.samples().size();
  const std::size_t chunk = kChunkPixels * C;
  // Rounds up: 2500 samples in 1024-sample chunks give 3 chunks, the last holding 452.
  const std::size_t chunks = (n + chunk - 1) / chunk;
  const std::size_t bit_words = (n + 63) / 64;
  const Rejection rejection = Rejection::create(frames, options);
  std::vector<FirstEstimate> firsts(n);
  std::vector<std::uint64_t> checksums;
  checksums.reserve(frames);
  // Frame 0 was already read by the caller for pass 0. It is moved in here rather than read again,
  // so pass 0 asks the reader only for frames 1 and up.
  std::optional<LinearImage> first(std::move(first_frame));
  for (std::size_t k = 0; k < frames; ++k) {
    std::optional<LinearImage> frame;
    if (k == 0) {
      frame = std::move(first);
    } else {
      QUORB_ASSIGN_OR_RETURN(LinearImage f, load_unchanged(options, reader, 0, k, shape));
      frame.emplace(std::move(f));
    }
    std::span<const float> x = frame->samples();
    // The checksum is recorded before the frame is used, so passes 1 and 2 are compared against
    // exactly the samples that fed the first estimates.
    checksums.push_back(sample_checksum(x));
    // Frames are processed one after another, and within a frame each chunk writes only its own
    // slice of firsts, so workers never touch the same estimate.
    quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) {
        const std::size_t b = c * chunk;
        const std::size_t len = std::min(chunk, n - b);
        estimate_chunk<C>(std::span<FirstEstimate>(firsts).subspan(b, len), x.subspan(b, len),
                          weights.entries[k]);
      }
    });
  }
  quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = lo; c < hi; ++c) {
      const std::size_t b = c * chunk;
      finish_chunk(std::span<FirstEstimate>(firsts).subspan(b, std::min(chunk, n - b)), rejection);
    }
  });
  std::vector<Moments> moments(n);
  // One bit vector per frame is kept from pass 1 until that frame's pass-2 read, so frames *
  // bit_words words are held at once.
  std::vector<std::vector<std::uint64_t>> inclusion;
  inclusion.reserve(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    QUORB_ASSIGN_OR_RETURN(LinearImage frame,
                           load_matching(options, reader, 1, k, shape, checksums[k]));
    std::span<const float> x = frame.samples();
    std::vector<std::uint64_t> bits(bit_words, 0);
    quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) {
        const std::size_t b = c * chunk;
        const std::size_t len = std::min(chunk, n - b);
        refine_chunk<C>(std::span<Moments>(moments).subspan(b, len),
                        std::span<const FirstEstimate>(firsts).subspan(b, len), x.subspan(b, len),
                        weights.entries[k], rejection,
                        std::span<std::uint64_t>(bits).subspan(b / 64, (len + 63) / 64));
      }
    });
    inclusion.push_back(std::move(bits));
  }
  // Pass 2 does not read the first estimates, so their memory is released before the output planes
  // are allocated.
  firsts = {};
  Outputs outputs(n, kWeighted);
  std::vector<FrameTally> tallies;
  tallies.reserve(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    QUORB_ASSIGN_OR_RETURN(LinearImage frame,
                           load_matching(options, reader, 2, k, shape, checksums[k]));
    std::span<const float> x = frame.samples();
    // The bits are moved out so each frame's vector is released once that frame is integrated.
    std::vector<std::uint64_t> bits = std::move(inclusion[k]);
    std::optional<PackedFates> fates;
    // Fate codes are built only when a sink will take them, and they start with every code at 0.
    if (sink != nullptr) fates = PackedFates::missing(n);
    std::atomic<std::uint64_t> considered{0};
    std::atomic<std::uint64_t> integrated{0};
    quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
      // Each worker adds up its chunks' tallies locally and then adds them to the shared atomics
      // once, instead of once per chunk.
      FrameTally local;
      for (std::size_t c = lo; c < hi; ++c) {
        const std::size_t b = c * chunk;
        const std::size_t len = std::min(chunk, n - b);
        std::span<std::uint64_t> fate_words;
        if (fates)
          fate_words = std::span<std::uint64_t>(fates->words).subspan(b / 32, (len + 31) / 32);
        // chunk_mut over [0, n) with the same chunk size returns exactly the samples [b, b + len)
        // that the other slices cover.
        FrameTally t = integrate_chunk<C, kWeighted>(
            outputs.chunk_mut(0, n, chunk, c), std::span<const Moments>(moments).subspan(b, len),
            x.subspan(b, len),
            std::span<const std::uint64_t>(bits).subspan(b / 64, (len + 63) / 64), fate_words,
            weights.entries[k], rejection);
        local.considered += t.considered;
        local.integrated += t.integrated;
      }
      considered.fetch_add(local.considered, std::memory_order_relaxed);
      integrated.fetch_add(local.integrated, std::memory_order_relaxed);
    });
    // The sink gets frame k's fates as soon as that frame's pass 2 ends, and an error from the
    // sink ends the run.
    if (sink != nullptr) QUORB_TRY((*sink)(k, std::move(*fates)));
    tallies.push_back(FrameTally{considered.load(), integrated.load()});
  }
  // A stop seen here discards the finished planes, so a cancelled run never returns a partial
  // result.
  if (options.stopped()) return std::unexpected(Error::cancelled());
  // The cast keeps every value only when the frame count has passed validate_options, which limits
  // it to u32.
  return std::move(outputs).finish(shape.width, shape.height, shape.channels,
                                   static_cast<std::uint32_t>(frames), std::move(tallies));
}

}  // namespace

// The stop probe is asked before the read and again after it, so a stop raised during a read
// discards that frame. With no expected shape only valid_shape applies, which is how frame 0 sets
// the run's shape.
std::expected<LinearImage, Error> load_unchanged(const BatchStackOptions& options,
                                                 FrameReader& reader, unsigned pass,
                                                 std::size_t index,
                                                 std::optional<FrameShape> expected) {
  if (options.stopped()) return std::unexpected(Error::cancelled());
  QUORB_ASSIGN_OR_RETURN(LinearImage frame, reader.read(pass, index));
  if (options.stopped()) return std::unexpected(Error::cancelled());
  if (!valid_shape(frame) ||
      (expected && FrameShape{frame.width(), frame.height(), frame.channels()} != *expected)) {
    return std::unexpected(batch_error("batch frames must share a valid registered image shape"));
  }
  return frame;
}

// The shape is checked before the checksum, and the checksum error names the frame index.
std::expected<LinearImage, Error> load_matching(const BatchStackOptions& options,
                                                FrameReader& reader, unsigned pass,
                                                std::size_t index, FrameShape expected,
                                                std::uint64_t checksum) {
  QUORB_ASSIGN_OR_RETURN(LinearImage frame, load_unchanged(options, reader, pass, index, expected));
  if (sample_checksum(frame.samples()) != checksum) {
    return std::unexpected(
        batch_error("registered frame " + std::to_string(index) + " changed between batch passes"));
  }
  return frame;
}

// Without frame weights the one-channel, unweighted instance runs with unit weights, so chunks
// hold 1024 samples whatever the channel count. With weights, one channel chooses C = 1 and
// anything else chooses C = 3. for_frames then rejects any frame whose weight list length differs
// from C.
std::expected<BatchStackResult, Error> integrate_frames(const BatchStackOptions& options,
                                                        std::uint64_t frames,
                                                        LinearImage first_frame,
                                                        FrameReader& reader,
                                                        const FateSink* fate_sink) {
  const std::size_t count = static_cast<std::size_t>(frames);
  if (!options.frame_weights) {
    return run<1, false>(options, ChannelWeights<1>::unit(count), std::move(first_frame), reader,
                         fate_sink);
  }
  if (first_frame.channels() == 1) {
    QUORB_ASSIGN_OR_RETURN(auto weights, ChannelWeights<1>::for_frames(*options.frame_weights));
    return run<1, true>(options, weights, std::move(first_frame), reader, fate_sink);
  }
  QUORB_ASSIGN_OR_RETURN(auto weights, ChannelWeights<3>::for_frames(*options.frame_weights));
  return run<3, true>(options, weights, std::move(first_frame), reader, fate_sink);
}

}  // namespace quorb_stacking::batch
