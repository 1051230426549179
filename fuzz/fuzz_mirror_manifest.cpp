// Fuzz driver of the satellite-snapshot mirror manifest: read, its rules, the nearest entry to a
// few times (each entry's own query time included) and the cache name of the chosen entry.
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "quorb_satellites/mirror.hpp"

namespace {

namespace sat = quorb_satellites;

void nearest_to(const sat::mirror::SatelliteMirrorManifest& manifest, double unix_seconds) {
  auto t = sat::UtcTimestamp::from_unix_seconds(unix_seconds);
  if (!t) return;
  for (double window : {0.0, 43'200.0, 1.0e12}) {
    auto entry = manifest.nearest(*t, window);
    if (!entry || *entry == nullptr) continue;
    auto q = (*entry)->query_time();
    if (q)
      (void)sat::mirror::mirror_cache_path("/tmp", (*entry)->sha256, q->unix_seconds(),
                                           unix_seconds);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string url = "http://127.0.0.1:9/satellites/v1/manifest.json";
  auto manifest = sat::mirror::SatelliteMirrorManifest::read(body, url);
  if (!manifest) return 0;
  (void)manifest->validate(url);
  for (const auto& entry : manifest->snapshots) (void)entry.query_time();
  nearest_to(*manifest, 1.7e9);
  nearest_to(*manifest, 0.0);
  for (std::size_t i = 0; i < manifest->snapshots.size() && i < 4; ++i)
    if (auto q = manifest->snapshots[i].query_time()) nearest_to(*manifest, q->unix_seconds());
  return 0;
}
