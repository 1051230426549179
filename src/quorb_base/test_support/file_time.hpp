// Moving a file's modification time on, for tests of the checks that notice a changed file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

namespace quorb_base::test_support {

/// Moves the modification time of `path` on by `seconds` (keeping its access time); false when
/// the file cannot be read or stamped.
inline bool advance_mtime(const std::filesystem::path& path, long seconds = 1) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace quorb_base::test_support
