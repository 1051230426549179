/*
 * Exercises the live stacker on synthetic star fields. `field` draws one fixed star list over a
 * noisy background, and `own` turns it into a stack that is its own reference. The tests compare
 * the resulting ledgers, counters and accumulator planes against expected values or against a twin
 * stack fed by another route. That covers creation with its own or an external reference, option
 * refusals, the prepared-pixels input mode, calibration refusals that only bump a count, protected
 * paths, the read-one-ahead push and the full-scale rescaling of `prepare_decoded`.
 */
#include "quorb_stacking/stack/live_stacker.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/stack/fingerprint.hpp"

namespace quorb_stacking::stack {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;
using quorb_fits::HeaderCard;
using quorb_fits::HeaderValue;

// Image size shared by every test; masters and the three-channel light built below must match it
// to be accepted.
constexpr std::size_t kW = 200;
constexpr std::size_t kH = 150;

struct Star {
  double x, y, flux;
};

// Seed 5 makes every call return the same 80 stars, so all fields share one star pattern and
// differ only by shift, scale and noise seed. Flux falls from 3000 by 20 per star, to 1420 for the
// last. Positions keep 8 pixels from each edge.
std::vector<Star> stars() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> ux(8, kW - 8), uy(8, kH - 8);
  std::vector<Star> out;
  for (int k = 0; k < 80; ++k) out.push_back({ux(rng), uy(rng), 3000.0 - 20 * k});
  return out;
}

// Stars shifted by (dx, dy) over a background of 100 with a little noise, times `scale`.
quorb_raster::LinearImage field(double dx, double dy, float scale = 1.0f, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1.0);
  std::vector<float> px(kW * kH);
  for (std::size_t y = 0; y < kH; ++y)
    for (std::size_t x = 0; x < kW; ++x) px[y * kW + x] = static_cast<float>(100 + noise(rng));
  // Each star is a Gaussian profile exp(-r²/3) spread over a 13×13 box around its shifted
  // position.
  for (const Star& s : stars()) {
    for (int y = -6; y <= 6; ++y) {
      for (int x = -6; x <= 6; ++x) {
        // The cast truncates toward zero. That is the floor for the non-negative positions here,
        // so the box is anchored on the pixel holding the star centre.
        const int px_x = static_cast<int>(s.x + dx) + x;
        const int px_y = static_cast<int>(s.y + dy) + y;
        // Boxes that run off the image are clipped. For example, a star at x = 8.2 shifted by dx =
        // -3 sits at 5.2, and its column at offset -6 lands on -1 and is skipped.
        if (px_x < 0 || px_y < 0 || px_x >= int(kW) || px_y >= int(kH)) continue;
        const double rx = px_x - (s.x + dx), ry = px_y - (s.y + dy);
        px[px_y * kW + px_x] += static_cast<float>(s.flux * std::exp(-(rx * rx + ry * ry) / 3.0));
      }
    }
  }
  // The scale multiplies background and stars alike, so a scale of 1/65535 gives a background near
  // 0.0015 instead of 100.
  for (float& v : px) v *= scale;
  return *quorb_raster::LinearImage::create(kW, kH, 1, std::move(px));
}

// Wraps an image as an opened file with the given path and header cards; the remaining fields are
// left empty or zero.
fits::FitsFrame frame_of(quorb_raster::LinearImage image, fs::path path = {},
                         std::vector<HeaderCard> cards = {}) {
  return fits::FitsFrame{std::move(image), std::move(cards), std::move(path), std::nullopt, 0, 0,
                         std::nullopt,     std::nullopt};
}

// A stack whose reference is the unshifted field, with empty headers and metadata and no Bayer
// layout. Since `from_prepared` is used, the first ledger entry has no source file.
std::expected<LiveStacker, Error> own(StackOptions options = {}, bool prepared_only = false,
                                      calibration::CalibrationMasters masters = {}) {
  return LiveStacker::from_prepared(field(0, 0), {}, {}, std::move(masters), options, prepared_only,
                                    ReferenceAlignment{ReferenceAlignment::Own{}});
}

TEST(LiveStacker, OwnReferenceIsTheFirstFrameExternalIsNot) {
  auto s = own();
  ASSERT_OK(s);
  EXPECT_EQ(s->accepted_frames(), 1u);
  ASSERT_EQ(s->ledger().frames.size(), 1u);
  // Only `create` records the reference's source, so a stack built from prepared pixels holds a
  // first frame without one.
  EXPECT_FALSE(s->ledger().frames[0].source.has_value());
  EXPECT_EQ(s->ledger().frames[0].mapping.transform(), registration::SimilarityTransform{});
  EXPECT_EQ(s->ledger().calibrations.size(), 1u);
  // With one integrated frame, each covered pixel counts 1 and its mean is the reference sample
  // itself. Index 7 is just one such pixel.
  EXPECT_EQ(s->accumulator().coverage[7], 1u);
  EXPECT_EQ(s->accumulator().mean[7], s->reference().samples()[7]);

  auto alignment = field(0, 0);
  auto registrar = registration::Registrar::create(alignment, {});
  ASSERT_OK(registrar);
  // The external alignment image is the unshifted field while the stored reference is shifted by
  // (1, 1). Nothing is integrated, so the accumulator stays empty.
  auto ext = LiveStacker::from_prepared(
      field(1, 1), {}, {}, {}, {}, false,
      ReferenceAlignment{ReferenceAlignment::External{std::move(alignment), {}, *registrar}});
  ASSERT_OK(ext);
  EXPECT_EQ(ext->accepted_frames(), 0u);
  EXPECT_TRUE(ext->ledger().frames.empty());
  EXPECT_TRUE(ext->external_reference());
  EXPECT_TRUE(ext->alignment_reference().has_value());
  EXPECT_EQ(ext->accumulator().coverage[0], 0u);
}

TEST(LiveStacker, CreationRefusals) {
  StackOptions weighted;
  // Inverse-noise-variance weighting requires a measurable reference noise per channel.
  weighted.weighting = FrameWeighting::inverse_noise_variance(0.05f, 20.0f);
  auto registrar = registration::Registrar::create(field(0, 0), {});
  ASSERT_OK(registrar);
  const std::string noise =
      "stacking error: frame weighting needs a reference frame whose noise can be measured";
  // An external reference gets the same noise check as its own one.
  for (std::vector<float> given : {std::vector<float>{}, std::vector<float>{0.0f},
                                   std::vector<float>{NAN}, std::vector<float>{1.0f, 1.0f}}) {
    // The refused cases are no noise, a zero, a NaN, and two values for a one-channel image.
    EXPECT_ERROR(LiveStacker::from_prepared(field(0, 0), {}, {}, {}, weighted, false,
                                            ReferenceAlignment{ReferenceAlignment::External{
                                                field(0, 0), given, *registrar}}),
                 noise);
  }
  // A single positive value is accepted and kept exactly as supplied, not measured again.
  auto ok = LiveStacker::from_prepared(
      field(0, 0), {}, {}, {}, weighted, false,
      ReferenceAlignment{ReferenceAlignment::External{field(0, 0), {1.5f}, *registrar}});
  ASSERT_OK(ok);
  EXPECT_EQ(std::vector<float>(ok->reference_noise().begin(), ok->reference_noise().end()),
            std::vector<float>{1.5f});

  StackOptions drizzle;
  drizzle.cfa_integration = CfaIntegration::kBayerDrizzle;
  // Bayer drizzle with a layout on a one-channel reference is refused at creation.
  EXPECT_ERROR(
      LiveStacker::from_prepared(field(0, 0), {}, {}, {}, drizzle, false,
                                 ReferenceAlignment{ReferenceAlignment::Own{image::BayerLayout{}}}),
      "stacking error: photosite sampling needs a debayered three-channel source");
  // A warm-up of one sample is outside what the delta-sigma options accept.
  StackOptions bad;
  bad.rejection.delta_sigma.warmup_samples = 1;
  EXPECT_ERROR(own(bad), "stacking error: invalid delta-sigma options");

  // With its own reference, the weight record holds a measured positive noise and a weight of 1.
  auto weighted_ok = own(weighted);
  ASSERT_OK(weighted_ok);
  const auto& record = weighted_ok->ledger().frames[0].weight_record;
  ASSERT_EQ(record.noise.size(), 1u);
  EXPECT_GT(record.noise[0], 0.0f);
  EXPECT_EQ(record.weights, std::vector<float>{1.0f});
}

// A stack started with prepared_only set takes only pixel pushes from then on.
TEST(LiveStacker, PixelStartedStackRefusesFilePushes) {
  auto s = own({}, true);
  ASSERT_OK(s);
  EXPECT_EQ(s->input_mode(), FrameInputMode::kPreparedOnly);
  EXPECT_ERROR(s->push(frame_of(field(1, 0))),
               "stacking error: this stack was started from prepared pixels; use push_linear for "
               "every later frame");
  // The pipelined push refuses too, before anything else, also for an empty list.
  int collected = 0;
  EXPECT_ERROR(
      s->push_fits_pipelined({}, {}, [&](const std::filesystem::path&, auto) { ++collected; }),
      "stacking error: this stack was started from prepared pixels; use push_linear for "
      "every later frame");
  EXPECT_EQ(collected, 0);
  EXPECT_EQ(s->rejected_frames(), 0u);
  // The frame number in the message counts from 1 and names the reference, the first admitted
  // frame.
  EXPECT_EQ(s->reintegration_unavailable(),
            "admitted frame 1 was supplied as pixels rather than read from a file");
  // The fingerprint is computed from default options, empty masters and the prepared-only mode, so
  // the input mode is part of it.
  EXPECT_EQ(s->fingerprint(),
            stack_configuration_fingerprint({}, {}, FrameInputMode::kPreparedOnly));
}

TEST(LiveStacker, LinearPushPreparesAgainstTheReferenceAndIntegrates) {
  // The pixel push is the preparation against the stack's reference and the integration, in
  // either input mode; a twin stack fed those two steps by hand ends in the same state.
  for (const bool prepared_only : {false, true}) {
    auto s = own({}, prepared_only);
    auto twin = own({}, prepared_only);
    ASSERT_OK(s);
    ASSERT_OK(twin);
    auto pushed = s->push_linear(field(2, -1, 1.0f, 7));
    ASSERT_OK(pushed);
    EXPECT_TRUE(std::holds_alternative<IntegratedFrame>(*pushed));
    const PrepareContext ctx = twin->prepare_context();
    auto prepared = prepare_frame(ctx.reference, ctx.registrar, ctx.options, ctx.reference_noise,
                                  field(2, -1, 1.0f, 7), std::nullopt);
    ASSERT_OK(prepared);
    (void)twin->integrate_prepared(std::move(*prepared));
    EXPECT_EQ(s->accepted_frames(), 2u);
    EXPECT_EQ(s->accepted_frames(), twin->accepted_frames());
    const Accumulator& a = s->accumulator();
    const Accumulator& b = twin->accumulator();
    ASSERT_EQ(a.mean.size(), b.mean.size());
    ASSERT_EQ(a.coverage.size(), b.coverage.size());
    // memcmp demands bit-identical planes, not just equal values, so the twin must follow exactly
    // the same arithmetic.
    EXPECT_EQ(std::memcmp(a.mean.data(), b.mean.data(), a.mean.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.coverage.data(), b.coverage.data(),
                          a.coverage.size() * sizeof(*a.coverage.data())),
              0);
  }
  // A frame of another channel count is rejected and counted, the stack otherwise unchanged.
  auto s = own();
  ASSERT_OK(s);
  // Three channels against a one-channel reference: preparation refuses it as a disposition, not
  // as an error.
  auto rgb = quorb_raster::LinearImage::create(kW, kH, 3, std::vector<float>(kW * kH * 3, 1.0f));
  ASSERT_OK(rgb);
  auto refused = s->push_linear(std::move(*rgb));
  ASSERT_OK(refused);
  ASSERT_TRUE(std::holds_alternative<FrameRejectionReason>(*refused));
  EXPECT_EQ(std::get<FrameRejectionReason>(*refused).message(),
            "incompatible image: frame has 3 channel(s) but stack has 1");
  EXPECT_EQ(s->accepted_frames(), 1u);
  EXPECT_EQ(s->rejected_frames(), 1u);
}

TEST(LiveStacker, LightRefusedByTheMastersChangesNothingButTheCount) {
  calibration::CalibrationMasters bias;
  // A zero bias whose signature matches the light's size and channel count, so the masters are
  // active but leave pixels unchanged.
  bias.bias = *quorb_raster::LinearImage::create(kW, kH, 1, std::vector<float>(kW * kH, 0.0f));
  bias.bias_signature = quorb_calibration::matching::FrameSignature{};
  bias.bias_signature->width = kW;
  bias.bias_signature->height = kH;
  bias.bias_signature->channels = 1;
  auto s = own({}, false, std::move(bias));
  ASSERT_OK(s);
  const std::vector<float> before(s->accumulator().mean.begin(), s->accumulator().mean.end());
  // The IMAGETYP card marks this light as a dark, which active masters refuse.
  auto d = s->push(frame_of(field(2, 1), {}, {{"IMAGETYP", HeaderValue::string("Dark")}}));
  ASSERT_OK(d);
  // index() is the variant alternative: 1 is FrameRejectionReason, 0 IntegratedFrame.
  ASSERT_EQ(d->index(), 1u);
  EXPECT_EQ(std::get<1>(*d).message(),
            "calibration failed: a dark frame cannot be used as a light while masters are active");
  EXPECT_EQ(s->rejected_frames(), 1u);
  EXPECT_EQ(s->accepted_frames(), 1u);
  EXPECT_EQ(s->ledger().frames.size(), 1u);
  EXPECT_EQ(std::vector<float>(s->accumulator().mean.begin(), s->accumulator().mean.end()), before);
  // The refusal left the masters in place, and an ordinary light is still admitted afterwards.
  auto ok = s->push(frame_of(field(2, 1)));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->index(), 0u);
  EXPECT_EQ(s->accepted_frames(), 2u);
}

TEST(LiveStacker, ImpulseSuppressionFailureKeepsTheCompleteErrorText) {
  StackOptions options;
  // Turns on the CFA impulse filter, which refuses the three-channel pattern light set up below.
  options.cosmetic = cosmetic::ImpulseFilterOptions{3, 3};
  auto s = own(options);
  ASSERT_OK(s);
  // A pattern on a three-channel light: the CFA impulse filter refuses it with a calibration
  // error, which the reason quotes whole (a refusal by the masters quotes only its message).
  std::vector<float> px(kW * kH * 3, 100.0f);
  fits::FitsFrame light = frame_of(*quorb_raster::LinearImage::create(kW, kH, 3, std::move(px)));
  light.bayer = quorb_fits::BayerPattern::kRggb;
  auto d = s->push(std::move(light));
  ASSERT_OK(d);
  ASSERT_EQ(d->index(), 1u);
  EXPECT_EQ(
      std::get<1>(*d).message(),
      "calibration failed: calibration error: a CFA impulse filter needs a one-channel image");
  EXPECT_EQ(s->rejected_frames(), 1u);
  EXPECT_EQ(s->ledger().frames.size(), 1u);
}

// create records the reference file as the first frame's source, so reintegration is available.
TEST(LiveStacker, ProtectedPathsHoldInputsReferenceMastersAndReferenceLight) {
  quorb_base::test_support::TempDir dir;
  auto ref_path = dir.write("ref.fits", "x");
  auto s = LiveStacker::create(frame_of(field(0, 0), ref_path), {}, {});
  ASSERT_OK(s);
  ASSERT_TRUE(s->ledger().frames[0].source.has_value());
  EXPECT_EQ(s->ledger().frames[0].source->path, ref_path);
  EXPECT_EQ(s->reintegration_unavailable(), std::nullopt);
  s->record_input_path(dir.write("a.fits", "x"));
  // This path runs through a directory that does not exist; it is recorded in whatever form
  // record_input_path can give it.
  s->record_input_path(dir.path() / "sub" / ".." / "b.fits");
  auto paths = s->protected_paths();
  // Two recorded inputs plus the reference light's file, in that order.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], fs::canonical(dir.path()) / "a.fits");
  EXPECT_EQ(paths[2], fs::canonical(ref_path));
  s->set_reference_image_path(dir.path() / "align.fits");
  s->ledger().set_current_calibration(
      CalibrationRecord::from_paths(dir.write("bias.fits", "x"), std::nullopt, std::nullopt, {}));
  paths = s->protected_paths();
  // Adding the reference image path and a bias record gives five: inputs, reference image path
  // (kept as set), bias master and the reference light last.
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[2], dir.path() / "align.fits");
  EXPECT_EQ(paths[3], fs::canonical(dir.path() / "bias.fits"));
}

TEST(LiveStacker, PushInOrderIsOpeningAndPushingEachFileInTurn) {
  // Files read one ahead give the stack, dispositions and ledger of single pushes in order: an
  // admitted frame, one the masters refuse, one that does not register and another admitted.
  TempDir dir;
  const std::vector<std::pair<quorb_raster::LinearImage, std::vector<fits::WriteHeaderCard>>>
      inputs = [] {
        std::vector<std::pair<quorb_raster::LinearImage, std::vector<fits::WriteHeaderCard>>> v;
        v.emplace_back(field(2, -1, 1.0f, 7), std::vector<fits::WriteHeaderCard>{});
        v.emplace_back(field(1, 1, 1.0f, 8), std::vector<fits::WriteHeaderCard>{
                                                 {"IMAGETYP", HeaderValue::string("Dark")}});
        // A flat image without stars, which is not expected to register against the reference.
        v.emplace_back(
            *quorb_raster::LinearImage::create(kW, kH, 1, std::vector<float>(kW * kH, 100.0f)),
            std::vector<fits::WriteHeaderCard>{});
        // Shifted by (-3, 2) and 10% brighter. Clipping in `field` takes effect for stars near the
        // left edge.
        v.emplace_back(field(-3, 2, 1.1f, 9), std::vector<fits::WriteHeaderCard>{});
        return v;
      }();
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    paths.push_back(dir.path() / ("light_" + std::to_string(i) + ".fits"));
    ASSERT_OK(fits::write_linear_fits_f32(paths.back(), inputs[i].first, inputs[i].second));
  }
  // A bias of 1 with a matching signature, so masters are active and the dark-typed file is
  // refused.
  auto masters = [] {
    calibration::CalibrationMasters m;
    m.bias = *quorb_raster::LinearImage::create(kW, kH, 1, std::vector<float>(kW * kH, 1.0f));
    m.bias_signature = quorb_calibration::matching::FrameSignature{};
    m.bias_signature->width = kW;
    m.bias_signature->height = kH;
    m.bias_signature->channels = 1;
    return m;
  };
  auto ahead = own({}, false, masters());
  auto single = own({}, false, masters());
  ASSERT_OK(ahead);
  ASSERT_OK(single);
  std::vector<std::string> seen;
  // Dispositions are compared as text: the rejection message, or the accepted and rejected sample
  // counts with the registration RMS.
  auto text = [](const FrameDisposition& d) {
    if (const auto* r = std::get_if<FrameRejectionReason>(&d)) return r->message();
    const auto& f = std::get<IntegratedFrame>(d);
    return std::to_string(f.accepted_samples) + " " + std::to_string(f.rejected_samples) + " " +
           std::to_string(f.registration_rms_pixels);
  };
  std::vector<std::size_t> order;
  // The collector must see indices 0 to 3 in order, even though reading runs one file ahead.
  ASSERT_OK(ahead->push_fits_in_order(paths, [&](std::size_t i, FrameDisposition d) {
    order.push_back(i);
    seen.push_back(text(d));
  }));
  std::vector<std::string> expected;
  for (const fs::path& p : paths) {
    auto frame = fits::FitsFrame::open(p);
    ASSERT_OK(frame);
    auto d = single->push(std::move(*frame));
    ASSERT_OK(d);
    expected.push_back(text(*d));
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(seen, expected);
  // The reference plus two admitted files gives 3 accepted frames; the dark and the starless frame
  // give 2 rejected.
  EXPECT_EQ(ahead->accepted_frames(), 3u);
  EXPECT_EQ(ahead->rejected_frames(), 2u);
  EXPECT_EQ(ahead->rejected_frames(), single->rejected_frames());
  ASSERT_EQ(ahead->ledger().frames.size(), single->ledger().frames.size());
  // Starts at 1 because frame 0 is the reference, which has no source when built with
  // `from_prepared`.
  for (std::size_t i = 1; i < ahead->ledger().frames.size(); ++i)
    EXPECT_EQ(ahead->ledger().frames[i].source->path, single->ledger().frames[i].source->path);
  const Accumulator& a = ahead->accumulator();
  const Accumulator& b = single->accumulator();
  // Bit-identical mean and second moment show the read-ahead changes nothing about integration
  // order or arithmetic.
  EXPECT_EQ(std::memcmp(a.mean.data(), b.mean.data(), a.mean.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.second_moment.data(), b.second_moment.data(),
                        a.second_moment.size() * sizeof(float)),
            0);

  // A file that cannot be opened ends the run with its open error after the files before it,
  // and nothing after it is pushed.
  auto broken = own();
  ASSERT_OK(broken);
  // The middle path is never written, so opening it fails.
  const std::vector<fs::path> with_missing{paths[0], dir.path() / "missing.fits", paths[3]};
  std::vector<std::size_t> reached;
  auto failed = broken->push_fits_in_order(
      with_missing, [&](std::size_t i, FrameDisposition) { reached.push_back(i); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fits::FitsFrame::open(with_missing[1]).error().message());
  EXPECT_EQ(reached, std::vector<std::size_t>{0});
  // The reference and paths[0] are counted; paths[3] was never pushed even though it might have
  // been read ahead.
  EXPECT_EQ(broken->accepted_frames(), 2u);
}

// Frames scaled by 1/65535 match the reference only if `prepare_decoded` multiplies them back by
// 65535.
TEST(PrepareDecoded, FullScaleRescalesOnlyFramesDeclaringUnitBounds) {
  quorb_base::test_support::TempDir dir;
  const fs::path path = dir.write("f.xisf", "x");
  auto s = own();
  ASSERT_OK(s);
  const PrepareContext ctx = s->prepare_context();
  auto decode = [&](std::optional<std::pair<double, double>> bounds, std::optional<float> scale) {
    // The source path points to a file that exists, so a source record for it can be checked.
    auto f = frame_of(field(1.5, -2, 1.0f / 65535.0f, 9), path);
    f.sample_bounds = bounds;
    return prepare_decoded(std::move(f), ctx, scale);
  };
  // Unit bounds with a finite positive scale bring the background back near 100, and the gain
  // against the reference falls below 2.
  auto rescaled = decode(std::pair{0.0, 1.0}, 65535.0f);
  ASSERT_OK(rescaled);
  ASSERT_FALSE(rescaled->rejected()) << rescaled->rejection().message();
  EXPECT_LT(rescaled->ready().mean_gain, 2.0f);
  EXPECT_EQ(rescaled->ready().source->normalized_full_scale, 65535.0f);
  EXPECT_EQ(rescaled->ready().source->path, path);
  // Left as stored: the gain needed to match the reference is out of range.
  for (auto [bounds, scale] :
       std::vector<std::pair<std::optional<std::pair<double, double>>, std::optional<float>>>{
           {std::pair{0.0, 2.0}, 65535.0f},
           {std::nullopt, 65535.0f},
           {std::pair{0.0, 1.0}, 0.0f},
           {std::pair{0.0, 1.0}, -1.0f},
           {std::pair{0.0, 1.0}, INFINITY},
           {std::pair{0.0, 1.0}, NAN},
           {std::pair{0.0, 1.0}, std::nullopt}}) {
    // Without rescaling, matching the reference would need a gain near 65535. That is the case for
    // non-unit bounds, no bounds, or a scale that is zero, negative, infinite, NaN or absent, and
    // each is a rejection rather than an error.
    auto r = decode(bounds, scale);
    ASSERT_OK(r);
    ASSERT_TRUE(r->rejected());
    EXPECT_TRUE(r->rejection().message().starts_with("normalization gain range "))
        << r->rejection().message();
  }
  // prepare_decoded counts nothing itself.
  EXPECT_EQ(s->rejected_frames(), 0u);
}

}  // namespace
}  // namespace quorb_stacking::stack
