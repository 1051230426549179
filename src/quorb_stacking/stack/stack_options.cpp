// Stack options: the ordered checks and the JSON writer and readers.
#include "quorb_stacking/stack/stack_options.hpp"

#include <array>
#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_json/fields.hpp"
#include "quorb_stacking/records.hpp"

namespace quorb_stacking::stack {
namespace {

using quorb_json::ReadError;
using quorb_json::Value;
using Result = std::expected<void, ReadError>;

constexpr std::array<std::string_view, 2> kCfaNames = {"demosaic", "bayer_drizzle"};
constexpr std::array<std::string_view, 2> kInputModeNames = {"calibrate_and_prepare",
                                                             "prepared_only"};
constexpr std::array<std::string_view, 2> kRejectionNames = {"none", "delta-sigma"};
constexpr std::array<std::string_view, 2> kWeightingNames = {"equal", "inverse-noise-variance"};

// isfinite is needed because +infinity would pass v > 0; NaN fails both tests.
bool positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}
// Both bounds are inclusive, and NaN or infinity fails, e.g. within(180, 0, 180) holds and
// within(180.5, 0, 180) does not.
bool within(double v, double lo, double hi) {
  return std::isfinite(v) && v >= lo && v <= hi;
}

Error stacking(std::string message) {
  return Error::with_message(Error::Kind::kStacking, std::move(message));
}

// Each limit is checked on its own range: the scale deviation must be in [0, 1), rotation in [0,
// 180] degrees, the two fractions in [0, 1], and the gain window must have a positive minimum not
// above its maximum. The defaults 0.25 and 4 pass; a maximum gain of 0.2 against the 0.25 minimum
// fails.
bool acceptance_valid(const FrameAcceptanceCriteria& a) {
  return positive_finite(a.maximum_registration_rms_pixels) &&
         std::isfinite(a.maximum_scale_deviation) && a.maximum_scale_deviation >= 0 &&
         a.maximum_scale_deviation < 1 && within(a.maximum_rotation_degrees, 0, 180) &&
         within(a.minimum_overlap_fraction, 0, 1) &&
         positive_finite(a.minimum_normalization_gain) &&
         std::isfinite(a.maximum_normalization_gain) &&
         a.maximum_normalization_gain >= a.minimum_normalization_gain &&
         within(a.minimum_integrated_fraction, 0, 1);
}

// ---- field readers --------------------------------------------------------------------------

template <typename T, auto Member>
Result f32_field(const Value& v, T& o) {
  // The macro returns the read error at once, so the member is written only when the value was
  // read.
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_f32(v));
  o.*Member = r;
  return {};
}

// Used for the double members of the acceptance criteria, which are read and written at full
// precision.
template <typename T, auto Member>
Result f64_field(const Value& v, T& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_f64(v));
  o.*Member = r;
  return {};
}

// The JSON number is read as u64 and narrowed only after the range check, so 4294967296 is a type
// error naming u32 instead of wrapping to 0.
Result warmup_field(const Value& v, DeltaSigmaOptions& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_u64(v));
  if (r > UINT32_MAX) return std::unexpected(quorb_json::invalid_type(v, "u32"));
  o.warmup_samples = static_cast<std::uint32_t>(r);
  return {};
}

using D = DeltaSigmaOptions;
// The keys allowed inside the "options" object of a delta-sigma rejection, in the order
// write_rejection emits them.
constexpr std::array<quorb_json::Field<D>, 4> kDeltaSigmaFields = {{
    {"low_sigma", false, f32_field<D, &D::low_sigma>},
    {"high_sigma", false, f32_field<D, &D::high_sigma>},
    {"warmup_samples", false, warmup_field},
    {"minimum_sigma", false, f32_field<D, &D::minimum_sigma>},
}};

using A = FrameAcceptanceCriteria;
// Names and readers match write_acceptance key for key: f64 for the double members and f32 for the
// float ones, so a written record reads back to equal values.
constexpr std::array<quorb_json::Field<A>, 7> kAcceptanceFields = {{
    {"maximum_registration_rms_pixels", false, f64_field<A, &A::maximum_registration_rms_pixels>},
    {"maximum_scale_deviation", false, f64_field<A, &A::maximum_scale_deviation>},
    {"maximum_rotation_degrees", false, f64_field<A, &A::maximum_rotation_degrees>},
    {"minimum_overlap_fraction", false, f32_field<A, &A::minimum_overlap_fraction>},
    {"minimum_normalization_gain", false, f32_field<A, &A::minimum_normalization_gain>},
    {"maximum_normalization_gain", false, f32_field<A, &A::maximum_normalization_gain>},
    {"minimum_integrated_fraction", false, f32_field<A, &A::minimum_integrated_fraction>},
}};

// Adjacently tagged form, {"mode": name, "options": {...}}; the variant index is a position in
// kRejectionNames.
std::expected<RejectionMode, ReadError> read_rejection(const Value& v) {
  QUORB_ASSIGN_OR_RETURN(auto tagged, quorb_json::read_adjacently_tagged(
                                          v, "RejectionMode", kRejectionNames, "mode", "options"));
  const Value* content = tagged.content;
  // The first name takes no content: an absent or null "options" is accepted and any other value
  // is an error.
  if (tagged.variant == 0) {
    if (content != nullptr && content->kind != Value::Kind::kNull)
      return std::unexpected(quorb_json::invalid_type(*content, "unit variant"));
    return RejectionMode::none();
  }
  // Delta-sigma needs its options, and the missing key is reported against the outer object.
  if (content == nullptr) return std::unexpected(quorb_json::internal::missing_field(v, "options"));
  DeltaSigmaOptions o;
  QUORB_TRY(quorb_json::read_record<D>(*content, "DeltaSigmaOptions", kDeltaSigmaFields,
                                 quorb_json::UnknownKeys::kRefuse, quorb_json::ArrayForm::kUpToAll, o));
  return RejectionMode::with(o);
}

// Internally tagged: "mode" anywhere in the object next to the variant's own keys.
std::expected<FrameWeighting, ReadError> read_weighting(const Value& v) {
  if (v.kind != Value::Kind::kObject)
    return std::unexpected(quorb_json::invalid_type(v, "internally tagged enum FrameWeighting"));
  // First pass: "mode" may sit anywhere among the members, but a second one is an error.
  const Value::Member* mode = nullptr;
  for (const auto& m : v.members) {
    if (m.key != "mode") continue;
    if (mode != nullptr) return std::unexpected(quorb_json::internal::duplicate_field(m));
    mode = &m;
  }
  if (mode == nullptr) return std::unexpected(quorb_json::internal::missing_field(v, "mode"));
  QUORB_ASSIGN_OR_RETURN(auto variant,
                         quorb_json::read_variant(mode->value, "FrameWeighting", kWeightingNames));
  FrameWeighting out;
  // Equal weighting returns the default record at once, without looking at the other members.
  if (variant == 0) return out;
  out.kind = FrameWeighting::Kind::kInverseNoiseVariance;
  // Second pass: beside "mode", only the two bounds are allowed, each at most once; a bound that
  // is absent keeps its default of 0.05 or 20.
  constexpr std::array<std::string_view, 2> kBounds = {"minimum_weight", "maximum_weight"};
  bool seen[2] = {false, false};
  for (const auto& m : v.members) {
    if (&m == mode) continue;
    // Linear search over kBounds; f equal to kBounds.size() means the key is neither bound.
    std::size_t f = 0;
    while (f < kBounds.size() && kBounds[f] != m.key) ++f;
    if (f == kBounds.size())
      return std::unexpected(quorb_json::internal::unknown_field(m, kBounds));
    if (seen[f]) return std::unexpected(quorb_json::internal::duplicate_field(m));
    seen[f] = true;
    QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_f32(m.value));
    (f == 0 ? out.minimum_weight : out.maximum_weight) = r;
  }
  return out;
}

using S = StackOptions;

// Each member reader reads its sub-value with that type's own reader and stores it only on
// success; the first error ends read_record.
Result registration_member(const Value& v, S& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, registration::read_registration_options(v));
  o.registration = r;
  return {};
}
Result normalization_member(const Value& v, S& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, read_normalization_mode(v));
  o.normalization = r;
  return {};
}
Result rejection_member(const Value& v, S& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, read_rejection(v));
  o.rejection = r;
  return {};
}
// Reads straight into o.acceptance with the same refuse-unknown-keys rules as the delta-sigma
// options.
Result acceptance_member(const Value& v, S& o) {
  return quorb_json::read_record<A>(v, "FrameAcceptanceCriteria", kAcceptanceFields,
                                    quorb_json::UnknownKeys::kRefuse,
                                    quorb_json::ArrayForm::kUpToAll, o.acceptance);
}
Result cosmetic_member(const Value& v, S& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, records::read_impulse_filter_options(v));
  o.cosmetic = r;
  return {};
}
Result weighting_member(const Value& v, S& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, read_weighting(v));
  o.weighting = r;
  return {};
}
Result cfa_member(const Value& v, S& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, read_cfa_integration(v));
  o.cfa_integration = r;
  return {};
}
Result interpolation_member(const Value& v, S& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, registration::read_interpolation(v));
  o.interpolation = r;
  return {};
}
Result demosaic_member(const Value& v, S& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, records::read_demosaic(v));
  o.demosaic = r;
  return {};
}

// Lists the keys of StackOptions in the order write_json emits them; any other key is refused by
// read_stack_options.
constexpr std::array<quorb_json::Field<S>, 9> kFields = {{
    {"registration", false, registration_member},
    {"normalization", false, normalization_member},
    {"rejection", false, rejection_member},
    {"acceptance", false, acceptance_member},
    {"cosmetic", false, cosmetic_member},
    {"weighting", false, weighting_member},
    {"cfa_integration", false, cfa_member},
    {"interpolation", false, interpolation_member},
    {"demosaic", false, demosaic_member},
}};

// A "none" mode writes no "options" key, which read_rejection accepts for its first variant.
void write_rejection(quorb_json::Writer& out, const RejectionMode& mode) {
  out.begin_object();
  out.key("mode");
  out.string(kRejectionNames[static_cast<std::size_t>(mode.kind)]);
  if (mode.kind == RejectionMode::Kind::delta_sigma) {
    const DeltaSigmaOptions& o = mode.delta_sigma;
    out.key("options");
    out.begin_object();
    out.key("low_sigma");
    out.f32(o.low_sigma);
    out.key("high_sigma");
    out.f32(o.high_sigma);
    out.key("warmup_samples");
    // warmup_samples is a u32 written as u64; warmup_field reads it back with a range check.
    out.u64(o.warmup_samples);
    out.key("minimum_sigma");
    out.f32(o.minimum_sigma);
    out.end_object();
  }
  out.end_object();
}

void write_acceptance(quorb_json::Writer& out, const FrameAcceptanceCriteria& a) {
  out.begin_object();
  out.key("maximum_registration_rms_pixels");
  out.f64(a.maximum_registration_rms_pixels);
  out.key("maximum_scale_deviation");
  out.f64(a.maximum_scale_deviation);
  out.key("maximum_rotation_degrees");
  out.f64(a.maximum_rotation_degrees);
  out.key("minimum_overlap_fraction");
  out.f32(a.minimum_overlap_fraction);
  out.key("minimum_normalization_gain");
  out.f32(a.minimum_normalization_gain);
  out.key("maximum_normalization_gain");
  out.f32(a.maximum_normalization_gain);
  out.key("minimum_integrated_fraction");
  out.f32(a.minimum_integrated_fraction);
  out.end_object();
}

}  // namespace

// The checks run in a fixed order and the first failure is returned. A registration failure passes
// through as its own error; every later one is a stacking error.
std::expected<void, Error> StackOptions::validate() const {
  QUORB_TRY(registration.validate());
  if (weighting.weighted()) {
    const float lo = weighting.minimum_weight;
    const float hi = weighting.maximum_weight;
    // The condition is negated as a whole so that a NaN bound fails, e.g. 0.05 and 20 pass, a
    // minimum of 1.5 fails (above 1) and a maximum of 0.9 fails (below 1).
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo > 0 && lo <= 1 && hi >= 1))
      return std::unexpected(
          stacking("frame weight bounds must be finite with 0 < minimum <= 1 <= maximum"));
  }
  // The tile size is checked only when normalization is tiled.
  if (normalization.tiled() && normalization.tile_size < 16)
    return std::unexpected(stacking("local normalization tile size must be at least 16 pixels"));
  if (rejection.kind == RejectionMode::Kind::delta_sigma) {
    const DeltaSigmaOptions& d = rejection.delta_sigma;
    // The sigmas must be positive finite and the warmup at least 2 samples; a "none" mode ignores
    // these fields.
    if (!(positive_finite(d.low_sigma) && positive_finite(d.high_sigma) &&
          positive_finite(d.minimum_sigma) && d.warmup_samples >= 2))
      return std::unexpected(stacking("invalid delta-sigma options"));
  }
  // An absent cosmetic filter is valid; a present one needs two positive finite sigmas.
  if (cosmetic && !(positive_finite(cosmetic->low_sigma) && positive_finite(cosmetic->high_sigma)))
    return std::unexpected(stacking("cosmetic filter sigmas must be positive finite numbers"));
  if (!acceptance_valid(acceptance))
    return std::unexpected(stacking("invalid frame acceptance criteria"));
  return {};
}

bool operator==(const StackOptions& a, const StackOptions& b) {
  // Two absent filters are equal; present ones compare by their two sigmas.
  const bool cosmetic_equal = a.cosmetic.has_value() == b.cosmetic.has_value() &&
                              (!a.cosmetic || (a.cosmetic->low_sigma == b.cosmetic->low_sigma &&
                                               a.cosmetic->high_sigma == b.cosmetic->high_sigma));
  return a.registration == b.registration && a.normalization == b.normalization &&
         a.rejection == b.rejection && a.acceptance == b.acceptance && cosmetic_equal &&
         a.weighting == b.weighting && a.cfa_integration == b.cfa_integration &&
         a.interpolation == b.interpolation && a.demosaic == b.demosaic;
}

void write_json(quorb_json::Writer& out, const StackOptions& o) {
  out.begin_object();
  out.key("registration");
  registration::write_json(out, o.registration);
  out.key("normalization");
  write_json(out, o.normalization);
  out.key("rejection");
  write_rejection(out, o.rejection);
  out.key("acceptance");
  write_acceptance(out, o.acceptance);
  // Writes the cosmetic member, which is null when the filter is absent.
  records::write_cosmetic_member(out, o.cosmetic);
  // Equal weighting writes no key; reading it back then keeps the default FrameWeighting, which
  // compares equal.
  if (o.weighting.weighted()) {
    out.key("weighting");
    out.begin_object();
    out.key("mode");
    // Index 1 is the only weighted kind, the one weighted() tests for.
    out.string(kWeightingNames[1]);
    out.key("minimum_weight");
    out.f32(o.weighting.minimum_weight);
    out.key("maximum_weight");
    out.f32(o.weighting.maximum_weight);
    out.end_object();
  }
  // Default values are left out and come back as defaults when read, so the JSON round trip
  // preserves equality.
  if (o.cfa_integration != CfaIntegration::kDemosaic) {
    out.key("cfa_integration");
    out.string(json_name(o.cfa_integration));
  }
  if (o.interpolation != registration::Interpolation::kBilinear) {
    out.key("interpolation");
    registration::write_json(out, o.interpolation);
  }
  records::write_demosaic_member(out, o.demosaic);
  out.end_object();
}

std::string to_json(const StackOptions& options) {
  quorb_json::Writer w;
  write_json(w, options);
  return std::move(w).take();
}

// Reads keys only; a caller that needs checked options must call validate on the result.
std::expected<StackOptions, ReadError> read_stack_options(const Value& v) {
  StackOptions out;
  QUORB_TRY(quorb_json::read_record<S>(v, "StackOptions", kFields, quorb_json::UnknownKeys::kRefuse,
                                 quorb_json::ArrayForm::kUpToAll, out));
  return out;
}

std::expected<StackOptions, ReadError> stack_options_from_json(std::string_view text) {
  // A parse error is returned before any record is read.
  QUORB_ASSIGN_OR_RETURN(auto v, quorb_json::parse(text));
  return read_stack_options(v);
}

// Indexes by the enum's numeric value with no range check, so the value must be one of the two
// enumerators.
std::string_view json_name(CfaIntegration cfa) noexcept {
  return kCfaNames[static_cast<std::size_t>(cfa)];
}

std::string_view json_name(FrameInputMode mode) noexcept {
  return kInputModeNames[static_cast<std::size_t>(mode)];
}

// Converts the variant index straight back to the enum, which works because kCfaNames follows the
// enum's order.
std::expected<CfaIntegration, ReadError> read_cfa_integration(const Value& v) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_variant(v, "CfaIntegration", kCfaNames));
  return static_cast<CfaIntegration>(r);
}

std::expected<FrameInputMode, ReadError> read_frame_input_mode(const Value& v) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_variant(v, "FrameInputMode", kInputModeNames));
  return static_cast<FrameInputMode>(r);
}

}  // namespace quorb_stacking::stack
