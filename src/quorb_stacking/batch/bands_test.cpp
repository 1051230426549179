/*
 * Tests for the band-wise reintegration: the band-size rule, bit-for-bit agreement with the
 * whole-frame route, early failure and cancellation, and the checks made before any read. Both
 * routes get the same synthetic frames. by_bands drives integrate_bands through MemoryBands and
 * records progress. by_frames loads frame 0 with load_unchanged, hands it to integrate_frames and
 * collects fates through a sink. expect_same then compares every output field, with floats
 * compared as raw bits.
 */
#include "quorb_stacking/batch/bands.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "quorb_stacking/batch/frames.hpp"

namespace quorb_stacking::batch {
namespace {

// Builds `count` frames of `samples` values around 100 with spread 3, seeded so both routes see
// identical data. One sparse index pattern adds +400 outliers for rejection to catch, and another
// plants NaNs so that missing samples also reach coverage and fates.
std::vector<std::vector<float>> noisy_frames(std::size_t count, std::size_t samples,
                                             unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(100.0f, 3.0f);
  std::vector<std::vector<float>> frames(count, std::vector<float>(samples));
  for (std::size_t f = 0; f < count; ++f) {
    for (std::size_t s = 0; s < samples; ++s) {
      float v = noise(rng);
      if ((s * 31 + f * 17) % 97 == 0) v += 400.0f;
      if ((s * 13 + f * 5) % 211 == 0) v = std::numeric_limits<float>::quiet_NaN();
      frames[f][s] = v;
    }
  }
  return frames;
}

// Frame reader for the whole-frame route: the pass argument is ignored, and each read builds an
// image from the stored samples of frame `index`.
class MemoryFrames final : public FrameReader {
 public:
  MemoryFrames(std::vector<std::vector<float>> f, FrameShape shape)
      : frames_(std::move(f)), shape_(shape) {}
  std::expected<LinearImage, Error> read(unsigned, std::size_t index) override {
    auto made = LinearImage::create(shape_.width, shape_.height, shape_.channels, frames_[index]);
    if (!made) return std::unexpected(Error::from_raster(made.error()));
    return std::move(*made);
  }

 private:
  std::vector<std::vector<float>> frames_;
  FrameShape shape_;
};

// Comparing raw bit patterns makes equality exact: NaN matches NaN, and a change in the sign of
// zero counts as a difference, which float == would hide.
std::vector<std::uint32_t> bits_of(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// Each case traces min(budget / 2, 128 MiB) / (frames × row_samples × 4 bytes). For example, 128
// MiB / (100 × 6000 × 4) = 55.9 gives 55, and 128 MiB / (20 × 18000 × 4) = 93.2 gives 93. Budgets
// 0 and 1 give 0 rows, which is raised to 1. Two frames of 10 samples would fit far more than 50
// rows, so the height caps the result. Finally, 960 / 2 / (3 × 10 × 4) = 4.
TEST(BatchBands, BandRowsRule) {
  EXPECT_EQ(band_rows(1073741824, 100, 6000, 4000), 55u);
  EXPECT_EQ(band_rows(1073741824, 20, 18000, 4000), 93u);
  EXPECT_EQ(band_rows(0, 3, 10, 50), 1u);
  EXPECT_EQ(band_rows(1, 3, 10, 50), 1u);
  EXPECT_EQ(band_rows(1ull << 40, 5000, 60000, 50), 1u);  // a row of all frames above 128 MiB
  EXPECT_EQ(band_rows(1ull << 40, 1ull << 62, 1ull << 40, 50), 1u);  // overflow
  EXPECT_EQ(band_rows(1073741824, 2, 10, 50), 50u);
  EXPECT_EQ(band_rows(2 * 4 * 3 * 10 * 4, 3, 10, 10), 4u);
}

struct Route {
  BatchStackResult result;
  std::vector<PackedFates> fates;
};

// Runs the band route with fates kept. When asked, it records each progress call as band × 1000 +
// band count, so one vector checks both arguments.
Route by_bands(const std::vector<std::vector<float>>& frames, std::size_t w, std::size_t h,
               std::size_t c, const BatchStackOptions& o, std::vector<std::size_t>* progress) {
  MemoryBands source(frames, w * c);
  auto r =
      integrate_bands(w, h, c, frames.size(), o, source, true, [&](std::size_t k, std::size_t b) {
        if (progress) progress->push_back(k * 1000 + b);
      });
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return Route{std::move(r->result), std::move(*r->fates)};
}

Route by_frames(const std::vector<std::vector<float>>& frames, std::size_t w, std::size_t h,
                std::size_t c, const BatchStackOptions& o) {
  MemoryFrames reader(frames, {w, h, c});
  // Fates arrive through the sink by frame index, so the vector is sized up front and each slot is
  // filled by its index.
  std::vector<PackedFates> fates(frames.size());
  FateSink sink = [&](std::size_t k, PackedFates f) -> std::expected<void, Error> {
    fates[k] = std::move(f);
    return {};
  };
  auto first = load_unchanged(o, reader, 0, 0, std::nullopt);
  EXPECT_TRUE(first);
  auto r = integrate_frames(o, frames.size(), std::move(*first), reader, &sink);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return Route{std::move(*r), std::move(fates)};
}

void expect_same(const Route& a, const Route& b) {
  EXPECT_EQ(bits_of(a.result.image.samples()), bits_of(b.result.image.samples()));
  EXPECT_EQ(bits_of(a.result.variance.samples()), bits_of(b.result.variance.samples()));
  EXPECT_EQ(a.result.coverage, b.result.coverage);
  EXPECT_EQ(a.result.rejected, b.result.rejected);
  EXPECT_EQ(a.result.frame_tallies, b.result.frame_tallies);
  ASSERT_EQ(a.fates.size(), b.fates.size());
  for (std::size_t f = 0; f < a.fates.size(); ++f) EXPECT_EQ(a.fates[f].words, b.fates[f].words);
}

TEST(BatchBands, EveryBandCountGivesTheWholeFrameResult) {
  // 37 x 23 pixels, 12 frames: tiles of 1024 samples, bands not 32-aligned.
  const std::size_t w = 37, h = 23;
  for (std::size_t c : {std::size_t{1}, std::size_t{3}}) {
    for (bool weighted : {false, true}) {
      auto frames = noisy_frames(12, w * h * c, static_cast<unsigned>(c * 10 + weighted));
      BatchStackOptions o;
      if (weighted) {
        std::vector<std::vector<float>> lists;
        for (std::size_t f = 0; f < 12; ++f) {
          lists.push_back(std::vector<float>(c, 0.5f + 0.25f * static_cast<float>(f % 4)));
        }
        o.frame_weights = lists;
      }
      const Route whole = by_frames(frames, w, h, c, o);
      // One row of all 12 frames, in bytes. Budgets 2 × row × 5 and 2 × row × 7 give bands of 5
      // and 7 rows, which is 5 and 4 bands over 23 rows. Budget 0 gives 23 one-row bands, and 1
      // GiB gives a single band.
      const std::uint64_t row = 12 * w * c * 4;
      for (std::uint64_t budget :
           {std::uint64_t{1} << 30, 2 * row * 5, 2 * row * 7, std::uint64_t{0}}) {
        o.memory_budget = budget;
        std::vector<std::size_t> progress;
        SCOPED_TRACE(testing::Message()
                     << "c " << c << " weighted " << weighted << " budget " << budget);
        expect_same(by_bands(frames, w, h, c, o, &progress), whole);
        // Recomputes the band count that the driver should use. Progress must fire once per band,
        // in order, and each time with the full count.
        const std::size_t rows = band_rows(budget, 12, w * c, h);
        const std::size_t bands = (h + rows - 1) / rows;
        ASSERT_EQ(progress.size(), bands);
        for (std::size_t k = 0; k < bands; ++k) EXPECT_EQ(progress[k], k * 1000 + bands);
      }
    }
  }
}

// Holds that, without weights, the samples of a row are treated alike whatever their channel, so 9
// × 3 interleaved samples match a 27-wide one-channel frame. The budget gives 2-row bands (7
// frames × 27 samples × 4 bytes per row), which is 3 bands over 5 rows.
TEST(BatchBands, ThreeChannelsWithoutWeightsEqualOneChannelOfTripleWidth) {
  auto frames = noisy_frames(7, 9 * 5 * 3, 4);
  BatchStackOptions o;
  o.memory_budget = 2 * 7 * 27 * 4 * 2;
  Route three = by_bands(frames, 9, 5, 3, o, nullptr);
  Route one = by_bands(frames, 27, 5, 1, o, nullptr);
  EXPECT_EQ(bits_of(std::as_const(three.result.image).samples()),
            bits_of(std::as_const(one.result.image).samples()));
  EXPECT_EQ(three.result.coverage, one.result.coverage);
  for (std::size_t f = 0; f < 7; ++f) EXPECT_EQ(three.fates[f].words, one.fates[f].words);
}

// Logs every requested first row under a mutex, because reads of different frames may run
// concurrently. It fails frames 3 and 5 at `fail_row`; the default of 1000 lies beyond every
// test's height, so nothing fails unless it is set.
class FailingBands final : public BandSource {
 public:
  FailingBands(std::vector<std::vector<float>> frames, std::size_t g) : inner_(frames, g), g_(g) {}
  std::expected<void, Error> read(std::size_t frame, std::size_t first_row,
                                  std::span<float> out) override {
    {
      std::lock_guard lock(mutex_);
      rows_asked.push_back(first_row);
    }
    if (first_row == fail_row && (frame == 3 || frame == 5)) {
      return std::unexpected(batch_error("cannot read frame " + std::to_string(frame)));
    }
    return inner_.read(frame, first_row, out);
  }
  std::size_t fail_row = 1000;
  std::vector<std::size_t> rows_asked;

 private:
  MemoryBands inner_;
  std::size_t g_;
  std::mutex mutex_;
};

// The budget 2 × 6 × 4 × 4 × 2 gives 2-row bands starting at rows 0, 2, 4, 6 and 8. Band 2, at row
// 4, fails for frames 3 and 5, and the error reported is frame 3's. Progress reaches only bands 0
// and 1, so band 2's read failure surfaces before band 2 starts, and band 3 is never requested.
TEST(BatchBands, ASourceFailureEndsTheRunWithTheLowestFramesError) {
  auto frames = noisy_frames(6, 4 * 10, 9);
  FailingBands source(frames, 4);
  source.fail_row = 4;  // band 2 of rows 2 each
  BatchStackOptions o;
  o.memory_budget = 2 * 6 * 4 * 4 * 2;
  std::vector<std::size_t> progress;
  auto r = integrate_bands(4, 10, 1, 6, o, source, false,
                           [&](std::size_t k, std::size_t) { progress.push_back(k); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stacking error: cannot read frame 3");
  EXPECT_EQ(progress, (std::vector<std::size_t>{0, 1}));
  for (std::size_t row : source.rows_asked) EXPECT_LE(row, 4u);  // band 3 never read
}

// A stop probe that is true from the start cancels the run before any read or progress call. Its
// message carries no "stacking error:" prefix.
TEST(BatchBands, StopProbeFromTheStartReadsNothing) {
  auto frames = noisy_frames(3, 4 * 4, 2);
  FailingBands source(frames, 4);
  BatchStackOptions o;
  o.stop = std::make_shared<const std::function<bool()>>([] { return true; });
  bool called = false;
  auto r = integrate_bands(4, 4, 1, 3, o, source, false,
                           [&](std::size_t, std::size_t) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled by the caller");
  EXPECT_TRUE(source.rows_asked.empty());
  EXPECT_FALSE(called);
}

// Shape and weight errors are reported before the source is touched. The 4 × 1 × 2 shape is
// refused, and with one channel, frame 1's two weights are refused.
TEST(BatchBands, ChecksBeforeAnyRead) {
  auto frames = noisy_frames(2, 4, 2);
  FailingBands source(frames, 4);
  BatchStackOptions o;
  auto shape = integrate_bands(4, 1, 2, 2, o, source, false, {});
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(),
            "stacking error: batch frames must share a valid registered image shape");
  o.frame_weights = std::vector<std::vector<float>>{{1.0f}, {1.0f, 2.0f}};
  auto weights = integrate_bands(4, 1, 1, 2, o, source, false, {});
  ASSERT_FALSE(weights);
  EXPECT_EQ(weights.error().message(), "stacking error: frame 1 has 2 weights for 1 channel(s)");
  EXPECT_TRUE(source.rows_asked.empty());
}

// Keeping fates must not change the result. A kept fate record counts every sample: 8 × 6 × 1 = 48
// for frame 0.
TEST(BatchBands, WithoutFatesTheResultIsTheSame) {
  auto frames = noisy_frames(5, 8 * 6, 3);
  BatchStackOptions o;
  MemoryBands source(frames, 8);
  auto plain = integrate_bands(8, 6, 1, 5, o, source, false, {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->fates);
  Route kept = by_bands(frames, 8, 6, 1, o, nullptr);
  EXPECT_EQ(plain->result.coverage, kept.result.coverage);
  EXPECT_EQ(plain->result.frame_tallies, kept.result.frame_tallies);
  EXPECT_EQ(kept.fates.size(), 5u);
  EXPECT_EQ(kept.fates[0].samples, 48u);
}

}  // namespace
}  // namespace quorb_stacking::batch
