// Fuzz driver of the Gaia photometry tile reader: an opened file must answer cone reads
// anywhere, and every star it returns must decode inside the format's range.
#include <cmath>

#include "fuzz_input.hpp"
#include "quorb/catalog/photometry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".bin");
  auto cat = quorb::catalog::photometry::PhotometryCatalog::open(input.path());
  if (!cat) return 0;
  for (const auto& star : cat->cone(0.0, 0.0, 180.0, 99.0F)) {
    quorb_fuzz::require(star.ra >= 0.0 && star.ra <= 360.0, "right ascension out of range");
    quorb_fuzz::require(star.dec >= -90.0 && star.dec <= 90.0, "declination out of range");
  }
  for (double dec : {-90.0, -45.0, 0.0, 30.0, 90.0}) (void)cat->cone(359.5, dec, 5.0, 12.0F);
  (void)cat->cone(std::nan(""), 0.0, 1.0, 99.0F);
  return 0;
}
