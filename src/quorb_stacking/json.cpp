// JSON writer and reader of the stacking records (the reader is nlohmann-json's SAX parser,
// which gives us duplicates, key order and a bounded, non-recursive parse).
#include "quorb_stacking/json.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "quorb_base/json_library_text.hpp"

namespace quorb_stacking::json {
namespace {

// Shortest round-trip digits and the decimal exponent of the leading digit.
template <typename F>
std::string format_float(F v, int min_exp, int max_exp) {
  // Non-finite values are written as JSON null, and zero keeps its sign. Other values start from
  // the shortest scientific form, such as "-1.2345e-03", which is split into its digits and sign.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e_at)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exp = 0;
  const auto exp_text = sci.substr(e_at + 1);
  // from_chars takes no leading '+', so it is skipped. The exponent is that of the leading digit.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exp);
  std::string out = negative ? "-" : "";
  // Exponents in [min_exp, max_exp] are written plainly: 1.5e3 gives "1500.0", 1.2345e1 gives
  // "12.345" and 1.5e-3 gives "0.0015".
  if (exp >= min_exp && exp <= max_exp) {
    if (exp >= 0) {
      const auto whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
      }
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
  }
  // Outside the range, the point goes after the first digit and a signed exponent follows: 1.5e20
  // gives "1.5e+20" and 1e20 gives "1e+20".
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

// Counts only the newlines before the last consumed character, so a newline that was itself the
// last one read is placed at the end of its own line. The column is the 1-based offset within the
// line: in "a\nbc" with consumed 4, one newline is counted and the column is 2.
Position position_of(std::string_view text, std::size_t consumed) {
  Position p;
  std::size_t line_start = 0;
  const std::size_t end = std::min(consumed, text.size());
  for (std::size_t i = 0; i + 1 < end; ++i)
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  p.column = end - line_start;
  return p;
}

// An input iterator over the text that records how far the parser has read, so that SAX events
// know where they are.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* begin, std::size_t* consumed)
      : p_(p), begin_(begin), consumed_(consumed) {}
  // Each read stores the 1-based offset of the character in the shared counter, which thus tells
  // how far the parser has read.
  reference operator*() const {
    *consumed_ = static_cast<std::size_t>(p_ - begin_) + 1;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++p_;
    return old;
  }
  // Only positions are compared, which is all the parser needs to find the end.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Builds a Value tree from the SAX events. stack_ holds the open containers, and scalars and
// closed containers are attached to the top one. Returning false stops the parse.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  // consumed is written through CountingIterator, error holds the first failure and root the
  // finished value.
  std::size_t consumed = 0;
  std::optional<ReadError> error;
  std::optional<Value> root;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::kBool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    // Non-negative integers are stored as unsigned, so kSigned holds negative numbers only.
    // read_u64 and read_i64 rely on this split.
    if (v < 0) {
      x.kind = Value::Kind::kSigned;
      x.signed_value = v;
    } else {
      x.kind = Value::Kind::kUnsigned;
      x.unsigned_value = static_cast<std::uint64_t>(v);
    }
    return put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::kUnsigned;
    x.unsigned_value = v;
    return put(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Kind::kFloat;
    x.float_value = v;
    return put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::kString;
    x.text = std::move(v);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Value::Kind::kObject); }
  // The key and its position wait in pending_key_ until the member's value arrives.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    key_at_ = here();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Keep nlohmann's description, not its own position prefix.
    std::string what = quorb_base::json_library_text(ex.what());
    // Cuts the position prefix: after "column " the text resumes past the next ": ", otherwise
    // past the first "] ". The position comes from position_of instead, and only the first error
    // is kept.
    if (const auto c = what.find("column "); c != std::string::npos) {
      if (const auto colon = what.find(": ", c); colon != std::string::npos)
        what = what.substr(colon + 2);
    } else if (const auto b = what.find("] "); b != std::string::npos) {
      what = what.substr(b + 2);
    }
    if (!error) error = ReadError{what, position_of(text_, position)};
    return false;
  }

 private:
  Position here() const { return position_of(text_, consumed); }

  bool fail(std::string text) {
    error = ReadError{std::move(text), here()};
    return false;
  }

  // Each value takes the position current when it is attached, so a container gets the position of
  // its closing bracket. Object members keep their key, key position and order, duplicates
  // included, so later readers can report them.
  bool put(Value v) {
    v.at = here();
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::kArray) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(Value::Member{std::move(pending_key_), key_at_, std::move(v)});
    }
    return true;
  }

  // Depth is checked before pushing, so at most kMaxDepth containers are open. A container opened
  // inside an object saves its key in keys_, because keys inside it overwrite pending_key_; close
  // restores that key before attaching.
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    if (stack_.size() > 1 && stack_[stack_.size() - 2].kind == Value::Kind::kObject) {
      keys_.push_back({std::move(pending_key_), key_at_});
    }
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    if (!stack_.empty() && stack_.back().kind == Value::Kind::kObject) {
      pending_key_ = std::move(keys_.back().first);
      key_at_ = keys_.back().second;
      keys_.pop_back();
    }
    return put(std::move(v));
  }

  std::string_view text_;
  std::vector<Value> stack_;
  std::vector<std::pair<std::string, Position>> keys_;
  std::string pending_key_;
  Position key_at_;
};

std::string integer_text(const Value& v) {
  return v.kind == Value::Kind::kSigned ? std::to_string(v.signed_value)
                                        : std::to_string(v.unsigned_value);
}

ReadError invalid_value(const Value& v, std::string_view expected) {
  return ReadError{"invalid value: " + v.describe() + ", expected " + std::string(expected), v.at};
}

}  // namespace

// Doubles are written plainly for leading-digit exponents from −5 to 15, floats from −6 to 12, and
// in exponent form beyond.
std::string format_f64(double v) {
  return format_float(v, -5, 15);
}
std::string format_f32(float v) {
  return format_float(v, -6, 12);
}

void append_quoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// filled_ holds one flag per open container telling whether it already has an element, so that the
// next element is preceded by a comma.
void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  filled_.push_back(false);
}

void Writer::close(char c) {
  filled_.pop_back();
  out_.push_back(c);
}

void Writer::before_value() {
  // A value right after a key takes no comma, because key already wrote it and marked the
  // container. A value outside any container takes none either.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
}

void Writer::key(std::string_view name) {
  if (!filled_.empty()) {
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
  }
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
}
void Writer::f32(float v) {
  before_value();
  out_ += format_f32(v);
}
void Writer::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

std::string ReadError::message() const {
  return text + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// The wording used in type and value errors; floats go through format_f64.
std::string Value::describe() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kSigned:
    case Kind::kUnsigned:
      return "integer `" + integer_text(*this) + "`";
    case Kind::kFloat:
      return "floating point `" + format_f64(float_value) + "`";
    case Kind::kString: {
      std::string out = "string ";
      append_quoted(out, text);
      return out;
    }
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

// Both iterators share builder.consumed, so each event knows its position. A failed parse returns
// the builder's error, or else "EOF while parsing a value" at the end of the text.
std::expected<Value, ReadError> parse(std::string_view text) {
  Builder builder(text);
  CountingIterator first(text.data(), text.data(), &builder.consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &builder.consumed);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || !builder.root) {
    if (builder.error) return std::unexpected(*builder.error);
    return std::unexpected(ReadError{"EOF while parsing a value", position_of(text, text.size())});
  }
  return std::move(*builder.root);
}

ReadError invalid_type(const Value& v, std::string_view expected) {
  return ReadError{"invalid type: " + v.describe() + ", expected " + std::string(expected), v.at};
}

// No names give "nothing", one gives "`a`", two give "`a` or `b`", and three give "one of `a`,
// `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
  return out;
}

std::expected<std::uint64_t, ReadError> read_u64(const Value& v) {
  // A negative integer is a wrong value for u64, and any non-integer is a wrong type.
  if (v.kind == Value::Kind::kUnsigned) return v.unsigned_value;
  if (v.kind == Value::Kind::kSigned) return std::unexpected(invalid_value(v, "u64"));
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, ReadError> read_i64(const Value& v) {
  if (v.kind == Value::Kind::kSigned) return v.signed_value;
  // Unsigned values above the int64 maximum are rejected as wrong values rather than wrapped.
  if (v.kind == Value::Kind::kUnsigned) {
    if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(v.unsigned_value);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

// Integers are accepted and converted; those above 2^53 may round.
std::expected<double, ReadError> read_f64(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kFloat:
      return v.float_value;
    case Value::Kind::kSigned:
      return static_cast<double>(v.signed_value);
    case Value::Kind::kUnsigned:
      return static_cast<double>(v.unsigned_value);
    default:
      return std::unexpected(invalid_type(v, "f64"));
  }
}

// Floats and integers are all rounded to float.
std::expected<float, ReadError> read_f32(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kFloat:
      return static_cast<float>(v.float_value);
    case Value::Kind::kSigned:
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

// A variant is either a bare string "Name" or a one-member object {"Name": null}, and the latter
// reports errors at the member's position. Returns the index of the name in names; an unknown name
// lists the choices.
std::expected<std::size_t, ReadError> read_variant(const Value& v, std::string_view type,
                                                   std::span<const std::string_view> names) {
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
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  return std::unexpected(
      ReadError{"unknown variant `" + *name + "`, expected " + one_of(names), at});
}

// Reads an object's tag member as a variant and its content member, if any. Other members are
// ignored, a repeated tag or content is a duplicate field error, and a missing tag is a missing
// field error. content points into v, so v must outlive the result.
std::expected<Tagged, ReadError> read_adjacently_tagged(const Value& v, std::string_view type,
                                                        std::span<const std::string_view> names,
                                                        std::string_view tag,
                                                        std::string_view content) {
  if (v.kind != Value::Kind::kObject)
    return std::unexpected(invalid_type(v, "adjacently tagged enum " + std::string(type)));
  Tagged out;
  bool have_tag = false;
  for (const auto& m : v.members) {
    if (m.key == tag) {
      if (have_tag) return std::unexpected(internal::duplicate_field(m));
      have_tag = true;
      auto r = read_variant(m.value, type, names);
      if (!r) return std::unexpected(r.error());
      out.variant = *r;
    } else if (m.key == content) {
      if (out.content != nullptr) return std::unexpected(internal::duplicate_field(m));
      out.content = &m.value;
    }
  }
  if (!have_tag) return std::unexpected(internal::missing_field(v, tag));
  return out;
}

namespace internal {

ReadError record_length_error(const Value& v, std::string_view record, std::size_t count,
                              bool at_most) {
  // The actual length is the array's item count; with at_most the message asks for at most count
  // elements.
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
  // Reported at the object's own position, which Builder sets to its closing brace.
  return ReadError{"missing field `" + std::string(name) + "`", v.at};
}

}  // namespace internal
}  // namespace quorb_stacking::json
