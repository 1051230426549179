/*
 * Tests the re-reading of admitted frames on a stacker holding one reference and one pushed frame.
 * The Stack fixture writes both as FITS star fields, so ledger entry 1 is the pushed frame with a
 * stamped source. The tests check prepared_into with and without a frame cache, including recovery
 * from a damaged kept file. They also check refusal of sources that are changed, missing,
 * unstamped or rewritten during a read, the latter driven by a file lease. The rest covers
 * full-scale rescaling of normalized XISF sources and the candidate order of the normalization
 * reference.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "quorb_stacking/test_support/star_field.hpp"

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/file_time.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"
#include "quorb_xisf/writer.hpp"

namespace quorb_stacking::stack {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;

constexpr std::size_t kW = 160, kH = 120;

// Builds a one-channel star field shifted by (dx, dy) and drawn from the given seed.
quorb_raster::LinearImage field(double dx, double dy, unsigned seed) {
  std::vector<float> px =
      quorb_stacking::test_support::star_field_samples({kW, kH, 60}, dx, dy, seed);
  return *quorb_raster::LinearImage::create(kW, kH, 1, std::move(px));
}

struct Stack {
  TempDir dir;
  std::optional<LiveStacker> stacker;
  fs::path frame_path;
  Stack() {
    const fs::path ref = dir.path() / "ref.fits";
    frame_path = dir.path() / "f1.fits";
    EXPECT_OK(fits::write_linear_fits_f32(ref, field(0, 0, 1), {}));
    EXPECT_OK(fits::write_linear_fits_f32(frame_path, field(3.5, -2.0, 2), {}));
    // Both option arguments are left at their defaults, so there are no calibration masters and no
    // cosmetic step.
    auto s = LiveStacker::create(quorb_base::test_support::take_value(fits::FitsFrame::open(ref)),
                                 {}, {});
    quorb_base::test_support::require(s);
    stacker.emplace(std::move(*s));
    auto d = stacker->push(quorb_base::test_support::take_value(fits::FitsFrame::open(frame_path)));
    EXPECT_TRUE(d.has_value() && d->index() == 0);
  }
  // Entry 0 is the reference admitted when the stacker is created, so the pushed frame sits at
  // entry 1.
  const AdmittedFrame& frame() const { return stacker->ledger().frames.at(1); }
};

// Runs `read` while the file is held under a write lease, so the reader's open waits. Once the
// open is waiting, the holder moves the file's modification time on by a second and lets the
// lease go: the file changes after a check before opening it and before the read ends. The
// holder waits at most 10 s for the open; the kernel breaks a lease after its own time limit.
template <typename Read>
auto read_while_changed(const fs::path& path, Read read) {
  // The holder needs its own descriptor with no other opens, so that it can take a write lease.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(fd, F_SETSIG, SIGURG), 0);  // lease breaks signal SIGURG, ignored by default
  EXPECT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  std::jthread holder([fd, &path] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until a lease break is pending, which happens when the reader's open blocks. Linux
    // then reports the break's target type, F_RDLCK.
    while (::fcntl(fd, F_GETLEASE) == F_WRLCK && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_RDLCK) << "the reader never opened the file";
    // The modification time moves while the reader waits inside open, which is after read_source's
    // first stamp check. Only the check after reading can see the change.
    EXPECT_TRUE(quorb_base::test_support::advance_mtime(path));
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
  });
  // read runs on this thread and stays blocked in open until the holder drops the lease. The
  // jthread joins on return.
  return read();
}

// Compares bytes, 4 per float, so +0 and -0 or different NaNs count as different, unlike ==.
bool same_bits(const quorb_raster::LinearImage& a, const quorb_raster::LinearImage& b) {
  return a.samples().size() == b.samples().size() &&
         std::memcmp(a.samples().data(), b.samples().data(), a.samples().size() * 4) == 0;
}

TEST(Reread, PreparedIntoKeepsAndReusesTheCachedCopy) {
  Stack s;
  // A result with no cache serves as the expected bits for every cached path below.
  auto plain = s.stacker->prepared_into(1, s.frame(), {}, nullptr, {});
  ASSERT_OK(plain);
  EXPECT_EQ(plain->width(), kW);
  auto cache = FrameCache::create(s.dir.path(), 2, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  FrameCache& c = **cache;
  // The first cached call re-reads the frame and writes the kept copy.
  auto first = s.stacker->prepared_into(1, s.frame(), {}, &c, {});
  ASSERT_OK(first);
  EXPECT_TRUE(same_bits(*first, *plain));
  EXPECT_EQ(c.slot(1), CacheSlot::kKept);
  // The second call reads the kept file instead of the source.
  auto second = s.stacker->prepared_into(1, s.frame(), {}, &c, {});
  ASSERT_OK(second);
  EXPECT_TRUE(same_bits(*second, *plain));
  // A truncated kept file marks the slot failed; the frame is re-read and nothing is kept.
  fs::resize_file(c.frame_path(1), 100);
  auto third = s.stacker->prepared_into(1, s.frame(), {}, &c, {});
  ASSERT_OK(third);
  EXPECT_TRUE(same_bits(*third, *plain));
  EXPECT_EQ(c.slot(1), CacheSlot::kFailed);
  // The failed slot is never written again, so the truncated file keeps its 100 bytes.
  EXPECT_EQ(fs::file_size(c.frame_path(1)), 100u);
  // The normalization reference frame is the prepared frame with the global map applied.
  auto ref_frame = s.stacker->normalization_reference_frame(1, {}, &c);
  ASSERT_OK(ref_frame);
  quorb_raster::LinearImage want = *plain;
  ASSERT_OK(s.frame().mapping.normalization().global_equivalent().apply_global(want));
  EXPECT_TRUE(same_bits(*ref_frame, want));
}

TEST(Reread, ChangedOrMissingSourcesAreRefused) {
  Stack s;
  auto cache = FrameCache::create(s.dir.path(), 2, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  ASSERT_OK(s.stacker->prepared_into(1, s.frame(), {}, cache->get(), {}));
  // Same content, a modification time one nanosecond later.
  struct stat st {};
  ASSERT_EQ(::stat(s.frame_path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  // Taking the remainder keeps tv_nsec in range. At 999999999 it wraps to 0, which still differs
  // from the saved stamp.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000L;
  ASSERT_EQ(::utimensat(AT_FDCWD, s.frame_path.c_str(), times, 0), 0);
  const std::string changed = "stacking error: " + s.frame_path.string() +
                              " changed since it was stacked; rebuild the stack";
  EXPECT_ERROR(s.stacker->source_unchanged(s.frame()), changed);
  EXPECT_ERROR(s.stacker->read_source(s.frame(), {}), changed);
  // The kept copy written above is not used, because the stamp is checked first.
  EXPECT_ERROR(s.stacker->prepared_into(1, s.frame(), {}, cache->get(), {}),
               changed);  // kept copy or not
  AdmittedFrame pixels = s.frame();
  pixels.source.reset();
  const std::string none = "stacking error: an admitted frame has no source file";
  EXPECT_ERROR(s.stacker->read_source(pixels, {}), none);
  EXPECT_ERROR(s.stacker->prepared_into(1, pixels, {}, cache->get(), {}), none);
  EXPECT_ERROR(s.stacker->prepared_into(1, pixels, {}, nullptr, {}), none);
  // Without a stamp nothing is checked.
  AdmittedFrame unstamped = s.frame();
  unstamped.source->stamp.reset();
  EXPECT_OK(s.stacker->source_unchanged(unstamped));
  // A file that changes while it is read is refused by the check after reading.
  AdmittedFrame restamped = s.frame();
  // A fresh stamp makes the first read pass, so only the mid-read change can cause the refusal
  // that follows.
  restamped.source->stamp = SourceStamp::of(s.frame_path);
  ASSERT_OK(s.stacker->read_source(restamped, {}));
  EXPECT_ERROR(
      read_while_changed(s.frame_path, [&] { return s.stacker->read_source(restamped, {}); }),
      changed);
}

TEST(Reread, NormalizedSourcesComeBackAtTheirFullScale) {
  Stack s;
  std::vector<float> unit(kW * kH, 0.25f);
  struct Case {
    std::pair<double, double> bounds;
    float full_scale;
    float want;
  } cases[] = {
      {{0.0, 1.0}, 4095.0f, 1023.75f}, {{0.0, 2.0}, 4095.0f, 0.25f}, {{0.0, 1.0}, 0.0f, 0.25f}};
  int k = 0;
  for (const Case& c : cases) {
    const fs::path p = s.dir.path() / ("unit" + std::to_string(k++) + ".xisf");
    quorb_xisf::writer::XisfWriteOptions o;
    o.bounds = c.bounds;
    ASSERT_TRUE(quorb_xisf::writer::write_f32_image_with_options(
                    p, *quorb_fits::writer::F32Pixels::create(unit, kW, kH, 1), {}, o)
                    .has_value());
    AdmittedFrame f = s.frame();
    // The source points at the XISF file with the case's full scale and a fresh stamp.
    f.source = FrameSource{p, c.full_scale, SourceStamp::of(p)};
    auto read = s.stacker->read_source(f, {});
    ASSERT_OK(read);
    EXPECT_EQ(read->image.samples()[0], c.want);
  }
  // A FITS source is never rescaled.
  AdmittedFrame f = s.frame();
  f.source->normalized_full_scale = 4095.0f;
  auto read = s.stacker->read_source(f, {});
  ASSERT_OK(read);
  // Despite a full scale of 4095, the first sample stays below 200, so the FITS source was not
  // multiplied.
  EXPECT_LT(read->image.samples()[0], 200.0f);
}

TEST(Reread, CandidateOrder) {
  auto with = [](std::vector<float> weights, std::vector<float> gains) {
    // A frame with no source whose normalization carries the given gains and whose weight record
    // carries the given weights.
    AdmittedFrame f{std::nullopt,
                    registration::RegisteredFrameMapping::from_fields(
                        1, 1, 1, {1, 0, 0, 0},
                        normalization::NormalizationMap{1, 1, 1, 1, 1, 1, 1, gains, {0.0f}}),
                    {{}, std::move(weights)},
                    0};
    return f;
  };
  Ledger weighted;
  for (float w : {0.8f, 1.0f, 1.0f}) weighted.frames.push_back(with({w}, {1.0f}));
  // Keys 0.8, 1.0, 1.0: the two equal keys keep ledger order ahead of frame 0.
  EXPECT_EQ(LiveStacker::normalization_reference_order(weighted),
            (std::vector<std::size_t>{1, 2, 0}));
  Ledger gains;
  for (float g : {1.2f, 0.9f, 1.0f}) gains.frames.push_back(with({}, {g}));
  // Keys are reciprocal gains, so the smallest gain, 0.9, comes first.
  EXPECT_EQ(LiveStacker::normalization_reference_order(gains), (std::vector<std::size_t>{1, 2, 0}));
}

}  // namespace
}  // namespace quorb_stacking::stack
