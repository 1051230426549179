// Path identity: whether two paths name one file, and a path's key for duplicate checks. Paths
// are compared by their components and by the operating system's canonical form, never by file
// contents or inode numbers, so an output that does not exist yet can be compared too.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorb_base::paths {

/// The components of a path: a leading "/" is the root component "/", runs of separators count
/// as one, a trailing separator is ignored, "." is dropped except as the first component of a
/// relative path, ".." stays (nothing is folded). Views into `path`.
[[nodiscard]] std::vector<std::string_view> components(std::string_view path);

/// Equal component lists, compared byte by byte (case counts).
[[nodiscard]] bool components_equal(std::string_view a, std::string_view b);

/// The canonical form of the path (realpath(3)); when that fails for any reason, the canonical
/// parent (or of "." when there is no parent) joined with the final name, an empty name when the
/// path does not end in a plain name. Fails only with the error of resolving that parent.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> comparable_path(
    const std::filesystem::path& path);

/// comparable_path, or the path unchanged when it cannot be resolved. Never fails.
[[nodiscard]] std::filesystem::path path_identity(const std::filesystem::path& path);

/// True when the paths are component-equal (no file-system call), else when both resolve and
/// their comparable paths are component-equal. Symbolic links name their targets; two hard links
/// are different files. Never fails.
[[nodiscard]] bool paths_refer_to_same_file(const std::filesystem::path& a,
                                            const std::filesystem::path& b);

}  // namespace quorb_base::paths
