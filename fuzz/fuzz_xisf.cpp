// Fuzz driver of the XISF reader: a monolithic unit, or a distributed unit's header file when
// the input does not start with the monolithic signature.
#include <cstring>

#include "fuzz_input.hpp"
#include "quorb_xisf/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool monolithic = size >= 8 && std::memcmp(data, "XISF0100", 8) == 0;
  const quorb_fuzz::TempInput input(data, size, monolithic ? ".xisf" : ".xish");
  auto read = quorb_xisf::read_path(input.path(), true);
  (void)read;
  return 0;
}
