// Reading a tool's contract and checking requested values against it.
#include "quorb_rcastro/schema.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "quorb_base/child_process.hpp"
#include "quorb_base/debug_text.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/os_error.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_json/reader.hpp"

namespace quorb_rcastro {
using quorb_json::Value;

namespace {

// Each read wait and each exit wait lasts at most this long, so the cancel callback is consulted
// about twice a second even while the child stays silent.
constexpr auto kPoll = std::chrono::milliseconds(500);
// Missing integer bounds fall back to these extremes, and missing float bounds to the infinities
// below.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The member `key` of an object; the last one when the key repeats, as JSON maps read.
const Value* member(const Value& object, std::string_view key) {
  // Arrays and scalars have no members, so any lookup on them reads as missing; a root of "[6]" is
  // therefore refused for lacking a version.
  if (object.kind != Value::Kind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const auto& m : object.members)
    if (m.key == key) found = &m.value;
  return found;
}

// A member of another kind counts as absent, so `"name": 1` is treated like no name at all.
std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || v->kind != Value::Kind::kString) return std::nullopt;
  return v->text;
}

// All three JSON number kinds widen to double, so `"max": 10` becomes 10.0; unsigned values above
// 2^53 round to the nearest double.
std::optional<double> number(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  switch (v->kind) {
    case Value::Kind::kUnsigned:
      return static_cast<double>(v->unsigned_value);
    case Value::Kind::kSigned:
      return static_cast<double>(v->signed_value);
    case Value::Kind::kFloat:
      return v->float_value;
    default:
      return std::nullopt;
  }
}

// Only integral kinds count: 3.0 is refused even though it is whole, and an unsigned value above
// INT64_MAX such as 9223372036854775808 is refused rather than wrapped, so the caller falls back
// to its default.
std::optional<std::int64_t> integer(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->kind == Value::Kind::kSigned) return v->signed_value;
  if (v->kind == Value::Kind::kUnsigned && v->unsigned_value <= static_cast<std::uint64_t>(kI64Max))
    return static_cast<std::int64_t>(v->unsigned_value);
  return std::nullopt;
}

std::optional<ExternalToolParameter> read_parameter(const Value& item) {
  // Items skipped by returning none are dropped without any error; this holds for non-objects,
  // empty objects, and a missing or non-string name or type.
  if (item.kind != Value::Kind::kObject || item.members.empty()) return std::nullopt;
  std::optional<std::string> name = string_member(item, "name");
  std::optional<std::string> type = string_member(item, "type");
  if (!name || !type) return std::nullopt;
  ExternalParameterKind kind;
  // Type names match exactly, so "Float" and "integer" are skipped.
  if (*type == "float") {
    // A missing default becomes 0.0 and missing bounds become infinities; min is not compared with
    // max.
    kind = FloatKind{number(item, "default").value_or(0.0), number(item, "min").value_or(-kInf),
                     number(item, "max").value_or(kInf)};
  } else if (*type == "int") {
    // Float-written numbers fall back here, so `"default": 3.0, "min": 1e3` gives default 0 over
    // the full int64 range.
    kind = IntKind{integer(item, "default").value_or(0), integer(item, "min").value_or(kI64Min),
                   integer(item, "max").value_or(kI64Max)};
  } else if (*type == "bool") {
    const Value* d = member(item, "default");
    // Only a literal true sets the default; "yes", a number, or absence all give false.
    kind = BoolKind{d != nullptr && d->kind == Value::Kind::kBool && d->boolean};
  } else {
    return std::nullopt;
  }
  ExternalToolParameter p;
  // A missing flag stays empty; parameter_words refuses such a parameter later.
  p.flag = string_member(item, "flag");
  // This reads `*name` before it is moved out two lines below; the two lines cannot swap.
  p.label = string_member(item, "label").value_or(*name);
  p.description = string_member(item, "description").value_or("");
  p.name = std::move(*name);
  p.kind = kind;
  return p;
}

// A contract is UTF-8 text: the place of its first ill-formed byte, named as the JSON reader
// names places (1-based line and byte column); none for well-formed text.
std::optional<std::string> utf8_fault(std::string_view text) {
  // Lines count from 1. Columns are 1-based byte offsets from the byte after the last newline.
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::ptrdiff_t n = quorb_base::utf8_sequence_length(text, i);
    if (n < 0)
      return "invalid UTF-8 at line " + std::to_string(line) + " column " +
             std::to_string(i - line_start + 1);
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
    // Stepping over whole sequences means continuation bytes are never taken for newlines or line
    // starts.
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::string trimmed_lossy(std::string_view bytes) {
  // Ill-formed bytes become replacement characters before trimming, so a stray \xff in stderr
  // still yields printable message text.
  const std::string text = quorb_base::utf8_lossy(bytes);
  return std::string(quorb_base::trim_unicode_white_space(text));
}

}  // namespace

Error external_error(std::string_view tool, std::string message) {
  return Error::external_tool(std::string(tool), std::move(message));
}

bool is_valid_tool_name(std::string_view tool) noexcept {
  // Only [a-z0-9_]+ passes, so the name, which is the program's first argument, can never start
  // with '-' and be read as an option such as "--help".
  if (tool.empty()) return false;
  for (char c : tool)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

Error invalid_tool_name(std::string_view tool) {
  return external_error(tool, "tool name " + quorb_base::debug_quoted(tool) +
                                  " must be lower-case letters, digits and underscores");
}

std::string debug_text(const ExternalParameterKind& kind) {
  using quorb_base::format_float_debug;
  if (const auto* f = std::get_if<FloatKind>(&kind))
    return "Float { default: " + format_float_debug(f->default_value) +
           ", min: " + format_float_debug(f->min) + ", max: " + format_float_debug(f->max) + " }";
  if (const auto* i = std::get_if<IntKind>(&kind))
    return "Int { default: " + std::to_string(i->default_value) +
           ", min: " + std::to_string(i->min) + ", max: " + std::to_string(i->max) + " }";
  // FloatKind and IntKind have been ruled out above, so BoolKind is the only alternative left.
  return std::string("Bool { default: ") +
         (std::get<BoolKind>(kind).default_value ? "true" : "false") + " }";
}

std::string debug_text(const ExternalParameterValue& value) {
  if (const bool* b = std::get_if<bool>(&value))
    return std::string("Bool(") + (*b ? "true" : "false") + ")";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return "Int(" + std::to_string(*i) + ")";
  return "Float(" + quorb_base::format_float_debug(std::get<double>(value)) + ")";
}

std::expected<ExternalToolSchema, Error> parse_schema(std::string_view tool,
                                                      std::string_view document) {
  // The UTF-8 check comes first so that a bad byte is reported by place, in the reader's own
  // line/column form.
  if (auto fault = utf8_fault(document))
    return std::unexpected(external_error(tool, "schema is not JSON: " + *fault));
  auto parsed = quorb_json::parse(document);
  if (!parsed)
    return std::unexpected(external_error(tool, "schema is not JSON: " + parsed.error().message()));
  const Value& root = *parsed;
  // The version must be an unsigned JSON integer: 6.0, "6" and -1 are all refused here.
  const Value* version = member(root, "schemaVersion");
  // A version beyond 32 bits is no version this runner knows: refused as missing rather than
  // cut to its low bits.
  if (version == nullptr || version->kind != Value::Kind::kUnsigned ||
      version->unsigned_value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(external_error(tool, "schema document has no schemaVersion"));
  ExternalToolSchema schema;
  // The range check above makes this cast exact; 4294967295 is kept whole.
  schema.schema_version = static_cast<std::uint32_t>(version->unsigned_value);
  // Key and name default to the tool name, cliVersion to empty text, and mlVersion to none when it
  // is absent or not integral.
  schema.key = string_member(root, "key").value_or(std::string(tool));
  if (const Value* params = member(root, "parameters");
      params != nullptr && params->kind == Value::Kind::kArray) {
    // Bad items are dropped. Duplicate names are all kept in order, but parameter_words only ever
    // finds the first.
    for (const Value& item : params->items)
      if (auto p = read_parameter(item)) schema.parameters.push_back(*std::move(p));
  }
  schema.cli_version = string_member(root, "cliVersion").value_or("");
  schema.name = string_member(root, "name").value_or(std::string(tool));
  schema.ml_version = integer(root, "mlVersion");
  return schema;
}

std::expected<ExternalToolSchema, Error> RcAstroCli::tool_schema(std::string_view tool,
                                                                 const CancelPoll& cancel) const {
  // The check runs before spawning, so a bad name never starts the program.
  if (!is_valid_tool_name(tool)) return std::unexpected(invalid_tool_name(tool));
  const auto fail = [&](std::string message) {
    return std::unexpected(external_error(tool, std::move(message)));
  };
  // Both pipes are drained in one loop, so a child that writes heavily to one stream does not
  // stall while the other is being awaited.
  auto spawned = quorb_base::ChildProcess::spawn(
      executable, {std::string(tool), "--json"},
      {.out = quorb_base::ChildStream::kPipe, .err = quorb_base::ChildStream::kPipe});
  if (!spawned)
    return fail("could not run rc-astro: " + quorb_base::os_error_text(spawned.error()));
  quorb_base::ChildProcess& child = *spawned;
  std::string out, err;
  // This is the deadline of the next cancel check. `due` moves it forward from the moment it
  // fires, so the callback runs at most once per kPoll.
  auto next_poll = std::chrono::steady_clock::now() + kPoll;
  const auto due = [&]() -> bool {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll) return false;
    next_poll = now + kPoll;
    return true;
  };
  // The loop runs until both streams reach end of file; only after that is the exit status
  // collected.
  while (child.out_open() || child.err_open()) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_poll - std::chrono::steady_clock::now());
    // The poll wakes on data or at the cancel deadline, whichever comes first.
    auto ready = child.poll(wait);
    if (!ready) return fail("could not run rc-astro: " + quorb_base::os_error_text(ready.error()));
    if (ready->out) {
      // Each read appends at most 64 KiB to `out`.
      auto n = child.read(quorb_base::ChildPipe::kOut, out, 65536);
      if (!n) return fail("could not run rc-astro: " + quorb_base::os_error_text(n.error()));
      // The check follows each read, so `out` can overrun the limit by at most one read before the
      // request is refused.
      if (out.size() > kMaxSchemaBytes)
        return fail("schema document is larger than 16 MiB");  // the guard kills the program
    }
    if (ready->err) {
      auto n = child.read(quorb_base::ChildPipe::kErr, err, 65536);
      if (!n) return fail("could not run rc-astro: " + quorb_base::os_error_text(n.error()));
      // An oversized stderr is not a failure; only its last kMaxSchemaBytes bytes are kept.
      if (err.size() > kMaxSchemaBytes) err.erase(0, err.size() - kMaxSchemaBytes);
    }
    // `due()` comes first so the deadline advances even when no callback was given.
    if (due() && cancel && cancel()) return std::unexpected(Error::cancelled());
  }
  std::optional<quorb_base::ExitStatus> status;
  // After the pipes close, the exit is awaited in kPoll slices, and cancel is checked after each
  // slice that ends without an exit.
  while (!status) {
    auto w = child.wait_for(kPoll);
    if (!w) return fail("could not run rc-astro: " + quorb_base::os_error_text(w.error()));
    status = *w;
    if (!status && cancel && cancel()) return std::unexpected(Error::cancelled());
  }
  // On a failing exit or a signal, stdout is ignored even when it holds valid JSON. Stderr text is
  // appended only when it is non-blank after trimming.
  if (!status->success()) {
    const std::string text = trimmed_lossy(err);
    return fail("schema request exited with " + status->text() + (text.empty() ? "" : ": " + text));
  }
  return parse_schema(tool, out);
}

std::expected<std::vector<std::string>, Error> parameter_words(
    const ExternalToolSchema& schema, std::string_view tool, std::string_view name,
    const ExternalParameterValue& value) {
  using quorb_base::format_float;
  const auto fail = [&](std::string message) {
    return std::unexpected(external_error(tool, std::move(message)));
  };
  const ExternalToolParameter* param = nullptr;
  // The first parameter with the name wins, so a later duplicate is never used.
  for (const ExternalToolParameter& p : schema.parameters) {
    if (p.name == name) {
      param = &p;
      break;
    }
  }
  const std::string quoted = quorb_base::debug_quoted(name);
  if (param == nullptr) return fail("unknown parameter " + quoted);
  if (!param->flag) return fail("parameter " + quoted + " has no CLI flag");
  const std::string& flag = *param->flag;
  const std::string plain(name);
  // This path is used when the value's alternative does not fit the parameter's kind, for example
  // Float(1.0) given for a Bool.
  const auto refused = [&]() {
    return fail("parameter " + quoted + " expects " + debug_text(param->kind) + ", got " +
                debug_text(value));
  };

  if (const auto* f = std::get_if<FloatKind>(&param->kind)) {
    double x;
    if (const auto* v = std::get_if<double>(&value)) {
      x = *v;
    } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
      // Integers are accepted for floats; values above 2^53 may round in the conversion.
      x = static_cast<double>(*n);
    } else {
      return refused();
    }
    // The negated comparison also catches NaN. Infinity fails `isfinite` even against infinite
    // bounds, so `free = inf` is refused as outside [-inf, inf].
    if (!std::isfinite(x) || !(f->min <= x && x <= f->max))
      return fail(plain + " = " + format_float(x) + " is outside [" + format_float(f->min) + ", " +
                  format_float(f->max) + "]");
    // Output is plain positional text: 1e-7 gives "0.0000001" and 1e20 gives
    // "100000000000000000000".
    return std::vector<std::string>{flag, format_float(x)};
  }
  if (const auto* k = std::get_if<IntKind>(&param->kind)) {
    std::int64_t n;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      n = *i;
    } else if (const auto* v = std::get_if<double>(&value)) {
      // Whole doubles are accepted for ints; 3.5 and -inf are refused here.
      if (!std::isfinite(*v) || std::trunc(*v) != *v)
        return fail(plain + " = " + format_float(*v) + " is not a whole number");
      // Out-of-range doubles clamp, so 1e300 becomes 9223372036854775807 before the range check.
      n = quorb_base::saturating_cast<std::int64_t>(*v);
    } else {
      return refused();
    }
    if (n < k->min || n > k->max)
      return fail(plain + " = " + std::to_string(n) + " is outside [" + std::to_string(k->min) +
                  ", " + std::to_string(k->max) + "]");
    return std::vector<std::string>{flag, std::to_string(n)};
  }
  const bool* b = std::get_if<bool>(&value);
  if (b == nullptr) return refused();
  // True emits the bare flag. False needs a long "--x" flag, which becomes "--no-x": "--stars"
  // gives "--no-stars", while "-s" has no negation.
  if (*b) return std::vector<std::string>{flag};
  if (!flag.starts_with("--")) return fail("parameter " + quoted + " has no negatable flag");
  return std::vector<std::string>{"--no-" + flag.substr(2)};
}

}  // namespace quorb_rcastro
