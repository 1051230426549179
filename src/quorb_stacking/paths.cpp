// Formats named by path extensions.
#include "quorb_stacking/paths.hpp"

#include <string>

#include "quorb_base/text.hpp"

namespace quorb_stacking::paths {

PathFormat format_of(const std::filesystem::path& path) {
  const std::string ext = quorb_base::to_ascii_lower(path.extension().string());
  if (ext == ".xisf") return PathFormat::kXisf;
  if (ext == ".png") return PathFormat::kPng;
  if (ext == ".tif" || ext == ".tiff") return PathFormat::kTiff;
  return PathFormat::kFits;
}

}  // namespace quorb_stacking::paths
