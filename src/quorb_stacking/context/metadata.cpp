// JSON writer, table-driven reader and checks of the context metadata.
#include "quorb_stacking/context/metadata.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "quorb_base/expected.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_json/fields.hpp"
#include "quorb_stacking/context/state.hpp"

namespace quorb_stacking::context {
namespace {

using quorb_json::ReadError;
using quorb_json::Value;
using Result = std::expected<void, ReadError>;

// Builds the error for a value of the right JSON type but outside the accepted range, worded as
// "invalid value: <description>, expected <name>" and placed at the value's own position; wrong
// types go through quorb_json::invalid_type instead.
ReadError invalid_value(const Value& v, std::string_view expected) {
  return ReadError{"invalid value: " + v.describe() + ", expected " + std::string(expected), v.at};
}

// Reads a JSON integer into the unsigned type T. A negative integer counts as a bad value, not a
// bad type, so -1 for a u32 gives "invalid value: integer `-1`, expected u32", while a string or
// null gives an invalid-type error. A value that fits u64 but not T is refused after the read:
// 4294967296 exceeds the u32 maximum of 4294967295, so it fails.
template <typename T>
std::expected<T, ReadError> read_unsigned(const Value& v, std::string_view name) {
  auto r = quorb_json::read_u64(v);
  if (!r) {
    if (v.kind == Value::Kind::kSigned) return std::unexpected(invalid_value(v, name));
    return std::unexpected(quorb_json::invalid_type(v, name));
  }
  // Narrowing check; without it the static_cast below would silently drop high bits.
  if (*r > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, name));
  return static_cast<T>(*r);
}

// Passes a reader's error on unchanged, or moves the read value into field; on failure field keeps
// what it held. T may be an optional, so one helper fills plain and optional members alike.
template <typename T, typename R>
Result assign(R r, T& field) {
  QUORB_TRY(r);
  field = std::move(*r);
  return {};
}

// ImageMetadata.

using IM = ImageMetadata;
// All three keys are required. channels is read as u8, so 256 fails here, but the 1-or-3 rule is
// left to sample_count, which runs from validate.
constexpr std::array<quorb_json::Field<IM>, 3> kImageFields = {{
    {"width", true,
     [](const Value& v, IM& m) { return assign(read_unsigned<std::uint64_t>(v, "u64"), m.width); }},
    {"height", true,
     [](const Value& v, IM& m) {
       return assign(read_unsigned<std::uint64_t>(v, "u64"), m.height);
     }},
    {"channels", true,
     [](const Value& v, IM& m) {
       return assign(read_unsigned<std::uint8_t>(v, "u8"), m.channels);
     }},
}};

// Refuses unknown keys, so {"depth":2} inside a shape fails. The test also reads the array form
// [4096,2048,1] through this call.
std::expected<ImageMetadata, ReadError> read_image_metadata(const Value& v) {
  ImageMetadata out;
  QUORB_TRY(quorb_json::read_record<IM>(v, "ImageMetadata", kImageFields, quorb_json::UnknownKeys::kRefuse,
                                  quorb_json::ArrayForm::kAllElements, out));
  return out;
}

// JSON null empties the optional; any other value must be a complete shape, or the error from
// read_image_metadata comes back.
Result optional_image(const Value& v, std::optional<ImageMetadata>& field) {
  if (v.kind == Value::Kind::kNull) {
    field.reset();
    return {};
  }
  return assign(read_image_metadata(v), field);
}

// Writes keys in the order of kImageFields; channels is widened to u64 for the writer.
void write_image(quorb_json::Writer& out, const ImageMetadata& m) {
  out.begin_object();
  out.key("width");
  out.u64(m.width);
  out.key("height");
  out.u64(m.height);
  out.key("channels");
  out.u64(m.channels);
  out.end_object();
}

void write_optional_image(quorb_json::Writer& out, const std::optional<ImageMetadata>& m) {
  if (m) {
    write_image(out, *m);
  } else {
    out.null();
  }
}

// HeaderValueMetadata and HeaderCardMetadata.

constexpr std::array<std::string_view, 5> kValueKinds = {"logical", "integer", "float-bits",
                                                         "string", "raw"};

// Reads an externally tagged variant: an object with exactly one member, whose key names the kind
// and whose value holds the content. A bare string is taken only to look up the name, so an
// unknown name reports "unknown variant" and a known name without content reports an invalid type
// "newtype variant". For example {"integer":100} matches index 1, becomes kInteger and reads 100
// with read_i64.
std::expected<HeaderValueMetadata, ReadError> read_header_value(const Value& v) {
  const Value* content = nullptr;
  std::string_view name;
  quorb_json::Position at = v.at;
  // An empty object or one with two members falls through to the invalid-type error. The error
  // position moves to the member so that an unknown name points at its key.
  if (v.kind == Value::Kind::kObject && v.members.size() == 1) {
    name = v.members[0].key;
    content = &v.members[0].value;
    at = v.members[0].at;
  } else if (v.kind == Value::Kind::kString) {
    name = v.text;
  } else {
    return std::unexpected(quorb_json::invalid_type(v, "enum HeaderValueMetadata"));
  }
  std::size_t kind = 0;
  while (kind < kValueKinds.size() && kValueKinds[kind] != name) ++kind;
  if (kind == kValueKinds.size())
    return std::unexpected(ReadError{
        "unknown variant `" + std::string(name) + "`, expected " + quorb_json::one_of(kValueKinds),
        at});
  if (content == nullptr) return std::unexpected(quorb_json::invalid_type(v, "newtype variant"));
  HeaderValueMetadata out;
  out.kind = static_cast<HeaderValueMetadata::Kind>(kind);
  switch (out.kind) {
    case HeaderValueMetadata::Kind::kLogical: {
      QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_bool(*content));
      out.logical = r;
      break;
    }
    case HeaderValueMetadata::Kind::kInteger: {
      QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_i64(*content));
      out.integer = r;
      break;
    }
    case HeaderValueMetadata::Kind::kFloatBits: {
      // Float bits are read as an unsigned 64-bit integer, so a negative number here is an invalid
      // value.
      QUORB_ASSIGN_OR_RETURN(auto r, read_unsigned<std::uint64_t>(*content, "u64"));
      out.float_bits = r;
      break;
    }
    // String and raw share the text member and differ only in the kind kept.
    case HeaderValueMetadata::Kind::kString:
    case HeaderValueMetadata::Kind::kRaw: {
      QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_string(*content));
      out.text = std::move(r);
      break;
    }
  }
  return out;
}

// Mirror of read_header_value: the key comes from kValueKinds indexed by the kind, so an integer
// card of 100 is written as {"integer":100}.
void write_header_value(quorb_json::Writer& out, const HeaderValueMetadata& v) {
  out.begin_object();
  out.key(kValueKinds[static_cast<std::size_t>(v.kind)]);
  switch (v.kind) {
    case HeaderValueMetadata::Kind::kLogical:
      out.boolean(v.logical);
      break;
    case HeaderValueMetadata::Kind::kInteger:
      out.i64(v.integer);
      break;
    case HeaderValueMetadata::Kind::kFloatBits:
      out.u64(v.float_bits);
      break;
    case HeaderValueMetadata::Kind::kString:
    case HeaderValueMetadata::Kind::kRaw:
      out.string(v.text);
      break;
  }
  out.end_object();
}

using HC = HeaderCardMetadata;
// Both card keys are required; the value is the single-member variant object read above.
constexpr std::array<quorb_json::Field<HC>, 2> kCardFields = {{
    {"name", true,
     [](const Value& v, HC& c) { return assign(quorb_json::read_string(v), c.name); }},
    {"value", true, [](const Value& v, HC& c) { return assign(read_header_value(v), c.value); }},
}};

// CalibrationMetadata.

template <auto Member>
Result cal_image(const Value& v, CalibrationMetadata& c) {
  // Member is a pointer to a CalibrationMetadata member, so one instantiation per field fills
  // bias, dark_signal or flat_response without a separate lambda each.
  return optional_image(v, c.*Member);
}
template <auto Member>
Result cal_signature(const Value& v, CalibrationMetadata& c) {
  return assign(records::read_frame_signature(v), c.*Member);
}
template <auto Member>
Result cal_bayer(const Value& v, CalibrationMetadata& c) {
  return assign(records::read_bayer_metadata(v), c.*Member);
}

using CM = CalibrationMetadata;
// Every calibration key is optional, so "calibration":{} reads as an empty master set. The table
// order gives the list of names in the unknown-field error.
constexpr std::array<quorb_json::Field<CM>, 10> kCalibrationFields = {{
    {"bias", false, cal_image<&CM::bias>},
    {"bias_signature", false, cal_signature<&CM::bias_signature>},
    {"dark_signal", false, cal_image<&CM::dark_signal>},
    {"dark_exposure_seconds", false,
     [](const Value& v, CM& c) -> Result {
       // Null empties the exposure; a number is stored as read, and its range is checked only in
       // validate.
       if (v.kind == Value::Kind::kNull) {
         c.dark_exposure_seconds.reset();
         return {};
       }
       return assign(quorb_json::read_f64(v), c.dark_exposure_seconds);
     }},
    {"dark_scaling_safe", false,
     [](const Value& v, CM& c) { return assign(quorb_json::read_bool(v), c.dark_scaling_safe); }},
    {"dark_signature", false, cal_signature<&CM::dark_signature>},
    {"dark_bayer", false, cal_bayer<&CM::dark_bayer>},
    {"flat_response", false, cal_image<&CM::flat_response>},
    {"flat_signature", false, cal_signature<&CM::flat_signature>},
    {"flat_bayer", false, cal_bayer<&CM::flat_bayer>},
}};

// ContextMetadata.

using MD = ContextMetadata;
// The table has 14 entries, in the order the writer uses. That order fixes the key list in the
// unknown-field message and the element count the array form must have. Entries marked false may
// be absent and then keep the defaults of a fresh ContextMetadata.
constexpr std::array<quorb_json::Field<MD>, 14> kMetadataFields = {{
    {"external_reference", false,
     [](const Value& v, MD& m) { return assign(quorb_json::read_bool(v), m.external_reference); }},
    {"alignment_reference", false,
     [](const Value& v, MD& m) { return optional_image(v, m.alignment_reference); }},
    {"reference_image_path", false,
     [](const Value& v, MD& m) -> Result {
       // Null leaves the path as it was, which in a freshly built record is empty.
       if (v.kind == Value::Kind::kNull) return {};
       return assign(quorb_json::read_string(v), m.reference_image_path);
     }},
    {"schema_version", true,
     [](const Value& v, MD& m) {
       return assign(read_unsigned<std::uint32_t>(v, "u32"), m.schema_version);
     }},
    {"options", true,
     [](const Value& v, MD& m) { return assign(stack::read_stack_options(v), m.options); }},
    {"calibration", true,
     [](const Value& v, MD& m) -> Result {
       // Reads into a local and moves it in only on success, so a failing calibration record
       // leaves m.calibration as it was.
       CalibrationMetadata c;
       QUORB_TRY(quorb_json::read_record<CM>(v, "CalibrationMetadata", kCalibrationFields,
                                       quorb_json::UnknownKeys::kRefuse, quorb_json::ArrayForm::kAllElements,
                                       c));
       m.calibration = std::move(c);
       return {};
     }},
    {"reference", true,
     [](const Value& v, MD& m) { return assign(read_image_metadata(v), m.reference); }},
    {"reference_headers", true,
     [](const Value& v, MD& m) -> Result {
       // A non-array is an invalid type. Cards are collected locally, and the first bad card stops
       // the read.
       if (v.kind != Value::Kind::kArray)
         return std::unexpected(quorb_json::invalid_type(v, "a sequence"));
       std::vector<HeaderCardMetadata> cards;
       for (const auto& item : v.items) {
         HeaderCardMetadata card;
         QUORB_TRY(quorb_json::read_record<HC>(item, "HeaderCardMetadata", kCardFields,
                                         quorb_json::UnknownKeys::kRefuse, quorb_json::ArrayForm::kAllElements,
                                         card));
         cards.push_back(std::move(card));
       }
       m.reference_headers = std::move(cards);
       return {};
     }},
    {"reference_metadata", false,
     [](const Value& v, MD& m) {
       return assign(records::read_frame_metadata(v), m.reference_metadata);
     }},
    {"accepted_frames", true,
     [](const Value& v, MD& m) {
       return assign(read_unsigned<std::uint32_t>(v, "u32"), m.accepted_frames);
     }},
    {"rejected_frames", true,
     [](const Value& v, MD& m) {
       return assign(read_unsigned<std::uint32_t>(v, "u32"), m.rejected_frames);
     }},
    {"input_paths", true,
     [](const Value& v, MD& m) -> Result {
       // Same collect-then-move pattern as the header cards: each element must be a string, and
       // the first failure stops the read.
       if (v.kind != Value::Kind::kArray)
         return std::unexpected(quorb_json::invalid_type(v, "a sequence"));
       std::vector<std::string> paths;
       for (const auto& item : v.items) {
         QUORB_ASSIGN_OR_RETURN(auto r, quorb_json::read_string(item));
         paths.push_back(std::move(r));
       }
       m.input_paths = std::move(paths);
       return {};
     }},
    {"input_mode", false,
     [](const Value& v, MD& m) { return assign(stack::read_frame_input_mode(v), m.input_mode); }},
    {"frame_warps", false,
     [](const Value& v, MD& m) { return assign(quorb_json::read_bool(v), m.frame_warps); }},
}};

// Returns the path's native text when it is valid UTF-8. Otherwise it returns an error with a
// lossy rendering of the path: the test expects "b\xff.fits" to appear as "b" followed by U+FFFD
// and ".fits".
std::expected<std::string, std::string> utf8_path(const std::filesystem::path& p,
                                                  std::string_view what) {
  const std::string& native = p.native();
  if (quorb_base::is_valid_utf8(native)) return native;
  return std::unexpected(std::string(what) + " " + quorb_base::utf8_lossy(native) +
                         " is not valid UTF-8");
}

// Records only the dimensions; channels is cast down to the u8 that ImageMetadata stores.
ImageMetadata shape_of(const quorb_raster::LinearImage& img) {
  return {img.width(), img.height(), static_cast<std::uint8_t>(img.channels())};
}

// Keeps only sample_count's error, discarding the count, so shapes can be checked through
// QUORB_TRY in validate.
std::expected<void, std::string> check_shape(const ImageMetadata& m) {
  QUORB_TRY(m.sample_count());
  return {};
}

}  // namespace

// Checks the sides and the channel count first, then multiplies with overflow checks in two steps.
// Results above size_t's maximum are also refused. For example 4x3x3 gives 12 pixels and 36
// samples. 2^32 x 2^31 = 2^63 still fits, but x3 overflows. 2^40 x 2^40 overflows at the first
// product.
std::expected<std::uint64_t, std::string> ImageMetadata::sample_count() const {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3))
    return std::unexpected("context has invalid image dimensions or channels");
  std::uint64_t pixels = 0;
  std::uint64_t samples = 0;
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, std::uint64_t{channels}, &samples) ||
      samples > std::numeric_limits<std::size_t>::max())
    return std::unexpected("context image dimensions overflow");
  return samples;
}

// Copies each FITS kind across. A float is kept as its IEEE-754 bit pattern through bit_cast, so
// NaN payloads, infinities and -0.0 survive the trip through decimal JSON. 0.1 becomes
// 4591870180066957722.
HeaderValueMetadata HeaderValueMetadata::of(const quorb_fits::HeaderValue& value) {
  HeaderValueMetadata out;
  switch (value.kind()) {
    case quorb_fits::HeaderValue::Kind::kLogical:
      out.kind = Kind::kLogical;
      out.logical = value.logical_value();
      break;
    case quorb_fits::HeaderValue::Kind::kInteger:
      out.kind = Kind::kInteger;
      out.integer = value.integer_value();
      break;
    case quorb_fits::HeaderValue::Kind::kFloat:
      out.kind = Kind::kFloatBits;
      out.float_bits = std::bit_cast<std::uint64_t>(value.float_value());
      break;
    case quorb_fits::HeaderValue::Kind::kString:
      out.kind = Kind::kString;
      out.text = value.text();
      break;
    case quorb_fits::HeaderValue::Kind::kRaw:
      out.kind = Kind::kRaw;
      out.text = value.text();
      break;
  }
  return out;
}

// Inverse of of(): bit_cast turns the stored pattern back into the identical double. kRaw breaks
// out to the return after the switch, so the function returns on every path.
quorb_fits::HeaderValue HeaderValueMetadata::to_header_value() const {
  switch (kind) {
    case Kind::kLogical:
      return quorb_fits::HeaderValue::logical(logical);
    case Kind::kInteger:
      return quorb_fits::HeaderValue::integer(integer);
    case Kind::kFloatBits:
      return quorb_fits::HeaderValue::floating(std::bit_cast<double>(float_bits));
    case Kind::kString:
      return quorb_fits::HeaderValue::string(text);
    case Kind::kRaw:
      break;
  }
  return quorb_fits::HeaderValue::raw(text);
}

// Shapes are recorded only for the masters present. Signatures, dark exposure and the safe-scaling
// flag are copied as they are. Bayer layouts go through BayerMetadata::of; the test turns GBRG
// with offsets 1,0 into {"GBRG",1,0}.
CalibrationMetadata calibration_metadata_of(const calibration::CalibrationMasters& m) {
  CalibrationMetadata out;
  if (m.bias) out.bias = shape_of(*m.bias);
  out.bias_signature = m.bias_signature;
  if (m.dark_signal) out.dark_signal = shape_of(*m.dark_signal);
  out.dark_exposure_seconds = m.dark_exposure_seconds;
  out.dark_scaling_safe = m.dark_scaling_safe;
  out.dark_signature = m.dark_signature;
  if (m.dark_bayer) out.dark_bayer = records::BayerMetadata::of(*m.dark_bayer);
  if (m.flat_response) out.flat_response = shape_of(*m.flat_response);
  out.flat_signature = m.flat_signature;
  if (m.flat_bayer) out.flat_bayer = records::BayerMetadata::of(*m.flat_bayer);
  return out;
}

// Path conversions are the only failing steps, and input paths are converted in order, so the
// first non-UTF-8 path ends the call. schema_version comes from the caller, not from the state.
std::expected<ContextMetadata, std::string> ContextMetadata::from_state(const ContextSource& state,
                                                                        std::uint32_t version) {
  ContextMetadata out;
  for (const auto& p : state.input_paths) {
    QUORB_ASSIGN_OR_RETURN(auto text, utf8_path(p, "input path"));
    out.input_paths.push_back(std::move(text));
  }
  if (state.alignment_image != nullptr) out.alignment_reference = shape_of(*state.alignment_image);
  if (state.reference_image_path != nullptr) {
    QUORB_ASSIGN_OR_RETURN(auto text,
                           utf8_path(*state.reference_image_path, "reference image path"));
    out.reference_image_path = std::move(text);
  }
  out.options = state.options;
  out.calibration = calibration_metadata_of(state.masters);
  out.reference = shape_of(state.reference);
  for (const auto& card : state.reference_headers)
    out.reference_headers.push_back({card.keyword, HeaderValueMetadata::of(card.value)});
  if (state.reference_metadata != nullptr) out.reference_metadata = *state.reference_metadata;
  out.accepted_frames = state.accepted_frames;
  out.rejected_frames = state.rejected_frames;
  out.input_mode = state.input_mode;
  // The record stores whether the reference came from outside, the opposite of the state's flag.
  out.external_reference = !state.reference_integrated;
  // True if any frame carries a warp. {nullopt, warp} gives true; all nullopt, or no frames, gives
  // false.
  for (const auto& w : state.frame_warps) out.frame_warps = out.frame_warps || w.has_value();
  out.schema_version = version;
  return out;
}

// Runs the checks in a fixed order and returns the first failure. Versions 4 and up must use frame
// weighting, and lower versions must not. An alignment reference is allowed only for an external
// reference of equal shape, and both an external reference and a reference path require one.
// Container versions below 2 stop after the dark checks; from 2 on, reference-frame metadata and a
// signature for each present master are required.
std::expected<void, std::string> ContextMetadata::validate(std::uint32_t container_version) const {
  if (schema_version != container_version)
    return std::unexpected("metadata schema version " + std::to_string(schema_version) +
                           " does not match container version " +
                           std::to_string(container_version));
  if (auto r = options.validate(); !r) return std::unexpected(r.error().message());
  const bool weighted = options.weighting.weighted();
  if (weighted && container_version < 4)
    return std::unexpected("context format version " + std::to_string(container_version) +
                           " cannot hold a weighted stack");
  if (!weighted && container_version >= 4)
    return std::unexpected("weighted context options do not select frame weighting");
  QUORB_TRY(check_shape(reference));
  if (alignment_reference) {
    QUORB_TRY(check_shape(*alignment_reference));
    if (!external_reference || !(*alignment_reference == reference))
      return std::unexpected("alignment reference does not match the external output grid");
  } else if (external_reference) {
    return std::unexpected("external-reference context holds no alignment reference");
  } else if (reference_image_path) {
    return std::unexpected("context names a reference image but holds no alignment reference");
  }
  // Walks pointers to the three optional master shapes; only present ones are checked.
  for (const auto* shape :
       {&calibration.bias, &calibration.dark_signal, &calibration.flat_response})
    if (*shape) QUORB_TRY(check_shape(**shape));
  if (accepted_frames < 1)
    return std::unexpected("context must contain at least its reference frame");
  // NaN and infinities fail isfinite, and 0.0 fails the positivity test.
  if (calibration.dark_exposure_seconds && !(std::isfinite(*calibration.dark_exposure_seconds) &&
                                             *calibration.dark_exposure_seconds > 0.0))
    return std::unexpected("context has an invalid master-dark exposure");
  if (calibration.dark_scaling_safe &&
      (!calibration.dark_exposure_seconds || !calibration.dark_signal))
    return std::unexpected("context declares safe dark scaling without a usable master exposure");
  // Containers older than version 2 carry no compatibility records, so their checks end here.
  if (container_version < 2) return {};
  if (!reference_metadata) return std::unexpected("context is missing reference-frame metadata");
  if (calibration.bias && !calibration.bias_signature)
    return std::unexpected("context is missing master-bias compatibility metadata");
  if (calibration.dark_signal && !calibration.dark_signature)
    return std::unexpected("context is missing master-dark compatibility metadata");
  if (calibration.flat_response && !calibration.flat_signature)
    return std::unexpected("context is missing master-flat compatibility metadata");
  return {};
}

// Writes keys in the order of kCalibrationFields. Absent shapes, exposure and Bayer layouts are
// written as null. Signatures go through records::write_member; the test finds no "_signature" key
// when they are absent. The safe-scaling flag appears only when true. Because every calibration
// key is optional on read, all these forms read back to the same record.
void write_json(quorb_json::Writer& out, const CalibrationMetadata& c) {
  out.begin_object();
  out.key("bias");
  write_optional_image(out, c.bias);
  records::write_member(out, "bias_signature", c.bias_signature);
  out.key("dark_signal");
  write_optional_image(out, c.dark_signal);
  out.key("dark_exposure_seconds");
  if (c.dark_exposure_seconds) {
    out.f64(*c.dark_exposure_seconds);
  } else {
    out.null();
  }
  if (c.dark_scaling_safe) {
    out.key("dark_scaling_safe");
    out.boolean(true);
  }
  records::write_member(out, "dark_signature", c.dark_signature);
  out.key("dark_bayer");
  if (c.dark_bayer) {
    records::write_json(out, *c.dark_bayer);
  } else {
    out.null();
  }
  out.key("flat_response");
  write_optional_image(out, c.flat_response);
  records::write_member(out, "flat_signature", c.flat_signature);
  out.key("flat_bayer");
  if (c.flat_bayer) {
    records::write_json(out, *c.flat_bayer);
  } else {
    out.null();
  }
  out.end_object();
}

// Writes a fixed key order. external_reference and frame_warps appear only when true.
// alignment_reference, reference_image_path and reference_metadata appear only when set.
// input_mode is written always, by its JSON name. The reader accepts any key order, so parsing
// this text and writing it again reproduces it, which the tests rely on.
std::string to_json(const ContextMetadata& m) {
  quorb_json::Writer out;
  out.begin_object();
  if (m.external_reference) {
    out.key("external_reference");
    out.boolean(true);
  }
  if (m.alignment_reference) {
    out.key("alignment_reference");
    write_image(out, *m.alignment_reference);
  }
  if (m.reference_image_path) {
    out.key("reference_image_path");
    out.string(*m.reference_image_path);
  }
  out.key("schema_version");
  out.u64(m.schema_version);
  out.key("options");
  stack::write_json(out, m.options);
  out.key("calibration");
  write_json(out, m.calibration);
  out.key("reference");
  write_image(out, m.reference);
  out.key("reference_headers");
  out.begin_array();
  for (const auto& card : m.reference_headers) {
    out.begin_object();
    out.key("name");
    out.string(card.name);
    out.key("value");
    write_header_value(out, card.value);
    out.end_object();
  }
  out.end_array();
  if (m.reference_metadata) {
    out.key("reference_metadata");
    records::write_json(out, *m.reference_metadata);
  }
  out.key("accepted_frames");
  out.u64(m.accepted_frames);
  out.key("rejected_frames");
  out.u64(m.rejected_frames);
  out.key("input_paths");
  out.begin_array();
  for (const auto& p : m.input_paths) out.string(p);
  out.end_array();
  out.key("input_mode");
  out.string(stack::json_name(m.input_mode));
  if (m.frame_warps) {
    out.key("frame_warps");
    out.boolean(true);
  }
  out.end_object();
  // take() hands over the writer's accumulated text.
  return std::move(out).take();
}

// Parses exactly one JSON value and maps it onto ContextMetadata, refusing unknown, repeated and
// missing required keys. Values are not range-checked here; callers must still run validate.
std::expected<ContextMetadata, quorb_json::ReadError> metadata_from_json(std::string_view text) {
  auto doc = quorb_json::parse(text);
  if (!doc) {
    // The parser reports a complete value followed by more text in its own words.
    quorb_json::ReadError e = doc.error();
    // Matches the parser's own wording. Any error containing that phrase is renamed "trailing
    // characters" and keeps its position.
    if (e.text.find("expected end of input") != std::string::npos) e.text = "trailing characters";
    return std::unexpected(std::move(e));
  }
  ContextMetadata out;
  QUORB_TRY(quorb_json::read_record<MD>(*doc, "ContextMetadata", kMetadataFields,
                                  quorb_json::UnknownKeys::kRefuse, quorb_json::ArrayForm::kAllElements, out));
  return out;
}

}  // namespace quorb_stacking::context
