// Fuzz driver of the picture decoders (PNG, JPEG, TIFF), picked by content.
#include "fuzz_input.hpp"
#include "quorb_picture/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".img");
  auto picture = quorb_picture::decode_file(input.path());
  (void)picture;
  return 0;
}
