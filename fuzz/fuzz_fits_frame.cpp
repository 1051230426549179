// Fuzz driver of the stacking frame reader (FITS into a linear frame with its metadata).
#include "fuzz_input.hpp"
#include "quorb_stacking/fits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".fits");
  auto frame = quorb_stacking::fits::FitsFrame::open(input.path());
  if (frame) (void)frame->metadata();
  return 0;
}
