// The JSON reader over nlohmann-json's SAX parser, which gives us duplicates, key order and a
// bounded, non-recursive parse; positions are counted as the parser reads.
#include "quorb_json/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "quorb_base/expected.hpp"
#include "quorb_json/internal/library_text.hpp"
#include "quorb_json/writer.hpp"

namespace quorb_json {
namespace {

// Line and column of the last character read, counted forward from the last place asked for
// (the parser only moves forward, so a whole document costs one pass).
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  Position at(std::size_t consumed) {
    const std::size_t end = std::min(consumed, text_.size());
    if (end == 0) return Position{};
    if (end - 1 < scanned_) *this = Lines(text_);
    // A newline that is itself the last character read still belongs to its line.
    for (; scanned_ + 1 < end; ++scanned_)
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    return Position{line_, end - line_start_};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// An input iterator over the text that records how far the parser has read, so that events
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
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// nlohmann's SAX interface turned into positioned events; the first failure is kept.
class Adapter : public nlohmann::json_sax<nlohmann::json> {
 public:
  Adapter(std::string_view text, Events& events) : lines_(text), events_(events) {}

  std::size_t consumed = 0;
  std::optional<ReadError> error;

  bool null() override { return take(events_.null(here())); }
  bool boolean(bool v) override { return take(events_.boolean(v, here())); }
  bool number_integer(number_integer_t v) override {
    if (v < 0) return take(events_.signed_integer(v, here()));
    return take(events_.unsigned_integer(static_cast<std::uint64_t>(v), here()));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return take(events_.unsigned_integer(v, here()));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    return take(events_.floating(v, text, here()));
  }
  bool string(string_t& v) override { return take(events_.string(std::move(v), here())); }
  // Binary values come only from the binary formats, never from JSON text.
  bool binary(binary_t&) override {
    return take(std::unexpected(ReadError{"unexpected binary value", here()}));
  }
  bool start_object(std::size_t) override { return take(events_.begin_object(here())); }
  bool key(string_t& k) override { return take(events_.key(std::move(k), here())); }
  bool end_object() override { return take(events_.end_object(here())); }
  bool start_array(std::size_t) override { return take(events_.begin_array(here())); }
  bool end_array() override { return take(events_.end_array(here())); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    const std::string what = internal::library_text(ex.what());
    // Keep nlohmann's description, not its own position prefix.
    std::string text = what;
    if (const auto c = what.find("column "); c != std::string::npos) {
      if (const auto colon = what.find(": ", c); colon != std::string::npos)
        text = what.substr(colon + 2);
    } else if (const auto b = what.find("] "); b != std::string::npos) {
      text = what.substr(b + 2);
    }
    // "[json.exception.parse_error.N] parse error at line L, column C: ...".
    std::optional<Position> library_at;
    Position p;
    if (std::sscanf(what.c_str(),
                    "[json.exception.parse_error.%*d] parse error at line %zu, column %zu", &p.line,
                    &p.column) == 2)
      library_at = p;
    if (!error) error = ReadError{std::move(text), lines_.at(position), library_at};
    return false;
  }

 private:
  Position here() { return lines_.at(consumed); }

  bool take(Events::Result r) {
    if (r) return true;
    if (!error) error = std::move(r).error();
    return false;
  }

  Lines lines_;
  Events& events_;
};

// Heap bytes of a string of `size` bytes stored with exactly its length: none in place.
std::size_t string_heap_bytes(std::size_t size) {
  return size > std::string().capacity() ? size + 1 : 0;
}

// The refusal of a document whose tree would pass its budget.
std::unexpected<ReadError> too_costly(Position at) {
  return std::unexpected(ReadError{"document needs more memory than its length allows", at});
}

// The first pass over a document: checks its nesting and what its tree would cost, and counts
// the elements of every array and object in the order they open, so that the second pass makes
// each container's block once, at its final size. Failures come at the event that causes them,
// so they keep their place in text order among the parser's own.
class Planner final : public Events {
 public:
  explicit Planner(std::size_t budget) : budget_(budget) {}

  std::vector<std::uint32_t> counts;  // elements of each container, in opening order

  Result null(Position at) override { return value(at); }
  Result boolean(bool, Position at) override { return value(at); }
  Result signed_integer(std::int64_t, Position at) override { return value(at); }
  Result unsigned_integer(std::uint64_t, Position at) override { return value(at); }
  Result floating(double, std::string_view, Position at) override { return value(at); }
  Result string(std::string&& v, Position at) override {
    QUORB_TRY(charge(string_heap_bytes(v.size()), at));
    return value(at);
  }
  Result begin_object(Position at) override { return open(sizeof(Value::Member), at); }
  Result key(std::string&& name, Position at) override {
    return charge(string_heap_bytes(name.size()), at);
  }
  Result end_object(Position) override { return close(); }
  Result begin_array(Position at) override { return open(sizeof(Value), at); }
  Result end_array(Position) override { return close(); }

 private:
  struct Open {
    std::size_t index;         // into counts
    std::size_t element_size;  // bytes of one element of its block
  };

  Result charge(std::size_t bytes, Position at) {
    if (bytes > budget_ - used_)
      return too_costly(at);
    used_ += bytes;
    return {};
  }

  // One more element of the innermost container (or the root itself).
  Result value(Position at) {
    if (open_.empty()) return charge(sizeof(Value), at);
    const Open& top = open_.back();
    if (counts[top.index] == UINT32_MAX)
      return too_costly(at);
    ++counts[top.index];
    return charge(top.element_size, at);
  }

  Result open(std::size_t element_size, Position at) {
    if (open_.size() >= kMaxDepth)
      return std::unexpected(ReadError{"recursion limit exceeded", at});
    QUORB_TRY(value(at));
    QUORB_TRY(charge(sizeof(std::uint32_t), at));
    open_.push_back({counts.size(), element_size});
    counts.push_back(0);
    return {};
  }

  Result close() {
    open_.pop_back();
    return {};
  }

  std::vector<Open> open_;
  std::size_t budget_;
  std::size_t used_ = 0;
};

// The second pass: the events gathered into a tree, each container's block reserved at the size
// the first pass counted, each string stored with exactly its length.
class Builder final : public Events {
 public:
  explicit Builder(const std::vector<std::uint32_t>& counts) : counts_(counts) {}

  std::optional<Value> root;

  Result null(Position at) override { return put(Value{}, at); }
  Result boolean(bool v, Position at) override {
    Value x;
    x.kind = Value::Kind::kBool;
    x.boolean = v;
    return put(std::move(x), at);
  }
  Result signed_integer(std::int64_t v, Position at) override {
    Value x;
    x.kind = Value::Kind::kSigned;
    x.signed_value = v;
    return put(std::move(x), at);
  }
  Result unsigned_integer(std::uint64_t v, Position at) override {
    Value x;
    x.kind = Value::Kind::kUnsigned;
    x.unsigned_value = v;
    return put(std::move(x), at);
  }
  Result floating(double v, std::string_view, Position at) override {
    Value x;
    x.kind = Value::Kind::kFloat;
    x.float_value = v;
    return put(std::move(x), at);
  }
  Result string(std::string&& v, Position at) override {
    Value x;
    x.kind = Value::Kind::kString;
    x.text = std::string_view(v);  // the parser keeps its buffer for the next token
    return put(std::move(x), at);
  }
  Result begin_object(Position at) override { return open(Value::Kind::kObject, at); }
  Result key(std::string&& name, Position at) override {
    pending_key_ = std::string_view(name);
    key_at_ = at;
    return {};
  }
  Result end_object(Position at) override { return close(at); }
  Result begin_array(Position at) override { return open(Value::Kind::kArray, at); }
  Result end_array(Position at) override { return close(at); }

 private:
  Result put(Value v, Position at) {
    v.at = at;
    if (stack_.empty()) {
      root = std::move(v);
      return {};
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::kArray) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(Value::Member{std::move(pending_key_), key_at_, std::move(v)});
    }
    return {};
  }

  Result open(Value::Kind kind, Position) {
    Value v;
    v.kind = kind;
    const std::uint32_t count = counts_[next_++];
    if (kind == Value::Kind::kArray) {
      v.items.reserve(count);
    } else {
      v.members.reserve(count);
    }
    stack_.push_back(std::move(v));
    if (stack_.size() > 1 && stack_[stack_.size() - 2].kind == Value::Kind::kObject) {
      keys_.push_back({std::move(pending_key_), key_at_});
    }
    return {};
  }

  Result close(Position at) {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    if (!stack_.empty() && stack_.back().kind == Value::Kind::kObject) {
      pending_key_ = std::move(keys_.back().first);
      key_at_ = keys_.back().second;
      keys_.pop_back();
    }
    return put(std::move(v), at);
  }

  const std::vector<std::uint32_t>& counts_;
  std::size_t next_ = 0;
  std::vector<Value> stack_;
  std::vector<std::pair<std::string, Position>> keys_;
  std::string pending_key_;
  Position key_at_;
};

std::string integer_text(const Value& v) {
  return v.kind == Value::Kind::kSigned ? std::to_string(v.signed_value)
                                        : std::to_string(v.unsigned_value);
}

}  // namespace

std::string ReadError::message() const {
  return text + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::expected<void, ReadError> read_events(std::string_view text, Events& events) {
  Adapter adapter(text, events);
  CountingIterator first(text.data(), text.data(), &adapter.consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &adapter.consumed);
  if (nlohmann::json::sax_parse(first, last, &adapter)) return {};
  if (adapter.error) return std::unexpected(std::move(*adapter.error));
  return std::unexpected(ReadError{"EOF while parsing a value", Lines(text).at(text.size())});
}

std::size_t tree_budget(std::size_t text_bytes) {
  if (text_bytes > (SIZE_MAX - kTreeBudgetBase) / kTreeBytesPerTextByte) return SIZE_MAX;
  return kTreeBudgetBase + kTreeBytesPerTextByte * text_bytes;
}

std::expected<Value, ReadError> parse(std::string_view text) {
  Planner planner(tree_budget(text.size()));
  QUORB_TRY(read_events(text, planner));
  Builder builder(planner.counts);
  QUORB_TRY(read_events(text, builder));
  if (!builder.root)
    return std::unexpected(ReadError{"EOF while parsing a value", Lines(text).at(text.size())});
  return std::move(*builder.root);
}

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

}  // namespace quorb_json
