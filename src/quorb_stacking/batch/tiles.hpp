// One band of every frame integrated tile by tile: all three passes run inside a tile over its
// samples in every frame, with a per-job scratch; tiles land in their output chunk, in the
// frames' fate words (atomic OR) and in the per-frame totals (atomic addition).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorb_stacking/batch/options.hpp"
#include "quorb_stacking/batch/rejection.hpp"

namespace quorb_stacking::batch {

/// Samples of one tile: the largest multiple of 64 pixels whose samples in all frames fit in
/// 256 KiB, bounded to 64..1024 pixels, times the channel count.
[[nodiscard]] std::size_t tile_samples(std::size_t channels, std::uint64_t frames);

/// What every tile of one band reads.
template <std::size_t C>
struct TileInputs {
  /// Per frame in run order, the band's L samples.
  std::span<const std::span<const float>> bands;
  std::span<const WeightEntry<C>> weights;
  const Rejection* rejection = nullptr;
  /// Per-frame totals, updated atomically.
  std::span<FrameTally> totals;
  const BatchStackOptions* options = nullptr;  // its stop probe
  /// Per frame ceil(samples / 32) fate words, updated atomically; empty when fates are not kept.
  std::span<std::vector<std::uint64_t>> fates;
  /// Index within a frame of the band's first sample.
  std::uint64_t band_start = 0;
};

/// The scratch of one job of the tile loop, for tiles of at most `tile_samples` samples.
struct TileScratch {
  TileScratch(std::size_t tile_samples, std::size_t frames);
  std::size_t tile_samples;
  std::size_t frames;
  std::vector<FirstEstimate> firsts;
  std::vector<Moments> moments;
  std::vector<std::uint64_t> included;
  std::vector<unsigned char> codes;
  std::vector<std::uint64_t> code_words;
  std::vector<FrameTally> tallies;
};

/// ORs 2-bit `codes` into `words`, the first into slot `first_slot` (0..31) of word 0. Too few
/// words or a slot above 31 is an internal fault.
void pack_codes(std::span<std::uint64_t> words, unsigned first_slot,
                std::span<const unsigned char> codes);

/// Integrates tile `tile_index` of the band into `chunk` (its n samples).
template <std::size_t C, bool kWeighted>
void integrate_tile(const TileInputs<C>& inputs, std::size_t tile_samples, TileScratch& scratch,
                    std::size_t tile_index, OutputChunk chunk);

/// The band's tile loop over samples band_start .. band_start + length - 1 of the outputs.
template <std::size_t C, bool kWeighted>
void integrate_band_tiles(const TileInputs<C>& inputs, std::size_t tile_samples, std::size_t length,
                          Outputs& outputs);

}  // namespace quorb_stacking::batch
