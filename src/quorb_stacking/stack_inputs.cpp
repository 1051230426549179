// Refusing stack inputs that name one file twice.
#include "quorb_stacking/stack_inputs.hpp"

#include "quorb_base/paths.hpp"

namespace quorb_stacking::stack {

// Each present path's identity key is compared with every key kept so far, and the first repeat
// found ends the scan with an error.
std::expected<std::vector<std::filesystem::path>, Error> distinct_input_paths(
    std::span<const std::optional<std::filesystem::path>> paths) {
  std::vector<std::filesystem::path> keys;
  for (const auto& path : paths) {
    // Absent entries take no part in the check and leave no key in the result.
    if (!path) continue;
    std::filesystem::path key = quorb_base::paths::path_identity(*path);
    for (const auto& earlier : keys)
      if (quorb_base::paths::paths_refer_to_same_file(earlier, key))
        return std::unexpected(
            Error::with_message(Error::Kind::kStacking,
                                "stack input path " + key.string() + " is used more than once"));
    // Only keys that passed the comparison are kept, so the error names the later entry of a
    // repeated pair.
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace quorb_stacking::stack
