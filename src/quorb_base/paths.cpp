// Path identity with its own component splitter (the platform path type folds or keeps "."
// and separators differently from the rules the duplicate-path checks rely on) and realpath(3).
#include "quorb_base/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace quorb_base::paths {
namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

// Resolves symlinks, "." and ".."; the path must exist, and on failure the errno becomes the error
// code.
std::expected<std::string, std::error_code> real_path(const std::string& path) {
  errno = 0;
  const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::string(resolved.get());
}

// The path of the first `count` components, written back with single separators.
std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    // Skips the separator after a leading "/", so "/" followed by "a" gives "/a", not "//a".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += parts[i];
  }
  return out;
}

bool is_plain_name(std::string_view c) {
  return c != "/" && c != "." && c != "..";
}

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // A leading slash becomes the component "/" and repeated separators are skipped: "/a//b/" gives
  // {"/", "a", "b"}.
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  bool first = out.empty();
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view c = path.substr(i, end - i);
    // "." survives only as the very first component of a relative path.
    if (c != "." || (first && i == 0)) out.push_back(c);
    first = false;
    i = end;
  }
  return out;
}

// "a//b" equals "a/b", but ".." is not folded, so "a/../b" differs from "b".
bool components_equal(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

std::expected<std::filesystem::path, std::error_code> comparable_path(
    const std::filesystem::path& path) {
  const std::string& text = path.native();
  // An existing path resolves whole; otherwise only the parent must exist, and the last plain name
  // is appended to its real path.
  if (auto resolved = real_path(text)) return std::filesystem::path(std::move(*resolved));
  const std::vector<std::string_view> parts = components(text);
  std::string parent;
  std::string_view name;
  // For "a/new" the parent is "a" and the name is "new"; a last "." or ".." leaves the name empty.
  if (!parts.empty() && parts.back() != "/") {
    parent = joined(parts, parts.size() - 1);
    if (is_plain_name(parts.back())) name = parts.back();
  }
  if (parent.empty()) parent = ".";
  auto resolved = real_path(parent);
  if (!resolved) return std::unexpected(resolved.error());
  std::string out = std::move(*resolved);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return std::filesystem::path(std::move(out));
}

std::filesystem::path path_identity(const std::filesystem::path& path) {
  auto comparable = comparable_path(path);
  // Falls back to the path as given when neither it nor its parent resolves.
  if (!comparable) return path;
  return std::move(*comparable);
}

bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The textual match needs no filesystem call; otherwise both paths must resolve, and a failure
  // on either side counts as different files.
  if (components_equal(a.native(), b.native())) return true;
  const auto ca = comparable_path(a);
  const auto cb = comparable_path(b);
  if (!ca || !cb) return false;
  return components_equal(ca->native(), cb->native());
}

}  // namespace quorb_base::paths
