// JSON writers and table-driven readers of the frame records.
#include "quorb_stacking/records.hpp"

#include <array>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_fits/bayer.hpp"
#include "quorb_json/fields.hpp"

namespace quorb_stacking::records {
namespace {

using quorb_json::ReadError;
using quorb_json::Value;
using Result = std::expected<void, ReadError>;

// read_frame_source_role casts the index read_variant returns straight to the enum, so these names
// must follow the enumerators' order. records_test reads back each written role name and expects
// the same name.
constexpr std::array<std::string_view, 6> kRoleNames = {"bias", "dark",  "dark-flat",
                                                        "flat", "light", "unknown"};
// Same rule for image::Demosaic: the position of a name is the enumerator read_demosaic returns.
constexpr std::array<std::string_view, 3> kDemosaicNames = {"vng", "mhc", "bilinear"};

// Field readers of optional values: null leaves the field absent.
template <typename F, typename Read>
Result optional_field(const Value& v, std::optional<F>& field, Read read) {
  // null returns success without touching the field, so it keeps what the record started with,
  // absent for a default FrameSignature. A read error returns before the assignment, leaving the
  // field unchanged.
  if (v.kind == Value::Kind::kNull) return {};
  QUORB_ASSIGN_OR_RETURN(auto r, read(v));
  field = std::move(r);
  return {};
}

// These three bind one FrameSignature member each through a pointer-to-member template argument,
// so each table entry needs no hand-written lambda.
template <auto Member>
Result opt_text(const Value& v, FrameSignature& s) {
  return optional_field(v, s.*Member, quorb_json::read_string);
}
template <auto Member>
Result opt_i64(const Value& v, FrameSignature& s) {
  return optional_field(v, s.*Member, quorb_json::read_i64);
}
template <auto Member>
Result opt_f64(const Value& v, FrameSignature& s) {
  return optional_field(v, s.*Member, quorb_json::read_f64);
}

using S = FrameSignature;
// Entries follow the same key order that write_json emits. The array form is read positionally in
// this order, with a 17-element array filling camera through captured_at_unix, so reordering here
// changes what arrays mean. The second member is false on every entry, which lets an object leave
// out any key, so "{}" reads as an empty signature.
constexpr std::array<quorb_json::Field<S>, 17> kSignatureFields = {{
    {"camera", false, opt_text<&S::camera>},
    {"telescope", false, opt_text<&S::telescope>},
    {"width", false, opt_i64<&S::width>},
    {"height", false, opt_i64<&S::height>},
    {"channels", false, opt_i64<&S::channels>},
    {"binning_x", false, opt_i64<&S::binning_x>},
    {"binning_y", false, opt_i64<&S::binning_y>},
    {"gain", false, opt_i64<&S::gain>},
    {"offset", false, opt_i64<&S::offset>},
    {"readout_mode", false, opt_i64<&S::readout_mode>},
    {"bayer_pattern", false, opt_text<&S::bayer_pattern>},
    {"filter", false, opt_text<&S::filter>},
    {"focal_length_mm", false, opt_f64<&S::focal_length_mm>},
    {"rotation_deg", false, opt_f64<&S::rotation_deg>},
    {"exposure_seconds", false, opt_f64<&S::exposure_seconds>},
    {"camera_temp_c", false, opt_f64<&S::camera_temp_c>},
    {"captured_at_unix", false, opt_i64<&S::captured_at_unix>},
}};

// Unlike read_frame_signature, null is not turned into none here. It reaches read_record, which
// refuses it, so a signature nested in FrameMetadata must be an object or an array.
std::expected<FrameSignature, ReadError> read_signature_record(const Value& v) {
  FrameSignature out;
  QUORB_TRY(quorb_json::read_record<FrameSignature>(v, "FrameSignature", kSignatureFields,
                                              quorb_json::UnknownKeys::kSkip,
                                              quorb_json::ArrayForm::kAllElements, out));
  return out;
}

// Required boolean fields of the calibration state; a non-boolean such as 1 is a type error.
template <auto Member>
Result bool_field(const Value& v, fits::FrameCalibrationState& s) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_bool(v));
  s.*Member = r;
  return {};
}

using C = fits::FrameCalibrationState;
// All three keys are required, and the array form takes them in this order.
constexpr std::array<quorb_json::Field<C>, 3> kStateFields = {{
    {"bias_subtracted", true, bool_field<&C::bias_subtracted>},
    {"dark_subtracted", true, bool_field<&C::dark_subtracted>},
    {"flat_normalized", true, bool_field<&C::flat_normalized>},
}};

using M = fits::FrameMetadata;
// Only role is optional. When it is absent, the value already in the record passed to read_record
// stays, which the tests read back as unknown.
constexpr std::array<quorb_json::Field<M>, 4> kMetadataFields = {{
    {"role", false,
     [](const Value& v, M& m) -> Result {
       QUORB_ASSIGN_OR_RETURN(auto r, read_frame_source_role(v));
       m.role = r;
       return {};
     }},
    {"signature", true,
     [](const Value& v, M& m) -> Result {
       // Uses read_signature_record, not read_frame_signature, so a null signature is refused
       // rather than read as none.
       QUORB_ASSIGN_OR_RETURN(auto r, read_signature_record(v));
       m.signature = std::move(r);
       return {};
     }},
    {"is_master", true,
     [](const Value& v, M& m) -> Result {
       QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_bool(v));
       m.is_master = r;
       return {};
     }},
    {"calibration_state", true,
     [](const Value& v, M& m) -> Result {
       QUORB_ASSIGN_OR_RETURN(auto r, read_frame_calibration_state(v));
       m.calibration_state = r;
       return {};
     }},
}};

// Reads a 32-bit float; integers such as 3 are accepted, and no range is checked here.
template <auto Member>
Result sigma_field(const Value& v, cosmetic::ImpulseFilterOptions& o) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_f32(v));
  o.*Member = r;
  return {};
}

using I = cosmetic::ImpulseFilterOptions;
constexpr std::array<quorb_json::Field<I>, 2> kImpulseFields = {{
    {"low_sigma", true, sigma_field<&I::low_sigma>},
    {"high_sigma", true, sigma_field<&I::high_sigma>},
}};

// Offsets are read as u64, so a negative value is refused as an invalid value.
template <auto Member>
Result offset_field(const Value& v, BayerMetadata& b) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_u64(v));
  b.*Member = r;
  return {};
}

using B = BayerMetadata;
// The pattern text is stored as written, so "grbg" reads back in lower case; it is checked only
// when bayer_layout_from parses it.
constexpr std::array<quorb_json::Field<B>, 3> kBayerFields = {{
    {"pattern", true,
     [](const Value& v, B& b) -> Result {
       QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_string(v));
       b.pattern = std::move(r);
       return {};
     }},
    {"x_offset", true, offset_field<&B::x_offset>},
    {"y_offset", true, offset_field<&B::y_offset>},
}};

// T is deduced from both the optional and the writer method, so the two must name the same type.
// An absent value becomes a JSON null.
template <typename T>
void optional_value(quorb_json::Writer& out, const std::optional<T>& v,
                    void (quorb_json::Writer::*put)(T)) {
  if (v)
    (out.*put)(*v);
  else
    out.null();
}

void optional_text(quorb_json::Writer& out, const std::optional<std::string>& v) {
  if (v)
    out.string(*v);
  else
    out.null();
}

}  // namespace

BayerMetadata BayerMetadata::of(const image::BayerLayout& layout) {
  // The pattern is stored by name and the offsets widened to u64. bayer_layout_from reverses this,
  // parsing the name and casting the offsets back to std::size_t.
  return {std::string(quorb_fits::bayer::name(layout.pattern)), layout.x_offset, layout.y_offset};
}

std::expected<image::BayerLayout, std::string> bayer_layout_from(const BayerMetadata& saved) {
  const std::optional<quorb_fits::BayerPattern> pattern =
      quorb_fits::bayer::parse_bayer_pattern(saved.pattern);
  // debug_quoted quotes and escapes the text, so a pattern holding a quote or backslash appears
  // escaped in the message, as records_test checks.
  if (!pattern)
    return std::unexpected("invalid Bayer pattern " + quorb_base::debug_quoted(saved.pattern));
  return image::BayerLayout{*pattern, static_cast<std::size_t>(saved.x_offset),
                            static_cast<std::size_t>(saved.y_offset)};
}

// Keys go out in the same order as kSignatureFields, so the object written here lines up with the
// array form the reader accepts; absent values are written as null rather than left out.
void write_json(quorb_json::Writer& out, const FrameSignature& s) {
  out.begin_object();
  out.key("camera");
  optional_text(out, s.camera);
  out.key("telescope");
  optional_text(out, s.telescope);
  // A braced list of pairs needs one element type, so only the eight members sharing a type are
  // looped over. Each pair holds a pointer to the member, and *value gives the optional to write.
  for (const auto& [key, value] : {std::pair{"width", &s.width},
                                   {"height", &s.height},
                                   {"channels", &s.channels},
                                   {"binning_x", &s.binning_x},
                                   {"binning_y", &s.binning_y},
                                   {"gain", &s.gain},
                                   {"offset", &s.offset},
                                   {"readout_mode", &s.readout_mode}}) {
    out.key(key);
    optional_value(out, *value, &quorb_json::Writer::i64);
  }
  out.key("bayer_pattern");
  optional_text(out, s.bayer_pattern);
  out.key("filter");
  optional_text(out, s.filter);
  // The floating-point members get their own loop for the same reason. Writer::f64 decides how
  // each number is spelled, and records_test expects NaN to come out as null.
  for (const auto& [key, value] : {std::pair{"focal_length_mm", &s.focal_length_mm},
                                   {"rotation_deg", &s.rotation_deg},
                                   {"exposure_seconds", &s.exposure_seconds},
                                   {"camera_temp_c", &s.camera_temp_c}}) {
    out.key(key);
    optional_value(out, *value, &quorb_json::Writer::f64);
  }
  out.key("captured_at_unix");
  optional_value(out, s.captured_at_unix, &quorb_json::Writer::i64);
  out.end_object();
}

void write_member(quorb_json::Writer& out, std::string_view key,
                  const std::optional<FrameSignature>& signature) {
  // An absent signature writes no key at all, unlike the null members inside write_json, so the
  // caller's object simply lacks this member.
  if (!signature) return;
  out.key(key);
  write_json(out, *signature);
}

void write_json(quorb_json::Writer& out, fits::FrameSourceRole role) {
  out.string(fits::role_name(role));
}

void write_json(quorb_json::Writer& out, const fits::FrameCalibrationState& state) {
  out.begin_object();
  out.key("bias_subtracted");
  out.boolean(state.bias_subtracted);
  out.key("dark_subtracted");
  out.boolean(state.dark_subtracted);
  out.key("flat_normalized");
  out.boolean(state.flat_normalized);
  out.end_object();
}

void write_json(quorb_json::Writer& out, const fits::FrameMetadata& metadata) {
  out.begin_object();
  out.key("role");
  write_json(out, metadata.role);
  out.key("signature");
  // The signature is always written as a full object, which matches the reader's refusal of null
  // for this key.
  write_json(out, metadata.signature);
  out.key("is_master");
  out.boolean(metadata.is_master);
  out.key("calibration_state");
  write_json(out, metadata.calibration_state);
  out.end_object();
}

void write_json(quorb_json::Writer& out, const cosmetic::ImpulseFilterOptions& options) {
  out.begin_object();
  out.key("low_sigma");
  out.f32(options.low_sigma);
  out.key("high_sigma");
  out.f32(options.high_sigma);
  out.end_object();
}

void write_json(quorb_json::Writer& out, image::Demosaic demosaic) {
  out.string(image::demosaic_name(demosaic));
}

void write_json(quorb_json::Writer& out, const BayerMetadata& layout) {
  out.begin_object();
  out.key("pattern");
  out.string(layout.pattern);
  out.key("x_offset");
  out.u64(layout.x_offset);
  out.key("y_offset");
  out.u64(layout.y_offset);
  out.end_object();
}

void write_cosmetic_member(quorb_json::Writer& out,
                           const std::optional<cosmetic::ImpulseFilterOptions>& options) {
  out.key("cosmetic");
  if (options)
    write_json(out, *options);
  else
    out.null();
}

void write_demosaic_member(quorb_json::Writer& out, image::Demosaic demosaic) {
  if (demosaic == image::Demosaic::kVng) return;
  out.key("demosaic");
  write_json(out, demosaic);
}

std::expected<std::optional<FrameSignature>, ReadError> read_frame_signature(const Value& v) {
  // null gives none before any record parsing; anything else must be a full signature record.
  if (v.kind == Value::Kind::kNull) return std::nullopt;
  QUORB_ASSIGN_OR_RETURN(auto r, read_signature_record(v));
  return r;
}

std::expected<std::optional<fits::FrameMetadata>, ReadError> read_frame_metadata(const Value& v) {
  if (v.kind == Value::Kind::kNull) return std::nullopt;
  fits::FrameMetadata out;
  QUORB_TRY(quorb_json::read_record<fits::FrameMetadata>(v, "FrameMetadata", kMetadataFields,
                                                   quorb_json::UnknownKeys::kSkip,
                                                   quorb_json::ArrayForm::kAllElements, out));
  return out;
}

std::expected<fits::FrameSourceRole, ReadError> read_frame_source_role(const Value& v) {
  // read_variant takes either a name string or a one-key object such as {"light":null}, and
  // matches names case-sensitively. Its index is then cast to the enum.
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_variant(v, "FrameSourceRole", kRoleNames));
  return static_cast<fits::FrameSourceRole>(r);
}

std::expected<fits::FrameCalibrationState, ReadError> read_frame_calibration_state(const Value& v) {
  fits::FrameCalibrationState out;
  // There is no null case here: the calibration state must be an object or a 3-element array.
  QUORB_TRY(quorb_json::read_record<fits::FrameCalibrationState>(v, "FrameCalibrationState", kStateFields,
                                                           quorb_json::UnknownKeys::kSkip,
                                                           quorb_json::ArrayForm::kAllElements, out));
  return out;
}

std::expected<std::optional<cosmetic::ImpulseFilterOptions>, ReadError> read_impulse_filter_options(
    const Value& v) {
  if (v.kind == Value::Kind::kNull) return std::nullopt;
  cosmetic::ImpulseFilterOptions out;
  QUORB_TRY(quorb_json::read_record<cosmetic::ImpulseFilterOptions>(
      v, "ImpulseFilterOptions", kImpulseFields, quorb_json::UnknownKeys::kSkip,
      quorb_json::ArrayForm::kAllElements, out));
  return out;
}

std::expected<image::Demosaic, ReadError> read_demosaic(const Value& v) {
  QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_variant(v, "Demosaic", kDemosaicNames));
  return static_cast<image::Demosaic>(r);
}

std::expected<std::optional<BayerMetadata>, ReadError> read_bayer_metadata(const Value& v) {
  if (v.kind == Value::Kind::kNull) return std::nullopt;
  BayerMetadata out;
  // This is the only reader that refuses unknown keys; the error lists the accepted names.
  QUORB_TRY(quorb_json::read_record<BayerMetadata>(v, "BayerMetadata", kBayerFields,
                                             quorb_json::UnknownKeys::kRefuse,
                                             quorb_json::ArrayForm::kAllElements, out));
  return out;
}

}  // namespace quorb_stacking::records
