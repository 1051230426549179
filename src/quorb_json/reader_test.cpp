// The reader: order, duplicates and positions kept; syntax errors and limits.
#include "quorb_json/reader.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quorb_json/internal/library_text.hpp"

namespace quorb_json {
namespace {

TEST(JsonReader, KeepsOrderDuplicatesAndPositions) {
  auto v = parse("{\"b\":1,\n \"a\":[true,-3,2.5,\"x\"],\"b\":null}");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->members.size(), 3U);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[1].at.line, 2U);
  EXPECT_EQ(v->members[1].at.column, 4U);
  const auto& a = v->members[1].value.items;
  ASSERT_EQ(a.size(), 4U);
  EXPECT_EQ(a[1].kind, Value::Kind::kSigned);
  EXPECT_EQ(a[1].signed_value, -3);
  EXPECT_EQ(a[2].float_value, 2.5);
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::kNull);
}

TEST(JsonReader, SyntaxErrorsAndLimits) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"{\"a\":1,}", "line 1 column 8"},
      {"[1] x", "line 1 column 5"},
      {"1e999", "number overflow parsing '1e999' at line 1 column 5"},
      {std::string(kMaxDepth + 1, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().message().find(c.message), std::string::npos) << v.error().message();
  }
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
}

// "[v,v,…,v]" of `bytes` bytes at most.
std::string array_of(const std::string& v, std::size_t bytes) {
  std::string s = "[" + v;
  while (s.size() + v.size() + 2 <= bytes) s += "," + v;
  return s + "]";
}

TEST(JsonReader, TreesStayWithinABudgetTiedToTheTextsLength) {
  EXPECT_EQ(tree_budget(0), kTreeBudgetBase);
  EXPECT_EQ(tree_budget(1000), kTreeBudgetBase + 1000 * kTreeBytesPerTextByte);
  EXPECT_EQ(tree_budget(SIZE_MAX), SIZE_MAX);
  // Tiny values cost a node each: refused where the tree would pass its budget, before the
  // end of the text and before a syntax error that comes after that place.
  for (const std::string v : {"[]", "{}", "1", "\"\"", "null"}) {
    const std::string text = array_of(v, 8 << 20);
    for (const std::string& t : {text, text.substr(0, text.size() - 1) + ",x"}) {
      auto tree = parse(t);
      ASSERT_FALSE(tree) << v;
      EXPECT_EQ(tree.error().text, "document needs more memory than its length allows") << v;
      EXPECT_EQ(tree.error().at.line, 1U);
      EXPECT_LT(tree.error().at.column, t.size() / 2) << v;
    }
  }
  // Records of real length are read whole, at many times the base.
  const std::string entry =
      R"({"name":"stars-gaia.bin","bytes":123456789,"sha256":")" + std::string(64, 'a') + "\"}";
  auto big = parse(array_of(entry, 4 * kTreeBudgetBase));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_GT(big->items.size(), 10000U);
  EXPECT_EQ(big->items.back().members[2].value.text, std::string(64, 'a'));
}

// "{"":0,…,"":0}" of `bytes` bytes at most.
std::string members(std::size_t bytes) {
  const std::string a = array_of("\"\":0", bytes);
  return "{" + a.substr(1, a.size() - 2) + "}";
}

// Parses `text` in a child whose address space may grow by `room` bytes beyond what it holds
// at the start: exit status 0 when it read the document, 1 when it refused it, anything else
// (an abort on a failed allocation) when it ran out of room.
int parse_within(const std::string& text, std::size_t room) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);  // a stuck child ends
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(3);
    ::_exit(parse(text) ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(JsonReader, TheWorstShapesFitInTheirBudget) {
  // Each shape of 16 MiB is read or refused within its tree budget and the text once more
  // (the first pass's counts and the parser's buffers); the last is read whole.
  const std::size_t bytes = 16 << 20;
  const std::string deep = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  const struct {
    std::string text;
    int status;
  } cases[] = {
      {array_of("[]", bytes), 1},
      {array_of("{}", bytes), 1},
      {array_of("0", bytes), 1},
      {array_of("\"\"", bytes), 1},
      {members(bytes), 1},
      {array_of(deep, bytes), 1},
      {array_of("\"" + std::string(13, 'x') + "\"", bytes), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_within(c.text, tree_budget(c.text.size()) + c.text.size()), c.status)
        << c.text.substr(0, 40);
}

TEST(JsonReader, SyntaxErrorsKeepTheLibrarysOwnPlace) {
  // The library counts a newline read as the start of the next line and the end of the input
  // as one more character; the reader's own place stays on the last character read.
  const struct {
    std::string text;
    Position at;
    std::optional<Position> library_at;
  } cases[] = {
      {"", {1, 0}, Position{1, 1}},
      {"  ", {1, 2}, Position{1, 3}},
      {"[1,\n", {1, 4}, Position{2, 1}},
      {"\"abc\n\"", {1, 5}, Position{2, 0}},
      {"[\n{\"EPOCH\": ]", {2, 11}, Position{2, 11}},
      {"1e999", {1, 5}, std::nullopt},
      {std::string(kMaxDepth + 1, '['), {1, 129}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    const ReadError& e = v.error();
    EXPECT_EQ(e.at.line, c.at.line) << c.text;
    EXPECT_EQ(e.at.column, c.at.column) << c.text;
    ASSERT_EQ(e.library_at.has_value(), c.library_at.has_value()) << c.text;
    if (c.library_at) {
      EXPECT_EQ(e.library_at->line, c.library_at->line) << c.text;
      EXPECT_EQ(e.library_at->column, c.library_at->column) << c.text;
    }
  }
}

// Writes each event as a word, and fails on the first boolean when asked to.
class Recorder final : public Events {
 public:
  bool refuse_booleans = false;
  std::vector<std::string> seen;

  Result null(Position at) override { return note("null", at); }
  Result boolean(bool v, Position at) override {
    if (refuse_booleans) return std::unexpected(ReadError{"no booleans", at});
    return note(v ? "true" : "false", at);
  }
  Result signed_integer(std::int64_t v, Position at) override {
    return note("i" + std::to_string(v), at);
  }
  Result unsigned_integer(std::uint64_t v, Position at) override {
    return note("u" + std::to_string(v), at);
  }
  Result floating(double, std::string_view text, Position at) override {
    return note("f" + std::string(text), at);
  }
  Result string(std::string&& v, Position at) override { return note("s" + v, at); }
  Result begin_object(Position at) override { return note("{", at); }
  Result key(std::string&& name, Position at) override { return note("k" + name, at); }
  Result end_object(Position at) override { return note("}", at); }
  Result begin_array(Position at) override { return note("[", at); }
  Result end_array(Position at) override { return note("]", at); }

 private:
  Result note(std::string word, Position at) {
    seen.push_back(word + "@" + std::to_string(at.line) + ":" + std::to_string(at.column));
    return {};
  }
};

TEST(JsonEvents, InTextOrderWithPositionsAndNumberText) {
  Recorder r;
  ASSERT_TRUE(read_events("[0,-2,3.50,\n{\"k\":null,\"t\":true}]", r));
  const std::vector<std::string> expected = {"[@1:1",     "u0@1:3", "i-2@1:6",  "f3.50@1:11",
                                             "{@2:1",     "kk@2:4", "null@2:9", "kt@2:13",
                                             "true@2:18", "}@2:19", "]@2:20"};
  EXPECT_EQ(r.seen, expected);
}

TEST(JsonEvents, TheReceiversFailureEndsTheReading) {
  Recorder r;
  r.refuse_booleans = true;
  // The failure comes before the syntax error later in the text, and is returned as it was.
  auto e = read_events("[1, true, x", r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no booleans at line 1 column 8");
  EXPECT_FALSE(e.error().library_at);
  EXPECT_EQ(r.seen.size(), 2U);
}

TEST(JsonEvents, NestingIsNotLimitedBelowTheTree) {
  Recorder r;
  const std::size_t deep = kMaxDepth * 8;
  EXPECT_TRUE(read_events(std::string(deep, '[') + std::string(deep, ']'), r));
  EXPECT_EQ(r.seen.size(), 2 * deep);
}

TEST(JsonLibraryText, EmptyInputReadsAsOnDebian12) {
  // nlohmann-json 3.11.3 (Debian 13) words an empty input differently from 3.11.2 (Debian 12).
  EXPECT_EQ(
      internal::library_text("[json.exception.parse_error.101] parse error at line 1, column 1: "
                             "attempting to parse an empty input; check that your input string "
                             "or stream contains the expected JSON"),
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
      "parsing value - unexpected end of input; expected '[', '{', or a literal");
  EXPECT_EQ(internal::library_text("syntax error while parsing value - invalid literal"),
            "syntax error while parsing value - invalid literal");
}

}  // namespace
}  // namespace quorb_json
