// The catalog manager without a reachable server: cache root, manifest cache and freshness,
// cached objects, directories and artifact locks.
#include "quorb_download/catalog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorb_base/digest.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_download/bundle.hpp"

namespace quorb_download::catalog {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;
using namespace std::chrono_literals;

// A loopback address where the tests expect no server, so every fetch fails with a Fetch error
// whose message starts with this address plus "/manifest.json". That makes visible which branch
// the manager took.
constexpr std::string_view kUnreachable = "http://127.0.0.1:9/data/v4";

// A valid v4 manifest whose files have the given contents.
std::string manifest_text(const std::map<std::string, std::string>& contents) {
  std::ostringstream out;
  out << "{\"version\": \"catalog-bundle-v4-test\", \"files\": [";
  // Keeps the comma away from the first entry only.
  bool first = true;
  for (std::string_view name : manifest::STANDARD_DATASETS) {
    const auto it = contents.find(std::string(name));
    const std::string body = it == contents.end() ? std::string(name) : it->second;
    const std::string sha = quorb_base::sha256_hex(body);
    out << (first ? "" : ", ") << "{\"name\": \"" << name << "\", \"key\": \"artifacts/" << sha
        << "/" << name << "\", \"bytes\": " << body.size() << ", \"sha256\": \"" << sha << "\"}";
    first = false;
  }
  out << "]}";
  return out.str();
}

// The unreachable base uses plain http, so the client must be allowed http. The short connect
// timeout keeps each failing fetch brief.
ManagerOptions options(const fs::path& root, std::string base = std::string(kUnreachable)) {
  ManagerOptions o;
  o.cache_root = root;
  o.base_address = std::move(base);
  o.client.allow_http = true;
  o.client.connect_timeout = 2s;
  return o;
}

// Throws so that a test can build a manager in one expression. create fails only when the HTTP
// client cannot be built.
CatalogManager manager(ManagerOptions o) {
  auto m = CatalogManager::create(std::move(o));
  if (!m) throw std::runtime_error(m.error().message());
  return std::move(*m);
}

CatalogManager manager(const fs::path& root, std::string base = std::string(kUnreachable)) {
  return manager(options(root, std::move(base)));
}

// Moves both access and modification times `age` seconds back from the real clock, so the cached
// manifest looks that old to a manager using the default clock. ASSERT_EQ here returns only from
// this helper, not from the calling test.
void set_age(const fs::path& path, std::chrono::seconds age) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[0].tv_sec -= age.count();
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The two known addresses map to fixed names. Any other address, even the default with a trailing
// slash, gets the first 16 hex digits of the SHA-256 of the whole address. The root "/c" need not
// exist because manifest_path touches no file.
TEST(CatalogManager, ManifestFileNames) {
  EXPECT_EQ(manager("/c", std::string(kDefaultBaseAddress)).manifest_path(),
            "/c/manifests/catalog-bundle-v4.json");
  EXPECT_EQ(manager("/c", std::string(kLegacyBaseAddress)).manifest_path(),
            "/c/manifests/catalog-bundle-v2.json");
  const std::string slash = std::string(kDefaultBaseAddress) + "/";
  EXPECT_EQ(manager("/c", slash).manifest_path(),
            "/c/manifests/catalog-bundle-" + quorb_base::sha256_hex(slash).substr(0, 16) + ".json");
}

// The manager's clock is a lambda that captures the local `now` by reference, so reassigning `now`
// before each call moves the clock. The modification time has a nonzero nanosecond part, so the
// boundary cases are checked at full precision.
TEST(CatalogManager, FreshForADayAndWhileDatedInTheFuture) {
  TempDir dir;
  using Clock = std::chrono::system_clock;
  Clock::time_point now = Clock::now();
  ManagerOptions o = options(dir.path());  // the default maximum age
  o.now = [&] { return now; };
  const CatalogManager m = manager(std::move(o));
  // A missing manifest is reported as not fresh, not as an error.
  EXPECT_EQ(m.cached_manifest_is_fresh(), false);  // no file
  ASSERT_TRUE(m.write_cached_manifest(manifest_text({})));
  const timespec mtime{1'700'000'000, 250'000'000};
  const timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, m.manifest_path().c_str(), times, 0), 0);
  const Clock::time_point modified{std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec))};
  const struct {
    std::chrono::nanoseconds age;
    bool fresh;
  } cases[] = {{0ns, true},  {24h, true},  {24h + 1ns, false},
               {-1ns, true}, {-48h, true}, {23h, true}};
  for (const auto& c : cases) {
    now = modified + std::chrono::duration_cast<Clock::duration>(c.age);
    EXPECT_EQ(m.cached_manifest_is_fresh(), c.fresh) << c.age.count() << " ns";
  }
}

// The root is two levels below the temporary directory and does not exist yet. Writing must create
// it and its parents.
TEST(CatalogManager, WriteLeavesOnlyTheManifestWithPrivateDirectories) {
  TempDir dir;
  const fs::path root = dir / "a" / "b";
  const CatalogManager m = manager(root);
  ASSERT_TRUE(m.write_cached_manifest("x"));
  ASSERT_TRUE(m.write_cached_manifest("second"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "manifests"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{m.manifest_path().filename().string()});
  // Six bytes is the length of "second": the second write replaced the first, and no temporary
  // file from either write is left beside it.
  EXPECT_EQ(fs::file_size(m.manifest_path()), 6u);
  // Every directory created on the way, including the intermediate "a", gets mode 0700.
  for (const fs::path& d : {dir / "a", root, root / "manifests"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

// The error names the failing step and the temporary path, which starts with "." plus the
// manifest's file name plus ".part-". After the failure only the obstructing directory remains, so
// the temporary was removed.
TEST(CatalogManager, AFailedManifestWriteNamesItsStepAndLeavesNoTemporary) {
  TempDir dir;
  const CatalogManager m = manager(dir.path());
  const fs::path manifests = dir / "manifests";
  // The cached manifest's place taken by a directory: the rename fails.
  fs::create_directories(m.manifest_path() / "in-the-way");
  auto renamed = m.write_cached_manifest("x");
  ASSERT_FALSE(renamed);
  const std::string temp_start =
      "rename " + (manifests / ("." + m.manifest_path().filename().string() + ".part-")).string();
  EXPECT_TRUE(renamed.error().message().starts_with(temp_start)) << renamed.error().message();
  EXPECT_TRUE(renamed.error().message().ends_with(": Is a directory (os error 21)"))
      << renamed.error().message();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(manifests))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{m.manifest_path().filename().string()});

  // The superuser ignores directory permission bits, so the read-only check below would not fail
  // for it.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::remove_all(m.manifest_path());
  ::chmod(manifests.c_str(), 0500);
  auto created = m.write_cached_manifest("x");
  ::chmod(manifests.c_str(), 0700);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message().starts_with(
      "create " + (manifests / ("." + m.manifest_path().filename().string() + ".part-")).string()))
      << created.error().message();
  EXPECT_TRUE(created.error().message().ends_with(": Permission denied (os error 13)"))
      << created.error().message();
  EXPECT_TRUE(fs::is_empty(manifests));
}

// Four cases. With no cache, the fetch error is returned. A fresh cache is used without contacting
// the server. A stale cache is used after the fetch fails. A fresh but corrupt cache falls through
// to the server, and the fetch error wins over the parse error.
TEST(CatalogManager, LoadManifestChoosesBetweenCacheAndServer) {
  TempDir dir;
  const CatalogManager m = manager(dir.path());
  const std::string fetch_error_start =
      "failed to fetch " + std::string(kUnreachable) + "/manifest.json: ";

  auto none = m.load_manifest();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(fetch_error_start)) << none.error().message();

  ASSERT_TRUE(m.write_cached_manifest(manifest_text({})));
  auto fresh = m.load_manifest();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->version, "catalog-bundle-v4-test");

  // Stale: the server is tried, and the stale copy is used without touching it.
  set_age(m.manifest_path(), 48h);
  // The timestamp shows that the stale fallback neither rewrites nor touches the cached file.
  const auto before = fs::last_write_time(m.manifest_path());
  auto stale = m.load_manifest();
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(fs::last_write_time(m.manifest_path()), before);

  // Fresh but corrupt, and the server is down: the fetch error, not the parse error.
  ASSERT_TRUE(m.write_cached_manifest("{"));
  auto corrupt = m.load_manifest();
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with(fetch_error_start));
}

// With the root a regular file, looking up the manifest's metadata fails with ENOTDIR. Unlike a
// missing file, that error is propagated instead of meaning "not fresh".
TEST(CatalogManager, CacheRootThatIsAFileFailsTheFreshnessCheck) {
  TempDir dir;
  const fs::path root = dir.write("root", "file");
  const CatalogManager m = manager(root);
  auto r = m.ensure(manifest::CatalogSet::all());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read metadata for " + m.manifest_path().string() + ": Not a directory (os error 20)");
}

// The object has the right size but different bytes, and ensure still accepts it: a present object
// is checked only by size. The manifest is fresh, so no fetch happens. Neither a "locks" nor a
// "partial" directory is created.
TEST(CatalogManager, PresentObjectsAreTrustedBySizeWithoutLocks) {
  TempDir dir;
  const CatalogManager m = manager(dir.path());
  const std::string content = "objects content";
  ASSERT_TRUE(m.write_cached_manifest(manifest_text({{"objects.bin", content}})));
  const std::string sha = quorb_base::sha256_hex(content);
  const fs::path object = dir / "objects" / sha / "objects.bin";
  fs::create_directories(object.parent_path());
  std::ofstream(object) << std::string(content.size(), '?');  // right size, other bytes
  auto got = m.ensure(manifest::CatalogSet::named({"objects.bin"}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->artifacts.size(), 1u);
  const CatalogArtifact& a = got->artifacts.at("objects.bin");
  EXPECT_EQ(a.path, object);
  EXPECT_EQ(a.sha256, sha);
  EXPECT_EQ(a.bytes, content.size());
  EXPECT_FALSE(fs::exists(dir / "locks"));
  EXPECT_FALSE(fs::exists(dir / "partial"));

  // One unavailable name fails the whole request. The message lists the missing names followed by
  // further text.
  auto unknown = m.ensure(manifest::CatalogSet::named({"objects.bin", "nope.bin"}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with(
      "catalog bundle manifest is invalid: requested file(s) unavailable: nope.bin; "));
}

// An explicit root is returned unchanged, even when relative. A set but empty QUORB_CACHE_DIR
// yields an empty path rather than the per-user fallback.
TEST(CatalogManager, CacheRootResolution) {
  EXPECT_EQ(resolve_cache_root(fs::path("rel/dir")), fs::path("rel/dir"));
  const char* saved = std::getenv("QUORB_CACHE_DIR");
  // The value is copied because a later setenv may invalidate the pointer getenv returned. It is
  // restored at the end so other tests see the original environment.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("QUORB_CACHE_DIR", "", 1);
  EXPECT_EQ(resolve_cache_root(std::nullopt), fs::path(""));
  ::setenv("QUORB_CACHE_DIR", "/env/cache", 1);
  EXPECT_EQ(resolve_cache_root(std::nullopt), fs::path("/env/cache"));
  if (keep) {
    ::setenv("QUORB_CACHE_DIR", keep->c_str(), 1);
  } else {
    ::unsetenv("QUORB_CACHE_DIR");
  }
}

// The error carries the requested path, not the regular file that blocks it, with ENOTDIR.
TEST(CatalogManager, PrivateDirectoriesReportTheBlockingPath) {
  TempDir dir;
  dir.write("file", "x");
  auto r = create_private_directories(dir / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create directory " + (dir / "file" / "sub").string() +
                                     ": Not a directory (os error 20)");
}

// The holder locks through its own open file description. flock locks belong to open file
// descriptions, so acquire_artifact_lock's separate open conflicts even inside the same process.
TEST(ArtifactLock, WaitEndsOnInterruptOrTimeout) {
  TempDir dir;
  const fs::path path = dir / "x.lock";
  const int holder = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  int polls = 0;
  // The callback returns true on its second call, so the wait stops after exactly two polls, long
  // before the 60 s timeout.
  auto interrupted = acquire_artifact_lock(path, 60s, [&] { return ++polls == 2; });
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(interrupted.error().message(),
            "lock " + path.string() + ": interrupted while waiting for the lock");

  auto timed_out = acquire_artifact_lock(path, 600ms, nullptr);
  ASSERT_FALSE(timed_out);
  // The 600 ms timeout is reported as "0 s", so the held time is shown in whole seconds,
  // truncated.
  EXPECT_EQ(timed_out.error().message(),
            "lock " + path.string() + ": another download has held the lock for more than 0 s");

  ::close(holder);
  {
    // Closing the holder's descriptor released its lock. The returned FileLock now holds it, so a
    // non-blocking attempt from another descriptor fails until the block ends.
    auto held = acquire_artifact_lock(path, 600ms, nullptr);
    ASSERT_TRUE(held) << held.error().message();
    const int other = ::open(path.c_str(), O_RDWR);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  const int after = ::open(path.c_str(), O_RDWR);
  EXPECT_EQ(::flock(after, LOCK_EX | LOCK_NB), 0);  // released when dropped
  ::close(after);

  // Opening with O_CREAT does not create a missing parent directory, so the lock fails with
  // ENOENT.
  auto bad = acquire_artifact_lock(dir / "no" / "x.lock", 1s, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "lock " + (dir / "no" / "x.lock").string() +
                                       ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorb_download::catalog
