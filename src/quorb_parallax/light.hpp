// Pictures in linear light: conversion from and to display values, halving, bilinear sampling
// and the halving pyramid.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorb_parallax/error.hpp"

namespace quorb_parallax {

/// One RGB pixel in linear light.
using Rgb = std::array<float, 3>;

/// A display image as the caller gives it: width x height pixels, interleaved R, G, B floats
/// (nominally 0 to 1), row-major, top row first.
struct DisplayView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const float> samples;
};

/// An 8-bit display image: width x height x 3 bytes, row-major, R, G, B per pixel.
struct Rgb8Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

/// An RGB image in linear light; pixel (x, y) is entry y * width + x and has its centre at the
/// whole coordinates (x, y).
struct LightImage {
  std::vector<Rgb> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  /// Inverts display = 1 - e^-light on each pixel's brightest channel (clamped at 1 - 2^-16),
  /// the other channels kept in proportion. Refuses a sample count other than 3 * width * height.
  [[nodiscard]] static std::expected<LightImage, Error> from_display(const DisplayView& display);
  /// Applies 1 - e^-M to each pixel's brightest channel M, the others in proportion, rounded to
  /// bytes; only the first width x height pixels are converted.
  [[nodiscard]] Rgb8Image to_display_rgb8() const;
  /// Means of 2 x 2 blocks; each side divided by 2 rounding up, partial blocks averaged over the
  /// pixels they hold.
  [[nodiscard]] LightImage halved() const;
  /// Bilinear sample at (x, y) pixels; neighbours outside the image count as black, so the image
  /// fades out over the half pixel beyond each edge.
  [[nodiscard]] Rgb sample(float x, float y) const noexcept;
};

/// Successive halvings of an image; level 0 is the full image.
struct Pyramid {
  std::vector<LightImage> levels;

  /// Halves while both sides of the last level exceed 64 pixels.
  [[nodiscard]] static Pyramid create(LightImage image);
  /// Halves until the last level is 1 x 1 (for a non-empty image).
  [[nodiscard]] static Pyramid down_to_a_pixel(LightImage image);
};

}  // namespace quorb_parallax
