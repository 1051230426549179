// The handle through which every rc-astro call goes: where the program is and the host text
// newer tools are told, with the search of PATH that finds the program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_raster/linear_image.hpp"
#include "quorb_rcastro/error.hpp"

namespace quorb_rcastro {

struct ExternalToolSchema;
struct ExternalToolRequest;
struct ExternalToolRun;
struct ProcessedImage;

/// Asked repeatedly while a program runs; true means stop. Called on the calling thread only.
using CancelPoll = std::function<bool()>;
/// Told the fraction done (0 to 1) as the tool reports it. Called on the calling thread only.
using ProgressReport = std::function<void(float)>;

/// The host text of a runner built here, until a caller replaces it.
inline constexpr std::string_view kDefaultHost = "quorb-stacking-0.31.0";

/// The rc-astro program and the host text; a plain value holding no open resource.
struct RcAstroCli {
  std::filesystem::path executable;  ///< absolute whenever it could be made absolute
  std::string host{kDefaultHost};    ///< passed with --host to tools of contract version 6+

  /// The first regular, executable file named "rc-astro" (then "rc-astro.exe") in the absolute
  /// directories of PATH, in order; empty and relative entries are skipped. Nothing when PATH is
  /// unset or no directory holds the program.
  [[nodiscard]] static std::optional<RcAstroCli> locate();
  /// A runner for a path the caller names, made absolute when it can be (else kept as given);
  /// the file is not looked at.
  [[nodiscard]] static RcAstroCli create(const std::filesystem::path& executable);

  /// Reads a tool's contract by running `<executable> <tool> --json` (schema.cpp). `cancel` is
  /// polled at least every 500 ms; true kills the program and fails with Error::Cancelled.
  [[nodiscard]] std::expected<ExternalToolSchema, Error> tool_schema(
      std::string_view tool, const CancelPoll& cancel = {}) const;

  /// Runs one tool on one file (run.cpp). On success the output and its sidecars are in place;
  /// on any failure the caller's files are as they were.
  [[nodiscard]] std::expected<ExternalToolRun, Error> run_on_file(
      const ExternalToolSchema& schema, const ExternalToolRequest& request,
      const std::filesystem::path& input, const std::filesystem::path& output,
      const CancelPoll& cancel, const ProgressReport& progress) const;

  /// Runs a tool on an in-memory image through a private temporary directory
  /// (process_image.cpp).
  [[nodiscard]] std::expected<ProcessedImage, Error> process_image(
      const ExternalToolSchema& schema, const quorb_raster::LinearImage& image,
      const ExternalToolRequest& request, const CancelPoll& cancel,
      const ProgressReport& progress) const;
};

}  // namespace quorb_rcastro
