// Whether a video file ffmpeg reports as written holds a whole container: every box or element
// as long as it says, and the index a player needs.
#pragma once

#include <filesystem>

namespace quorb_parallax::encode::internal {

/// True for a complete MP4 or QuickTime file (top-level boxes that end exactly at the end of the
/// file, a "moov" among them) or a complete Matroska file (the EBML header, then one Segment of
/// known size that ends exactly at the end of the file, its level-1 elements filling it, a Cues
/// element among them). False for anything else, a file that cannot be read included.
[[nodiscard]] bool is_complete_video(const std::filesystem::path& path);

}  // namespace quorb_parallax::encode::internal
