// Formats named by path extensions.
#include "quorb_stacking/paths.hpp"

#include "quorb_base/file_kind.hpp"

namespace quorb_stacking::paths {

PathFormat format_of(const std::filesystem::path& path) {
  using quorb_base::FileKind;
  // An extension naming no known kind, or a kind other than XISF, PNG or TIFF, falls back to FITS,
  // so unknown or missing extensions mean FITS.
  switch (quorb_base::kind_of_std_extension(path).value_or(FileKind::kFits)) {
    case FileKind::kXisf:
      return PathFormat::kXisf;
    case FileKind::kPng:
      return PathFormat::kPng;
    case FileKind::kTiff:
      return PathFormat::kTiff;
    default:
      return PathFormat::kFits;
  }
}

}  // namespace quorb_stacking::paths
