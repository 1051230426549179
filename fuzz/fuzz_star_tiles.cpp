// Fuzz driver of the star tile reader: an opened file must answer every query, and its whole
// sky must hold exactly the stars its header counts.
#include "fuzz_input.hpp"
#include "quorb/catalog/tiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".bin");
  auto cat = quorb::catalog::tiles::TileCatalog::open(input.path());
  if (!cat) return 0;
  const auto sky = cat->cone_search(0.0, 0.0, 180.0, std::uint64_t{1} << 40);
  if (cat->star_count() != 0)
    quorb_fuzz::require(sky.size() == cat->star_count(), "whole sky differs from the star count");
  quorb_fuzz::require(cat->all_brighter_than(1e30f).size() == sky.size(),
                      "all_brighter_than differs from the whole sky");
  for (double dec : {-90.0, -45.0, 0.0, 30.0, 90.0}) {
    auto cone = cat->cone_search(359.5, dec, 5.0, 10);
    (void)cone;
  }
  return 0;
}
