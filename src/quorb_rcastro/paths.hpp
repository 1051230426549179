// Path rules of the external tools: making a path absolute without touching the disk, and
// telling whether two paths name the same file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "quorb_base/paths.hpp"

namespace quorb_rcastro {

/// `path` made absolute against the current directory and laid out again: repeated '/'
/// collapse, "." components go, ".." stay, a trailing '/' stays, and exactly two leading '/'
/// keep both. Symbolic links are not resolved and the file need not exist. Fails with
/// "cannot make an empty path absolute" or the text of a failure to read the current directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_absolute(
    const std::filesystem::path& path);

/// Whether two paths name one file, by path identity.
using quorb_base::paths::paths_refer_to_same_file;

/// True when `path` names a regular file (symbolic links followed).
[[nodiscard]] bool names_regular_file(const std::filesystem::path& path);

}  // namespace quorb_rcastro
