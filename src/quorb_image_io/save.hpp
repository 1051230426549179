// Saving a float image by kind or extension: FITS, XISF, 16-bit PNG or 16-bit TIFF, each
// replacing the target through a temporary file and one rename.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb_base/image_view.hpp"
#include "quorb_fits/writer.hpp"
#include "quorb_image_io/image_file.hpp"

namespace quorb_image_io {

struct SaveOptions {
  /// XISF only: the bounds attribute; absent: (0, 1) when every sample lies in [0, 1], else
  /// computed by the writer.
  std::optional<std::pair<double, double>> bounds;
  /// FITS and XISF: the caller's cards, in this order.
  std::vector<quorb_fits::writer::WriteHeaderCard> cards;
  /// FITS only: append ROWORDER = 'TOP-DOWN' unless a card ROWORDER exists.
  bool add_roworder = false;
  /// The kind to write; absent: from the path's extension.
  std::optional<Format> format;
};

/// The view of samples to save at `path` as a width × height image of `channels` (1 or 3), or
/// the refusal: "the image is empty" for a zero side, else "{} samples do not fill a {}×{}
/// image of {} channel(s)".
[[nodiscard]] std::expected<quorb_fits::writer::F32Pixels, Error> pixels_to_save(
    const std::filesystem::path& path, std::span<const float> samples, std::size_t width,
    std::size_t height, std::size_t channels,
    quorb_base::ChannelOrder order = quorb_base::ChannelOrder::kInterleaved);

/// Writes the image. Pictures get samples clamped to [0, 1] and scaled to 16 bits (round half
/// away from zero, NaN as 0). A failed save leaves the target as it was.
[[nodiscard]] std::expected<void, Error> save_f32(const std::filesystem::path& path,
                                                  const quorb_fits::writer::F32Pixels& pixels,
                                                  const SaveOptions& options);

}  // namespace quorb_image_io
