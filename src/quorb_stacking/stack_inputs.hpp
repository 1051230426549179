// The input path check of a stack: no file may be named twice among its inputs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quorb_stacking/error.hpp"

namespace quorb_stacking::stack {

/// The path_identity key of every present entry, in input order; Error::Stacking "stack input
/// path {} is used more than once" (the later entry's key) when two entries name one file.
/// Absent entries are skipped.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, Error> distinct_input_paths(
    std::span<const std::optional<std::filesystem::path>> paths);

}  // namespace quorb_stacking::stack
