// The parameter rules of the stretch models, the GHS validation and explicit resolution.
#include "quorb_stretch/model.hpp"

#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_stretch/internal/rules.hpp"

namespace quorb_stretch {

namespace internal {
namespace {

std::unexpected<StretchError> fail(const char* message) {
  return std::unexpected(StretchError(message));
}

// A double such as 1e39 is finite but rounds to an infinite f32, so it fails here.
bool finite_both(double v) {
  return std::isfinite(v) && std::isfinite(to_f32(v));
}

}  // namespace

// The test is negated as a whole so NaN fails, since every comparison with NaN is false. Equal
// points fail. No f32 check is made, so Linear accepts white 1e39.
std::expected<void, StretchError> check_black_white(double black, double white) {
  if (!(std::isfinite(black) && std::isfinite(white) && black < white))
    return fail("stretch black and white points must be finite and increasing");
  return {};
}

std::expected<void, StretchError> check_f32_black_white(double black, double white) {
  QUORB_TRY(check_black_white(black, white));
  const float b = to_f32(black);
  const float w = to_f32(white);
  // This catches points that overflow f32, and points distinct in f64 that round to one f32, such
  // as 1.0 and 1.0 + 1e-12.
  if (!(std::isfinite(b) && std::isfinite(w) && b < w))
    return fail(
        "stretch black and white points must remain finite and increasing at f32 precision");
  return {};
}

std::expected<void, StretchError> check_strength(double strength) {
  // 2^-150 is the largest value that rounds to an f32 zero.
  if (!(finite_both(strength) && strength > 0x1p-150))
    return fail("asinh strength must be finite and greater than zero");
  return {};
}

std::expected<void, StretchError> check_percentile_asinh(const model::PercentileAsinh& m) {
  const double lo = m.black_percentile;
  const double hi = m.white_percentile;
  // Percentiles are checked before strength, so {0.6, 0.5, -1} reports the percentile message. lo
  // = 0 and hi = 1 are allowed.
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo >= 0.0 && lo <= 1.0 && hi >= 0.0 &&
        hi <= 1.0 && lo < hi))
    return fail("stretch percentiles must be finite, within zero and one, and increasing");
  return check_strength(m.strength);
}

std::expected<void, StretchError> check_mtf(const model::Mtf& m) {
  // Shadows must stay below highlights in both precisions, and midtone lies in [0, 1), so 1 is
  // rejected. Shadows below 0 and highlights above 1 pass. All conditions share one message.
  const bool ok = finite_both(m.shadows) && m.shadows < m.highlights &&
                  to_f32(m.shadows) < to_f32(m.highlights) && finite_both(m.highlights) &&
                  std::isfinite(m.midtone) && m.midtone >= 0.0 && m.midtone < 1.0;
  if (!ok) return fail("MTF shadows, midtone, and highlights must form a finite valid curve");
  return {};
}

std::expected<void, StretchError> check_auto_mtf(const model::AutoMtf& m) {
  if (!(std::isfinite(m.target_median) && m.target_median >= 0.0 && m.target_median < 1.0))
    return fail("target median must be finite and between zero and one");
  // Zero is allowed. -1e39 fails because its f32 value is infinite.
  if (!(finite_both(m.shadows_clip) && m.shadows_clip <= 0.0))
    return fail("shadows clip must be finite and non-positive");
  return {};
}

}  // namespace internal

std::expected<void, StretchError> validate_ghs(const model::Ghs& g) {
  // Black and white are checked first, so a model with both bad points and a bad S reports the
  // black/white message.
  QUORB_TRY(internal::check_black_white(g.black, g.white));
  const auto within = [](double v, double lo, double hi) {
    return std::isfinite(v) && v >= lo && v <= hi;
  };
  // Bounding LP by [0, SP] and HP by [SP, 1] yields 0 <= LP <= SP <= HP <= 1.
  const bool ok = within(g.stretch_factor, 0.0, 20.0) && within(g.local_intensity, -5.0, 15.0) &&
                  within(g.symmetry_point, 0.0, 1.0) &&
                  within(g.protect_shadows, 0.0, g.symmetry_point) &&
                  within(g.protect_highlights, g.symmetry_point, 1.0);
  if (!ok)
    return std::unexpected(StretchError(
        "GHS parameters must satisfy S in [0, 20], b in [-5, 15], and 0 <= LP <= SP <= HP <= 1"));
  return {};
}

bool StretchModel::is_data_driven() const noexcept {
  return std::holds_alternative<model::PercentileAsinh>(value) ||
         std::holds_alternative<model::AutoMtf>(value);
}

}  // namespace quorb_stretch
