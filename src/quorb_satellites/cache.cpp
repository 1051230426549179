// The satellite element cache: lock, inventory, size limit, publication and capped bodies.
#include "quorb_satellites/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "quorb_base/atomic_file.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/os_error.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_satellites::cache {
namespace fs = std::filesystem;
namespace http = quorb_http;

namespace {

std::error_code last_os_error() {
  return std::error_code(errno, std::system_category());
}

}  // namespace

std::expected<std::vector<std::string>, Error> list_directory(const fs::path& dir,
                                                              bool missing_ok) {
  // A missing directory becomes an empty list only when missing_ok is set. The inventory passes
  // true and the size limit passes false, so only the size limit reports a missing directory.
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT && missing_ok) return std::vector<std::string>{};
    return std::unexpected(read_error(dir, last_os_error()));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Clearing errno before each call and
  // reading it afterwards is what tells the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // errno is taken before closedir, which may change it.
  const int err = errno;
  ::closedir(d);
  if (err != 0)
    return std::unexpected(read_error(dir, std::error_code(err, std::system_category())));
  // Sorting gives byte order whatever order the file system lists in, so every caller walks the
  // names the same way.
  std::sort(names.begin(), names.end());
  return names;
}

// The sign and digits are checked by hand because from_chars accepts a leading minus but no plus.
// The text is then rebuilt with only a minus, so from_chars alone decides overflow. For example,
// "+42" gives 42, while "-" and "4a" give none. "9223372036854775808" overflows and gives none,
// and "-9223372036854775808" gives the minimum.
std::optional<std::int64_t> parse_signed_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string text = (negative ? "-" : "") + std::string(s);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

bool valid_utf8(std::string_view s) {
  return quorb_base::is_valid_utf8(s);
}

std::optional<double> parse_decimal_float(std::string_view text) {
  return quorb_base::parse_f64(text);
}

// The managed time by name, or none when the name is not managed.
std::optional<double> managed_time(std::string_view name, const fs::path& path, double mtime) {
  // Returns the text between a prefix and a suffix; the length checks in each branch make sure the
  // name holds both.
  auto between = [&](std::string_view prefix, std::string_view suffix) {
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  };
  // 17 is the length of the two shorter prefixes, so a shorter name can match none of them.
  if (name.size() < 17) return std::nullopt;
  std::optional<double> t;
  if (name.starts_with(kCelesTrakPrefix) && name.ends_with(".json")) {
    t = snapshot_retrieved_at(path, mtime);
  } else if (name.starts_with(kSatCheckerPrefix) && name.size() > 20 && name.ends_with(".tle")) {
    const std::string_view mid = between(kSatCheckerPrefix, ".tle");
    const auto at = mid.rfind("-cached-");
    if (at == std::string_view::npos) return std::nullopt;
    t = parse_decimal_float(mid.substr(at + 8));
    if (!t) return std::nullopt;
  } else if (name.starts_with(kMirrorPrefix) && name.size() >= 23 && name.ends_with(".tle")) {
    const std::string_view mid = between(kMirrorPrefix, ".tle");
    const auto at = mid.find("-cached-");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view piece = mid.substr(at + 8);
    if (const auto next = piece.find("-cached-"); next != std::string_view::npos)
      piece = piece.substr(0, next);
    piece = piece.substr(0, piece.find('-'));
    t = parse_decimal_float(piece);
    if (!t) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A parsed "inf" or "nan" is replaced by the modification time, so every inventory time is
  // finite and orders normally.
  if (!std::isfinite(*t)) t = mtime;
  return t;
}

// Matches the temporaries that publication names with a dot before a managed stem, such as
// ".celestrak-active-99-4242-ab.partial". Other dot files ending in ".partial" are left alone.
bool is_partial_leftover(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".partial")) return false;
  const std::string_view rest = name.substr(1);
  return rest.starts_with(kCelesTrakPrefix) || rest.starts_with(kSatCheckerPrefix) ||
         rest.starts_with(kMirrorPrefix);
}

}  // namespace

std::string_view cache_state_name(CacheState state) noexcept {
  switch (state) {
    case CacheState::kFresh:
      return "fresh";
    case CacheState::kDownloaded:
      return "downloaded";
    case CacheState::kStaleFallback:
      return "stale-fallback";
    case CacheState::kCacheOnly:
      return "cache-only";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "fresh";
}

Error read_error(const fs::path& path, std::error_code code) {
  return Error::read(path.string(), quorb_base::os_error_text(code));
}

std::expected<void, Error> create_cache_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(read_error(dir, ec));
  return {};
}

std::expected<CacheLock, Error> acquire_lock(const fs::path& dir, bool exclusive,
                                             const LockPolicy& policy) {
  using Failure = quorb_base::LockFailure;
  // The directory must exist before the lock file inside it can be opened.
  QUORB_TRY(create_cache_dir(dir));
  const fs::path path = dir / kLockFileName;
  auto lock = CacheLock::acquire(
      path, exclusive ? quorb_base::LockMode::kExclusive : quorb_base::LockMode::kShared,
      {policy.timeout, policy.poll, policy.interrupted}, {0666, false});
  if (lock) return std::move(*lock);
  // An open failure names the lock file as a read error. A lock failure or an interruption becomes
  // a cache lock error.
  switch (lock.error().kind) {
    case Failure::Kind::kOpen:
      return std::unexpected(read_error(path, lock.error().code));
    case Failure::Kind::kLock:
      return std::unexpected(Error::cache_lock(quorb_base::os_error_text(lock.error().code)));
    case Failure::Kind::kInterrupted:
      return std::unexpected(Error::cache_lock("interrupted while waiting for the lock"));
    // A time-out falls through to the message below.
    case Failure::Kind::kTimedOut:
      break;
  }
  // The time-out is shown in whole seconds, truncated, so a 300 ms policy reports "0 s".
  return std::unexpected(Error::cache_lock(
      "another process has held " + path.string() + " for more than " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(policy.timeout).count()) +
      " s"));
}

double unix_seconds_of_mtime(const struct ::timespec& ts) noexcept {
  // Times before 1970 are clamped to 0. For example, tv_sec 500 with tv_nsec 250000000 gives
  // 500.25.
  if (ts.tv_sec < 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double snapshot_retrieved_at(const fs::path& path, double mtime) {
  const std::string name = path.filename().string();
  // 5 is the length of ".json"; the size check leaves at least one character between the prefix
  // and the suffix.
  if (name.size() > kCelesTrakPrefix.size() + 5 && name.starts_with(kCelesTrakPrefix) &&
      name.ends_with(".json")) {
    std::string_view n(name);
    n = n.substr(kCelesTrakPrefix.size(), n.size() - kCelesTrakPrefix.size() - 5);
    if (n.starts_with('+')) n.remove_prefix(1);
    // Parsing as unsigned rejects "-5", so "celestrak-active--5.json" falls back to mtime. "+17"
    // gives 17, and a number past the uint64 range also falls back.
    std::uint64_t value = 0;
    if (!n.empty() &&
        std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
      if (ec == std::errc() && p == n.data() + n.size()) return static_cast<double>(value);
    }
  }
  return mtime;
}

std::expected<std::vector<ManagedCacheSnapshot>, Error> managed_cache_inventory_in(
    const fs::path& dir) {
  QUORB_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir, true));
  std::vector<ManagedCacheSnapshot> out;
  for (const std::string& name : names) {
    // A name that is not valid UTF-8 is skipped, not reported.
    if (!valid_utf8(name)) continue;
    const fs::path path = dir / name;
    struct ::stat st {};
    // lstat does not follow links, so a symlink with a managed name is not a regular file and is
    // skipped. Any stat failure, such as for an entry removed after listing, fails the whole
    // inventory.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(read_error(path, last_os_error()));
    if (!S_ISREG(st.st_mode)) continue;
    const double mtime = unix_seconds_of_mtime(st.st_mtim);
    const auto t = managed_time(name, path, mtime);
    if (!t) continue;
    out.push_back({path, *t, static_cast<std::uint64_t>(st.st_size)});
  }
  // Sorts oldest first. total_less decides when the times differ or differ only in sign, so 0.0
  // and -0.0 keep a fixed order. Equal times fall back to the path, giving one order for any
  // listing.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.time != b.time || std::signbit(a.time) != std::signbit(b.time))
      return quorb_base::total_less(a.time, b.time);
    return a.path < b.path;
  });
  return out;
}

std::expected<std::optional<std::string>, Error> enforce_cache_size_limit_in(
    const fs::path& dir, const std::optional<fs::path>& keep, std::uint64_t limit) {
  // Unlike in the inventory, a missing directory is an error here.
  QUORB_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir, false));
  for (const std::string& name : names) {
    if (!valid_utf8(name) || !is_partial_leftover(name)) continue;
    const fs::path path = dir / name;
    // A file already gone (ENOENT) does not count as a failure. Any other failed deletion stops
    // enforcement and comes back as a warning text inside a success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::optional<std::string>(read_error(path, last_os_error()).message());
  }
  // The inventory is taken after the leftovers are deleted. Leftovers never count toward the
  // total, since their names start with a dot.
  QUORB_ASSIGN_OR_RETURN(std::vector<ManagedCacheSnapshot> inventory,
                         managed_cache_inventory_in(dir));
  if (inventory.empty()) return std::optional<std::string>();
  std::uint64_t total = 0;
  // The sum saturates at the maximum instead of wrapping, so an overflowing total still reads as
  // over any limit.
  for (const auto& s : inventory)
    total = s.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + s.size;
  // The newest file is the last in oldest-first order, and it is never deleted; neither is keep.
  // Example: 40 files of 100 bytes (4000 in all), limit 1000, keep set to the oldest. The walk
  // skips the oldest, deletes the next 30 and stops at exactly 1000.
  const fs::path newest = inventory.back().path;
  for (const auto& s : inventory) {
    if (total <= limit) break;
    if (s.path == newest || (keep && s.path == *keep)) continue;
    if (::unlink(s.path.c_str()) != 0 && errno != ENOENT)
      return std::optional<std::string>(read_error(s.path, last_os_error()).message());
    // Clamped so the running total cannot wrap below zero.
    total -= std::min(total, s.size);
  }
  return std::optional<std::string>();
}

std::expected<void, Error> publish_atomically(const fs::path& final_path,
                                              std::string_view temp_prefix,
                                              std::string_view bytes) {
  auto file = quorb_base::AtomicFile::create(final_path, temp_prefix, ".partial");
  // When creation fails no temporary path exists yet, so the error names the directory joined with
  // the prefix.
  if (!file)
    return std::unexpected(read_error(final_path.parent_path() / temp_prefix, file.error()));
  // Taken before the write and commit, so their errors name the temporary file.
  const fs::path temp = file->temp_path();
  if (auto w = file->write(std::as_bytes(std::span(bytes.data(), bytes.size()))); !w)
    return std::unexpected(read_error(temp, w.error()));
  if (auto c = file->commit(); !c) return std::unexpected(read_error(temp, c.error()));
  return {};
}

namespace {

// Collects a GET body for get_capped. A 2xx head that declares more than the cap aborts before any
// body arrives. A non-2xx head is kept but its body is dropped. Chunks are appended until the next
// one would pass the cap. The head is stored in every case, so the label can use the address that
// answered.
class CappedReader final : public http::BodyHandler {
 public:
  explicit CappedReader(std::uint64_t cap) : cap_(cap) {}
  bool on_head(const http::ResponseHead& h) override {
    head = h;
    if (h.status >= 200 && h.status <= 299 && h.content_length && *h.content_length > cap_) {
      too_large = true;
      return false;
    }
    if (h.status < 200 || h.status > 299) status_only = true;
    return true;
  }
  bool on_chunk(std::span<const char> chunk) override {
    // Bodies of error statuses are consumed without being kept.
    if (status_only) return true;
    // Written as a subtraction so nothing can overflow; body never exceeds cap_, so cap_ -
    // body.size() cannot wrap. With cap 10 and 8 bytes held, a 2-byte chunk is accepted (exactly
    // 10) and a 3-byte chunk aborts.
    if (chunk.size() > cap_ - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk.data(), chunk.size());
    return true;
  }

  http::ResponseHead head;
  std::string body;
  bool too_large = false;
  bool status_only = false;

 private:
  std::uint64_t cap_;
};

}  // namespace

std::string response_label(const http::ResponseHead& head, const std::string& requested) {
  // An empty effective address means none was reported, so the requested URL is used.
  return head.effective_url.empty() ? requested : head.effective_url;
}

std::expected<CappedResponse, Error> get_capped(const http::Client& client, const std::string& url,
                                                const std::string& fetch_label, std::uint64_t cap,
                                                bool accept_any_status, bool final_url_label) {
  CappedReader reader(cap);
  auto outcome = client.get(url, reader);
  const std::string label = final_url_label ? response_label(reader.head, url) : url;
  // Checked first, so an over-cap body is reported as ResponseTooLarge whatever the outcome holds.
  if (reader.too_large) return std::unexpected(Error::response_too_large(label, cap));
  if (!outcome)
    return std::unexpected(Error::fetch(outcome.error().head_delivered() ? label : fetch_label,
                                        outcome.error().message()));
  if (reader.status_only && !accept_any_status)
    return std::unexpected(Error::http_status(label, reader.head.status));
  return CappedResponse{std::move(reader.head), std::move(reader.body)};
}

http::ClientSettings client_settings(std::string_view base) {
  http::ClientSettings s;
  s.user_agent = "quorb-satellites/0.18.0";
  s.connect_timeout = std::chrono::seconds(30);
  s.request_timeout = std::chrono::seconds(120);
  s.allow_http = base.starts_with("http://");
  return s;
}

// Either side may be absent. None and "b" give "b"; "a" and "b" give "a; b".
std::optional<std::string> join_warnings(std::optional<std::string> old,
                                         std::optional<std::string> more) {
  if (!old) return more;
  if (!more) return old;
  return *old + "; " + *more;
}

std::string process_id_text() {
  return std::to_string(static_cast<long long>(::getpid()));
}

std::string saturating_i64_text(double value) {
  return std::to_string(quorb_base::saturating_cast<std::int64_t>(value));
}

}  // namespace quorb_satellites::cache

namespace quorb_satellites::cache {

std::optional<std::string> utf8_error_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A positive value is the length of a valid sequence at i. Otherwise its negation is the count
    // of bytes forming the bad sequence.
    const std::ptrdiff_t n = quorb_base::utf8_sequence_length(s, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    const auto bad = static_cast<std::size_t>(-n);
    const auto lead = static_cast<std::uint8_t>(s[i]);
    // Counts as cut off only when the bad run reaches the end of the text and starts with a byte
    // that can open a multi-byte character. "a\xe2\x82" is incomplete from index 1. "a\xe2\x82z"
    // is invalid, 2 bytes from index 1, and "ab\xff" is invalid, 1 byte from index 2.
    if (i + bad == s.size() && lead >= 0xC2 && lead <= 0xF4)
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::expected<std::string, Error> read_cache_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes opening a symlink fail, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_error(path, last_os_error()));
  struct ::stat st {};
  // fstat on the open descriptor makes the checks describe the very file that is read.
  if (::fstat(fd, &st) != 0) {
    const auto e = last_os_error();
    ::close(fd);
    return std::unexpected(read_error(path, e));
  }
  // Non-regular files and files over the 256 MiB cap are both reported as file_too_large.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kBodyCap) {
    ::close(fd);
    return std::unexpected(read_error(path, std::make_error_code(std::errc::file_too_large)));
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // Reads up to the size fstat reported, retrying on EINTR. If the file shrank, end of file stops
  // early and the resize keeps only what arrived; bytes appended after the fstat are not read.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto e = last_os_error();
      ::close(fd);
      return std::unexpected(read_error(path, e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace quorb_satellites::cache
