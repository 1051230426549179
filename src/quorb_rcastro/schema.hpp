// Tool contracts: what `rc-astro <tool> --json` describes, the requested values, and the check
// that turns one requested value into command-line words.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorb_rcastro/cli.hpp"

namespace quorb_rcastro {

/// A floating-point parameter; a missing bound is the infinity of its side.
struct FloatKind {
  double default_value = 0.0;
  double min = 0.0;
  double max = 0.0;
};
/// An integer parameter; a missing bound is the extreme of its side.
struct IntKind {
  std::int64_t default_value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
};
/// A switch.
struct BoolKind {
  bool default_value = false;
};
/// A parameter's type with its default and range.
using ExternalParameterKind = std::variant<FloatKind, IntKind, BoolKind>;

/// One requested value.
using ExternalParameterValue = std::variant<bool, std::int64_t, double>;

/// One parameter of a tool's contract.
struct ExternalToolParameter {
  std::string name;
  std::optional<std::string> flag;  ///< none: the command line does not take it
  std::string label;
  std::string description;
  ExternalParameterKind kind;
};

/// One tool's contract.
struct ExternalToolSchema {
  std::uint32_t schema_version = 0;
  std::string cli_version;
  std::string key;
  std::string name;
  std::optional<std::int64_t> ml_version;
  std::vector<ExternalToolParameter> parameters;
};

/// The most bytes of a contract document read from the program.
inline constexpr std::size_t kMaxSchemaBytes = std::size_t{16} << 20;

/// "Float { default: 0.5, min: 0.0, max: 1.0 }", "Int { default: 3, min: 1, max: 10 }",
/// "Bool { default: false }".
[[nodiscard]] std::string debug_text(const ExternalParameterKind& kind);
/// "Bool(true)", "Int(3)", "Float(0.5)".
[[nodiscard]] std::string debug_text(const ExternalParameterValue& value);

/// The error of every failure of the external tools but cancellation.
[[nodiscard]] Error external_error(std::string_view tool, std::string message);

/// True for a tool name of lower-case letters, digits and underscores (at least one).
[[nodiscard]] bool is_valid_tool_name(std::string_view tool) noexcept;
/// The failure for a tool name that is not valid.
[[nodiscard]] Error invalid_tool_name(std::string_view tool);

/// Parses a contract document (the standard output of the contract request) for `tool`.
[[nodiscard]] std::expected<ExternalToolSchema, Error> parse_schema(std::string_view tool,
                                                                    std::string_view document);

/// The command-line words for one requested value, checked against the contract.
[[nodiscard]] std::expected<std::vector<std::string>, Error> parameter_words(
    const ExternalToolSchema& schema, std::string_view tool, std::string_view name,
    const ExternalParameterValue& value);

}  // namespace quorb_rcastro
