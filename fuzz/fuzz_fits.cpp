// Fuzz driver of the FITS image reader (plain and tile-compressed images) and its conversion to
// physical values.
#include <utility>

#include "fuzz_input.hpp"
#include "quorb_fits/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".fits");
  auto image = quorb_fits::FitsImage::read_path(input.path());
  if (image) {
    const std::vector<float> values = std::move(*image).into_physical_f32();
    (void)values;
  }
  return 0;
}
