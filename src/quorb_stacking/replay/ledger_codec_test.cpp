#include "quorb_stacking/replay/ledger_codec.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::replay {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kW = 160, kH = 120;

image::LinearImage field(double dx, double dy, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1.0);
  std::mt19937 srng(3);
  std::uniform_real_distribution<double> ux(8, kW - 8), uy(8, kH - 8);
  std::vector<float> px(kW * kH);
  for (float& v : px) v = static_cast<float>(100 + noise(rng));
  for (int k = 0; k < 60; ++k) {
    const double sx = ux(srng) + dx, sy = uy(srng) + dy, flux = 3000.0 - 25 * k;
    for (int y = -6; y <= 6; ++y)
      for (int x = -6; x <= 6; ++x) {
        const int px_x = static_cast<int>(sx) + x, px_y = static_cast<int>(sy) + y;
        if (px_x < 0 || px_y < 0 || px_x >= int(kW) || px_y >= int(kH)) continue;
        const double rx = px_x - sx, ry = px_y - sy;
        px[px_y * kW + px_x] += static_cast<float>(flux * std::exp(-(rx * rx + ry * ry) / 3.0));
      }
  }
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
  options.weighting = stack::FrameWeighting::inverse_noise_variance(0.05f, 20.0f);
  auto s = stack::LiveStacker::create(std::move(*r), {}, options);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  for (int k = 1; k <= 3; ++k) {
    const fs::path p = dir.path() / ("f" + std::to_string(k) + ".fits");
    ASSERT_OK(fits::write_linear_fits_f32(p, field(1.5 * k, -0.7 * k, 10 + k), {}));
    auto f = fits::FitsFrame::open(p);
    ASSERT_OK(s->push(std::move(*f)));
    s->record_input_path(p);
  }
  const fs::path ctx = dir.path() / "stack.ctx";
  ASSERT_OK(context::save_live_stack(ctx, *s, ledger_codec()));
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
  EXPECT_EQ(back->fingerprint(), s->fingerprint());
}

}  // namespace
}  // namespace quorb_stacking::replay
