// Registration options: the ordered checks and the table-driven JSON reader and writer.
#include "quorb_stacking/registration/registration_options.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_json/fields.hpp"

namespace quorb_stacking::registration {
namespace {

// The order of these names must follow the enumerator order of RegistrationModel and
// Interpolation: json_name indexes these arrays by the enum value, and the readers cast the
// matched index back to the enum.
constexpr std::array<std::string_view, 3> kModelNames = {"similarity", "affine", "quadratic"};
constexpr std::array<std::string_view, 2> kInterpolationNames = {"bilinear", "lanczos3"};

// std::isfinite turns away NaN and both infinities, so only a finite value above zero passes.
bool positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}

// One instantiation per field through a pointer to member; when the read fails, the macro returns
// the error and the member keeps its earlier value.
template <auto Member>
std::expected<void, quorb_json::ReadError> u64_field(const quorb_json::Value& v, RegistrationOptions& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_u64(v));
  o.*Member = r;
  return {};
}

template <auto Member>
std::expected<void, quorb_json::ReadError> f64_field(const quorb_json::Value& v, RegistrationOptions& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_f64(v));
  o.*Member = r;
  return {};
}

// detection_sigma is read as a 32-bit float, the same width write_json writes it with.
std::expected<void, quorb_json::ReadError> sigma_field(const quorb_json::Value& v, RegistrationOptions& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_f32(v));
  o.detection_sigma = r;
  return {};
}

// Delegates to read_registration_model, so the field accepts only a name listed in kModelNames.
std::expected<void, quorb_json::ReadError> model_field(const quorb_json::Value& v, RegistrationOptions& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, read_registration_model(v));
  o.model = r;
  return {};
}

using O = RegistrationOptions;
using F = quorb_json::Field<O>;
// Each key here matches a key that write_json emits, so written options can be read back; the
// array size of 11 must equal the number of entries.
constexpr std::array<F, 11> kFields = {{
    {"detection_sigma", false, sigma_field},
    {"maximum_stars", false, u64_field<&O::maximum_stars>},
    {"triangle_stars", false, u64_field<&O::triangle_stars>},
    {"descriptor_tolerance", false, f64_field<&O::descriptor_tolerance>},
    {"scale_tolerance", false, f64_field<&O::scale_tolerance>},
    {"match_tolerance_pixels", false, f64_field<&O::match_tolerance_pixels>},
    {"maximum_drift_pixels", false, f64_field<&O::maximum_drift_pixels>},
    {"maximum_drift_fraction", false, f64_field<&O::maximum_drift_fraction>},
    {"minimum_matches", false, u64_field<&O::minimum_matches>},
    {"maximum_candidates", false, u64_field<&O::maximum_candidates>},
    {"model", false, model_field},
}};

}  // namespace

// Every check is combined into one result, so a failure reports the same message whatever the bad
// field. Example: minimum_matches 5 needs maximum_stars of at least 5, and minimum_matches 2 fails
// outright; scale_tolerance must lie in [0, 1) and maximum_drift_fraction in [0, 1].
std::expected<void, Error> RegistrationOptions::validate() const {
  const bool ok = positive_finite(detection_sigma) && triangle_stars > 2 && minimum_matches > 2 &&
                  maximum_stars >= std::max<std::uint64_t>(3, minimum_matches) &&
                  maximum_candidates != 0 && positive_finite(descriptor_tolerance) &&
                  std::isfinite(scale_tolerance) && scale_tolerance >= 0 && scale_tolerance < 1 &&
                  positive_finite(match_tolerance_pixels) &&
                  positive_finite(maximum_drift_pixels) && std::isfinite(maximum_drift_fraction) &&
                  maximum_drift_fraction >= 0 && maximum_drift_fraction <= 1;
  if (!ok)
    return std::unexpected(
        Error::with_message(Error::Kind::kRegistration, "invalid registration options"));
  return {};
}

std::string_view json_name(RegistrationModel model) {
  return kModelNames[static_cast<std::size_t>(model)];
}

std::string_view json_name(Interpolation interpolation) {
  return kInterpolationNames[static_cast<std::size_t>(interpolation)];
}

// Keys are written in the kFields order; "model" is written only for a model other than
// similarity, so a similarity document carries no model key.
void write_json(quorb_json::Writer& out, const RegistrationOptions& o) {
  out.begin_object();
  out.key("detection_sigma");
  out.f32(o.detection_sigma);
  out.key("maximum_stars");
  out.u64(o.maximum_stars);
  out.key("triangle_stars");
  out.u64(o.triangle_stars);
  out.key("descriptor_tolerance");
  out.f64(o.descriptor_tolerance);
  out.key("scale_tolerance");
  out.f64(o.scale_tolerance);
  out.key("match_tolerance_pixels");
  out.f64(o.match_tolerance_pixels);
  out.key("maximum_drift_pixels");
  out.f64(o.maximum_drift_pixels);
  out.key("maximum_drift_fraction");
  out.f64(o.maximum_drift_fraction);
  out.key("minimum_matches");
  out.u64(o.minimum_matches);
  out.key("maximum_candidates");
  out.u64(o.maximum_candidates);
  if (o.model != RegistrationModel::kSimilarity) {
    out.key("model");
    write_json(out, o.model);
  }
  out.end_object();
}

void write_json(quorb_json::Writer& out, RegistrationModel model) {
  out.string(json_name(model));
}
void write_json(quorb_json::Writer& out, Interpolation interpolation) {
  out.string(json_name(interpolation));
}

// Starts from default-constructed options that present keys overwrite, and refuses unknown keys;
// it does not call validate, so callers must check the ranges themselves.
std::expected<RegistrationOptions, quorb_json::ReadError> read_registration_options(
    const quorb_json::Value& v) {
  RegistrationOptions out;
  QUORB_TRY(quorb_json::read_record<RegistrationOptions>(v, "RegistrationOptions", kFields,
                                                   quorb_json::UnknownKeys::kRefuse,
                                                   quorb_json::ArrayForm::kUpToAll, out));
  return out;
}

// read_variant yields the position of the matched name in kModelNames, which is cast straight to
// the enum.
std::expected<RegistrationModel, quorb_json::ReadError> read_registration_model(const quorb_json::Value& v) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_variant(v, "RegistrationModel", kModelNames));
  return static_cast<RegistrationModel>(r);
}

std::expected<Interpolation, quorb_json::ReadError> read_interpolation(const quorb_json::Value& v) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_variant(v, "Interpolation", kInterpolationNames));
  return static_cast<Interpolation>(r);
}

}  // namespace quorb_stacking::registration
