// Which file format an output or input path names, by its extension.
#pragma once

#include <filesystem>

namespace quorb_stacking::paths {

/// The format a path's extension names (ASCII case ignored).
enum class PathFormat { kFits, kXisf, kPng, kTiff };

[[nodiscard]] PathFormat format_of(const std::filesystem::path& path);

}  // namespace quorb_stacking::paths
