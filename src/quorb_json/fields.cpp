// Readers of single values and the errors of the record field tables.
#include "quorb_json/fields.hpp"

#include <limits>

#include "quorb_base/expected.hpp"

namespace quorb_json {
namespace {

// Used when the value is a number of the right family but out of range, such as -1 for u64; the
// text then begins "invalid value" instead of "invalid type".
ReadError invalid_value(const Value& v, std::string_view expected) {
  return ReadError{"invalid value: " + v.describe() + ", expected " + std::string(expected), v.at};
}

}  // namespace

ReadError invalid_type(const Value& v, std::string_view expected) {
  return ReadError{"invalid type: " + v.describe() + ", expected " + std::string(expected), v.at};
}

std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  // An empty table yields "nothing", so an unknown-key error against it reads "expected nothing".
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  // A separator goes before every name except the first.
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
  return out;
}

std::expected<std::uint64_t, ReadError> read_u64(const Value& v) {
  // The reader stores non-negative integers as kUnsigned and only negative ones as kSigned, so a
  // kSigned value here is always negative and counts as an invalid value.
  if (v.kind == Value::Kind::kUnsigned) return v.unsigned_value;
  if (v.kind == Value::Kind::kSigned) return std::unexpected(invalid_value(v, "u64"));
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, ReadError> read_i64(const Value& v) {
  if (v.kind == Value::Kind::kSigned) return v.signed_value;
  // Non-negative integers always arrive as kUnsigned, so they are accepted up to the int64
  // maximum; 18446744073709551615 is refused as an invalid value.
  if (v.kind == Value::Kind::kUnsigned) {
    if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(v.unsigned_value);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<double, ReadError> read_f64(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kFloat:
      return v.float_value;
    case Value::Kind::kSigned:
      return static_cast<double>(v.signed_value);
    case Value::Kind::kUnsigned:
      // Integers above 2^53 round to the nearest double, for example 2^53+1 becomes 2^53.
      return static_cast<double>(v.unsigned_value);
    default:
      return std::unexpected(invalid_type(v, "f64"));
  }
}

std::expected<float, ReadError> read_f32(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kFloat:
      return static_cast<float>(v.float_value);
    case Value::Kind::kSigned:
      // Integers convert straight to float, with a single rounding rather than going through
      // double.
      return static_cast<float>(v.signed_value);
    case Value::Kind::kUnsigned:
      return static_cast<float>(v.unsigned_value);
    default:
      return std::unexpected(invalid_type(v, "f32"));
  }
}

std::expected<bool, ReadError> read_bool(const Value& v) {
  if (v.kind == Value::Kind::kBool) return v.boolean;
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, ReadError> read_string(const Value& v) {
  if (v.kind == Value::Kind::kString) return v.text;
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<std::size_t, ReadError> read_variant(const Value& v, std::string_view type,
                                                   std::span<const std::string_view> names) {
  // name points into v, so nothing is copied. For the object form, at moves to the member so that
  // an unknown-variant error points at the key.
  const std::string* name = nullptr;
  Position at = v.at;
  if (v.kind == Value::Kind::kString) {
    name = &v.text;
  } else if (v.kind == Value::Kind::kObject && v.members.size() == 1 &&
             v.members[0].value.kind == Value::Kind::kNull) {
    name = &v.members[0].key;
    at = v.members[0].at;
  } else {
    return std::unexpected(invalid_type(v, "enum " + std::string(type)));
  }
  // The comparison is exact and case-sensitive, and the first matching name gives the index.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  return std::unexpected(
      ReadError{"unknown variant `" + *name + "`, expected " + one_of(names), at});
}

std::expected<Tagged, ReadError> read_adjacently_tagged(const Value& v, std::string_view type,
                                                        std::span<const std::string_view> names,
                                                        std::string_view tag,
                                                        std::string_view content) {
  if (v.kind != Value::Kind::kObject)
    return std::unexpected(invalid_type(v, "adjacently tagged enum " + std::string(type)));
  Tagged out;
  bool have_tag = false;
  // Members are visited in document order. The variant is read when the tag is met, so an unknown
  // variant is reported before any later duplicate, and a duplicate is reported at its second
  // occurrence.
  for (const auto& m : v.members) {
    if (m.key == tag) {
      if (have_tag) return std::unexpected(internal::duplicate_field(m));
      have_tag = true;
      QUORB_ASSIGN_OR_RETURN(out.variant, read_variant(m.value, type, names));
    } else if (m.key == content) {
      if (out.content != nullptr) return std::unexpected(internal::duplicate_field(m));
      // A non-null pointer marks content as seen. It points into v, so v must outlive the returned
      // Tagged.
      out.content = &m.value;
    }
  }
  // Missing content is not an error; content stays null.
  if (!have_tag) return std::unexpected(internal::missing_field(v, tag));
  return out;
}

namespace internal {

// Example: 3 items, record "P", count 2, at_most true gives "invalid length 3, expected struct P
// with at most 2 elements".
ReadError record_length_error(const Value& v, std::string_view record, std::size_t count,
                              bool at_most) {
  return ReadError{"invalid length " + std::to_string(v.items.size()) + ", expected struct " +
                       std::string(record) + " with " + (at_most ? "at most " : "") +
                       std::to_string(count) + " elements",
                   v.at};
}

ReadError unknown_field(const Value::Member& m, std::span<const std::string_view> names) {
  return ReadError{"unknown field `" + m.key + "`, expected " + one_of(names), m.at};
}

ReadError duplicate_field(const Value::Member& m) {
  return ReadError{"duplicate field `" + m.key + "`", m.at};
}

ReadError missing_field(const Value& v, std::string_view name) {
  // The position is the record's own, since an absent key has no place of its own.
  return ReadError{"missing field `" + std::string(name) + "`", v.at};
}

}  // namespace internal
}  // namespace quorb_json
