// Formats named by path extensions.
#include "quorb_stacking/paths.hpp"

#include <string>

namespace quorb_stacking::paths {

PathFormat format_of(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == ".xisf") return PathFormat::kXisf;
  if (ext == ".png") return PathFormat::kPng;
  if (ext == ".tif" || ext == ".tiff") return PathFormat::kTiff;
  return PathFormat::kFits;
}

}  // namespace quorb_stacking::paths
