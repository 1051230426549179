/*
 * Checks that the admitted-frame ledger survives save and reopen. A weighted stack built from FITS
 * files must come back with each frame's source, mapping, weight record and calibration, plus the
 * same fingerprint. A stack from prepared pixels is rewritten as a version 1 and 2 file, then
 * resumed, extended, saved and reopened twice. Saving fails, naming the path and creating no file,
 * when an input path is not valid UTF-8.
 */
#include "quorb_stacking/context/live.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "quorb_stacking/test_support/star_field.hpp"

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_stacking/context/container.hpp"

namespace quorb_stacking::context {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kW = 160, kH = 120;

// A one-channel star field shifted by (dx, dy), with its noise varied by the seed.
quorb_raster::LinearImage field(double dx, double dy, unsigned seed) {
  std::vector<float> px =
      quorb_stacking::test_support::star_field_samples({kW, kH, 60}, dx, dy, seed);
  return *quorb_raster::LinearImage::create(kW, kH, 1, std::move(px));
}

// A file-based live stack saved with the ledger's byte forms opens with the same ledger.
TEST(LiveContextLedger, LiveStackRoundTripKeepsTheLedger) {
  quorb_base::test_support::TempDir dir;
  const fs::path ref = dir.path() / "ref.fits";
  ASSERT_OK(fits::write_linear_fits_f32(ref, field(0, 0, 1), {}));
  auto r = fits::FitsFrame::open(ref);
  ASSERT_TRUE(r.has_value());
  stack::StackOptions options;
  // Weighting makes save_live_stack write weight records and version 4.
  options.weighting = stack::FrameWeighting::inverse_noise_variance(0.05f, 20.0f);
  auto s = stack::LiveStacker::create(std::move(*r), {}, options);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Three lights, each shifted further by (1.5, −0.7) per step; recording each path gives the
  // ledger frames a source.
  for (int k = 1; k <= 3; ++k) {
    const fs::path p = dir.path() / ("f" + std::to_string(k) + ".fits");
    ASSERT_OK(fits::write_linear_fits_f32(p, field(1.5 * k, -0.7 * k, 10 + k), {}));
    auto f = fits::FitsFrame::open(p);
    ASSERT_OK(s->push(std::move(*f)));
    s->record_input_path(p);
  }
  const fs::path ctx = dir.path() / "stack.ctx";
  ASSERT_OK(save_live_stack(ctx, *s));
  auto back = open_live_stack(ctx);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Counts must match before the frames are compared index by index.
  ASSERT_EQ(back->ledger().frames.size(), s->ledger().frames.size());
  for (std::size_t i = 0; i < s->ledger().frames.size(); ++i) {
    const auto& a = s->ledger().frames[i];
    const auto& b = back->ledger().frames[i];
    EXPECT_EQ(a.source, b.source) << i;
    EXPECT_EQ(a.mapping, b.mapping) << i;
    EXPECT_EQ(a.weight_record, b.weight_record) << i;
    EXPECT_EQ(a.calibration, b.calibration) << i;
  }
  EXPECT_EQ(back->ledger().calibrations, s->ledger().calibrations);
  EXPECT_EQ(back->fingerprint(), s->fingerprint());
}

// A frame with pixels only: no headers and no path.
fits::FitsFrame pixels(double dx, double dy, unsigned seed) {
  return fits::FitsFrame{field(dx, dy, seed), {},          {}, std::nullopt, 0, 0,
                         std::nullopt,        std::nullopt};
}

// A stack resumed from a file that predates the ledger keeps stacking, and every file it saves
// opens again and goes on taking frames.
TEST(LiveContextLedger, StacksResumedFromOldVersionsSaveFilesThatReopen) {
  quorb_base::test_support::TempDir dir;
  // The reference plus the push below gives two accepted frames before saving.
  auto s = stack::LiveStacker::from_prepared(
      field(0, 0, 1), {{"GAIN", quorb_fits::HeaderValue::floating(0.1)}}, {}, {}, {}, false,
      stack::ReferenceAlignment{stack::ReferenceAlignment::Own{}});
  ASSERT_OK(s);
  ASSERT_OK(s->push(pixels(1.0, 0.5, 2)));
  const fs::path v3 = dir.path() / "v3.ctx";
  ASSERT_OK(save_live_stack(v3, *s));
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    auto contents = read(v3);
    ASSERT_OK(contents);
    // The metadata's schema version is lowered along with the version passed to write_version.
    contents->metadata.schema_version = version;
    const fs::path old = dir.path() / ("v" + std::to_string(version) + ".ctx");
    ASSERT_OK(write_version(old, contents->view(), version));
    auto resumed = open_live_stack(old);
    ASSERT_OK(resumed);
    ASSERT_OK(resumed->push(pixels(2.0, -0.5, 3)));
    // Three: the reference, the frame saved with the file and this push.
    EXPECT_EQ(resumed->accepted_frames(), 3u);
    // Saving over the old file writes the current version, which must reopen and take frames
    // again.
    ASSERT_OK(save_live_stack(old, *resumed));
    auto again = open_live_stack(old);
    ASSERT_OK(again);
    ASSERT_OK(again->push(pixels(0.5, 1.5, 4)));
    EXPECT_EQ(again->accepted_frames(), 4u);
    ASSERT_OK(save_live_stack(old, *again));
    ASSERT_OK(open_live_stack(old));
    // The frames admitted before the resume are still unknown.
    EXPECT_EQ(again->reintegration_unavailable(),
              "this stack was resumed from a context saved before admitted frames were "
              "recorded; rebuild it to reintegrate");
  }
}

// The metadata refuses a path that is not UTF-8 before the ledger is encoded.
TEST(LiveContextLedger, SavingAnInputPathThatIsNotUtf8NamesThePath) {
  quorb_base::test_support::TempDir dir;
  const fs::path ref = dir.path() / "ref.fits";
  ASSERT_OK(fits::write_linear_fits_f32(ref, field(0, 0, 1), {}));
  auto r = fits::FitsFrame::open(ref);
  ASSERT_OK(r);
  auto s = stack::LiveStacker::create(std::move(*r), {}, {});
  ASSERT_OK(s);
  // Byte 0xff cannot occur in valid UTF-8, so this name fails the metadata's check.
  const fs::path light = dir.path() / "light\xff.fits";
  ASSERT_OK(fits::write_linear_fits_f32(light, field(1.5, -0.7, 11), {}));
  auto f = fits::FitsFrame::open(light);
  ASSERT_OK(f);
  ASSERT_OK(s->push(std::move(*f)));
  s->record_input_path(light);
  const fs::path ctx = dir.path() / "stack.ctx";
  // The message shows the path through utf8_lossy of its native form.
  EXPECT_ERROR(save_live_stack(ctx, *s),
               "failed to write stack context " + ctx.string() + ": input path " +
                   quorb_base::utf8_lossy(s->input_paths().back().native()) +
                   " is not valid UTF-8");
  // The refusal comes before writing, so no file is created.
  EXPECT_FALSE(fs::exists(ctx));
}

}  // namespace
}  // namespace quorb_stacking::context
