// Fuzz driver of the object distance file reader: parse, then lookups and estimates.
#include <cstddef>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "quorb/catalog/distances.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::byte> bytes(size);
  // parse takes its bytes as std::byte, so the input is copied into that form before being moved
  // in.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(data[i]);
  auto distances = quorb::catalog::distances::ObjectDistances::parse(std::move(bytes));
  if (!distances) return 0;
  // The ids are looked up whether or not the file holds them, the empty id included.
  for (const char* id : {"", "0", "1", "M 31", "NGC 224", "legacy:ordinal:0"})
    (void)distances->get(id);
  // Kinds 0 to 19 each build an object whose id is the kind's decimal text and whose aliases are
  // fixed, so for kind 1 the id and the alias "1" coincide.
  for (std::uint8_t kind = 0; kind < 20; ++kind) {
    quorb::objects::SkyObject object;
    object.kind = kind;
    object.metadata.id = std::to_string(kind);
    object.metadata.aliases = {"M 31", "1"};
    (void)distances->estimate(object);
  }
  return 0;
}
