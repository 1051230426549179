// The master frame builder: validation, the passes over the inputs and the assembly.
#include "quorb_stacking/master/builder.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_stacking/cosmetic.hpp"
#include "quorb_stacking/master/dark_screening.hpp"
#include "quorb_stacking/master/flat_scratch.hpp"
#include "quorb_stacking/master/leave_one_out.hpp"
#include "quorb_stacking/master/prepare_input.hpp"
#include "quorb_stacking/master/read_ahead.hpp"

namespace quorb_stacking::master {
namespace {

using std::filesystem::path;

// Wraps text as a kCalibration error. That kind matters beyond its message, because reading_pass
// skips an input instead of aborting only when the error has this kind.
Error calibration(std::string text) {
  return Error::with_message(Error::Kind::kCalibration, std::move(text));
}

// NaN and both infinities fail std::isfinite, and zero fails the strict comparison, so every
// sigma, exposure or threshold checked with this must lie in (0, +inf).
bool positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}

// Clamps at the largest uint64 value instead of wrapping, so summed sample counts can only stick
// at the maximum and never come back small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The next outcome of a pass; the reader sends one per path, so none is a broken invariant.
OpenOutcome take(ReadAhead& source) {
  std::optional<OpenOutcome> item = source.next();
  // An empty optional means the reader produced fewer outcomes than paths.
  if (!item) throw std::logic_error("master read-ahead ended before its last path");
  return std::move(*item);
}

// Checks run in a fixed order and the first failure is returned. The kind checks come before the
// value checks, so screening set for a bias master is refused for its kind whatever the sigma.
// Only the star-mask error uses kFlatStarMasking; every other one is kCalibration.
std::expected<void, Error> validate(std::span<const path> paths, MasterKind kind,
                                    const MasterBuildOptions& o) {
  if (paths.size() < 2)
    return std::unexpected(calibration("at least two calibration frames are required"));
  if (o.dark_level_screening) {
    if (kind != MasterKind::kDark)
      return std::unexpected(calibration("level screening is only supported for dark masters"));
    if (!positive_finite(*o.dark_level_screening))
      return std::unexpected(
          calibration("dark level screening needs a positive finite sigma limit"));
  }
  if (o.star_masks) {
    if (kind != MasterKind::kFlat)
      return std::unexpected(calibration("star masking is only supported for flat masters"));
    const StarMaskOptions& m = *o.star_masks;
    // Each bound is inclusive where written with >=. For example, a halo multiplier of 1.0 passes
    // and 0.99 fails, and a saturation of 1e-45 passes because it is positive and finite while 0
    // fails.
    const bool ok = positive_finite(m.detection_sigma) && std::isfinite(m.halo_radius_multiplier) &&
                    m.halo_radius_multiplier >= 1 && std::isfinite(m.min_mask_radius) &&
                    m.min_mask_radius >= 1 && (!m.saturation || positive_finite(*m.saturation)) &&
                    m.min_coverage >= 2;
    if (!ok)
      return std::unexpected(Error::with_message(
          Error::Kind::kFlatStarMasking,
          "invalid star-mask thresholds, radius, or minimum coverage (at least two retained "
          "inputs required)"));
  }
  // Pairwise over all earlier paths, so the error names the later spelling. With {a, b,
  // relative(b)}, the message carries the relative path.
  for (std::size_t i = 1; i < paths.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (quorb_base::paths::paths_refer_to_same_file(paths[j], paths[i]))
        return std::unexpected(calibration("duplicate calibration input " + paths[i].string()));
    }
  }
  if (!positive_finite(o.sigma_low) || !positive_finite(o.sigma_high))
    return std::unexpected(calibration("master rejection sigmas must be positive finite numbers"));
  if (o.exposure_seconds && !positive_finite(*o.exposure_seconds))
    return std::unexpected(calibration("master exposure must be a positive finite number"));
  return {};
}

// Decides which calibration inputs each kind may use. Bias masters take none. Darks take only a
// bias. Flats take a bias and a dark-flat, but a dark-flat marked bias-subtracted is accepted only
// together with a master bias.
std::expected<calibration::CalibrationMasters, Error> calibration_set(MasterKind kind,
                                                                      const MasterBuildOptions& o) {
  switch (kind) {
    case MasterKind::kBias:
      if (o.bias || o.dark_flat)
        return std::unexpected(
            calibration("bias masters cannot use bias or dark calibration inputs"));
      return calibration::CalibrationMasters{};
    case MasterKind::kDark:
      if (o.dark_flat)
        return std::unexpected(calibration("dark masters cannot use a dark calibration input"));
      return calibration::CalibrationMasters::create(o.bias, std::nullopt, std::nullopt);
    case MasterKind::kFlat:
      if (o.dark_flat && o.dark_flat->bias_subtracted && !o.bias)
        return std::unexpected(
            calibration("a bias-subtracted dark-flat also requires a master bias"));
      return calibration::CalibrationMasters::create(o.bias, o.dark_flat, std::nullopt);
  }
  // Reached only if kind holds a value none of the cases name; it then returns an empty
  // calibration set.
  return calibration::CalibrationMasters{};
}

// Everything a build keeps between its passes.
struct Build {
  std::span<const path> paths;
  MasterKind kind;
  // Held by reference, so a Build must not outlive the options passed to build_master.
  const MasterBuildOptions& options;
  calibration::CalibrationMasters masters;
  // Paths in input order that passed preparation. screen_darks replaces this with its survivors,
  // and the final input_frames count is its size.
  std::vector<path> accepted;
  // Set from the first accepted input and never changed afterwards. Until it exists, no input can
  // be skipped, and image_from reads its width, height and channels.
  std::optional<InputSignature> reference;
  // Set only for darks, from the first accepted input, and handed to prepare_input so later darks
  // are checked against it.
  std::optional<double> dark_exposure;
  // Taken from the first accepted input, and retaken from the first survivor when screening
  // re-reads the set.
  std::vector<quorb_fits::HeaderCard> headers;
  std::optional<image::BayerLayout> bayer;
  std::vector<SkippedInput> skipped;
  // One level per accepted input, index-aligned with accepted, and filled only while screening is
  // enabled.
  std::vector<DarkLevel> levels;
  // Sized to the first input's sample count only for bias and dark masters; for flats this stays
  // empty and the scratch holds the data.
  std::vector<float> mean;
  std::vector<float> m2;
  // Exists only for flats. build_master creates it before the reading pass, because accept appends
  // to it, and flat_integration moves it out.
  std::optional<FlatScratch> scratch;
  // A saturating sum of each input's saturation_unmasked. The other counter counts inputs whose
  // saturation ceiling was unknown. Both only reach the star-mask report.
  std::uint64_t saturation_unmasked = 0;
  std::uint64_t saturation_unknown = 0;

  // For the first input, reference is still empty and a null pointer is passed, so the first frame
  // is prepared without being compared to a set.
  [[nodiscard]] std::expected<PreparedInput, Error> prepare(const path& p,
                                                            OpenOutcome opened) const {
    return prepare_input(p, std::move(opened), kind, options, masters,
                         reference ? &*reference : nullptr, dark_exposure);
  }

  // Progress stage 0 reports index i before each input and total once at the end. With three
  // inputs that is 0, 1, 2, 3 out of 3. Cancellation is checked before each input is prepared.
  [[nodiscard]] std::expected<void, Error> reading_pass() {
    return with_read_ahead(paths, [&](ReadAhead& source) -> std::expected<void, Error> {
      const std::uint64_t total = paths.size();
      for (std::size_t i = 0; i < paths.size(); ++i) {
        QUORB_TRY(check_cancel(options.cancel));
        report(options.progress, i, total, 0);
        auto prepared = prepare(paths[i], take(source));
        if (!prepared) {
          // Only a calibration error after something was accepted becomes a skip. Any error on the
          // first acceptable input, or an error of another kind at any point, ends the build. This
          // is why a light frame listed first fails the whole build while a light frame listed
          // third is only skipped.
          if (prepared.error().kind() == Error::Kind::kCalibration && reference) {
            skipped.push_back({paths[i].string(), prepared.error().detail()});
            continue;
          }
          return std::unexpected(std::move(prepared).error());
        }
        QUORB_TRY(accept(paths[i], std::move(*prepared)));
      }
      report(options.progress, total, total, 0);
      return {};
    });
  }

  // The first accepted input fixes the set: its signature, headers and Bayer layout, its exposure
  // for darks, and, outside flats, the size of the running arrays. Every input, the first
  // included, is then recorded and either appended to the flat scratch or folded into the running
  // arrays.
  [[nodiscard]] std::expected<void, Error> accept(const path& p, PreparedInput input) {
    if (!reference) {
      reference = InputSignature::of(input, kind);
      headers = input.cards;
      bayer = input.bayer;
      if (kind == MasterKind::kDark) dark_exposure = input.exposure;
      if (kind != MasterKind::kFlat) {
        mean.assign(input.image.samples().size(), 0.0f);
        m2.assign(input.image.samples().size(), 0.0f);
      }
    }
    accepted.push_back(p);
    if (options.dark_level_screening) levels.push_back(DarkLevel::measure(input.image.samples()));
    saturation_unmasked = saturating_add(saturation_unmasked, input.saturation_unmasked);
    if (input.saturation_unknown) ++saturation_unknown;
    if (kind == MasterKind::kFlat) return scratch->append(input.image.samples(), options.cancel);
    // The count already includes this frame because push_back ran first. The first frame passes 1,
    // the second passes 2.
    accumulate_frame(mean, m2, input.image.samples(), static_cast<float>(accepted.size()));
    return {};
  }

  // reasons has one entry per level, which matches accepted because both were filled together in
  // accept. If nothing is rejected, the accumulations from the reading pass are kept. Otherwise
  // they are zeroed and the survivors are read again as progress stage 1.
  [[nodiscard]] std::expected<void, Error> screen_darks() {
    const auto reasons = screen_dark_levels(levels, *options.dark_level_screening);
    std::vector<path> remaining;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (reasons[i]) {
        skipped.push_back({accepted[i].string(), *reasons[i]});
      } else {
        remaining.push_back(accepted[i]);
      }
    }
    if (remaining.size() == accepted.size()) return {};
    accepted = std::move(remaining);
    std::fill(mean.begin(), mean.end(), 0.0f);
    std::fill(m2.begin(), m2.end(), 0.0f);
    return with_read_ahead(accepted, [&](ReadAhead& source) -> std::expected<void, Error> {
      const std::uint64_t total = accepted.size();
      for (std::size_t i = 0; i < accepted.size(); ++i) {
        QUORB_TRY(check_cancel(options.cancel));
        report(options.progress, i, total, 1);
        // Unlike the reading pass, any preparation error here ends the build; nothing is skipped
        // in this pass.
        QUORB_ASSIGN_OR_RETURN(PreparedInput input, prepare(accepted[i], take(source)));
        if (i == 0) headers = input.cards;
        accumulate_frame(mean, m2, input.image.samples(), static_cast<float>(i + 1));
      }
      report(options.progress, total, total, 1);
      return {};
    });
  }

  // Runs after screening, so screened-out darks count against the minimum of two. The message
  // compares the accepted count with the original number of paths and joins every skip reason with
  // "; ".
  [[nodiscard]] std::expected<void, Error> check_count() const {
    if (accepted.size() >= 2) return {};
    std::string reasons;
    for (const SkippedInput& s : skipped) {
      if (!reasons.empty()) reasons += "; ";
      reasons += s.reason;
    }
    return std::unexpected(calibration("only " + std::to_string(accepted.size()) + " of " +
                                       std::to_string(paths.size()) +
                                       " calibration frames could be combined, fewer than the 2 "
                                       "required \u2014 " +
                                       reasons));
  }

  // The leave-one-out pass: every accepted input read and prepared again.
  [[nodiscard]] std::expected<void, Error> rejection_pass(MasterFrame& out) {
    // One combined value and one count per sample, filled by integrate_frame from each frame,
    // using the mean and m2 left by the earlier passes and the accepted count as total.
    std::vector<float> combined(mean.size(), 0.0f);
    std::vector<std::uint32_t> count(mean.size(), 0);
    auto passed = with_read_ahead(accepted, [&](ReadAhead& source) -> std::expected<void, Error> {
      const std::uint64_t total = accepted.size();
      for (std::size_t i = 0; i < accepted.size(); ++i) {
        QUORB_TRY(check_cancel(options.cancel));
        report(options.progress, i, total, 2);
        QUORB_ASSIGN_OR_RETURN(PreparedInput input, prepare(accepted[i], take(source)));
        QUORB_ASSIGN_OR_RETURN(const auto tally,
                               integrate_frame(combined, count, input.image.samples(), mean, m2,
                                               total, options.sigma_low, options.sigma_high));
        out.accepted_samples = saturating_add(out.accepted_samples, tally.first);
        out.rejected_samples = saturating_add(out.rejected_samples, tally.second);
        // Per-input accepted and rejected tallies, in the order of accepted. The third field stays
        // zero in this pass; flats fill their statistics from their own tallies.
        out.input_statistics.push_back({tally.first, tally.second, 0});
      }
      report(options.progress, total, total, 2);
      return {};
    });
    QUORB_TRY(passed);
    // The returned count is recorded as fallback_pixels. mean and m2 are released before the image
    // is built, so both vectors are no longer held alongside the combined samples.
    out.fallback_pixels = fall_back_to_mean(combined, count, mean);
    mean = {};
    m2 = {};
    return image_from(std::move(combined), out);
  }

  [[nodiscard]] std::expected<void, Error> flat_integration(MasterFrame& out) {
    // A coverage minimum is passed only when star masking is on.
    const std::optional<std::uint64_t> required =
        options.star_masks ? std::optional(options.star_masks->min_coverage) : std::nullopt;
    FlatScratch s = std::move(*scratch);
    // The scratch is moved out and the optional emptied before integrate consumes it, so nothing
    // in Build still refers to it afterwards.
    scratch.reset();
    QUORB_ASSIGN_OR_RETURN(IntegratedFlat flat,
                           std::move(s).integrate(options.sigma_low, options.sigma_high, required,
                                                  options.cancel, options.progress));
    out.input_statistics = std::move(flat.input_tallies);
    out.accepted_samples = flat.accepted_samples;
    out.rejected_samples = flat.rejected_samples;
    out.masked_samples = flat.masked_samples;
    out.fallback_pixels = flat.fallback_pixels;
    if (options.star_masks) {
      out.star_mask = StarMaskReport{
          .options = *options.star_masks,
          .masked_pixels = flat.masked_pixels / reference->channels,
          .minimum_coverage = flat.minimum_coverage,
          .maximum_coverage = flat.maximum_coverage,
          .low_coverage_samples = flat.low_coverage_samples,
          .saturation_unmasked = saturation_unmasked,
          .saturation_unknown = saturation_unknown,
      };
    }
    return image_from(std::move(flat.samples), out);
  }

  // Uses the reference's geometry, which always exists by now because check_count demanded two
  // accepted inputs. A sample count that does not match fails as a raster error mapped through
  // Error::from_raster.
  [[nodiscard]] std::expected<void, Error> image_from(std::vector<float> samples,
                                                      MasterFrame& out) const {
    QUORB_ASSIGN_OR_RETURN_MAPPED(
        out.image,
        quorb_raster::LinearImage::create(reference->width, reference->height, reference->channels,
                                          std::move(samples)),
        Error::from_raster);
    return {};
  }
};

}  // namespace

std::expected<MasterFrame, Error> build_master(std::span<const path> paths, MasterKind kind,
                                               const MasterBuildOptions& options) {
  QUORB_TRY(validate(paths, kind, options));
  QUORB_ASSIGN_OR_RETURN(calibration::CalibrationMasters masters, calibration_set(kind, options));
  Build build{.paths = paths, .kind = kind, .options = options, .masters = std::move(masters)};
  // The scratch must exist before the reading pass, because accept appends each flat to it as it
  // is read.
  if (kind == MasterKind::kFlat) {
    QUORB_ASSIGN_OR_RETURN(FlatScratch scratch, FlatScratch::create());
    build.scratch.emplace(std::move(scratch));
  }
  QUORB_TRY(build.reading_pass());
  // Screening was validated to be set only for darks, so flats and bias masters never take this
  // step.
  if (options.dark_level_screening) QUORB_TRY(build.screen_darks());
  QUORB_TRY(build.check_count());

  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_raster::LinearImage placeholder,
                                quorb_raster::LinearImage::create(1, 1, 1, {0.0f}),
                                Error::from_raster);
  MasterFrame out{.kind = kind, .image = std::move(placeholder)};
  if (kind == MasterKind::kFlat) {
    QUORB_TRY(build.flat_integration(out));
  } else {
    QUORB_TRY(build.rejection_pass(out));
  }
  // Passes the first accepted input's Bayer pattern when it has one, and no pattern otherwise.
  if (options.impulse_filter) {
    const std::optional<quorb_fits::BayerPattern> pattern =
        build.reference->bayer ? std::optional(build.reference->bayer->pattern) : std::nullopt;
    QUORB_ASSIGN_OR_RETURN(out.impulses_replaced, cosmetic::suppress_impulses(
                                                      out.image, pattern, *options.impulse_filter));
  }
  // For darks, this is the first accepted input's prepared exposure, so an exposure override shows
  // here. With 30 s given and 60 s headers, the master reports 30 s.
  out.exposure_seconds = kind == MasterKind::kDark ? build.dark_exposure : std::nullopt;
  out.input_frames = build.accepted.size();
  out.sigma_low = options.sigma_low;
  out.sigma_high = options.sigma_high;
  switch (kind) {
    case MasterKind::kBias:
      out.bias_subtracted = false;
      break;
    case MasterKind::kDark:
      out.bias_subtracted = options.bias.has_value();
      break;
    case MasterKind::kFlat:
      // A flat counts as bias-subtracted with a master bias, or with a dark-flat not marked
      // bias-subtracted. With only an unmarked dark-flat, the result is true.
      out.bias_subtracted =
          options.bias.has_value() || (options.dark_flat && !options.dark_flat->bias_subtracted);
      out.dark_subtracted = options.dark_flat.has_value();
      out.normalized = true;
      break;
  }
  // Fewer than three combined frames are reported as unrejected. Two bias frames give kNone even
  // though the leave-one-out pass still ran.
  if (out.input_frames < 3) {
    out.rejection = RejectionMethod::kNone;
  } else {
    out.rejection =
        kind == MasterKind::kFlat ? RejectionMethod::kMedianMad : RejectionMethod::kLeaveOneOut;
  }
  out.headers = std::move(build.headers);
  out.bayer = build.bayer;
  out.skipped = std::move(build.skipped);
  return out;
}

}  // namespace quorb_stacking::master
