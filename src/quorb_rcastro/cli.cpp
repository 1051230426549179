// Finding the rc-astro program on PATH and building the runner for a named path.
#include "quorb_rcastro/cli.hpp"

#include <unistd.h>

#include <cstdlib>

#include "quorb_rcastro/paths.hpp"

namespace quorb_rcastro {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
  return names_regular_file(p) && ::access(p.c_str(), X_OK) == 0;
}

fs::path absolute_or_given(const fs::path& p) {
  auto abs = make_absolute(p);
  return abs ? *std::move(abs) : p;
}

}  // namespace

std::optional<RcAstroCli> RcAstroCli::locate() {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  const std::string_view value(env);
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view dir = value.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would make the result depend on the current directory: a
    // program planted there must not be started.
    if (dir.empty() || dir.front() != '/') continue;
    for (const char* name : {"rc-astro", "rc-astro.exe"}) {
      const fs::path candidate = fs::path(std::string(dir)) / name;
      if (is_executable_file(candidate))
        return RcAstroCli{absolute_or_given(candidate), std::string(kDefaultHost)};
    }
  }
  return std::nullopt;
}

RcAstroCli RcAstroCli::create(const fs::path& executable) {
  return RcAstroCli{absolute_or_given(executable), std::string(kDefaultHost)};
}

}  // namespace quorb_rcastro
