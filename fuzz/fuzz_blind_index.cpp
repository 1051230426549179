// Fuzz driver of the blind pattern index: open, key lookups and the candidates they name.
#include <algorithm>

#include "fuzz_input.hpp"
#include "quorb/blind/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".bin");
  auto index = quorb::blind::BlindIndex::open(input.path());
  if (!index) return 0;
  const auto visit = [&](std::uint64_t position) {
    auto candidate = index->checked_candidate_at(position);
    // A candidate is passed to pattern_at only when it is below pattern_count, so
    // checked_candidate_at may return any value without an out-of-range pattern read.
    if (candidate && *candidate < index->pattern_count()) (void)index->pattern_at(*candidate);
  };
  for (std::uint64_t key : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{12345},
                            std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    auto range = index->lookup(key);
    if (!range) continue;
    // Each lookup range is visited for at most 64 positions from its start; a range of 10 to 500
    // visits positions 10 through 73.
    for (std::uint64_t p = range->start; p < range->end && p < range->start + 64; ++p) visit(p);
  }
  // The bound reaches one position past the last candidate, so checked_candidate_at also sees a
  // position it must refuse; with 3 candidates, positions 0 to 3 are visited.
  for (std::uint64_t p = 0; p < std::min<std::uint64_t>(index->candidate_count() + 1, 64); ++p)
    visit(p);
  return 0;
}
