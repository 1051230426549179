// The flat scratch integration's working memory: the per-worker blocks against the budget.
#include "quorb_stacking/master/flat_scratch.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/test_support/expected.hpp"

namespace quorb_stacking::master {
namespace {

TEST(FlatBlock, EveryWorkersBlockFitsTheBudgetWhateverTheInputCount) {
  const struct {
    std::uint64_t inputs, positions;
  } cases[] = {{2, 1024},    {100, 1024},   {16000, 1024}, {16383, 1023},
               {65536, 254}, {1048576, 14}, {8388607, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs);
    auto tile = flat_tile_length(100000000, c.inputs, kFlatBudgetBytes);
    ASSERT_OK(tile);
    const std::uint64_t p = flat_block_positions(*tile);
    EXPECT_EQ(p, c.positions);
    // A block takes no more than the tile buffer: with it, the tile's output share and the
    // per-input bookkeeping it still fits the budget.
    EXPECT_LE(4 * c.inputs * p + 4 * *tile + 4 * c.inputs, kFlatBudgetBytes);
  }
  // A short image: the block is no wider than the image.
  EXPECT_EQ(flat_block_positions(*flat_tile_length(10, 2, kFlatBudgetBytes)), 10u);
}

// N inputs of S positions: every value at position p is 1 + p % 13, except input p % N, which
// is 1000 higher and so the one value rejected there.
std::expected<IntegratedFlat, Error> one_outlier_each(std::uint64_t n, std::uint64_t s,
                                                      std::uint64_t budget) {
  QUORB_ASSIGN_OR_RETURN(auto scratch, FlatScratch::create());
  std::vector<float> input(s);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t p = 0; p < s; ++p)
      input[p] = static_cast<float>(1 + p % 13) + (p % n == i ? 1000.0f : 0.0f);
    QUORB_TRY(scratch.append(input, {}));
  }
  return std::move(scratch).integrate_with_budget(3, 3, std::nullopt, {}, {}, budget);
}

TEST(FlatBlock, ManyInputsCombineAsBeforeWithBlocksNarrowerThanAChunk) {
  constexpr std::uint64_t kInputs = 3000, kSamples = 2500;
  std::vector<float> want(kSamples);
  for (std::uint64_t p = 0; p < kSamples; ++p) want[p] = static_cast<float>(1 + p % 13);
  // The whole image in one tile (three chunks, the last one short), then tiles of 300
  // positions, so blocks of 300.
  const std::uint64_t narrow = 4 * kInputs * 300 + 4 * 300 + 4 * kInputs;
  ASSERT_EQ(flat_block_positions(*flat_tile_length(kSamples, kInputs, narrow)), 300u);
  for (std::uint64_t budget : {kFlatBudgetBytes, narrow}) {
    SCOPED_TRACE(budget);
    auto flat = one_outlier_each(kInputs, kSamples, budget);
    ASSERT_OK(flat);
    EXPECT_EQ(flat->samples, want);
    EXPECT_EQ(flat->rejected_samples, kSamples);
    EXPECT_EQ(flat->accepted_samples, kSamples * (kInputs - 1));
    EXPECT_EQ(flat->minimum_coverage, kInputs - 1);
    EXPECT_EQ(flat->maximum_coverage, kInputs - 1);
    EXPECT_EQ(flat->input_tallies[7], (InputStatistics{kSamples - 1, 1, 0}));
    EXPECT_EQ(flat->input_tallies[kSamples], (InputStatistics{kSamples, 0, 0}));
  }
}

}  // namespace
}  // namespace quorb_stacking::master
