// The float FITS writer: one header-data unit of 32-bit IEEE samples (BITPIX -32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_base/byte_sink.hpp"
#include "quorb_base/image_view.hpp"
#include "quorb_fits/error.hpp"
#include "quorb_fits/header.hpp"

namespace quorb_fits::writer {

/// One card supplied by a caller, written in the order given.
struct WriteHeaderCard {
  std::string keyword;  ///< as it is to be written (no padding); long keywords become HIERARCH
  HeaderValue value;
  std::string comment;  ///< empty means no comment

  WriteHeaderCard(std::string keyword_, HeaderValue value_)
      : keyword(std::move(keyword_)), value(std::move(value_)) {}
  /// The card with its comment replaced.
  [[nodiscard]] WriteHeaderCard with_comment(std::string comment_) && {
    comment = std::move(comment_);
    return std::move(*this);
  }
};

/// The samples handed to a writer (borrowed; the caller keeps them alive during the call):
/// 1 channel, or 3 channels R, G, B interleaved or planar; rows first row first.
using F32Pixels = quorb_base::ImageView<const float>;

/// The writer's output stream and the in-memory one (shared with every file writer).
using quorb_base::ByteSink;
using quorb_base::VectorSink;

/// Size of the staging buffer samples go through.
inline constexpr std::size_t kStagingBytes = 1 << 20;

/// Succeeds for a standard keyword (1–8 of A–Z, 0–9, "_", "-") or a HIERARCH one (longer or
/// with an inner space; printable ASCII without "=", "'" and "/", no outer space); else fails
/// with Malformed "invalid FITS keyword {:?}".
[[nodiscard]] std::expected<void, FitsError> validate_keyword(std::string_view keyword);

/// The card text: one 80-character card, or several for a continued string. HISTORY and
/// COMMENT become commentary cards holding the value's text in columns 9 to 80 (no comment).
[[nodiscard]] std::expected<std::string, FitsError> encode_card(std::string_view keyword,
                                                                const HeaderValue& value,
                                                                std::string_view comment);

/// Appends " / comment" (cut at column 80) to a card of at most 76 characters, then pads it to
/// 80; a longer card gets no comment.
[[nodiscard]] std::string with_comment(std::string card, std::string_view comment);

/// The view of width × height samples of `channels` (1 or 3) in `order`, or the refusal of
/// validate_image when they are no image.
[[nodiscard]] std::expected<F32Pixels, FitsError> f32_pixels(
    std::span<const float> samples, std::size_t width, std::size_t height, std::size_t channels,
    quorb_base::ChannelOrder order = quorb_base::ChannelOrder::kInterleaved);

/// Checks the geometry, the sample count and every card before anything is written.
[[nodiscard]] std::expected<void, FitsError> validate_image(std::size_t width, std::size_t height,
                                                            std::size_t planes,
                                                            std::size_t sample_count,
                                                            std::span<const WriteHeaderCard> cards);

/// Writes `bytes`, then spaces up to the next multiple of 2880 bytes.
[[nodiscard]] std::expected<void, FitsError> write_block_padded(ByteSink& sink,
                                                                std::span<const std::byte> bytes);

/// Writes samples[first], samples[first + step], … as big-endian IEEE singles through
/// `staging` (handed to the sink each time it holds 1 MiB, and at the end).
[[nodiscard]] std::expected<void, FitsError> write_float_values(ByteSink& sink,
                                                                std::span<const float> samples,
                                                                std::size_t first, std::size_t step,
                                                                std::vector<std::byte>& staging);

/// Writes the whole file content: structural cards, the caller's cards, END, the samples as
/// planes, block padding. Does not flush, sync or close anything.
[[nodiscard]] std::expected<void, FitsError> write_f32_image_to(
    ByteSink& sink, const F32Pixels& pixels, std::span<const WriteHeaderCard> cards);

}  // namespace quorb_fits::writer
