/*
 * Checks the whole-frame replay against reference results on a real four-frame FITS stack. Stack
 * writes shifted star fields with one hot pixel each and admits them. `integrate` runs the batch
 * integration over any FrameReader, and expect_same compares the results bit for bit. Watch wraps
 * ReplayReads to record every pass read, count concurrent reads, alter results or throw before a
 * read. `run` drives replay_frames from the calling thread or from a pool worker.
 */
#include "quorb_stacking/replay/frames.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "quorb_stacking/test_support/star_field.hpp"

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/file_time.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/batch/replay.hpp"
#include "quorb_stacking/internal/replay_frames.hpp"
#include "quorb_stacking/replay/context.hpp"

namespace quorb_stacking::replay {
namespace {

namespace fs = std::filesystem;
using internal::ReplayRead;
using internal::ReplayReads;
using quorb_base::tasks::Ahead;
using quorb_base::test_support::TempDir;

// 160×120 frames, four of them; the schedule and drizzle checks count against these.
constexpr std::size_t kW = 160, kH = 120, kFrames = 4;

// Each frame is a star field shifted by (dx, dy) with a seed-dependent hot pixel at row 20 + seed,
// column 30 + 7 × seed. For example, seed 1 puts it at column 37, row 21.
quorb_raster::LinearImage field(double dx, double dy, unsigned seed) {
  std::vector<float> px =
      quorb_stacking::test_support::star_field_samples({kW, kH, 60}, dx, dy, seed);
  // One hot pixel per frame, so that rejection has something to do.
  px[(20 + seed) * kW + 30 + 7 * seed] += 5000.0f;
  return *quorb_raster::LinearImage::create(kW, kH, 1, std::move(px));
}

/// A stack of kFrames files: the reference and shifted frames, all admitted.
struct Stack {
  TempDir dir;
  std::optional<stack::LiveStacker> stacker;
  std::vector<fs::path> paths;
  // `bayer` adds a BAYERPAT card to every file. Frame k is shifted by (1.5k, −k) with seed k + 1,
  // and f0 becomes the reference that the rest are pushed onto.
  explicit Stack(const stack::StackOptions& options = {}, bool bayer = false) {
    std::vector<fits::WriteHeaderCard> cards;
    if (bayer) cards.emplace_back("BAYERPAT", quorb_fits::HeaderValue::string("RGGB"));
    for (std::size_t k = 0; k < kFrames; ++k) {
      paths.push_back(dir.path() / ("f" + std::to_string(k) + ".fits"));
      EXPECT_OK(fits::write_linear_fits_f32(
          paths.back(), field(1.5 * double(k), -1.0 * double(k), unsigned(k) + 1), cards));
    }
    auto s = stack::LiveStacker::create(
        quorb_base::test_support::take_value(fits::FitsFrame::open(paths[0])), {}, options);
    quorb_base::test_support::require(s);
    stacker.emplace(std::move(*s));
    for (std::size_t k = 1; k < kFrames; ++k) {
      auto d = stacker->push(quorb_base::test_support::take_value(fits::FitsFrame::open(paths[k])));
      // Each push must return a decision whose index() is 0.
      EXPECT_TRUE(d.has_value() && d->index() == 0);
    }
    EXPECT_EQ(stacker->ledger().frames.size(), kFrames);
  }
  const stack::AdmittedFrame& frame(std::size_t i) const { return stacker->ledger().frames.at(i); }
};

/// The integration over any frame reader, fates kept when asked.
std::expected<batch::BatchStackResult, Error> integrate(
    batch::FrameReader& reader, std::size_t n, std::vector<batch::PackedFates>* fates = nullptr) {
  const batch::BatchStackOptions options;
  QUORB_TRY(batch::validate_options(n, options));
  QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage first,
                         batch::load_unchanged(options, reader, 0, 0, std::nullopt));
  // Fates arrive per frame from integrate_frames and are stored in call order. The sink is passed
  // only when `fates` is non-null.
  const batch::FateSink sink = [&](std::size_t,
                                   batch::PackedFates f) -> std::expected<void, Error> {
    fates->push_back(std::move(f));
    return {};
  };
  return batch::integrate_frames(options, n, std::move(first), reader,
                                 fates != nullptr ? &sink : nullptr);
}

// Bit patterns make the comparison exact: equal NaNs compare equal, and −0 differs from +0.
std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// Every field of the integration result must match, not only the image.
void expect_same(const batch::BatchStackResult& got, const batch::BatchStackResult& want,
                 const std::string& label) {
  EXPECT_EQ(bits(got.image.samples()), bits(want.image.samples())) << label;
  EXPECT_EQ(bits(got.variance.samples()), bits(want.variance.samples())) << label;
  EXPECT_EQ(got.coverage, want.coverage) << label;
  EXPECT_EQ(got.rejected, want.rejected) << label;
  EXPECT_EQ(got.accepted_frames, want.accepted_frames) << label;
  EXPECT_EQ(got.frame_tallies, want.frame_tallies) << label;
}

/// Counts the driver's reads around the real ones, and lets a test alter them.
struct Watch {
  // Guards the three vectors, which reads on other threads append to.
  std::mutex mutex;
  std::vector<ReadEntry> passes;             // every read for a pass
  std::vector<std::size_t> with_calibrated;  // final-pass reads that also calibrated
  std::vector<std::size_t> calibrated_only;  // the hook's own reads
  // `running` counts reads in progress, and `most_running` keeps its peak, which the tests bound
  // by the lookahead.
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::function<void(unsigned, std::size_t, ReplayRead&)> alter;
  std::function<void(unsigned, std::size_t)> before;

  ReplayReads around(ReplayReads inner) {
    ReplayReads out;
    out.for_pass = [this, inner](unsigned pass, std::size_t i) -> std::expected<ReplayRead, Error> {
      const int now = ++running;
      int seen = most_running.load();
      // Raises the peak to `now` unless another read already set it at least as high; a failed
      // compare_exchange reloads `seen`.
      while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
      }
      // `before` runs ahead of the real read, so it can change files on disk or throw into
      // guarded_read.
      if (before) before(pass, i);
      auto r = inner.for_pass(pass, i);
      --running;
      // `alter` edits only successful reads, before they are recorded.
      if (r && alter) alter(pass, i, *r);
      const std::lock_guard lock(mutex);
      passes.push_back(ReadEntry{static_cast<std::uint8_t>(pass), i});
      if (r && r->calibrated) with_calibrated.push_back(i);
      return r;
    };
    // Records the hook's own calibrated reads, made when the Loader's slot misses.
    out.calibrated = [this, inner](std::size_t i) {
      {
        const std::lock_guard lock(mutex);
        calibrated_only.push_back(i);
      }
      return inner.calibrated(i);
    };
    return out;
  }
};

/// Replay::frames over watched reads, on the calling thread or from a pool worker.
std::expected<FramesResult, Error> run(Replay& replay, Watch& watch,
                                       std::optional<drizzle::DrizzleAccumulator> acc,
                                       std::size_t lookahead, bool on_pool,
                                       const stack::FrameCache* cache = nullptr) {
  // When on_pool is set, pool::run executes the body on a worker, and the body asserts that Ahead
  // sees that.
  auto body = [&]() {
    return quorb_base::tasks::ahead([&](Ahead& ahead) {
      EXPECT_EQ(ahead.on_pool(), on_pool);
      const ReplayReads reads =
          watch.around(internal::ledger_reads(replay, cache, acc.has_value()));
      return internal::replay_frames(replay, std::move(acc), lookahead, cache, ahead, reads);
    });
  };
  if (on_pool) return quorb_base::pool::run(body);
  return body();
}

// Uses DrizzleSettings{2, nullopt} over a kW × kH input with the given channel count.
drizzle::DrizzleAccumulator accumulator(std::size_t channels = 1) {
  return *drizzle::DrizzleAccumulator::create(drizzle::DrizzleSettings{2, std::nullopt}, kW, kH,
                                              channels);
}

// Advances the file's modification time, which the replay reports as a changed source.
void touch(const fs::path& path) {
  ASSERT_TRUE(quorb_base::test_support::advance_mtime(path));
}

TEST(ReplayFrames, ScheduleNamesEveryFrameOncePerPass) {
  EXPECT_TRUE(read_schedule(0).empty());
  EXPECT_EQ(read_schedule(2),
            (std::vector<ReadEntry>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
  const std::vector<ReadEntry> five = read_schedule(5);
  ASSERT_EQ(five.size(), 15u);
  EXPECT_EQ(five.front(), (ReadEntry{0, 0}));
  EXPECT_EQ(five.back(), (ReadEntry{2, 4}));
}

TEST(ReplayFrames, EmptyLedgerReadsNothing) {
  Stack s;
  // Clearing the ledger makes validate_options refuse the frame count of 0. No pass read happens,
  // even though a drizzle worker was started.
  s.stacker->ledger().frames.clear();
  Replay replay(*s.stacker, {});
  Watch watch;
  EXPECT_ERROR(run(replay, watch, accumulator(), 2, false),
               "stacking error: batch stack frame count must fit a nonzero u32");
  EXPECT_TRUE(watch.passes.empty());
}

TEST(ReplayFrames, PlainReplayEqualsTheLedgerReaderBitForBit) {
  Stack s;
  batch::LedgerFrames ledger(*s.stacker, {}, nullptr);
  auto want = integrate(ledger, kFrames);
  ASSERT_OK(want);
  {
    Replay replay(*s.stacker, {});
    // The public entry with its default lookahead and a null Ahead.
    auto direct = replay.frames(std::nullopt, replay_lookahead(), nullptr, Ahead(nullptr));
    ASSERT_OK(direct);
    expect_same(direct->result, *want, "public entry");
    EXPECT_FALSE(direct->drizzle);
  }
  auto cache = stack::FrameCache::create(s.dir.path(), kFrames, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  // Each setting runs with no cache and with a cache in the stack's directory. Reads sorted by
  // (pass, index) must equal the schedule, so each entry is read exactly once, with no calibrated
  // reads and at most `lookahead` reads at a time.
  for (const stack::FrameCache* c : {static_cast<const stack::FrameCache*>(nullptr),
                                     static_cast<const stack::FrameCache*>(cache->get())}) {
    for (std::size_t lookahead : {1u, 2u, 4u}) {
      for (bool on_pool : {false, true}) {
        const std::string label = std::string(c ? "cache" : "sources") + " lookahead " +
                                  std::to_string(lookahead) + (on_pool ? " pool" : " threads");
        Replay replay(*s.stacker, {});
        Watch watch;
        auto got = run(replay, watch, std::nullopt, lookahead, on_pool, c);
        ASSERT_OK(got) << label;
        expect_same(got->result, *want, label);
        EXPECT_FALSE(got->drizzle) << label;
        std::vector<ReadEntry> sorted = watch.passes;
        std::sort(sorted.begin(), sorted.end(), [](const ReadEntry& a, const ReadEntry& b) {
          return std::pair(a.pass, a.index) < std::pair(b.pass, b.index);
        });
        EXPECT_EQ(sorted, read_schedule(kFrames)) << label;
        EXPECT_TRUE(watch.with_calibrated.empty()) << label;
        EXPECT_TRUE(watch.calibrated_only.empty()) << label;
        EXPECT_LE(watch.most_running.load(), static_cast<int>(lookahead)) << label;
      }
    }
    // After a replay through the cache, every slot is kept.
    if (c != nullptr) {
      for (std::size_t i = 0; i < kFrames; ++i) EXPECT_EQ(c->slot(i), stack::CacheSlot::kKept);
    }
  }
}

TEST(ReplayFrames, DrizzleGetsEveryFrameAsIfFedDirectly) {
  Stack s;
  batch::LedgerFrames ledger(*s.stacker, {}, nullptr);
  std::vector<batch::PackedFates> fates;
  // The reference run keeps each frame's final fates for the direct accumulator below.
  auto want = integrate(ledger, kFrames, &fates);
  ASSERT_OK(want);
  drizzle::DrizzleAccumulator direct = accumulator();
  const std::vector<float> one{1.0f};
  // Feeds each calibrated frame with its ledger mapping, normalization, fates and a weight of 1,
  // one frame per add, as the worker does.
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto calibrated = s.stacker->read_calibrated(s.frame(i), {});
    ASSERT_OK(calibrated);
    const drizzle::DrizzleFrame f{one,
                                  &calibrated->image,
                                  &s.frame(i).mapping,
                                  &s.frame(i).mapping.normalization(),
                                  drizzle::FateCodes{fates[i].words, fates[i].samples},
                                  calibrated->layout};
    ASSERT_OK(direct.add_frames(std::span<const drizzle::DrizzleFrame>(&f, 1)));
  }
  // Guards against an empty comparison: the direct accumulator must hold more than kW × kH
  // positive weights.
  ASSERT_GT(std::count_if(direct.weights().begin(), direct.weights().end(),
                          [](float w) { return w > 0.0f; }),
            static_cast<std::ptrdiff_t>(kW * kH));
  struct Case {
    std::size_t lookahead;
    bool on_pool;
    bool slot_misses_frame_1;
  };
  // Four cases mix the lookahead, the pool and a slot miss for frame 1.
  for (const Case& c :
       {Case{1, false, false}, Case{2, true, false}, Case{2, false, true}, Case{1, true, true}}) {
    const std::string label = "lookahead " + std::to_string(c.lookahead) +
                              (c.on_pool ? " pool" : " threads") +
                              (c.slot_misses_frame_1 ? " slot miss" : "");
    Replay replay(*s.stacker, {});
    Watch watch;
    if (c.slot_misses_frame_1) {
      // Dropping frame 1's final-pass calibrated image makes the slot miss, so the hook reads
      // frame 1 again through `calibrated`.
      watch.alter = [](unsigned pass, std::size_t i, ReplayRead& r) {
        if (pass == 2 && i == 1) r.calibrated.reset();
      };
    }
    auto got = run(replay, watch, accumulator(), c.lookahead, c.on_pool);
    ASSERT_OK(got) << label;
    expect_same(got->result, *want, label);
    ASSERT_TRUE(got->drizzle) << label;
    EXPECT_EQ(bits(got->drizzle->values()), bits(direct.values())) << label;
    EXPECT_EQ(bits(got->drizzle->weights()), bits(direct.weights())) << label;
    // The final pass reads each frame registered and calibrated; the hook reads again only on a
    // slot that holds another frame.
    std::vector<std::size_t> expected_calibrated{0, 1, 2, 3};
    std::vector<std::size_t> expected_again;
    if (c.slot_misses_frame_1) {
      expected_calibrated = {0, 2, 3};
      expected_again = {1};
    }
    std::sort(watch.with_calibrated.begin(), watch.with_calibrated.end());
    EXPECT_EQ(watch.with_calibrated, expected_calibrated) << label;
    EXPECT_EQ(watch.calibrated_only, expected_again) << label;
    // All 12 schedule entries are read once in every case.
    EXPECT_EQ(watch.passes.size(), 3 * kFrames) << label;
  }
}

TEST(ReplayFrames, BayerDrizzleStackReplaysPhotositesFromItsSources) {
  stack::StackOptions options;
  options.cfa_integration = stack::CfaIntegration::kBayerDrizzle;
  // A Bayer-drizzle stack of RGGB files; its direct accumulator takes three channels.
  Stack s(options, true);
  // The photosite frames as replay_frame gives them, and the calibrated frames fed directly.
  struct Photosites final : batch::FrameReader {
    const Stack& s;
    explicit Photosites(const Stack& st) : s(st) {}
    std::expected<quorb_raster::LinearImage, Error> read(unsigned, std::size_t i) override {
      // Reads photosites straight from replay_frame with empty masters and no cache, as the
      // reference for the integration.
      QUORB_ASSIGN_OR_RETURN(auto r, s.stacker->replay_frame(s.frame(i), {}, i, nullptr, nullptr));
      return std::move(r.image);
    }
  } photosites(s);
  std::vector<batch::PackedFates> fates;
  auto want = integrate(photosites, kFrames, &fates);
  ASSERT_OK(want);
  drizzle::DrizzleAccumulator direct = accumulator(3);
  const std::vector<float> ones{1.0f, 1.0f, 1.0f};
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto calibrated = s.stacker->read_calibrated(s.frame(i), {});
    ASSERT_OK(calibrated);
    // Calibrated frames of this stack carry a Bayer layout, which the accumulator receives.
    ASSERT_TRUE(calibrated->layout);
    const drizzle::DrizzleFrame f{ones,
                                  &calibrated->image,
                                  &s.frame(i).mapping,
                                  &s.frame(i).mapping.normalization(),
                                  drizzle::FateCodes{fates[i].words, fates[i].samples},
                                  calibrated->layout};
    ASSERT_OK(direct.add_frames(std::span<const drizzle::DrizzleFrame>(&f, 1)));
  }
  // A cache is never read nor filled by a stack that keeps photosites.
  auto cache = stack::FrameCache::create(s.dir.path(), kFrames, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  for (bool on_pool : {false, true}) {
    Replay replay(*s.stacker, {});
    Watch watch;
    // The cache is passed in, but every slot must stay empty afterwards.
    auto got = run(replay, watch, accumulator(3), 2, on_pool, cache->get());
    ASSERT_OK(got);
    expect_same(got->result, *want, on_pool ? "pool" : "threads");
    ASSERT_TRUE(got->drizzle);
    EXPECT_EQ(bits(got->drizzle->values()), bits(direct.values()));
    EXPECT_EQ(bits(got->drizzle->weights()), bits(direct.weights()));
    for (std::size_t i = 0; i < kFrames; ++i)
      EXPECT_EQ((*cache)->slot(i), stack::CacheSlot::kEmpty);
  }
}

TEST(ReplayFrames, SourceRewrittenBetweenPassesStopsTheCall) {
  Stack s;
  for (bool on_pool : {false, true}) {
    Replay replay(*s.stacker, {});
    Watch watch;
    std::once_flag once;
    watch.before = [&](unsigned pass, std::size_t) {
      // Touches f2 once, at the first pass-1 read, after pass 0 read it unchanged. A later read
      // sees the new time, and the call ends with that error.
      if (pass == 1) std::call_once(once, [&] { touch(s.paths[2]); });
    };
    EXPECT_ERROR(run(replay, watch, accumulator(), 1, on_pool),
                 "stacking error: " + s.paths[2].string() +
                     " changed since it was stacked; rebuild the stack");
    // Stamp the file afresh for the next round.
    s.stacker->ledger().frames[2].source->stamp = stack::SourceStamp::of(s.paths[2]);
  }
}

TEST(ReplayFrames, DrizzleErrorWinsOverTheStoppedDrizzle) {
  Stack s;
  // Frame 1 reaches the drizzle with three channels: add_frames refuses it.
  const quorb_raster::LinearImage wrong =
      *quorb_raster::LinearImage::create(kW, kH, 3, std::vector<float>(kW * kH * 3, 1.0f));
  // The probe shows on its own that add_frames refuses a three-channel frame into a one-channel
  // accumulator, and it captures that error's message.
  drizzle::DrizzleAccumulator probe = accumulator();
  const std::vector<float> one{1.0f};
  const batch::PackedFates fates = batch::PackedFates::missing(kW * kH);
  const drizzle::DrizzleFrame bad{one,
                                  &wrong,
                                  &s.frame(1).mapping,
                                  &s.frame(1).mapping.normalization(),
                                  drizzle::FateCodes{fates.words, fates.samples},
                                  std::nullopt};
  const auto refused = probe.add_frames(std::span<const drizzle::DrizzleFrame>(&bad, 1));
  ASSERT_FALSE(refused);
  for (bool on_pool : {false, true}) {
    Replay replay(*s.stacker, {});
    Watch watch;
    // Frame 1's final-pass image is swapped for the three-channel one, so the worker's add fails.
    // The call must report that refusal.
    watch.alter = [&](unsigned pass, std::size_t i, ReplayRead& r) {
      if (pass == 2 && i == 1) r.calibrated = stack::CalibratedFrame{wrong, std::nullopt};
    };
    EXPECT_ERROR(run(replay, watch, accumulator(), 2, on_pool), refused.error().message());
  }
}

TEST(ReplayFrames, DrizzleWithoutARefittedMapIsRefused) {
  Stack s;
  const auto plan = normalization::BackgroundSamples::plan(kW, kH, 1, 32);
  auto reference_samples = plan.of(s.stacker->reference());
  ASSERT_OK(reference_samples);
  // A renormalizer makes drizzle_job require a refitted map for each frame.
  Replay replay(
      *s.stacker, {},
      std::make_unique<stack::Renormalizer>(plan, std::move(*reference_samples), kFrames));
  // Reads that never refit: no map is stored for the drizzle.
  ReplayReads reads = internal::ledger_reads(replay, nullptr, true);
  // These reads call replay_frame with a null renormalizer, so no map is stored and the first
  // drizzle job fails.
  reads.for_pass = [&](unsigned pass, std::size_t i) -> std::expected<ReplayRead, Error> {
    QUORB_ASSIGN_OR_RETURN(auto r, s.stacker->replay_frame(s.frame(i), {}, i, nullptr, nullptr));
    ReplayRead read{std::move(r.image), r.layout, std::nullopt};
    if (pass == 2) {
      QUORB_ASSIGN_OR_RETURN(auto c, s.stacker->read_calibrated(s.frame(i), {}));
      read.calibrated.emplace(std::move(c));
    }
    return read;
  };
  EXPECT_ERROR(internal::replay_frames(replay, accumulator(), 1, nullptr, Ahead(nullptr), reads),
               "stacking error: a frame reached the drizzle without its normalization");
}

TEST(ReplayFrames, EachFrameUsesTheMastersOfItsOwnCalibrationSet) {
  Stack s;
  const fs::path bias_path = s.dir.path() / "bias.fits";
  // A bias master of constant 7.0, written to its own file.
  ASSERT_OK(fits::write_linear_fits_f32(
      bias_path, *quorb_raster::LinearImage::create(kW, kH, 1, std::vector<float>(kW * kH, 7.0f)),
      {fits::WriteHeaderCard("IMAGETYP", quorb_fits::HeaderValue::string("Bias"))}));
  auto bias = calibration::CalibrationMasters::from_fits_paths(bias_path, {}, {}, {});
  ASSERT_OK(bias);
  // Frames 0 and 1 were calibrated with the bias file; the later frames with the current set.
  stack::Ledger& ledger = s.stacker->ledger();
  // Two calibration records: set 0 from the bias file and set 1 empty. Frames 0 and 1 use set 0,
  // and frames 2 and 3 use set 1.
  ledger.calibrations = {stack::CalibrationRecord::from_paths(bias_path, {}, {}, {}), std::nullopt};
  for (std::size_t i = 0; i < kFrames; ++i) ledger.frames[i].calibration = i < 2 ? 0 : 1;

  struct OwnMasters final : batch::FrameReader {
    const Stack& s;
    const calibration::CalibrationMasters& old;
    OwnMasters(const Stack& st, const calibration::CalibrationMasters& o) : s(st), old(o) {}
    std::expected<quorb_raster::LinearImage, Error> read(unsigned, std::size_t i) override {
      QUORB_ASSIGN_OR_RETURN(
          auto r, s.stacker->replay_frame(s.frame(i), i < 2 ? old : s.stacker->masters(), i,
                                          nullptr, nullptr));
      return std::move(r.image);
    }
  } own(s, *bias);
  // The expected result replays frames 0 and 1 with the bias masters and the rest with the
  // stacker's current masters. It must differ from the current-masters-only result so the two can
  // be told apart.
  auto want = integrate(own, kFrames);
  ASSERT_OK(want);
  batch::LedgerFrames current_only(*s.stacker, {}, nullptr);
  auto current = integrate(current_only, kFrames);
  ASSERT_OK(current);
  ASSERT_NE(bits(want->image.samples()), bits(current->image.samples()));
  for (bool on_pool : {false, true}) {
    Replay replay(*s.stacker, {});
    Watch watch;
    auto got = run(replay, watch, std::nullopt, 2, on_pool);
    ASSERT_OK(got);
    expect_same(got->result, *want, on_pool ? "pool" : "threads");
    // Only set 0 ends up in the replay's masters cache.
    EXPECT_EQ(replay.masters().cached_sets(), std::vector<std::uint32_t>{0});
  }
}

TEST(ReplayFrames, AllocationFailureIsAStackingError) {
  Stack s;
  struct Case {
    bool in_hook;
    const char* message;
  };
  // In the pass case, throwing before read (1, 1) goes through guarded_read and reports frame 2.
  // In the hook case, frame 0's slot is emptied and the fallback calibrated read throws, which the
  // hook reports as frame 1.
  for (const Case& c :
       {Case{false, "stacking error: not enough memory to replay admitted frame 2"},
        Case{true, "stacking error: not enough memory to drizzle admitted frame 1"}}) {
    for (bool on_pool : {false, true}) {
      Replay replay(*s.stacker, {});
      Watch watch;
      if (c.in_hook) {
        watch.alter = [](unsigned pass, std::size_t i, ReplayRead& r) {
          if (pass == 2 && i == 0) r.calibrated.reset();
        };
        // Built directly so that its `calibrated` read can be replaced before Watch wraps it.
        ReplayReads inner = internal::ledger_reads(replay, nullptr, true);
        inner.calibrated = [](std::size_t) -> std::expected<stack::CalibratedFrame, Error> {
          throw std::bad_alloc();
        };
        ReplayReads reads = watch.around(inner);
        auto body = [&] {
          return quorb_base::tasks::ahead([&](Ahead& ahead) {
            return internal::replay_frames(replay, accumulator(), 2, nullptr, ahead, reads);
          });
        };
        EXPECT_ERROR(on_pool ? quorb_base::pool::run(body) : body(), c.message);
      } else {
        watch.before = [](unsigned pass, std::size_t i) {
          if (pass == 1 && i == 1) throw std::bad_alloc();
        };
        EXPECT_ERROR(run(replay, watch, accumulator(), 2, on_pool), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace quorb_stacking::replay
