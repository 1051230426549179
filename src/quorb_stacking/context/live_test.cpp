/*
 * Tests save_live_stack and open_live_stack on stacks built from prepared synthetic frames. A
 * round trip must reproduce every accumulator plane bit for bit for both equal and inverse-noise
 * weighting, write version 3 or 4 accordingly, create the file as 0600 and keep an existing file's
 * mode when saving over it. A version 2 rewrite reopens without ledger frames but with the same
 * counts and fingerprint. A ledger that fails its check becomes a read error, and a context path
 * recorded as an input is refused on save.
 */
#include "quorb_stacking/context/live.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <random>

#include "quorb_base/expected.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/context/container.hpp"

namespace quorb_stacking::context {
namespace {

using quorb_base::test_support::TempDir;
constexpr std::size_t kW = 160;
constexpr std::size_t kH = 120;

// The star positions come from the fixed seed 5, so every frame has the same stars moved by (dx,
// dy); `seed` changes only the noise around 100.
quorb_raster::LinearImage field(double dx, double dy, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1.0);
  std::mt19937 star_rng(5);
  std::uniform_real_distribution<double> ux(8, kW - 8), uy(8, kH - 8);
  std::vector<float> px(kW * kH);
  for (float& v : px) v = static_cast<float>(100 + noise(rng));
  for (int k = 0; k < 60; ++k) {
    const double sx = ux(star_rng) + dx, sy = uy(star_rng) + dy, flux = 3000.0 - 20 * k;
    for (int y = -6; y <= 6; ++y)
      for (int x = -6; x <= 6; ++x) {
        // The star centre is truncated to a pixel and the 13×13 box is clipped at the image edges.
        const int px_x = static_cast<int>(sx) + x, px_y = static_cast<int>(sy) + y;
        if (px_x < 0 || px_y < 0 || px_x >= int(kW) || px_y >= int(kH)) continue;
        const double rx = px_x - sx, ry = px_y - sy;
        // A Gaussian of peak `flux` at the star centre, falling to 1/e at a squared distance of 3.
        px[static_cast<std::size_t>(px_y) * kW + static_cast<std::size_t>(px_x)] +=
            static_cast<float>(flux * std::exp(-(rx * rx + ry * ry) / 3.0));
      }
  }
  return *quorb_raster::LinearImage::create(kW, kH, 1, std::move(px));
}

// Compares floats by bit pattern, so NaN and −0.0 must round-trip exactly.
template <typename Range>
std::vector<std::uint32_t> bits(const Range& v) {
  std::vector<std::uint32_t> out;
  for (auto x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

void expect_same_stack(const stack::LiveStacker& a, const stack::LiveStacker& b) {
  EXPECT_EQ(bits(a.reference().samples()), bits(b.reference().samples()));
  EXPECT_EQ(bits(a.accumulator().mean), bits(b.accumulator().mean));
  EXPECT_EQ(bits(a.accumulator().second_moment), bits(b.accumulator().second_moment));
  EXPECT_EQ(bits(a.accumulator().coverage), bits(b.accumulator().coverage));
  EXPECT_EQ(bits(a.accumulator().rejection), bits(b.accumulator().rejection));
  ASSERT_EQ(a.accumulator().weighted(), b.accumulator().weighted());
  // Weight sums are compared only after asserting both stacks agree on weighting.
  if (a.accumulator().weighted()) {
    EXPECT_EQ(bits(*a.accumulator().weight_sums), bits(*b.accumulator().weight_sums));
  }
  EXPECT_EQ(bits(a.reference_noise()), bits(b.reference_noise()));
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  EXPECT_EQ(a.accepted_frames(), b.accepted_frames());
  EXPECT_EQ(a.rejected_frames(), b.rejected_frames());
  EXPECT_EQ(a.input_paths(), b.input_paths());
  EXPECT_EQ(a.input_mode(), b.input_mode());
  EXPECT_EQ(a.ledger().frames.size(), b.ledger().frames.size());
  EXPECT_EQ(a.external_reference(), b.external_reference());
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps only the permission and special bits.
  return st.st_mode & 07777;
}

std::expected<stack::LiveStacker, Error> stacked(stack::StackOptions options) {
  QUORB_ASSIGN_OR_RETURN(
      auto s, stack::LiveStacker::from_prepared(
                  field(0, 0, 1), {{"GAIN", quorb_fits::HeaderValue::floating(0.1)}}, {}, {},
                  options, false, stack::ReferenceAlignment{stack::ReferenceAlignment::Own{}}));
  // Two pushes after the reference make three accepted frames; the recorded names are never
  // opened.
  for (unsigned k = 0; k < 2; ++k) {
    QUORB_TRY(s.push(fits::FitsFrame{
        field(1.0 + k, 0.5, 2 + k), {}, {}, std::nullopt, 0, 0, std::nullopt, std::nullopt}));
    s.record_input_path("light" + std::to_string(k) + ".fits");
  }
  return s;
}

TEST(LiveContext, SaveThenOpenGivesTheSameStack) {
  TempDir dir;
  stack::StackOptions weighted;
  weighted.weighting = stack::FrameWeighting::inverse_noise_variance(0.05f, 20.0f);
  for (const auto& options : {stack::StackOptions{}, weighted}) {
    auto s = stacked(options);
    ASSERT_OK(s);
    ASSERT_EQ(s->accepted_frames(), 3u);
    const auto path = dir / "live.ctx";
    ASSERT_OK(save_live_stack(path, *s));
    // A newly created context file is readable and writable by its owner only.
    EXPECT_EQ(mode_of(path), 0600u);
    auto back = open_live_stack(path);
    ASSERT_OK(back);
    expect_same_stack(*s, *back);
    auto contents = read(path);
    ASSERT_OK(contents);
    EXPECT_EQ(contents->version, options.weighting.weighted() ? 4u : 3u);
    if (options.weighting.weighted()) {
      EXPECT_EQ(back->ledger().frames[1].weight_record.weights,
                s->ledger().frames[1].weight_record.weights);
    }
    // The reopened stack keeps stacking, and saves over its own file keeping the mode.
    ::chmod(path.c_str(), 0640);
    auto d = back->push(fits::FitsFrame{
        field(0.5, 1.5, 9), {}, {}, std::nullopt, 0, 0, std::nullopt, std::nullopt});
    ASSERT_OK(d);
    ASSERT_OK(save_live_stack(path, *back));
    EXPECT_EQ(mode_of(path), 0640u);
    auto again = open_live_stack(path);
    ASSERT_OK(again);
    expect_same_stack(*back, *again);
    // Removed so the next options create a fresh file and the 0600 check holds again.
    std::filesystem::remove(path);
  }
}

TEST(LiveContext, OldVersionsReopenWithoutALedger) {
  TempDir dir;
  auto s = stacked({});
  ASSERT_OK(s);
  ASSERT_OK(save_live_stack(dir / "v3.ctx", *s));
  auto contents = read(dir / "v3.ctx");
  ASSERT_OK(contents);
  // The same stack as a version-2 file: no sections.
  contents->metadata.schema_version = 2;
  ContextSource view = contents->view();
  ASSERT_OK(write_version(dir / "v2.ctx", view, 2));
  auto back = open_live_stack(dir / "v2.ctx");
  ASSERT_OK(back);
  // No ledger frames, yet the accepted count and fingerprint come through unchanged.
  EXPECT_TRUE(back->ledger().frames.empty());
  EXPECT_EQ(back->accepted_frames(), 3u);
  EXPECT_TRUE(back->reintegration_unavailable().has_value());
  EXPECT_EQ(back->fingerprint(), s->fingerprint());
}

TEST(LiveContext, LedgerFailuresAreReadErrors) {
  TempDir dir;
  auto s = stacked({});
  ASSERT_OK(s);
  ASSERT_OK(save_live_stack(dir / "x.ctx", *s));
  auto contents = read(dir / "x.ctx");
  ASSERT_OK(contents);
  // Nine zero bytes decode as a ledger without calibration sets, which the ledger's check refuses.
  ContextSource view = contents->view();
  const std::vector<std::byte> garbage(9);
  // The bad ledger bytes are written as a version 3 file, so open_live_stack runs its callback on
  // them.
  view.ledger = garbage;
  ASSERT_OK(write_version(dir / "x.ctx", view, 3));
  EXPECT_ERROR(open_live_stack(dir / "x.ctx"),
               "failed to read stack context " + (dir / "x.ctx").string() +
                   ": admitted-frame ledger has no calibration sets");
  // Recording the context's own path as an input makes the save refuse it.
  s->record_input_path(dir / "x.ctx");
  EXPECT_ERROR(save_live_stack(dir / "x.ctx", *s),
               "failed to write stack context " + (dir / "x.ctx").string() +
                   ": context path must not replace a stack input or calibration master");
}

}  // namespace
}  // namespace quorb_stacking::context
