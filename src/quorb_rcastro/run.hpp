// Running one rc-astro tool on one image file: the request, the result and the fixed values.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_rcastro/cli.hpp"
#include "quorb_rcastro/schema.hpp"

namespace quorb_rcastro {

/// What the caller asks of a tool.
struct ExternalToolRequest {
  std::string tool;  ///< must equal the contract's key
  std::vector<std::pair<std::string, ExternalParameterValue>> parameters;  ///< in this order
  std::optional<std::string> device;
};

/// What a successful run wrote.
struct ExternalToolRun {
  std::filesystem::path output;                 ///< the requested output, made absolute
  std::vector<std::filesystem::path> sidecars;  ///< further files beside it, in the order found
  std::optional<std::string> device;            ///< the device the tool last reported
  std::vector<std::string> warnings;            ///< the tool's warning messages, in order
};

/// Longest wait for the next line before the cancel poll and the silence limit are looked at.
inline constexpr std::chrono::milliseconds kPollInterval{500};
/// Longest time without a standard-output line before the tool is killed.
inline constexpr std::chrono::seconds kSilenceLimit{600};
/// Kept tail of standard error.
inline constexpr std::size_t kStderrTail = 4096;
/// Longest standard-output line kept; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

}  // namespace quorb_rcastro
