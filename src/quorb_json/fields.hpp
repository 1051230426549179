// Readers of single values and the field tables that read records from parsed JSON, with the
// type, variant and field errors the record readers report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_json/reader.hpp"

namespace quorb_json {

// Readers of single values: a wrong kind is an invalid-type error naming the wanted type.

[[nodiscard]] std::expected<std::uint64_t, ReadError> read_u64(const Value& v);
[[nodiscard]] std::expected<std::int64_t, ReadError> read_i64(const Value& v);
/// Any JSON number.
[[nodiscard]] std::expected<double, ReadError> read_f64(const Value& v);
/// Any JSON number, rounded to the nearest 32-bit value.
[[nodiscard]] std::expected<float, ReadError> read_f32(const Value& v);
[[nodiscard]] std::expected<bool, ReadError> read_bool(const Value& v);
[[nodiscard]] std::expected<std::string, ReadError> read_string(const Value& v);

/// The index of an enumeration value read from its name, given as a string or as a one-key
/// object whose value is null; `type` names the enumeration in type errors.
[[nodiscard]] std::expected<std::size_t, ReadError> read_variant(
    const Value& v, std::string_view type, std::span<const std::string_view> names);

/// An enumeration written as {"<tag>": name, "<content>": value}: which variant, and its content
/// (null when the key is missing).
struct Tagged {
  std::size_t variant = 0;
  const Value* content = nullptr;
};
/// Reads the tag and finds the content, the two keys in either order, each at most once; other
/// keys are ignored. Not an object: "invalid type: ..., expected adjacently tagged enum {type}";
/// no tag: "missing field `{tag}`".
[[nodiscard]] std::expected<Tagged, ReadError> read_adjacently_tagged(
    const Value& v, std::string_view type, std::span<const std::string_view> names,
    std::string_view tag, std::string_view content);

/// "invalid type: {found}, expected {expected}" at the value.
[[nodiscard]] ReadError invalid_type(const Value& v, std::string_view expected);
/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(std::span<const std::string_view> names);

/// One field of a record reader table.
template <typename T>
struct Field {
  std::string_view name;
  bool required;
  std::expected<void, ReadError> (*read)(const Value&, T&);
};

/// What a record reader does with keys that are not in its table.
enum class UnknownKeys : std::uint8_t { kSkip, kRefuse };

/// How a record reader takes the array form.
enum class ArrayForm : std::uint8_t {
  kAllElements,  // every element must be present
  kUpToAll,      // missing trailing elements keep their defaults
};

/// Reads a record from an object (keys in any order, each at most once, required keys present)
/// or from an array in table order. `out` holds the defaults on entry; fields are written as
/// they are read, so callers discard `out` on failure. Field readers of optional values take a
/// null as absent.
template <typename T>
[[nodiscard]] std::expected<void, ReadError> read_record(const Value& v, std::string_view record,
                                                         std::span<const Field<T>> fields,
                                                         UnknownKeys unknown, ArrayForm array,
                                                         T& out);

namespace internal {
[[nodiscard]] ReadError record_length_error(const Value& v, std::string_view record,
                                            std::size_t count, bool at_most);
[[nodiscard]] ReadError unknown_field(const Value::Member& m,
                                      std::span<const std::string_view> names);
[[nodiscard]] ReadError duplicate_field(const Value::Member& m);
[[nodiscard]] ReadError missing_field(const Value& v, std::string_view name);
}  // namespace internal

template <typename T>
std::expected<void, ReadError> read_record(const Value& v, std::string_view record,
                                           std::span<const Field<T>> fields, UnknownKeys unknown,
                                           ArrayForm array, T& out) {
  const std::string expected = "struct " + std::string(record);
  if (v.kind == Value::Kind::kArray) {
    const bool short_ok = array == ArrayForm::kUpToAll;
    if (v.items.size() > fields.size() || (!short_ok && v.items.size() < fields.size()))
      return std::unexpected(internal::record_length_error(v, record, fields.size(), short_ok));
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto r = fields[i].read(v.items[i], out);
      if (!r) return r;
    }
    return {};
  }
  if (v.kind != Value::Kind::kObject) return std::unexpected(invalid_type(v, expected));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : v.members) {
    std::size_t f = 0;
    while (f < fields.size() && fields[f].name != m.key) ++f;
    if (f == fields.size()) {
      if (unknown == UnknownKeys::kSkip) continue;
      std::vector<std::string_view> names;
      for (const auto& field : fields) names.push_back(field.name);
      return std::unexpected(internal::unknown_field(m, names));
    }
    if (seen[f]) return std::unexpected(internal::duplicate_field(m));
    seen[f] = true;
    auto r = fields[f].read(m.value, out);
    if (!r) return r;
  }
  for (std::size_t f = 0; f < fields.size(); ++f)
    if (fields[f].required && !seen[f])
      return std::unexpected(internal::missing_field(v, fields[f].name));
  return {};
}

}  // namespace quorb_json
