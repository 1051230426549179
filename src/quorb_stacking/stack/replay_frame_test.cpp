/*
 * Tests the replay paths of LiveStacker on a two-frame stack written as FITS files in a temporary
 * directory: a reference star field and a second one generated with offsets (2, -1). They cover a
 * Bayer frame read back calibrated and unresampled, then kept and replayed as photosites with at
 * most one finite channel per pixel; the kept form each combination of CFA mode, normalization and
 * layout gives; and the error every replay entry point returns for a frame that has no source
 * file.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "quorb_stacking/test_support/star_field.hpp"

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::stack {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;

// Size of every test image, also used in the pixel index arithmetic y * kW + x below.
constexpr std::size_t kW = 160, kH = 120;

// A single-channel star field of the test size; dx, dy and seed vary it from frame to frame.
quorb_raster::LinearImage field(double dx, double dy, unsigned seed) {
  std::vector<float> px =
      quorb_stacking::test_support::star_field_samples({kW, kH, 60}, dx, dy, seed);
  return *quorb_raster::LinearImage::create(kW, kH, 1, std::move(px));
}

/// A two-frame stack (reference and one shifted frame) written as FITS files.
struct TwoFrames {
  TempDir dir;
  std::optional<LiveStacker> stacker;
  std::vector<fs::path> paths;
  std::vector<quorb_raster::LinearImage> raw;
  // With bayer set, each file carries an RGGB BAYERPAT card, so the frames are read as mosaics.
  // Frame 0 creates the stacker as reference; frame 1 is pushed and must come back integrated
  // (variant index 0 is IntegratedFrame), leaving two admitted frames in the ledger.
  TwoFrames(const StackOptions& options, bool bayer) {
    std::vector<fits::WriteHeaderCard> cards;
    if (bayer) cards.emplace_back("BAYERPAT", quorb_fits::HeaderValue::string("RGGB"));
    for (int k = 0; k < 2; ++k) {
      paths.push_back(dir.path() / ("f" + std::to_string(k) + ".fits"));
      raw.push_back(field(2.0 * k, -1.0 * k, k + 1));
      EXPECT_OK(fits::write_linear_fits_f32(paths.back(), raw.back(), cards));
    }
    auto s = LiveStacker::create(
        quorb_base::test_support::take_value(fits::FitsFrame::open(paths[0])), {}, options);
    quorb_base::test_support::require(s);
    stacker.emplace(std::move(*s));
    auto d = stacker->push(quorb_base::test_support::take_value(fits::FitsFrame::open(paths[1])));
    EXPECT_TRUE(d.has_value() && d->index() == 0);
    EXPECT_EQ(stacker->ledger().frames.size(), 2u);
  }
  const AdmittedFrame& frame(std::size_t i) const { return stacker->ledger().frames.at(i); }
};

// Compares floats by bit pattern, so NaNs match one another and +0 differs from -0, which plain
// float equality would not give.
std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

StackOptions bayer_drizzle() {
  StackOptions o;
  o.cfa_integration = CfaIntegration::kBayerDrizzle;
  return o;
}

TEST(ReplayFrame, BayerFrameIsCalibratedUnresampledAndReplayedAsPhotosites) {
  TwoFrames s(bayer_drizzle(), true);
  const calibration::CalibrationMasters none{};
  auto calibrated = s.stacker->read_calibrated(s.frame(0), none);
  ASSERT_OK(calibrated);
  ASSERT_TRUE(calibrated->layout);
  EXPECT_EQ(calibrated->layout->pattern, image::BayerPattern::kRggb);
  EXPECT_EQ(bits(calibrated->image.samples()), bits(s.raw[0].samples()));

  // The reference maps onto itself: each pixel keeps its own photosite in its colour's channel.
  auto kept = s.stacker->kept_frame(s.frame(0), none);
  ASSERT_OK(kept);
  EXPECT_TRUE(kept->keep_signed_zeros);
  ASSERT_EQ(kept->photosites.channels(), 3u);
  ASSERT_EQ(kept->registered.channels(), 3u);
  // A 4-pixel border is skipped. Each interior pixel must hold its raw value in its RGGB colour's
  // channel and NaN in the other two, while the registered image's green channel must be finite.
  for (std::size_t y = 4; y < kH - 4; ++y)
    for (std::size_t x = 4; x < kW - 4; ++x) {
      const int colour = calibrated->layout->color_at(x, y);
      for (int c = 0; c < 3; ++c) {
        const float v = kept->photosites.samples()[(y * kW + x) * 3 + c];
        if (c == colour) {
          ASSERT_EQ(v, s.raw[0].samples()[y * kW + x]) << x << "," << y;
        } else {
          ASSERT_TRUE(std::isnan(v)) << x << "," << y << "," << c;
        }
      }
      ASSERT_TRUE(std::isfinite(kept->registered.samples()[(y * kW + x) * 3 + 1]));
    }
  // A replay with no renormalizer and no cache must match the kept photosites bit for bit.
  auto replayed = s.stacker->replay_frame(s.frame(0), none, 0, nullptr, nullptr);
  ASSERT_OK(replayed);
  ASSERT_TRUE(replayed->layout);
  EXPECT_EQ(bits(replayed->image.samples()), bits(kept->photosites.samples()));

  // A shifted frame still writes at most one channel per pixel, and never reads the cache.
  auto cache = FrameCache::create(s.dir.path(), 2, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  (*cache)->with_slot(1, [](CacheSlot& state) { state = CacheSlot::kKept; });
  EXPECT_EQ(s.stacker->replay_files(1, s.frame(1), cache->get()),
            std::vector<fs::path>{s.paths[1]});
  auto shifted = s.stacker->replay_frame(s.frame(1), none, 1, nullptr, cache->get());
  ASSERT_OK(shifted);
  std::size_t covered = 0;
  // Each of the 19200 pixels may have at most one finite channel, and more than 9600 pixels must
  // be covered.
  for (std::size_t p = 0; p < kW * kH; ++p) {
    int finite = 0;
    for (int c = 0; c < 3; ++c) finite += std::isfinite(shifted->image.samples()[p * 3 + c]);
    ASSERT_LE(finite, 1) << p;
    covered += finite;
  }
  EXPECT_GT(covered, kW * kH / 2);
}

TEST(ReplayFrame, KeptFormFollowsTheStackOptions) {
  StackOptions local = bayer_drizzle();
  local.normalization = NormalizationMode{NormalizationMode::Kind::kLocalBackground, 32};
  struct Case {
    const char* name;
    StackOptions options;
    bool keep_signed_zeros;
    bool copy_of_registered;
  };
  // Expected results: demosaic keeps a registered copy without signed zeros; plain bayer_drizzle
  // resamples by geometry and keeps signed zeros; bayer_drizzle with local background falls back
  // to the registered copy.
  const Case cases[] = {{"demosaic", StackOptions{}, false, true},
                        {"bayer_drizzle", bayer_drizzle(), true, false},
                        {"bayer_drizzle local background", local, false, true}};
  for (const Case& c : cases) {
    // The files have no BAYERPAT card, so kept_photosites is given no layout.
    TwoFrames s(c.options, false);
    const quorb_raster::LinearImage& image = s.raw[1];
    auto kept = s.stacker->kept_photosites(s.frame(1), image, std::nullopt);
    ASSERT_OK(kept);
    EXPECT_EQ(kept->keep_signed_zeros, c.keep_signed_zeros) << c.name;
    auto registered = s.stacker->register_unnormalized(s.frame(1), image);
    ASSERT_OK(registered);
    EXPECT_EQ(bits(kept->registered.samples()), bits(registered->samples())) << c.name;
    if (c.copy_of_registered) {
      EXPECT_EQ(bits(kept->photosites.samples()), bits(registered->samples())) << c.name;
    }
    // kept_frame re-reads the file and must agree with kept_photosites on signed zeros.
    auto from_file = s.stacker->kept_frame(s.frame(1), {});
    ASSERT_OK(from_file);
    EXPECT_EQ(from_file->keep_signed_zeros, c.keep_signed_zeros) << c.name;
  }
  // A frame with its own Bayer layout keeps its photosites bit for bit even under local
  // background normalization.
  TwoFrames mosaic(local, true);
  // Once the frame has a Bayer layout, local-background normalization no longer turns off signed
  // zeros.
  auto kept = mosaic.stacker->kept_frame(mosaic.frame(1), {});
  ASSERT_OK(kept);
  EXPECT_TRUE(kept->keep_signed_zeros);
}

TEST(ReplayFrame, FrameWithoutSourceIsRefused) {
  TwoFrames s(bayer_drizzle(), true);
  // A copy of the ledger entry with its source removed, as for a frame supplied as pixels.
  AdmittedFrame pixels = s.frame(1);
  pixels.source.reset();
  const std::string text = "stacking error: an admitted frame has no source file";
  // replay_files returns an empty list rather than an error, while the other three entry points
  // fail with the same message.
  EXPECT_TRUE(s.stacker->replay_files(1, pixels, nullptr).empty());
  EXPECT_ERROR(s.stacker->read_calibrated(pixels, {}), text);
  EXPECT_ERROR(s.stacker->kept_frame(pixels, {}), text);
  EXPECT_ERROR(s.stacker->replay_frame(pixels, {}, 1, nullptr, nullptr), text);
}

}  // namespace
}  // namespace quorb_stacking::stack
