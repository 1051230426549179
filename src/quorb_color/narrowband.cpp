// Narrowband palettes (declarations in narrowband.hpp).
#include "quorb_color/narrowband.hpp"

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/text.hpp"
#include "quorb_color/internal/pixels.hpp"
#include "quorb_stretch/config.hpp"

namespace quorb_color {
namespace {

using internal::fill_pixels;
using internal::write_uncovered;
using quorb_stretch::ResolvedCurve;

// Indexed by the enum value in palette_name and mapped back by parse_palette, so this order must
// stay that of NarrowbandPalette's declaration.
constexpr std::string_view kNames[] = {"SHO", "SOH", "HSO",        "HOS",       "OSH",
                                       "OHS", "HOO", "FORAXX-SHO", "FORAXX-HOO"};

// Rows red, green, blue; columns SII, H-alpha, OIII.
constexpr PaletteMatrix kMatrices[] = {
    {1, 0, 0, 0, 1, 0, 0, 0, 1},  // SHO
    {1, 0, 0, 0, 0, 1, 0, 1, 0},  // SOH
    {0, 1, 0, 1, 0, 0, 0, 0, 1},  // HSO
    {0, 1, 0, 0, 0, 1, 1, 0, 0},  // HOS
    {0, 0, 1, 1, 0, 0, 0, 1, 0},  // OSH
    {0, 0, 1, 0, 1, 0, 1, 0, 0},  // OHS
    {0, 1, 0, 0, 0, 1, 0, 0, 1},  // HOO
};

// The number of values fitted per line when normalization is not percentile. Under percentile
// normalization the option's normalization_samples is used instead.
constexpr std::size_t kForaxxDefaultBudget = 1000000;
// Pixels per task of the out-of-range scan.
constexpr std::size_t kScanGrain = 16384;

// Whether a finite value outside [0, 1] lies in the region; workers stop once one is seen.
bool has_out_of_range(const PreparedChannel& line) {
  const CompositionRegion& region = line.region();
  // Shared by all workers with relaxed order: only whether any worker stored true matters, and it
  // is read once parallel_for has returned.
  std::atomic<bool> hit{false};
  quorb_base::pool::parallel_for(0, region.pixels(), kScanGrain,
                                 [&](std::size_t lo, std::size_t hi) {
                                   // A chunk that starts after a hit skips its scan. A chunk
                                   // already running stops only at its own hit, so much of the
                                   // region may still be scanned.
                                   if (hit.load(std::memory_order_relaxed)) return;
                                   for (std::size_t i = lo; i < hi; ++i) {
                                     const float v = line.raw(region.grid_index(i));
                                     // NaN and infinities are ignored here, since they make the
                                     // pixel uncovered later. For example, 1.5 or -0.01 sets the
                                     // flag, while 0.0 and 1.0 do not.
                                     if (std::isfinite(v) && (v < 0.0f || v > 1.0f)) {
                                       hit.store(true, std::memory_order_relaxed);
                                       return;
                                     }
                                   }
                                 });
  return hit.load();
}

// Display curves of the Foraxx blend. They stay value-initialised for display-referred inputs,
// where the tests see the samples pass through unchanged.
struct ForaxxCurves {
  ResolvedCurve ha;
  ResolvedCurve oiii;
  ResolvedCurve sii;
};

// Red is H-alpha (HOO) or a blend of SII and H-alpha (SHO), green blends H-alpha and OIII, and
// blue is OIII. Each value is taken after its line's curve.
std::vector<float> foraxx_pixels(const CompositionRegion& region, const PreparedChannel& ha,
                                 const PreparedChannel& oiii, const PreparedChannel* sii,
                                 const ForaxxCurves& curves) {
  return fill_pixels(region, [&](std::size_t gi, float* out) {
    const float hv = ha.raw(gi), ov = oiii.raw(gi);
    // Without SII, 0 leaves the finiteness test to H-alpha and OIII alone.
    const float sv = sii ? sii->raw(gi) : 0.0f;
    // Any non-finite line sample makes the whole pixel uncovered, with NaN in all three channels.
    if (!std::isfinite(hv) || !std::isfinite(ov) || !std::isfinite(sv)) return write_uncovered(out);
    const float h = curves.ha.map(ha.normalized(hv));
    const float o = curves.oiii.map(oiii.normalized(ov));
    // p = clamp(h·o, 0, 1) and t = p^(1-p) sets H-alpha's share of green. At p = 0 the exponent is
    // 1, so pow never meets 0^0. Example with h = 0.6 and o = 0.3: p = 0.18, t ≈ 0.245, so green ≈
    // 0.245·0.6 + 0.755·0.3 ≈ 0.374.
    const float p = std::fmin(1.0f, std::fmax(0.0f, h * o));
    const float t = std::pow(p, 1.0f - p);
    const float green = std::fma(t, h, (1.0f - t) * o);
    if (!sii) {
      out[0] = h;
      out[1] = green;
      out[2] = o;
      return;
    }
    // b = o^(1-o) moves red from H-alpha to SII as OIII rises. o = 0 gives b = 0 and red = h,
    // while o = 1 gives b = 1 and red = s.
    const float b = std::pow(o, 1.0f - o);
    const float s = curves.sii.map(sii->normalized(sv));
    out[0] = std::fma(b, s, h * (1.0f - b));
    out[1] = green;
    out[2] = o;
  });
}

}  // namespace

std::string_view palette_name(NarrowbandPalette p) noexcept {
  return kNames[static_cast<std::size_t>(p)];
}

bool palette_uses_sii(NarrowbandPalette p) noexcept {
  return p != NarrowbandPalette::kHoo && p != NarrowbandPalette::kForaxxHoo;
}

bool palette_is_foraxx(NarrowbandPalette p) noexcept {
  return p == NarrowbandPalette::kForaxxSho || p == NarrowbandPalette::kForaxxHoo;
}

std::expected<NarrowbandPalette, Error> parse_palette(std::string_view text) {
  // A lowercased copy with '_' read as '-'. Nothing is trimmed, so " sho" and "sho " stay unknown.
  std::string key(text);
  for (char& c : key) {
    c = quorb_base::ascii_lower(c);
    if (c == '_') c = '-';
  }
  // Matched after lowering, so "FORAXXSHO" resolves too. A doubled hyphen matches neither these
  // nor kNames.
  if (key == "foraxxsho") return NarrowbandPalette::kForaxxSho;
  if (key == "foraxxhoo") return NarrowbandPalette::kForaxxHoo;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // The key is lowercase and kNames is uppercase, so ASCII case must be ignored. The matching
    // index is the enum value.
    if (quorb_base::iequals_ascii(key, kNames[i])) return static_cast<NarrowbandPalette>(i);
  }
  // The message repeats the caller's text, not the normalised key.
  return std::unexpected(composition_error("unknown narrowband palette " + std::string(text)));
}

std::optional<PaletteMatrix> palette_matrix(NarrowbandPalette p) noexcept {
  // Checked first because kMatrices has only seven rows, and the Foraxx values 7 and 8 have none.
  if (palette_is_foraxx(p)) return std::nullopt;
  return kMatrices[static_cast<std::size_t>(p)];
}

std::expected<void, Error> validate_foraxx_options(float target_median, float shadows_clip) {
  // Written as !(valid) so that NaN fails. 0 is accepted and 1 is not.
  if (!(std::isfinite(target_median) && target_median >= 0.0f && target_median < 1.0f))
    return std::unexpected(
        composition_error("Foraxx target median must be finite and between zero and one"));
  // -0.0 compares equal to 0 and passes. Any positive value fails, even a subnormal such as 1e-40.
  if (!(std::isfinite(shadows_clip) && shadows_clip <= 0.0f))
    return std::unexpected(
        composition_error("Foraxx shadows clip must be finite and zero or negative"));
  return {};
}

std::expected<ResolvedCurve, Error> display_transform(const PreparedChannel& line,
                                                      std::size_t budget, float target_median,
                                                      float shadows_clip) {
  // Checked only without normalization, when the fit would see raw values. Non-finite samples do
  // not set off this check.
  if (!line.normalization() && has_out_of_range(line))
    return std::unexpected(composition_error(
        "Foraxx with normalization disabled requires finite samples in [0, 1]; use percentile "
        "normalization for sensor-unit inputs"));
  // At most budget values. A line whose samples are all NaN yields none, as the tests show.
  const std::vector<float> values = line.samples(budget);
  if (values.empty())
    return std::unexpected(composition_error("channel contains no samples to stretch"));
  // One auto-MTF model with the caller's target median and shadows clip, fitted on every drawn
  // value with the linked strategy.
  const quorb_stretch::StretchConfig config{
      {quorb_stretch::model::AutoMtf{static_cast<double>(target_median),
                                     static_cast<double>(shadows_clip)}},
      values.size(),
      quorb_stretch::ColorStrategy::kLinked};
  // Resolved for one channel, so front() takes its single curve. A stretch failure is returned as
  // a composition error carrying the stretch error's message.
  auto plan = config.resolve_for(values, 1);
  if (!plan) return std::unexpected(composition_error(plan.error().message()));
  return plan->curves().front();
}

std::expected<ColorComposition, Error> combine_prepared_matrix(
    CompositionGrid grid, const PreparedChannel& ha, const PreparedChannel& oiii,
    const PreparedChannel* sii, const PaletteMatrix& m, bool display_referred) {
  std::vector<float> buffer = fill_pixels(grid.region(), [&](std::size_t gi, float* out) {
    const float hv = ha.raw(gi), ov = oiii.raw(gi);
    const float sv = sii ? sii->raw(gi) : 0.0f;
    if (!std::isfinite(hv) || !std::isfinite(ov) || !std::isfinite(sv)) return write_uncovered(out);
    const float h = ha.normalized(hv);
    const float o = oiii.normalized(ov);
    const float s = sii ? sii->normalized(sv) : 0.0f;
    // Row c weights SII, H-alpha and OIII in that order. Example, SHO on an H-alpha-only pixel (h
    // = 1, o = s = 0): red = 0, green = 1 and blue = 0.
    for (std::size_t c = 0; c < 3; ++c)
      out[c] = std::fma(m[c * 3], s, std::fma(m[c * 3 + 1], h, m[c * 3 + 2] * o));
  });
  return std::move(grid).compose(std::move(buffer), display_referred);
}

std::expected<ColorComposition, Error> combine_narrowband(const LinearImage& ha,
                                                          const LinearImage& oiii,
                                                          const LinearImage* sii,
                                                          NarrowbandPalette palette,
                                                          const CompositionOptions& options,
                                                          float target_median, float shadows_clip) {
  // Options are checked before the SII rule, so bad options are reported even when SII is missing.
  QUORB_TRY(validate_options(options));
  const bool uses_sii = palette_uses_sii(palette);
  if (uses_sii && !sii)
    return std::unexpected(
        composition_error(std::string(palette_name(palette)) + " requires an SII channel"));
  // HOO and FORAXX-HOO drop a supplied SII here, so it is neither size-checked nor read.
  if (!uses_sii) sii = nullptr;
  std::vector<NamedChannel> list = {{"H-alpha", &ha}, {"OIII", &oiii}};
  if (sii) list.push_back({"SII", sii});
  QUORB_TRY(check_channels(list));
  // The grid and its crop come from the listed channels, and every channel is prepared over that
  // same region.
  QUORB_ASSIGN_OR_RETURN(CompositionGrid grid, CompositionGrid::of(list, options.crop));
  const CompositionRegion region = grid.region();
  QUORB_ASSIGN_OR_RETURN(PreparedChannel h, prepare_channel(ha.samples(), options, region));
  QUORB_ASSIGN_OR_RETURN(PreparedChannel o, prepare_channel(oiii.samples(), options, region));
  std::optional<PreparedChannel> s;
  if (sii) {
    QUORB_ASSIGN_OR_RETURN(PreparedChannel prepared,
                           prepare_channel(sii->samples(), options, region));
    s = prepared;
  }
  const PreparedChannel* sp = s ? &*s : nullptr;
  // Static palettes return here with the caller's display_referred flag and never read the Foraxx
  // settings.
  if (auto m = palette_matrix(palette))
    return combine_prepared_matrix(std::move(grid), h, o, sp, *m, options.display_referred);

  ForaxxCurves curves{};
  // Display-referred inputs skip both validation and fitting, so the Foraxx settings may be
  // anything there, NaN included.
  if (!options.display_referred) {
    QUORB_TRY(validate_foraxx_options(target_median, shadows_clip));
    // Percentile normalization brings its own sample count. Every other mode uses
    // kForaxxDefaultBudget.
    const std::size_t budget = options.normalization == ChannelNormalization::kPercentile
                                   ? options.normalization_samples
                                   : kForaxxDefaultBudget;
    QUORB_ASSIGN_OR_RETURN(curves.ha, display_transform(h, budget, target_median, shadows_clip));
    QUORB_ASSIGN_OR_RETURN(curves.oiii, display_transform(o, budget, target_median, shadows_clip));
    if (sp) {
      QUORB_ASSIGN_OR_RETURN(curves.sii,
                             display_transform(*sp, budget, target_median, shadows_clip));
    }
  }
  std::vector<float> buffer = foraxx_pixels(region, h, o, sp, curves);
  // Foraxx output is always marked display-referred: each line has passed through a display curve
  // or was display-referred already.
  return std::move(grid).compose(std::move(buffer), true);
}

}  // namespace quorb_color
