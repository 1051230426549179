// XISF sample decoding into the image model's storages, planar re-arrangement and CIELab to RGB.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quorb_fits/image.hpp"
#include "quorb_xisf/error.hpp"
#include "quorb_xisf/image_element.hpp"

namespace quorb_xisf {

namespace internal {
class ByteReader;
}

/// An empty storage for `format` with room for `count` samples.
[[nodiscard]] std::expected<quorb_fits::FitsSamples, XisfError> empty_pixels(SampleFormat format,
                                                                             std::uint64_t count);
/// Appends the whole samples `bytes` hold, converted per the format.
[[nodiscard]] std::expected<void, XisfError> append_decoded(quorb_fits::FitsSamples& samples,
                                                            std::span<const std::uint8_t> bytes,
                                                            bool big_endian, SampleFormat format);
/// Reads exactly the image's samples from `reader` in 1 MiB chunks.
[[nodiscard]] std::expected<quorb_fits::FitsSamples, XisfError> decode_reader(
    internal::ByteReader& reader, const XisfImageInfo& image);
/// Decodes a buffer of uncompressed, unshuffled samples.
[[nodiscard]] std::expected<quorb_fits::FitsSamples, XisfError> decode_bytes(
    std::span<const std::uint8_t> bytes, const XisfImageInfo& image);
/// Decodes a byte-shuffled buffer whose item size is the sample size.
[[nodiscard]] std::expected<quorb_fits::FitsSamples, XisfError> decode_shuffled(
    std::span<const std::uint8_t> bytes, const XisfImageInfo& image);
/// Pixel-interleaved samples to planes, in place.
void planar_from_normal(quorb_fits::FitsSamples& samples, std::uint64_t channels);
/// Replaces the planar L, a, b samples of a three-channel image by RGB values.
[[nodiscard]] std::expected<void, XisfError> rgb_from_lab(quorb_fits::FitsSamples& samples,
                                                          const XisfImageInfo& image);

}  // namespace quorb_xisf
