// The OMM JSON reader: an event reader that keeps duplicate keys and exact value kinds.
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/digest.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"
#include "quorb_json/reader.hpp"
#include "quorb_satellites/catalog.hpp"

namespace quorb_satellites {
namespace {

// Every key name read as an OMM field. Values under any other key are never decoded, but scalar
// ones still leave an absent entry, so a repeated unknown key is caught as a duplicate.
constexpr std::array<std::string_view, 35> kKeys = {"CCSDS_OMM_VERS",
                                                    "COMMENT",
                                                    "ORIGINATOR",
                                                    "CLASSIFICATION",
                                                    "MESSAGE_ID",
                                                    "OBJECT_NAME",
                                                    "OBJECT_ID",
                                                    "CENTER_NAME",
                                                    "REF_FRAME",
                                                    "REF_FRAME_EPOCH",
                                                    "TIME_SYSTEM",
                                                    "MEAN_ELEMENT_THEORY",
                                                    "EPOCH",
                                                    "MEAN_MOTION",
                                                    "ECCENTRICITY",
                                                    "INCLINATION",
                                                    "RA_OF_ASC_NODE",
                                                    "ARG_OF_PERICENTER",
                                                    "MEAN_ANOMALY",
                                                    "GM",
                                                    "EPHEMERIS_TYPE",
                                                    "CLASSIFICATION_TYPE",
                                                    "NORAD_CAT_ID",
                                                    "ELEMENT_SET_NO",
                                                    "REV_AT_EPOCH",
                                                    "BSTAR",
                                                    "BTERM",
                                                    "MEAN_MOTION_DOT",
                                                    "MEAN_MOTION_DDOT",
                                                    "AGOM",
                                                    "MASS",
                                                    "SOLAR_RAD_AREA",
                                                    "SOLAR_RAD_COEFF",
                                                    "DRAG_AREA",
                                                    "DRAG_COEFF"};

// end_object demands these keys in every object. The key alone is enough there; a null or empty
// value under one is refused later by decode_object.
constexpr std::array<std::string_view, 7> kRequired = {
    "EPOCH",          "MEAN_MOTION",       "ECCENTRICITY", "INCLINATION",
    "RA_OF_ASC_NODE", "ARG_OF_PERICENTER", "MEAN_ANOMALY"};

// Linear, case-sensitive search through kKeys, so "epoch" is not a field.
bool is_omm_key(std::string_view key) {
  for (auto k : kKeys)
    if (k == key) return true;
  return false;
}

// A scalar value: absent (null or empty string), a JSON number with its text, or a string.
struct Scalar {
  // False for JSON null, for a string that trims to nothing, and for any value stored under a
  // non-OMM key.
  bool present = false;
  // Tells number_of whether text still has to be parsed as a number.
  bool is_string = false;
  std::string text;  // the trimmed string, or the number's text
  // Meaningful only when is_string is false; strings are parsed later from text.
  double number = 0;
};

using Object = std::map<std::string, Scalar, std::less<>>;
using quorb_json::Position;

// The document's OMM objects, taken as the reader meets them; the first broken rule ends it.
class OmmEvents final : public quorb_json::Events {
 public:
  // One map per OMM object, appended at begin_object. key() and scalar() write to the last map,
  // which is the object currently open.
  std::vector<Object> objects;
  // Whether the reading ended on one of the OMM rules rather than on the JSON itself.
  bool refused = false;

  Result null(Position) override { return scalar(Scalar{}, "null"); }
  // A boolean carries no Scalar, so scalar() refuses it under an OMM key but stores an absent
  // placeholder under any other key.
  Result boolean(bool, Position) override { return scalar(std::nullopt, "a boolean"); }
  // Integers keep a decimal rendering as their text, so error quotes and text_of show 25544 as
  // written.
  Result signed_integer(std::int64_t v, Position) override {
    return scalar(Scalar{true, false, std::to_string(v), static_cast<double>(v)}, "a number");
  }
  Result unsigned_integer(std::uint64_t v, Position) override {
    return scalar(Scalar{true, false, std::to_string(v), static_cast<double>(v)}, "a number");
  }
  // The number's text is kept as written, so 25.50 is quoted as "25.50" in a NORAD_CAT_ID refusal,
  // not as 25.5.
  Result floating(double v, std::string_view text, Position) override {
    return scalar(Scalar{true, false, std::string(text), v}, "a number");
  }
  Result string(std::string&& s, Position) override {
    // Trimming here turns " 15.498 " into "15.498" and makes a string of spaces count as absent.
    const auto trimmed = quorb_base::trim_unicode_white_space(s);
    Scalar v;
    v.present = !trimmed.empty();
    v.is_string = true;
    v.text = std::string(trimmed);
    return scalar(v, "a string");
  }
  // depth_ is 0 outside everything, 1 inside the top array and 2 inside an OMM object. An object
  // under a non-OMM key, or anything inside a skipped container, only raises skip_. An object at
  // depth 1 opens a new record.
  Result begin_object(Position) override {
    if (skip_ > 0 || (depth_ == 2 && !is_omm_key(key_))) return enter_skipped();
    if (depth_ == 0)
      return fail("Expected a JSON OMM object or an array of OMM objects, found an object");
    if (depth_ == 2) return fail("expected a number or string, found an object");
    objects.emplace_back();
    ++depth_;
    return {};
  }
  Result key(std::string&& k, Position) override {
    if (skip_ > 0) return {};
    // Checked against keys already stored, so a second "EPOCH" fails before its value is seen.
    // Keys inside skipped containers are ignored.
    if (objects.back().contains(k)) return fail("duplicate field `" + k + "`");
    key_ = std::move(k);
    return {};
  }
  Result end_object(Position) override {
    if (skip_ > 0) return leave_skipped();
    --depth_;
    // Required keys are checked as each object closes, so a missing EPOCH ends the reading before
    // decode_object runs.
    for (auto k : kRequired)
      if (!objects.back().contains(k)) return fail("missing field `" + std::string(k) + "`");
    return {};
  }
  Result begin_array(Position) override {
    if (skip_ > 0 || (depth_ == 2 && !is_omm_key(key_))) return enter_skipped();
    // Only depth 0 may open an array, which holds the OMM objects; an array inside it, or under an
    // OMM key, is refused.
    if (depth_ == 1) return fail("expected an OMM object, found an array");
    if (depth_ == 2) return fail("expected a number or string, found an array");
    ++depth_;
    return {};
  }
  Result end_array(Position) override {
    if (skip_ > 0) return leave_skipped();
    --depth_;
    return {};
  }

 private:
  // refused tells from_omm_json to report this text without a position; the ReadError's place is
  // left default.
  Result fail(std::string text) {
    refused = true;
    return std::unexpected(quorb_json::ReadError{std::move(text), {}});
  }
  // While skip_ is above zero every event is accepted and dropped, so nesting under unknown keys
  // is limited only by the JSON library.
  Result enter_skipped() {
    ++skip_;
    return {};
  }
  Result leave_skipped() {
    --skip_;
    return {};
  }
  // Places a value by depth and key; kind names the JSON type in messages, e.g. "a boolean".
  Result scalar(std::optional<Scalar> v, const char* kind) {
    if (skip_ > 0) return {};
    if (depth_ == 0)
      return fail(std::string("Expected a JSON OMM object or an array of OMM objects, found ") +
                  kind);
    if (depth_ == 1) return fail(std::string("expected an OMM object, found ") + kind);
    // Unknown keys keep an absent placeholder whatever their value, so key() catches their repeats
    // and number_of and text_of see nothing.
    if (!is_omm_key(key_)) {
      objects.back().emplace(key_, Scalar{});
      return {};
    }
    if (!v) return fail(std::string("expected a number or string, found ") + kind);
    objects.back().emplace(key_, std::move(*v));
    return {};
  }

  int depth_ = 0;
  int skip_ = 0;
  std::string key_;
};

// A JSON fault in the OMM reader's words: the description and the place the JSON library names.
std::string syntax_text(const quorb_json::ReadError& e) {
  // Prefers the library's own place. When it gives none, as for 1e999, the reader's place is used:
  // column 15 in [{"EPOCH":1e999.
  const Position at = e.library_at.value_or(e.at);
  return e.text + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// Three outcomes: a number; an empty optional when the key is missing, null or empty; or an error
// when a string will not parse. JSON numbers are taken as read.
std::expected<std::optional<double>, std::string> number_of(const Object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->second.present) return std::optional<double>();
  const Scalar& v = it->second;
  if (!v.is_string) return std::optional<double>(v.number);
  auto parsed = quorb_base::parse_f64(v.text);
  if (!parsed)
    return std::unexpected(std::string(key) + " " + quorb_base::debug_quoted(v.text) +
                           ": invalid number");
  return std::optional<double>(*parsed);
}

// Like number_of, but no value is an error, and that message does not name the key.
std::expected<double, std::string> required_number(const Object& o, std::string_view key) {
  auto v = number_of(o, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::unexpected(std::string("value is null or empty"));
  return **v;
}

// The trimmed string, or for a number the text the reader kept.
std::optional<std::string> text_of(const Object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->second.present) return std::nullopt;
  return it->second.text;
}

std::expected<OmmElements, std::string> decode_object(const Object& o) {
  OmmElements e;
  // EPOCH is required, so end_object guarantees this find succeeds; only its value can be absent.
  const auto epoch = o.find("EPOCH");
  if (!epoch->second.present) return std::unexpected(std::string("value is null or empty"));
  auto instant = parse_rfc3339_instant(epoch->second.text, true);
  // The parser's message follows the quoted value, e.g. EPOCH "yesterday": invalid character at
  // byte 0.
  if (!instant)
    return std::unexpected("EPOCH " + quorb_base::debug_quoted(epoch->second.text) + ": " +
                           instant.error());
  e.epoch_instant = *instant;
  QUORB_ASSIGN_OR_RETURN(e.mean_motion, required_number(o, "MEAN_MOTION"));
  QUORB_ASSIGN_OR_RETURN(e.eccentricity, required_number(o, "ECCENTRICITY"));
  QUORB_ASSIGN_OR_RETURN(e.inclination_deg, required_number(o, "INCLINATION"));
  QUORB_ASSIGN_OR_RETURN(e.raan_deg, required_number(o, "RA_OF_ASC_NODE"));
  QUORB_ASSIGN_OR_RETURN(e.arg_pericenter_deg, required_number(o, "ARG_OF_PERICENTER"));
  QUORB_ASSIGN_OR_RETURN(e.mean_anomaly_deg, required_number(o, "MEAN_ANOMALY"));
  // Optional terms: absent values stay empty, but a present string that will not parse still
  // fails.
  QUORB_ASSIGN_OR_RETURN(e.bstar, number_of(o, "BSTAR"));
  QUORB_ASSIGN_OR_RETURN(e.mean_motion_dot, number_of(o, "MEAN_MOTION_DOT"));
  QUORB_ASSIGN_OR_RETURN(e.mean_motion_ddot, number_of(o, "MEAN_MOTION_DDOT"));
  QUORB_ASSIGN_OR_RETURN(const auto norad, number_of(o, "NORAD_CAT_ID"));
  if (norad) {
    // Accepts only whole numbers from 0 to 4294967295; NaN fails every comparison. For 25.50 the
    // floor is 25, which differs, so it is refused.
    if (!(*norad >= 0 && *norad <= 4294967295.0 && *norad == std::floor(*norad)))
      return std::unexpected("NORAD_CAT_ID " +
                             quorb_base::debug_quoted(text_of(o, "NORAD_CAT_ID").value_or("")) +
                             ": not a catalogue number");
    // The range check above means this cast never clamps.
    e.norad_cat_id = quorb_base::saturating_cast<std::uint32_t>(*norad);
  }
  e.object_name = text_of(o, "OBJECT_NAME");
  e.object_id = text_of(o, "OBJECT_ID");
  e.mean_element_theory = text_of(o, "MEAN_ELEMENT_THEORY");
  e.time_system = text_of(o, "TIME_SYSTEM");
  e.ref_frame = text_of(o, "REF_FRAME");
  e.center_name = text_of(o, "CENTER_NAME");
  return e;
}

}  // namespace

// Reads the whole document first, then decodes the objects in order. The first object that fails
// to decode fails the whole catalog.
std::expected<SatelliteCatalog, Error> SatelliteCatalog::from_omm_json(std::string text,
                                                                       std::string source) {
  // The digest covers the text exactly as given, including leading white space and line ends,
  // before trimming or wrapping.
  std::string digest = quorb_base::sha256_hex(text);
  const std::string_view trimmed = quorb_base::trim_unicode_white_space(text);
  std::string wrapped;
  if (!trimmed.empty() && trimmed.front() == '{') wrapped = "[" + std::string(trimmed) + "]";
  const std::string& document = wrapped.empty() ? text : wrapped;
  OmmEvents events;
  if (auto read = quorb_json::read_events(document, events); !read) {
    const quorb_json::ReadError& e = read.error();
    // A broken OMM rule is reported by its text alone; a JSON fault gets its line and column
    // appended.
    return std::unexpected(
        Error::parse(std::move(source), events.refused ? e.text : syntax_text(e)));
  }
  std::vector<ElementRecord> records;
  records.reserve(events.objects.size());
  for (const Object& o : events.objects) {
    auto e = decode_object(o);
    if (!e) return std::unexpected(Error::parse(std::move(source), std::move(e).error()));
    records.emplace_back(std::make_unique<OmmElements>(std::move(*e)));
  }
  // Reached for an empty array such as [].
  if (records.empty()) return std::unexpected(Error::no_records(std::move(source)));
  SatelliteCatalog catalog;
  catalog.records = std::move(records);
  catalog.source = std::move(source);
  catalog.payload_sha256 = std::move(digest);
  return catalog;
}

}  // namespace quorb_satellites
