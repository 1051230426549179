// Band tiles of the band-wise reintegration.
#include "quorb_stacking/batch/tiles.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "quorb_base/pool.hpp"
#include "quorb_stacking/batch/passes.hpp"

namespace quorb_stacking::batch {

// Example: 1 channel and 65 frames give q = 260 bytes per pixel, d = 262144/260 = 1008, rounded
// down to 960 pixels.
std::size_t tile_samples(std::size_t channels, std::uint64_t frames) {
  std::uint64_t q = 0;
  // Each pixel costs 4 bytes per float sample, per channel, per frame; on overflow or above 256
  // KiB per pixel, d becomes 0 and the 64-pixel floor applies.
  const bool overflow = __builtin_mul_overflow(std::uint64_t{4} * channels, frames, &q);
  const std::uint64_t d = overflow || q > 262144 ? 0 : 262144 / q;
  std::uint64_t p = std::min<std::uint64_t>(std::max<std::uint64_t>(d, 64), 1024);
  // Rounding down to a multiple of 64 pixels keeps tile_samples a multiple of 64, so a full tile
  // fills whole 64-bit inclusion words per frame.
  p &= ~std::uint64_t{63};
  return static_cast<std::size_t>(p) * channels;
}

// included holds one bit per sample per frame, in whole 64-bit words. code_words gets one spare
// word because a tile starting mid-word in the fate array spans one extra word.
TileScratch::TileScratch(std::size_t tile_samples_, std::size_t frames_)
    : tile_samples(tile_samples_),
      frames(frames_),
      firsts(tile_samples_),
      moments(tile_samples_),
      included(frames_ * ((tile_samples_ + 63) / 64)),
      codes(tile_samples_),
      code_words((tile_samples_ + 31) / 32 + 1),
      tallies(frames_) {}

void pack_codes(std::span<std::uint64_t> words, unsigned first_slot,
                std::span<const unsigned char> codes) {
  // Each 64-bit word holds 32 two-bit slots, so the first slot must be 0..31.
  if (first_slot > 31) throw std::logic_error("a fate slot lies within its word");
  const std::size_t m = codes.size();
  if (m == 0) return;
  // Example: 40 codes from slot 30 need (40+30+31)/32 = 3 words.
  const std::size_t needed = (m + first_slot + 31) / 32;
  if (words.size() < needed) throw std::logic_error("packed codes need room for every code");
  // head is the number of slots left in word 0; with first_slot 0 it is 0, the lead loop is
  // skipped, and w0 = 0 starts aligned at word 0.
  const std::size_t head = (32 - first_slot) % 32;
  const std::size_t lead = std::min(m, head);
  for (std::size_t i = 0; i < lead; ++i) {
    // Codes are ORed in, so bits already present in the words are kept; callers zero the words
    // first.
    words[0] |= std::uint64_t{codes[i]} << (2 * (first_slot + i));
  }
  const std::size_t w0 = first_slot != 0 ? 1 : 0;
  for (std::size_t i = lead; i < m; ++i) {
    const std::size_t rest = i - lead;
    words[w0 + rest / 32] |= std::uint64_t{codes[i]} << (2 * (rest % 32));
  }
}

template <std::size_t C, bool kWeighted>
void integrate_tile(const TileInputs<C>& in, std::size_t tile_samples, TileScratch& scratch,
                    std::size_t tile_index, OutputChunk chunk) {
  const std::size_t frames = in.bands.size();
  const std::size_t n = chunk.value.size();
  const std::size_t offset = tile_index * tile_samples;
  // Lengths are checked before any work; a mismatch is an internal fault and throws logic_error.
  if (n == 0 || n > tile_samples || scratch.tile_samples < n || scratch.frames < frames ||
      in.weights.size() < frames || in.totals.size() < frames ||
      (!in.fates.empty() && in.fates.size() < frames) || chunk.m2.size() != n ||
      chunk.coverage.size() != n || chunk.rejected.size() != n ||
      (kWeighted && chunk.weight_sum.size() != n)) {
    throw std::logic_error("a band tile needs matching lengths");
  }
  for (const auto& band : in.bands) {
    if (band.size() < offset + n) throw std::logic_error("a band tile lies within the band");
  }
  // A stop request abandons the tile before anything is written, leaving both the chunk and the
  // totals untouched.
  if (in.options != nullptr && in.options->stopped()) return;
  const Rejection& rejection = *in.rejection;
  std::span<FirstEstimate> firsts(scratch.firsts.data(), n);
  // Scratch is reused across a job's tiles, so the estimates are reset for each tile.
  std::fill(firsts.begin(), firsts.end(), FirstEstimate{});
  for (std::size_t f = 0; f < frames; ++f) {
    estimate_chunk<C>(firsts, in.bands[f].subspan(offset, n), in.weights[f]);
  }
  // The per-sample first estimates from all frames are finished with the rejection table before
  // refine_chunk reads them.
  finish_chunk(firsts, rejection);
  std::span<Moments> moments(scratch.moments.data(), n);
  std::fill(moments.begin(), moments.end(), Moments{});
  const std::size_t bit_words = (n + 63) / 64;
  // The inclusion bits of every frame are cleared per tile, for the same reuse reason.
  std::fill_n(scratch.included.begin(), frames * bit_words, 0);
  for (std::size_t f = 0; f < frames; ++f) {
    refine_chunk<C>(moments, firsts, in.bands[f].subspan(offset, n), in.weights[f], rejection,
                    std::span<std::uint64_t>(scratch.included).subspan(f * bit_words, bit_words));
  }
  // start is the tile's first sample within the frame, and s0 is its slot in the fate word; for
  // example, start 1000 falls in word 31, slot 8.
  const std::uint64_t start = in.band_start + offset;
  const unsigned s0 = static_cast<unsigned>(start % 32);
  const std::size_t e_words = (n + s0 + 31) / 32;
  for (std::size_t f = 0; f < frames; ++f) {
    std::span<const float> x = in.bands[f].subspan(offset, n);
    std::span<const std::uint64_t> bits =
        std::span<const std::uint64_t>(scratch.included).subspan(f * bit_words, bit_words);
    const WeightEntry<C>& w = in.weights[f];
    FrameTally tally;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = j % C;
      // Reads bit j of this frame's inclusion words, as filled in by refine_chunk.
      const bool included = ((bits[j / 64] >> (j % 64)) & 1u) != 0;
      const unsigned code = rules::final_code<kWeighted>(chunk, moments[j], j, x[j], included,
                                                         w.weights[k], w.inverses[k], rejection);
      // A nonzero code counts as considered, and code 2 also counts as integrated.
      if (code != 0) tally.considered += 1;
      if (code == 2) tally.integrated += 1;
      scratch.codes[j] = static_cast<unsigned char>(code);
    }
    if (!in.fates.empty()) {
      std::vector<std::uint64_t>& frame_words = in.fates[f];
      // Codes are packed in local scratch and then ORed atomically word by word, because another
      // tile can share the boundary fate word when tiles do not start on a multiple of 32;
      // all-zero words are skipped.
      const std::size_t first_word = static_cast<std::size_t>(start / 32);
      if (frame_words.size() < first_word + e_words) {
        throw std::logic_error("fate words cover every sample of the frame");
      }
      std::span<std::uint64_t> packed(scratch.code_words.data(), e_words);
      std::fill(packed.begin(), packed.end(), 0);
      pack_codes(packed, s0, std::span<const unsigned char>(scratch.codes.data(), n));
      for (std::size_t e = 0; e < e_words; ++e) {
        if (packed[e] == 0) continue;
        std::atomic_ref<std::uint64_t>(frame_words[first_word + e])
            .fetch_or(packed[e], std::memory_order_relaxed);
      }
    }
    // Per-frame tallies are kept locally and added to the shared totals once per frame, below.
    scratch.tallies[f] = tally;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    // Relaxed atomic additions are used, because other jobs add to the same per-frame totals.
    std::atomic_ref<std::uint64_t>(in.totals[f].considered)
        .fetch_add(scratch.tallies[f].considered, std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(in.totals[f].integrated)
        .fetch_add(scratch.tallies[f].integrated, std::memory_order_relaxed);
  }
}

template <std::size_t C, bool kWeighted>
void integrate_band_tiles(const TileInputs<C>& inputs, std::size_t tile_samples, std::size_t length,
                          Outputs& outputs) {
  if (length == 0) throw std::logic_error("a band holds at least one row");
  const std::size_t start = static_cast<std::size_t>(inputs.band_start);
  // The band is cut into tile_samples-sized chunks, and the last chunk may be shorter.
  const std::size_t tiles = Outputs::chunk_count(start, start + length, tile_samples);
  // Each job builds one scratch and reuses it for every tile in its range.
  quorb_base::pool::parallel_for(0, tiles, 1, [&](std::size_t lo, std::size_t hi) {
    TileScratch scratch(tile_samples, inputs.bands.size());
    for (std::size_t k = lo; k < hi; ++k) {
      integrate_tile<C, kWeighted>(inputs, tile_samples, scratch, k,
                                   outputs.chunk_mut(start, start + length, tile_samples, k));
    }
  });
}

// Only these combinations are instantiated: one channel unweighted or weighted, and three channels
// weighted.
template void integrate_tile<1, false>(const TileInputs<1>&, std::size_t, TileScratch&, std::size_t,
                                       OutputChunk);
template void integrate_tile<1, true>(const TileInputs<1>&, std::size_t, TileScratch&, std::size_t,
                                      OutputChunk);
template void integrate_tile<3, true>(const TileInputs<3>&, std::size_t, TileScratch&, std::size_t,
                                      OutputChunk);
template void integrate_band_tiles<1, false>(const TileInputs<1>&, std::size_t, std::size_t,
                                             Outputs&);
template void integrate_band_tiles<1, true>(const TileInputs<1>&, std::size_t, std::size_t,
                                            Outputs&);
template void integrate_band_tiles<3, true>(const TileInputs<3>&, std::size_t, std::size_t,
                                            Outputs&);

}  // namespace quorb_stacking::batch
