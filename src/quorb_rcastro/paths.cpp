// Path rules of the external tools.
#include "quorb_rcastro/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorb_base/os_error.hpp"

namespace quorb_rcastro {
namespace fs = std::filesystem;

std::expected<fs::path, std::string> make_absolute(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  std::string out;
  if (raw.front() == '/') {
    out = raw.starts_with("//") && !raw.starts_with("///") ? "//" : "/";
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(quorb_base::os_error_text(ec));
    out = cwd.native();
    if (out.empty() || out.back() != '/') out += '/';
  }
  std::size_t i = 0;
  bool first = true;
  while (i < raw.size()) {
    std::size_t j = raw.find('/', i);
    if (j == std::string::npos) j = raw.size();
    const std::string_view part(raw.data() + i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (!first) out += '/';
    out += part;
    first = false;
  }
  // The separator after the root or the current directory was written up front; a path with
  // components keeps a trailing '/' only when it had one.
  if (!first && raw.back() == '/') out += '/';
  if (first && out.size() > 1 && out.back() == '/' && raw.front() != '/') out.pop_back();
  return fs::path(out);
}

bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quorb_rcastro
