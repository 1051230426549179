// Fuzz driver of the catalog bundle manifest reader: parse with its rules, then the plans for
// every file, for one standard and one optional file, and for a name the bundle does not have.
#include <string_view>

#include "fuzz_input.hpp"
#include "quorb_download/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace manifest = quorb_download::manifest;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = manifest::BundleManifestDocument::parse(bytes);
  if (!parsed) return 0;
  quorb_fuzz::require(parsed->validate().has_value(), "a parsed manifest breaks its own rules");
  (void)parsed->version_number();
  for (const auto& file : parsed->files) (void)manifest::quote_text(file.name);
  (void)parsed->plan(manifest::CatalogSet::all());
  (void)parsed->plan(manifest::CatalogSet::named({"objects.bin", "star-distances.bin"}));
  (void)parsed->plan(manifest::CatalogSet::named({"no-such-file.bin"}));
  return 0;
}
