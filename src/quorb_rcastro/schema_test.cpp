// Contract documents, the value checks and their messages, and the contract request.
#include "quorb_rcastro/schema.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_rcastro {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;

// The document is parsed under tool name "sxt". A failure is recorded and an empty schema is
// returned, so the test can continue.
ExternalToolSchema parsed(std::string_view doc) {
  auto r = parse_schema("sxt", doc);
  EXPECT_OK(r);
  return r ? *r : ExternalToolSchema{};
}

TEST(ParseSchema, FillsDefaultsFromTheToolName) {
  // This is the smallest accepted document; every other field takes its fallback.
  const ExternalToolSchema s = parsed("{\"schemaVersion\": 6}\n");
  EXPECT_EQ(s.schema_version, 6u);
  EXPECT_EQ(s.key, "sxt");
  EXPECT_EQ(s.name, "sxt");
  EXPECT_EQ(s.cli_version, "");
  EXPECT_FALSE(s.ml_version);
  EXPECT_TRUE(s.parameters.empty());
  // 4294967295 is the largest version that fits in 32 bits, so it is accepted whole.
  const ExternalToolSchema t = parsed(
      R"({"schemaVersion": 4294967295, "key": "bxt", "name": "Blur", "cliVersion": "1.2",
          "mlVersion": 7})");
  EXPECT_EQ(t.schema_version, 4294967295u);
  EXPECT_EQ(t.key, "bxt");
  EXPECT_EQ(t.name, "Blur");
  EXPECT_EQ(t.cli_version, "1.2");
  EXPECT_EQ(t.ml_version, 7);
}

TEST(ParseSchema, RefusesDocumentsWithoutAUsableVersion) {
  // The cases are a float, a string, a negative number, one past 32 bits, one past 64 bits, a
  // missing member, and an array root; each gets the same "no schemaVersion" message.
  for (const char* doc : {"{\"schemaVersion\": 6.0}", "{\"schemaVersion\": \"6\"}",
                          "{\"schemaVersion\": -1}", "{\"schemaVersion\": 4294967296}",
                          "{\"schemaVersion\": 18446744073709551616}", "{}", "[6]"})
    EXPECT_ERROR(parse_schema("sxt", doc),
                 "external tool sxt: schema document has no schemaVersion")
        << doc;
  // Text before the object is a syntax error raised by the JSON reader, and its message is passed
  // through unchanged.
  EXPECT_ERROR(parse_schema("sxt", "note\n{\"schemaVersion\": 6}"),
               "external tool sxt: schema is not JSON: syntax error while parsing value - invalid "
               "literal; last read: 'no' at line 1 column 2");
  // A truncated character at the very end is as ill-formed as a stray byte.
  EXPECT_ERROR(parse_schema("sxt", "{\"schemaVersion\": 6}\n\xe2\x82"),
               "external tool sxt: schema is not JSON: invalid UTF-8 at line 2 column 1");
}

TEST(ParseSchema, ReadsParametersByKind) {
  // Of these fourteen items, six survive: a, b, c, d, e and the second "a". Wrong type names, a
  // missing name or type, a non-string type, the empty object and non-objects are all dropped.
  const ExternalToolSchema s = parsed(R"({"schemaVersion": 5, "parameters": [
      {"name": "a", "type": "float", "flag": "--a", "max": 10, "label": "A", "description": "d"},
      {"name": "b", "type": "int", "max": 10.0, "min": 1e3, "default": 3.0},
      {"name": "c", "type": "int", "min": -5, "max": 9223372036854775808, "default": 4},
      {"name": "d", "type": "bool", "default": "yes"},
      {"name": "e", "type": "bool", "default": true},
      {"name": "x", "type": "integer"}, {"name": "y", "type": "Float"}, {"type": "bool"},
      {"name": "z"}, {"name": "w", "type": 1}, {}, 5, "s",
      {"name": "a", "type": "bool", "flag": "--second"}]})");
  // The bool "a" is still counted, since duplicate names are kept.
  ASSERT_EQ(s.parameters.size(), 6u);
  const ExternalToolParameter& a = s.parameters[0];
  EXPECT_EQ(a.flag, "--a");
  EXPECT_EQ(a.label, "A");
  EXPECT_EQ(a.description, "d");
  // The unsigned max 10 widens to 10.0; the missing min becomes -inf and the missing default 0.0.
  EXPECT_EQ(debug_text(a.kind), "Float { default: 0.0, min: -inf, max: 10.0 }");
  EXPECT_EQ(s.parameters[1].label, "b");
  EXPECT_FALSE(s.parameters[1].flag);
  // Every value of "b" is written as a float, so all three fall back.
  EXPECT_EQ(debug_text(s.parameters[1].kind),
            "Int { default: 0, min: -9223372036854775808, max: 9223372036854775807 }");
  // A max one past INT64_MAX falls back to the extreme, while min and default are kept.
  EXPECT_EQ(debug_text(s.parameters[2].kind),
            "Int { default: 4, min: -5, max: 9223372036854775807 }");
  // The string "yes" is not a boolean, so the default is false.
  EXPECT_EQ(debug_text(s.parameters[3].kind), "Bool { default: false }");
  EXPECT_EQ(debug_text(s.parameters[4].kind), "Bool { default: true }");
}

TEST(DebugText, WritesValuesAndKinds) {
  EXPECT_EQ(debug_text(ExternalParameterValue(true)), "Bool(true)");
  EXPECT_EQ(debug_text(ExternalParameterValue(std::int64_t{-3})), "Int(-3)");
  EXPECT_EQ(debug_text(ExternalParameterValue(0.5)), "Float(0.5)");
  // Large magnitudes are written in exponent form by the debug formatter.
  EXPECT_EQ(debug_text(ExternalParameterValue(1e16)), "Float(1e16)");
  EXPECT_EQ(debug_text(ExternalParameterValue(-2.5e20)), "Float(-2.5e20)");
  EXPECT_EQ(debug_text(ExternalParameterValue(std::nan(""))), "Float(NaN)");
  EXPECT_EQ(debug_text(ExternalParameterKind(FloatKind{0.5, 0.0, 1.0})),
            "Float { default: 0.5, min: 0.0, max: 1.0 }");
}

TEST(ParameterWords, ChecksEachKindAndValue) {
  // The schema includes a flagless float, a name holding a quote and a newline, and a second
  // "scale" that is never reached.
  const ExternalToolSchema s = parsed(R"({"schemaVersion": 6, "parameters": [
      {"name": "strength", "type": "float", "flag": "--strength", "min": 0, "max": 1},
      {"name": "scale", "type": "float", "flag": "--scale", "min": 0, "max": 10},
      {"name": "free", "type": "float", "flag": "--free"},
      {"name": "count", "type": "int", "flag": "--count", "min": 1, "max": 10},
      {"name": "big", "type": "int", "flag": "--big"},
      {"name": "stars", "type": "bool", "flag": "--stars"},
      {"name": "s", "type": "bool", "flag": "-s"},
      {"name": "gui", "type": "float"},
      {"name": "q\"\n", "type": "bool"},
      {"name": "scale", "type": "bool", "flag": "--scale-twice"}]})");
  using V = ExternalParameterValue;
  const double inf = std::numeric_limits<double>::infinity();
  // `expected` is either the words joined by single spaces or the error message.
  const struct {
    const char* name;
    V value;
    std::string expected;
  } cases[] = {
      {"scale", V(std::int64_t{5}), "--scale 5"},
      {"scale", V(2.5), "--scale 2.5"},
      {"scale", V(1e-7), "--scale 0.0000001"},
      {"strength", V(0.0), "--strength 0"},
      {"strength", V(std::int64_t{1}), "--strength 1"},
      {"count", V(std::int64_t{1}), "--count 1"},
      {"strength", V(std::int64_t{7}), "external tool sxt: strength = 7 is outside [0, 1]"},
      {"strength", V(-0.5), "external tool sxt: strength = -0.5 is outside [0, 1]"},
      {"free", V(inf), "external tool sxt: free = inf is outside [-inf, inf]"},
      {"free", V(std::nan("")), "external tool sxt: free = NaN is outside [-inf, inf]"},
      {"free", V(1e20), "--free 100000000000000000000"},
      {"count", V(3.0), "--count 3"},
      {"count", V(std::int64_t{10}), "--count 10"},
      {"count", V(3.5), "external tool sxt: count = 3.5 is not a whole number"},
      {"count", V(-inf), "external tool sxt: count = -inf is not a whole number"},
      {"count", V(std::int64_t{11}), "external tool sxt: count = 11 is outside [1, 10]"},
      {"count", V(20.0), "external tool sxt: count = 20 is outside [1, 10]"},
      {"big", V(1e300), "--big 9223372036854775807"},
      {"stars", V(true), "--stars"},
      {"stars", V(false), "--no-stars"},
      {"s", V(true), "-s"},
      {"s", V(false), "external tool sxt: parameter \"s\" has no negatable flag"},
      {"stars", V(1.0),
       "external tool sxt: parameter \"stars\" expects Bool { default: false }, got Float(1.0)"},
      {"count", V(true),
       "external tool sxt: parameter \"count\" expects Int { default: 0, min: 1, max: 10 }, got "
       "Bool(true)"},
      {"gui", V(1.0), "external tool sxt: parameter \"gui\" has no CLI flag"},
      {"q\"\n", V(true), "external tool sxt: parameter \"q\\\"\\n\" has no CLI flag"},
      {"nope", V(true), "external tool sxt: unknown parameter \"nope\""},
  };
  // Each case is run and its words are joined, or its error text is taken, so both kinds of
  // outcome compare as plain text.
  for (const auto& c : cases) {
    auto r = parameter_words(s, "sxt", c.name, c.value);
    std::string got;
    if (r) {
      for (const std::string& w : *r) got += (got.empty() ? "" : " ") + w;
    } else {
      got = r.error().message();
    }
    EXPECT_EQ(got, c.expected) << c.name << " " << debug_text(c.value);
  }
  // A schema with no parameters reports every name as unknown.
  EXPECT_ERROR(parameter_words(ExternalToolSchema{}, "sxt", "stars", V(true)),
               "external tool sxt: unknown parameter \"stars\"");
}

// A program that answers the contract request by the shell text `body`.
RcAstroCli fake(const TempDir& dir, const std::string& body) {
  // A shell script is written and made executable, so the real spawn and pipe path runs.
  const fs::path p = dir.write("rc-astro", "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return RcAstroCli::create(p);
}

TEST(ToolSchema, RunsTheProgramAndJudgesItsEnd) {
  TempDir dir;
  const fs::path args = dir / "args";
  // The script records its arguments one per line, then echoes its first argument back as the key.
  auto ok = fake(dir, "printf '%s\\n' \"$@\" > " + args.native() +
                          "\nprintf '{\"schemaVersion\": 3, \"key\": \"%s\"}\\n' \"$1\"");
  auto s = ok.tool_schema("nxt");
  ASSERT_OK(s);
  EXPECT_EQ(s->key, "nxt");
  EXPECT_EQ(s->schema_version, 3u);
  std::ifstream in(args);
  std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The exact argument list is the tool name followed by --json.
  EXPECT_EQ(words, "nxt\n--json\n");

  // Stdout is valid JSON but is ignored because of the exit code. Stderr is trimmed and \xff
  // becomes the UTF-8 replacement character.
  EXPECT_ERROR(
      fake(dir, "echo '  no model \xff ' >&2; echo '{}'; exit 3").tool_schema("sxt"),
      "external tool sxt: schema request exited with exit status: 3: no model \xef\xbf\xbd");
  // Whitespace-only stderr leaves no ": text" suffix.
  EXPECT_ERROR(fake(dir, "echo '   ' >&2; exit 1").tool_schema("sxt"),
               "external tool sxt: schema request exited with exit status: 1");
  EXPECT_ERROR(fake(dir, "kill -9 $$").tool_schema("sxt"),
               "external tool sxt: schema request exited with signal: 9 (SIGKILL)");
  // Signal 34 is shown without a name, and stderr is still appended.
  EXPECT_ERROR(fake(dir, "echo 'oops' >&2; kill -34 $$").tool_schema("sxt"),
               "external tool sxt: schema request exited with signal: 34: oops");
  // An empty path and a missing file both fail at spawn with the OS error.
  EXPECT_ERROR(RcAstroCli::create("").tool_schema("sxt"),
               "external tool sxt: could not run rc-astro: No such file or directory (os error 2)");
  EXPECT_ERROR(RcAstroCli::create(dir / "missing").tool_schema("sxt"),
               "external tool sxt: could not run rc-astro: No such file or directory (os error 2)");
}

TEST(ToolSchema, RefusesToolNamesThatCouldBeOptions) {
  TempDir dir;
  auto cli = fake(dir, "touch " + (dir / "started").native() + "; echo '{\"schemaVersion\": 6}'");
  // Each of these names is refused before any spawn; the absent "started" file proves the program
  // never ran.
  for (const char* tool : {"--help", "SXT", "", "a b", "download-models"})
    EXPECT_ERROR(cli.tool_schema(tool),
                 "external tool " + std::string(tool) + ": tool name \"" + tool +
                     "\" must be lower-case letters, digits and underscores");
  EXPECT_FALSE(fs::exists(dir / "started"));
  EXPECT_OK(cli.tool_schema("sxt_2"));
}

TEST(ToolSchema, CapsTheDocument) {
  TempDir dir;
  // 17 MiB of spaces, then an object: refused before it is read to the end.
  auto cli = fake(dir, "head -c 17825792 /dev/zero | tr '\\0' ' '; echo '{\"schemaVersion\": 6}'");
  EXPECT_ERROR(cli.tool_schema("sxt"), "external tool sxt: schema document is larger than 16 MiB");
}

TEST(ToolSchema, CancelKillsTheRequestWithinHalfASecond) {
  TempDir dir;
  // `exec` makes the script's process the sleep itself, so the pipes stay open until it is killed.
  auto cli = fake(dir, "exec sleep 30");
  int polls = 0;
  const auto start = std::chrono::steady_clock::now();
  // The callback says yes on its second call. Checks fall near 500 ms and 1000 ms, which gives
  // exactly two polls and the 900 ms lower bound; the 2500 ms bound is far short of the 30-second
  // sleep.
  auto r = cli.tool_schema("sxt", [&] { return ++polls >= 2; });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_ERROR(r, "cancelled by the caller");
  EXPECT_EQ(polls, 2);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GE(took, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace quorb_rcastro
