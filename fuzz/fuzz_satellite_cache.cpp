// Fuzz driver of the satellite element cache readers: the input's first line names a file of
// the cache directory and the rest is its content. The inventories of the three providers read
// the name; the file is then read as each provider reads a cached snapshot (the active set as
// OMM JSON, SatChecker answers and mirror snapshots as TLE, the latter verified by digest).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "quorb_satellites/cache.hpp"
#include "quorb_satellites/catalog.hpp"
#include "quorb_satellites/history.hpp"
#include "quorb_satellites/mirror.hpp"

namespace {

namespace fs = std::filesystem;
namespace sat = quorb_satellites;

constexpr std::string_view kAddress = "http://127.0.0.1:9/tools/tles-at-epoch/";
constexpr std::string_view kBase = "http://127.0.0.1:9/satellites/v1";

// One cache directory per process, emptied after every input and removed at exit.
class CacheDir {
 public:
  CacheDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorb-fuzz-cache-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  CacheDir(const CacheDir&) = delete;
  CacheDir& operator=(const CacheDir&) = delete;
  ~CacheDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

const fs::path& cache_dir() {
  static const CacheDir dir;
  return dir.path();
}

// A name the directory can hold as one entry; others fall back to a fixed one.
std::string entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200 ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return "celestrak-active-0.json";
  return std::string(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string name = entry_name(input.substr(0, eol));
  const std::string_view content =
      eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  const fs::path file = cache_dir() / name;
  {
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) std::abort();
  }

  if (auto managed = sat::cache::managed_cache_inventory_in(cache_dir())) {
    for (const auto& snapshot : *managed) {
      (void)sat::cache::snapshot_retrieved_at(snapshot.path, snapshot.time);
      auto text = sat::cache::read_cache_file(snapshot.path);
      if (!text || sat::cache::utf8_error_text(*text)) continue;
      (void)sat::SatelliteCatalog::from_omm_json(std::move(*text), std::string(kBase));
    }
  }
  if (auto answers = sat::history::history_inventory_in(cache_dir(), kAddress)) {
    for (const auto& snapshot : *answers) {
      auto text = sat::cache::read_cache_file(snapshot.path);
      if (text) (void)sat::history::parsed_snapshot(std::move(*text), snapshot);
    }
  }
  if (auto mirrored = sat::mirror::mirror_inventory_in(cache_dir(), kBase)) {
    for (const auto& snapshot : *mirrored) {
      auto bytes = sat::cache::read_cache_file(snapshot.path);
      if (bytes) (void)sat::mirror::parsed_snapshot(std::move(*bytes), snapshot);
    }
  }
  std::error_code ignored;
  fs::remove(file, ignored);
  return 0;
}
