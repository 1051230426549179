#include "quorb_stacking/batch/tiles.hpp"

#include <gtest/gtest.h>

namespace quorb_stacking::batch {
namespace {

TEST(BatchTiles, TileSizeTable) {
  struct Case {
    std::size_t c;
    std::uint64_t n;
    std::size_t samples;
  };
  for (const Case& k :
       {Case{1, 1, 1024}, Case{1, 64, 1024}, Case{1, 65, 960}, Case{1, 100, 640}, Case{1, 200, 320},
        Case{1, 1023, 64}, Case{1, 1024, 64}, Case{1, 1025, 64}, Case{1, 4294967295ull, 64},
        Case{3, 1, 3072}, Case{3, 21, 3072}, Case{3, 22, 2880}, Case{3, 100, 576},
        Case{3, 341, 192}, Case{3, 342, 192}, Case{3, 70000, 192}}) {
    EXPECT_EQ(tile_samples(k.c, k.n), k.samples) << k.c << " channel(s), " << k.n << " frames";
  }
}

TEST(BatchTiles, PackCodesFillsSlotsAcrossWords) {
  std::vector<unsigned char> codes(40);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<unsigned char>(1 + i % 2);
  std::vector<std::uint64_t> words(3, 0);
  pack_codes(words, 30, codes);
  // Slots 30, 31 of word 0, then 32 codes in word 1, then 6 in word 2.
  EXPECT_EQ(words[0], (std::uint64_t{1} << 60) | (std::uint64_t{2} << 62));
  EXPECT_EQ(words[1], 0x9999999999999999ull);  // codes 1,2 repeating from slot 0
  EXPECT_EQ(words[2], 0x999ull);
  std::vector<std::uint64_t> aligned(2, 0);
  pack_codes(aligned, 0, std::span<const unsigned char>(codes).first(33));
  EXPECT_EQ(aligned[0], 0x9999999999999999ull);
  EXPECT_EQ(aligned[1], 1u);
  std::vector<std::uint64_t> short_words(1, 0);
  EXPECT_THROW(pack_codes(short_words, 30, codes), std::logic_error);
  EXPECT_THROW(pack_codes(aligned, 32, codes), std::logic_error);
}

TEST(BatchTiles, MismatchedTileLengthsAreInternalFaults) {
  const Rejection rejection = Rejection::create(2, {});
  const auto w = ChannelWeights<1>::unit(2);
  std::vector<float> a(10, 1.0f), b(5, 1.0f);
  std::vector<std::span<const float>> bands{a, b};
  std::vector<FrameTally> totals(2);
  TileInputs<1> in;
  in.bands = bands;
  in.weights = w.entries;
  in.rejection = &rejection;
  in.totals = totals;
  Outputs out(10, false);
  TileScratch scratch(8, 2);
  EXPECT_THROW((integrate_tile<1, false>(in, 8, scratch, 0, out.chunk_mut(0, 10, 8, 0))),
               std::logic_error);
  TileScratch small(4, 2);
  b.resize(10, 1.0f);
  bands[1] = b;
  EXPECT_THROW((integrate_tile<1, false>(in, 8, small, 0, out.chunk_mut(0, 10, 8, 0))),
               std::logic_error);
}

}  // namespace
}  // namespace quorb_stacking::batch
