// The catalog manager: manifest cache and the content-addressed artifact cache.
#include "quorb_download/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quorb/data_paths.hpp"
#include "quorb_base/atomic_file.hpp"
#include "quorb_base/digest.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_download/bundle.hpp"

namespace quorb_download::catalog {
namespace http = quorb_http;

namespace {

namespace fs = std::filesystem;
using manifest::BundleManifest;
using manifest::BundleManifestDocument;
using manifest::ManifestFile;
using manifest::ManifestTransport;

// Bodies and files read whole into memory are capped at what a manifest can need: one lists a
// few dozen files in a few kilobytes.
constexpr std::uint64_t kMemoryBodyLimit = 4ull << 20;
// Interval at which acquire_artifact_lock retries a held lock while it waits up to its timeout.
constexpr auto kLockPoll = std::chrono::milliseconds(500);

std::error_code last_os_error() {
  return std::error_code(errno, std::system_category());
}

std::string limit_text() {
  return "response body exceeds the " + std::to_string(kMemoryBodyLimit) + "-byte limit";
}

// Collects a small body, refusing more than the cap.
class MemoryBody final : public http::BodyHandler {
 public:
  explicit MemoryBody(std::string_view url) : url_(url) {}
  // A declared length over the cap fails before any byte is read. 4ull << 20 is 4194304 bytes.
  bool on_head(const http::ResponseHead& head) override {
    if (head.content_length && *head.content_length > kMemoryBodyLimit) return too_large();
    return true;
  }
  bool on_chunk(std::span<const char> chunk) override {
    // Tested before appending, so the body never exceeds the cap. With 4194000 bytes held, a
    // 400-byte chunk would make 4194400, so it stops the transfer with a Fetch error.
    if (body.size() + chunk.size() > kMemoryBodyLimit) return too_large();
    body.append(chunk.data(), chunk.size());
    return true;
  }

  std::string body;
  std::optional<Error> error;

 private:
  bool too_large() {
    error = Error::fetch(std::string(url_), limit_text());
    return false;
  }
  std::string_view url_;
};

// The whole file; none when it does not exist.
std::expected<std::optional<std::string>, Error> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: it yields an empty optional, which callers treat as no
    // cached copy.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(Error::io("read", path, last_os_error()));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close, which could overwrite it.
      const auto code = last_os_error();
      ::close(fd);
      return std::unexpected(Error::io("read", path, code));
    }
    if (n == 0) break;
    // The same cap applies to files, so a cached manifest over 4194304 bytes is refused rather
    // than read whole.
    if (out.size() + static_cast<std::size_t>(n) > kMemoryBodyLimit) {
      ::close(fd);
      return std::unexpected(Error::io_described(
          "read", path, "file exceeds the " + std::to_string(kMemoryBodyLimit) + "-byte limit"));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// The unlink result is ignored, because the file may never have been created.
void remove_quietly(const fs::path& path) {
  ::unlink(path.c_str());
}

std::string next_temp_part() {
  // The process id separates concurrent processes, and the shared counter separates calls within
  // one process.
  return std::to_string(::getpid()) + "-" + std::to_string(bundle::TEMP_SEQUENCE.fetch_add(1));
}

}  // namespace

std::expected<fs::path, Error> resolve_cache_root(const std::optional<fs::path>& explicit_root) {
  // Precedence is the explicit root, then QUORB_CACHE_DIR, then quorb/catalogs under the user
  // cache directory. cache_directory is returned only when none of these exists.
  if (explicit_root) return *explicit_root;
  if (const char* v = std::getenv("QUORB_CACHE_DIR")) return fs::path(v);
  if (auto dir = quorb::data_paths::user_cache_dir()) return *dir / "quorb" / "catalogs";
  return std::unexpected(Error::cache_directory());
}

std::expected<void, Error> check_cache_root_owner(const fs::path& root) {
  struct stat st {};
  // A root that is missing, or is not a directory, passes here. Only an existing directory (links
  // followed) owned by a user id other than the effective one is refused.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid())
    return std::unexpected(
        Error::io_described("read metadata for", root,
                            "the cache directory belongs to user id " + std::to_string(st.st_uid) +
                                ", not to this user (" + std::to_string(::geteuid()) +
                                "); configure a cache directory of your own"));
  return {};
}

namespace {

// mkdir of `dir` after its missing ancestors, the deepest first tried first; 0 or an errno.
int make_directories(const fs::path& dir) {
  // mkdir is tried first, so an existing parent costs one call. Each directory is created with
  // mode 0700, before the umask.
  if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0) return 0;
  int err = errno;
  // On ENOENT the parent chain is built first and mkdir is retried. For /c/locks with /c missing:
  // the first mkdir fails, the call for /c creates it, and the retry creates /c/locks. An empty
  // parent returns 0 at once.
  if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (const int parent = make_directories(dir.parent_path()); parent != 0) return parent;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    err = errno;
  }
  struct stat st {};
  // EEXIST counts as success only when the path is a directory. This also accepts a directory
  // created meanwhile by another process; a file of that name returns EEXIST.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

std::expected<void, Error> create_private_directories(const fs::path& dir) {
  if (const int err = make_directories(dir); err != 0)
    return std::unexpected(
        Error::io("create directory", dir, std::error_code(err, std::system_category())));
  return {};
}

std::expected<quorb_base::FileLock, Error> acquire_artifact_lock(
    const fs::path& path, std::chrono::milliseconds timeout,
    const std::function<bool()>& interrupted) {
  using Failure = quorb_base::LockFailure;
  // Waits up to `timeout`, polling every kLockPoll, and stops early once `interrupted` returns
  // true.
  auto lock = quorb_base::FileLock::acquire(path, quorb_base::LockMode::kExclusive,
                                            {timeout, kLockPoll, interrupted}, {0600, true});
  if (lock) return std::move(*lock);
  switch (lock.error().kind) {
    case Failure::Kind::kInterrupted:
      return std::unexpected(
          Error::io_described("lock", path, "interrupted while waiting for the lock"));
    case Failure::Kind::kTimedOut:
      // The timeout is shown in whole seconds, truncated, so 1500 ms reads as "1 s".
      return std::unexpected(Error::io_described(
          "lock", path,
          "another download has held the lock for more than " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
              " s"));
    case Failure::Kind::kOpen:
    case Failure::Kind::kLock:
      break;
  }
  // Open and lock failures become Io carrying the failure's error code.
  return std::unexpected(Error::io("lock", path, lock.error().code));
}

std::expected<CatalogManager, Error> CatalogManager::create(ManagerOptions options) {
  auto client = http::Client::create(options.client);
  if (!client)
    return std::unexpected(Error::fetch("HTTP client initialization", client.error().message()));
  return CatalogManager(std::move(options), std::move(*client));
}

fs::path CatalogManager::manifest_path() const {
  std::string name;
  // The two known base addresses keep fixed file names. Any other address gets the first 16 hex
  // digits of its SHA-256, so each address has its own cache file.
  if (o_.base_address == kDefaultBaseAddress) {
    name = "catalog-bundle-v4.json";
  } else if (o_.base_address == kLegacyBaseAddress) {
    name = "catalog-bundle-v2.json";
  } else {
    name = "catalog-bundle-" + quorb_base::sha256_hex(o_.base_address).substr(0, 16) + ".json";
  }
  return o_.cache_root / "manifests" / name;
}

std::expected<std::optional<BundleManifest>, Error> CatalogManager::read_cached_manifest() const {
  // A missing file yields none, but a file that cannot be read or parsed is an error.
  QUORB_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_small_file(manifest_path()));
  if (!bytes) return std::optional<BundleManifest>();
  QUORB_ASSIGN_OR_RETURN(BundleManifest m, BundleManifestDocument::parse(*bytes));
  return std::optional<BundleManifest>(std::move(m));
}

std::expected<bool, Error> CatalogManager::cached_manifest_is_fresh() const {
  const fs::path path = manifest_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(Error::io("read metadata for", path, last_os_error()));
  }
  using std::chrono::nanoseconds;
  const nanoseconds modified =
      std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  // The time comes from o_.now rather than the system clock. With a one-hour maximum, a file
  // modified exactly 60 minutes ago is fresh and one modified 61 minutes ago is not.
  const nanoseconds now = o_.now().time_since_epoch();
  // A modification time in the future is fresh; otherwise an age equal to the maximum still is.
  return now <= modified || now - modified <= o_.manifest_max_age;
}

std::expected<BundleManifest, Error> CatalogManager::fetch_manifest() const {
  const std::string url = o_.base_address + "/manifest.json";
  MemoryBody body(url);
  auto got = bundle::get(client_, url, body);
  // A body over the cap is reported with the handler's limit message rather than the result of
  // get.
  if (body.error) return std::unexpected(*body.error);
  if (!got) return std::unexpected(got.error());
  QUORB_ASSIGN_OR_RETURN(BundleManifest m, BundleManifestDocument::parse(body.body));
  // Parsing comes first, so a body that does not parse is never cached. A failed cache write fails
  // the fetch even though the manifest parsed.
  QUORB_TRY(write_cached_manifest(body.body));
  return m;
}

std::expected<void, Error> CatalogManager::write_cached_manifest(std::string_view bytes) const {
  const fs::path target = manifest_path();
  const fs::path dir = target.parent_path();
  QUORB_TRY(create_private_directories(dir));
  // The shared atomic file adds a random part after the process id and counter; dropped on a
  // failure, it removes itself.
  const std::string prefix = "." + target.filename().string() + ".part-" + next_temp_part() + "-";
  auto file = quorb_base::AtomicFile::create(target, prefix, "", bundle::kFileMode);
  if (!file) return std::unexpected(Error::io("create", dir / prefix, file.error()));
  const fs::path temp = file->temp_path();
  if (auto w = file->write(std::as_bytes(std::span(bytes.data(), bytes.size()))); !w)
    return std::unexpected(Error::io("write", temp, w.error()));
  // Synced before commit so the content is on storage before the rename makes it visible under the
  // target name.
  if (auto s = file->sync(); !s) return std::unexpected(Error::io("sync", temp, s.error()));
  if (auto c = file->commit(); !c) return std::unexpected(Error::io("rename", temp, c.error()));
  return {};
}

std::expected<BundleManifest, Error> CatalogManager::load_manifest() const {
  // A metadata error other than absence stops here. A fresh copy that fails to read or parse is
  // ignored, and a fetch follows.
  QUORB_ASSIGN_OR_RETURN(const bool fresh, cached_manifest_is_fresh());
  if (fresh) {
    if (auto cached = read_cached_manifest(); cached && *cached) return std::move(**cached);
  }
  auto fetched = fetch_manifest();
  if (fetched) return fetched;
  // A failed fetch falls back to any parsable cached copy, however old. The fetch error is
  // returned only when no such copy exists.
  if (auto stale = read_cached_manifest(); stale && *stale) return std::move(**stale);
  return fetched;
}

std::expected<CatalogBundle, Error> CatalogManager::ensure(const manifest::CatalogSet& set) const {
  // Ownership is checked before any cached manifest or object is read or written.
  QUORB_TRY(check_cache_root_owner(o_.cache_root));
  QUORB_ASSIGN_OR_RETURN(BundleManifest m, load_manifest());
  QUORB_ASSIGN_OR_RETURN(std::vector<ManifestFile> planned, m.plan(set));
  CatalogBundle out{m.version, {}};
  for (const ManifestFile& file : planned) {
    const ManifestTransport* transport = nullptr;
    // The first transport with the file's name and zstd encoding is used. Without one, the plain
    // file is downloaded.
    for (const ManifestTransport& t : m.transports) {
      if (t.name == file.name && t.encoding == "zstd") {
        transport = &t;
        break;
      }
    }
    QUORB_ASSIGN_OR_RETURN(fs::path path, ensure_file(file, transport));
    // insert_or_assign means a name planned twice keeps its last entry.
    out.artifacts.insert_or_assign(file.name,
                                   CatalogArtifact{file.name, file.sha256, path, file.bytes});
  }
  return out;
}

std::expected<fs::path, Error> CatalogManager::ensure_file(
    const ManifestFile& file, const ManifestTransport* transport) const {
  // Objects are keyed by content digest, then name. Presence is judged by size alone, without
  // rehashing.
  const fs::path object = o_.cache_root / "objects" / file.sha256 / file.name;
  QUORB_ASSIGN_OR_RETURN(bool present, bundle::size_matches(object, file.bytes));
  if (present) return object;
  const fs::path locks = o_.cache_root / "locks";
  QUORB_TRY(create_private_directories(locks));
  QUORB_ASSIGN_OR_RETURN(
      quorb_base::FileLock lock,
      acquire_artifact_lock(locks / (file.sha256 + ".lock"), o_.lock_timeout, o_.interrupted));
  // Checked again once the lock is held, since another process may have installed the object
  // meanwhile. The lock stays in scope through the download and install.
  QUORB_ASSIGN_OR_RETURN(present, bundle::size_matches(object, file.bytes));
  if (present) return object;
  const fs::path partial = o_.cache_root / "partial";
  QUORB_TRY(create_private_directories(partial));
  // The digest, process id, counter and name together give each attempt its own partial file.
  const fs::path temp =
      partial / (file.sha256 + "-" + next_temp_part() + "-" + file.name + ".part");
  auto installed = install(file, transport, object, temp);
  if (!installed) {
    // The temporary file is removed quietly because the failure may have come before it existed.
    remove_quietly(temp);
    return std::unexpected(installed.error());
  }
  return object;
}

std::expected<void, Error> CatalogManager::install(const ManifestFile& file,
                                                   const ManifestTransport* transport,
                                                   const fs::path& object,
                                                   const fs::path& temp) const {
  // The key comes from the transport first, then the file's own key, then its name. It is
  // path-encoded into the URL.
  const std::string& key = transport ? transport->key : file.key ? *file.key : file.name;
  const std::string url = o_.base_address + "/" + http::encode_path(key);
  bundle::DownloadTarget target{file.name, url, file.sha256, file.bytes, std::nullopt};
  if (transport) target.encoded = bundle::EncodedObject{transport->sha256, transport->bytes};
  QUORB_TRY(bundle::stream_to_temp(client_, target, temp));
  QUORB_TRY(create_private_directories(object.parent_path()));
  // If the object appeared during the download, the verified temporary copy is deleted and the
  // existing object kept. Otherwise the rename moves the new copy into place.
  QUORB_ASSIGN_OR_RETURN(const bool present, bundle::size_matches(object, file.bytes));
  if (present) {
    if (::unlink(temp.c_str()) != 0)
      return std::unexpected(Error::io("remove", temp, last_os_error()));
    return {};
  }
  return bundle::replace_file(temp, object);
}

}  // namespace quorb_download::catalog
