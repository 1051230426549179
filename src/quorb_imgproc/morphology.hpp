// Grey-level erosion and dilation of 8-bit images over OpenCV structuring elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorb_base/large_buffer.hpp"

namespace quorb_imgproc::morphology {

/// Shape codes of StructuringElement::create; any other code builds the cross.
enum class ElementShape : std::uint8_t { kRect = 0, kEllipse = 1, kCross = 2 };

/// Border rule of morphology (its own numbering; ignore leaves outside positions out).
enum class BorderMode : std::uint8_t { kIgnore = 0, kReplicate = 1, kReflect = 2, kReflect101 = 3 };

/// A ksize x ksize element: mask cells 1 for members; anchor at (rows / 2, columns / 2).
struct StructuringElement {
  std::vector<std::uint8_t> mask;
  std::size_t kw = 0;
  std::size_t kh = 0;

  /// Builds the element; ksize must be at least 1.
  [[nodiscard]] static StructuringElement create(ElementShape shape, std::size_t ksize);
};

/// Minimum over the element.
[[nodiscard]] std::vector<std::uint8_t> erode(std::span<const std::uint8_t> image,
                                              std::size_t width, std::size_t height,
                                              const StructuringElement& element, BorderMode border);
/// Maximum over the element.
[[nodiscard]] std::vector<std::uint8_t> dilate(std::span<const std::uint8_t> image,
                                               std::size_t width, std::size_t height,
                                               const StructuringElement& element,
                                               BorderMode border);
/// The common worker: dilation when `dilate`, else erosion.
[[nodiscard]] std::vector<std::uint8_t> morph(std::span<const std::uint8_t> image,
                                              std::size_t width, std::size_t height,
                                              const StructuringElement& element, BorderMode border,
                                              bool dilate);
/// `morph` into `out` (width x height bytes, contents ignored, not overlapping `image`).
void morph_into(std::span<const std::uint8_t> image, std::size_t width, std::size_t height,
                const StructuringElement& element, BorderMode border, bool dilate,
                std::span<std::uint8_t> out);
/// `morph` into a large buffer that the worker fills without clearing it first (huge pages for
/// large images); the form the Python functions hand to NumPy.
[[nodiscard]] quorb_base::LargeBuffer<std::uint8_t> morph_buffer(
    std::span<const std::uint8_t> image, std::size_t width, std::size_t height,
    const StructuringElement& element, BorderMode border, bool dilate);

}  // namespace quorb_imgproc::morphology
