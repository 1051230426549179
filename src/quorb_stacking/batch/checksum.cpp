// Golden-ratio and MurmurHash3-finaliser mixing of sample bits, summed chunk by chunk.
#include "quorb_stacking/batch/checksum.hpp"

#include <atomic>
#include <bit>

#include "quorb_base/pool.hpp"

namespace quorb_stacking::batch {

namespace {

// A fixed chunk size makes the result independent of how parallel_for splits the work.
constexpr std::size_t kChunk = 65536;

std::uint64_t chunk_value(std::span<const float> samples, std::uint64_t c) {
  std::uint32_t sum = 0;
  for (std::size_t j = 0; j < samples.size(); ++j) {
    // XORing in the sample's index within its chunk, scaled by a constant, makes swapped samples
    // change the sum.
    std::uint32_t x =
        std::bit_cast<std::uint32_t>(samples[j]) ^ (static_cast<std::uint32_t>(j) * 0x9E3779B9u);
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    sum += x;
  }
  // The chunk index fills the high 32 bits before the final multiply, so equal chunks at different
  // positions give different values.
  return ((c << 32) | sum) * 0x9E3779B97F4A7C15ull;
}

}  // namespace

std::uint64_t sample_checksum(std::span<const float> samples) {
  const std::size_t chunks = (samples.size() + kChunk - 1) / kChunk;
  std::atomic<std::uint64_t> total{0};
  quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
    std::uint64_t local = 0;
    for (std::size_t c = lo; c < hi; ++c) {
      local += chunk_value(
          samples.subspan(c * kChunk, std::min(kChunk, samples.size() - c * kChunk)), c);
    }
    // Addition commutes, so relaxed atomics suffice and the total does not depend on the order in
    // which chunks finish.
    total.fetch_add(local, std::memory_order_relaxed);
  });
  // XORing in the length separates spans that differ only in size. An empty span has no chunks and
  // gives 0.
  return static_cast<std::uint64_t>(samples.size()) ^ total.load();
}

}  // namespace quorb_stacking::batch
