// The JSON layer of the stacking records: a compact writer with the exact number forms, and a
// reader that keeps key order, duplicates and positions so record readers can report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_stacking::json {

/// Shortest text that reads back to the same 64-bit value: plain decimal with at least one
/// digit after the point for 1e-5 <= |x| < 1e16 (100.0, 0.00001), else mantissa and signed
/// exponent (1.5e-7, 1e+16); 0.0 and -0.0; "null" for NaN and the infinities.
[[nodiscard]] std::string format_f64(double v);
/// The same for 32-bit values, shortest for float; plain for 1e-6 <= |x| < 1e13.
[[nodiscard]] std::string format_f32(float v);

/// Appends compact JSON to a growing text. The caller places commas through the member/element
/// helpers; keys are written in the order the caller gives them.
class Writer {
 public:
  /// The text written so far.
  [[nodiscard]] const std::string& text() const noexcept { return out_; }
  [[nodiscard]] std::string take() && noexcept { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  /// Starts a member: a separating comma when needed, the quoted key and a colon.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);

 private:
  void open(char c);
  void close(char c);
  void before_value();

  std::string out_;
  // One entry per open container: whether it already holds a member or element.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

/// Appends `v` as a quoted JSON string with the escapes of the stacking records.
void append_quoted(std::string& out, std::string_view v);

/// 1-based line and column of a place in the text.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

/// A reading failure: the message and where in the text it was found.
struct ReadError {
  std::string text;
  Position at;
  /// "{text} at line {line} column {column}".
  [[nodiscard]] std::string message() const;
};

/// One parsed JSON value. Objects keep their members in text order, duplicates included.
struct Value {
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kSigned,
    kUnsigned,
    kFloat,
    kString,
    kArray,
    kObject
  };
  struct Member;

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t signed_value = 0;     // kSigned: negative integers only
  std::uint64_t unsigned_value = 0;  // kUnsigned: integers >= 0
  double float_value = 0;            // kFloat
  std::string text;                  // kString
  std::vector<Value> items;          // kArray
  std::vector<Member> members;       // kObject
  Position at;                       // where the value ends in the text

  /// How a found value is named in type errors: `string "x"`, `integer `5``, `map`...
  [[nodiscard]] std::string describe() const;
};

struct Value::Member {
  std::string key;
  Position at;  // where the key ends
  Value value;
};

/// Nesting deeper than this many arrays and objects is refused.
inline constexpr std::size_t kMaxDepth = 128;

/// Parses one JSON document (white space around it allowed, nothing else after it).
[[nodiscard]] std::expected<Value, ReadError> parse(std::string_view text);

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

}  // namespace quorb_stacking::json
