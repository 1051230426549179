// Fuzz driver of the OMM JSON reader: one message or an array of them into a catalog, and the
// model of the first decoded records started and run at their epoch and a day either side.
#include <string>
#include <string_view>

#include "fuzz_elements.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto catalog = quorb_satellites::SatelliteCatalog::from_omm_json(std::move(text), "fuzz.json");
  if (catalog) quorb_fuzz::propagate_first(*catalog);
  return 0;
}
