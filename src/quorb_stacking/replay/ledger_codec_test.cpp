/*
 * Checks that a file-based live stack saved and reopened through ledger_codec gives back an equal
 * ledger. A reference star field and three shifted fields are written as FITS files and pushed
 * into a weighted LiveStacker. The stack is saved to a context file and reopened, then the ledgers
 * and fingerprints are compared.
 */
#include "quorb_stacking/replay/ledger_codec.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "quorb_stacking/test_support/star_field.hpp"

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::replay {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kW = 160, kH = 120;

// Builds a one-channel kW by kH linear image from star-field samples offset by (dx, dy), varied by
// seed.
image::LinearImage field(double dx, double dy, unsigned seed) {
  std::vector<float> px =
      quorb_stacking::test_support::star_field_samples({kW, kH, 60}, dx, dy, seed);
  return *image::LinearImage::create(kW, kH, 1, std::move(px));
}

// A file-based live stack saved with the ledger's own byte forms opens with the same ledger.
TEST(LedgerCodec, LiveStackRoundTripKeepsTheLedger) {
  quorb_base::test_support::TempDir dir;
  const fs::path ref = dir.path() / "ref.fits";
  ASSERT_OK(fits::write_linear_fits_f32(ref, field(0, 0, 1), {}));
  auto r = fits::FitsFrame::open(ref);
  ASSERT_TRUE(r.has_value());
  stack::StackOptions options;
  // Inverse-noise-variance weighting is set so the round trip covers weight records from a
  // weighted stack.
  options.weighting = stack::FrameWeighting::inverse_noise_variance(0.05f, 20.0f);
  auto s = stack::LiveStacker::create(std::move(*r), {}, options);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Frame k is offset by (1.5k, -0.7k), e.g. frame 3 by (4.5, -2.1), with seed 10 + k, so the
  // frames differ; recording each path gives the frame a source to carry through.
  for (int k = 1; k <= 3; ++k) {
    const fs::path p = dir.path() / ("f" + std::to_string(k) + ".fits");
    ASSERT_OK(fits::write_linear_fits_f32(p, field(1.5 * k, -0.7 * k, 10 + k), {}));
    auto f = fits::FitsFrame::open(p);
    ASSERT_OK(s->push(std::move(*f)));
    s->record_input_path(p);
  }
  const fs::path ctx = dir.path() / "stack.ctx";
  ASSERT_OK(context::save_live_stack(ctx, *s, ledger_codec()));
  // Reopening with the same codec sends the ledger through encode, decode and the check against
  // the accepted frame count.
  auto back = context::open_live_stack(ctx, ledger_codec());
  ASSERT_TRUE(back.has_value()) << back.error().message();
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
  // The fingerprint is compared as well, so any stack state it covers must also survive the round
  // trip.
  EXPECT_EQ(back->fingerprint(), s->fingerprint());
}

}  // namespace
}  // namespace quorb_stacking::replay
