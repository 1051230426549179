// Fuzz driver of the object catalog readers (legacy stream, v3 section, v4 container): open,
// identity, footprint queries and the geometries of the objects found.
#include <algorithm>

#include "fuzz_input.hpp"
#include "quorb/catalog/distances.hpp"
#include "quorb/objects/objects.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".bin");
  auto catalog = quorb::objects::ObjectCatalog::open(input.path());
  if (!catalog) return 0;
  (void)quorb::catalog::distances::catalog_identity(*catalog);
  // Wide fields (about 55 degrees) at a few centres, the poles and right ascension 0 included.
  for (const auto& [ra, dec] : {std::pair{0.0, 0.0}, std::pair{10.0, 41.0}, std::pair{180.0, -30.0},
                                std::pair{83.0, 89.0}, std::pair{300.0, -89.0}}) {
    quorb::wcs::Wcs w;
    w.crval = {ra, dec};
    w.crpix = {1000.0, 1000.0};
    w.cd = {{{-100.0 / 3600.0, 0.0}, {0.0, 100.0 / 3600.0}}};
    auto placed = catalog->objects_in_footprint(w, 2000, 2000);
    if (!placed) continue;
    const std::size_t n = std::min<std::size_t>(placed->size(), 16);
    for (std::size_t i = 0; i < n; ++i) (void)catalog->geometries((*placed)[i].object.metadata.id);
  }
  return 0;
}
