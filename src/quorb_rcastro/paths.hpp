// Path rules of the external tools: making a path absolute without touching the disk, and
// telling whether two paths name the same file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quorb_rcastro {

/// `path` made absolute against the current directory and laid out again: repeated '/'
/// collapse, "." components go, ".." stay, a trailing '/' stays, and exactly two leading '/'
/// keep both. Symbolic links are not resolved and the file need not exist. Fails with
/// "cannot make an empty path absolute" or the text of a failure to read the current directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_absolute(
    const std::filesystem::path& path);

/// True when both paths have equal components, or when their comparable locations (the
/// canonical path of an existing file, else the canonical parent joined with the last
/// component) are equal. False when either location cannot be formed; never fails.
[[nodiscard]] bool paths_refer_to_same_file(const std::filesystem::path& a,
                                            const std::filesystem::path& b);

/// True when `path` names a regular file (symbolic links followed).
[[nodiscard]] bool names_regular_file(const std::filesystem::path& path);

}  // namespace quorb_rcastro
