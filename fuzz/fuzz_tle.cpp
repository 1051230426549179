// Fuzz driver of the TLE reader: two- and three-line element text into a catalog, and the
// model of the first decoded records started and run at their epoch and a day either side.
#include <string>
#include <string_view>

#include "fuzz_elements.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto catalog = quorb_satellites::SatelliteCatalog::from_tle_text(std::move(text), "fuzz.tle");
  if (catalog) quorb_fuzz::propagate_first(*catalog);
  return 0;
}
