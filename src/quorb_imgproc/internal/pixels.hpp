// Pixel plumbing shared by the image operations: size checks, padded rows, row loops.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorb_base/pool.hpp"
#include "quorb_imgproc/border.hpp"

namespace quorb_imgproc::internal {

/// Images of at least this many samples run their parallel loops on the pool.
inline constexpr std::size_t kParallelSamples = 16384;
/// Chunk length of the parallel sample-wise loops.
inline constexpr std::size_t kChunkSamples = 4096;

/// The buffer-length precondition of every operation; always checked (a broken invariant).
inline void require_samples(std::size_t length, std::size_t width, std::size_t height) {
  if (height != 0 && width > SIZE_MAX / height) throw std::length_error("image size overflows");
  if (length != width * height) {
    throw std::logic_error("buffer holds " + std::to_string(length) + " samples, expected " +
                           std::to_string(width) + " x " + std::to_string(height));
  }
}

/// Copies row[0 .. n) into out[0 .. left + n + right), the margins filled by the border rule.
template <typename T>
void pad_row(const T* row, std::size_t n, std::size_t left, std::size_t right,
             border::BorderMode mode, T* out) {
  const auto sn = static_cast<std::int64_t>(n);
  for (std::size_t j = 0; j < left; ++j) {
    const auto p = static_cast<std::int64_t>(j) - static_cast<std::int64_t>(left);
    out[j] = row[border::map_index(p, sn, mode)];
  }
  for (std::size_t j = 0; j < n; ++j) out[left + j] = row[j];
  for (std::size_t j = 0; j < right; ++j) {
    out[left + n + j] = row[border::map_index(sn + static_cast<std::int64_t>(j), sn, mode)];
  }
}

/// Runs body(lo, hi) over rows [0, rows): on the pool when `parallel`, else here in one piece.
template <typename Body>
void for_rows(std::size_t rows, bool parallel, Body&& body) {
  if (rows == 0) return;
  if (parallel) {
    quorb_base::pool::parallel_for(0, rows, 1, body);
  } else {
    body(std::size_t{0}, rows);
  }
}

/// Runs body(lo, hi) over samples [0, n) in chunks of kChunkSamples on the pool when `parallel`.
template <typename Body>
void for_chunks(std::size_t n, bool parallel, Body&& body) {
  if (n == 0) return;
  if (!parallel) {
    body(std::size_t{0}, n);
    return;
  }
  const std::size_t chunks = (n + kChunkSamples - 1) / kChunkSamples;
  quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
    body(lo * kChunkSamples, std::min(n, hi * kChunkSamples));
  });
}

}  // namespace quorb_imgproc::internal
