// The JSON reader: one document read as positioned events, or into a tree that keeps key order,
// duplicates and positions, so record readers can report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_json {

/// 1-based line and column of a place in the text: the column counts the characters of the
/// line up to and including the last one read.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

/// A reading failure: the message and where in the text it was found.
struct ReadError {
  std::string text;
  Position at;
  /// For a syntax error, the place the JSON library itself names in its text: it moves to
  /// column 0 of the next line on reading a newline and counts the end of the input as one
  /// character. Absent for the reader's own failures and for library failures it gives no place.
  std::optional<Position> library_at;
  /// "{text} at line {line} column {column}".
  [[nodiscard]] std::string message() const;
};

/// Receives the values of one document in text order, each with the position where it ends;
/// a failure stops the reading and is what `read_events` returns.
class Events {
 public:
  using Result = std::expected<void, ReadError>;
  virtual ~Events() = default;

  virtual Result null(Position at) = 0;
  virtual Result boolean(bool v, Position at) = 0;
  /// A negative integer.
  virtual Result signed_integer(std::int64_t v, Position at) = 0;
  /// An integer >= 0.
  virtual Result unsigned_integer(std::uint64_t v, Position at) = 0;
  /// A number with a fraction or an exponent, and its text as written.
  virtual Result floating(double v, std::string_view text, Position at) = 0;
  virtual Result string(std::string&& v, Position at) = 0;
  virtual Result begin_object(Position at) = 0;
  virtual Result key(std::string&& name, Position at) = 0;
  virtual Result end_object(Position at) = 0;
  virtual Result begin_array(Position at) = 0;
  virtual Result end_array(Position at) = 0;
};

/// Reads one JSON document (white space around it allowed, nothing else after it) as events.
/// Nesting is not limited here; the receiver keeps what it needs.
[[nodiscard]] std::expected<void, ReadError> read_events(std::string_view text, Events& events);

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

/// Nesting deeper than this many arrays and objects is refused by `parse`.
inline constexpr std::size_t kMaxDepth = 128;

/// The tree of a document may hold at most kTreeBudgetBase bytes plus kTreeBytesPerTextByte
/// for each byte of its text. A node costs about a hundred bytes whatever its text, so a
/// document of tiny values ("[[],[],…]", "[1,1,…]") would otherwise take some seventy times
/// its length; the documents of real records take three to five times theirs.
inline constexpr std::size_t kTreeBudgetBase = std::size_t{4} << 20;
inline constexpr std::size_t kTreeBytesPerTextByte = 8;

/// The most bytes `parse` lets the tree of a text of `text_bytes` bytes hold.
[[nodiscard]] std::size_t tree_budget(std::size_t text_bytes);

/// Parses one JSON document (white space around it allowed, nothing else after it) into a tree.
/// A tree that would hold more than `tree_budget` of the text's length is refused with
/// "document needs more memory than its length allows" where it would have grown past it.
[[nodiscard]] std::expected<Value, ReadError> parse(std::string_view text);

}  // namespace quorb_json
