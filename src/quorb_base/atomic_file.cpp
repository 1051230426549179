// Temporary-file-and-rename writer.
#include "quorb_base/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "quorb_base/expected.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_base {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::string random_name(std::size_t length) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
  return s;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  auto v = rng();
  for (int i = 0; i < 16; ++i, v >>= 4) s.push_back(kHex[v & 15]);
  return s;
}

// The process umask, read without changing it (umask(2) would race with other threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd) noexcept
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)) {
  other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
    other.temp_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

namespace {

// The extended attribute that marks a temporary file as this helper's while it is being written.
// The writer holds an exclusive flock on it from creation to commit or removal, so a marked file
// nobody has locked was left by a writer that died; only such files are ever removed.
constexpr const char* kPartialMark = "user.quorb.partial";

// Temporary names of one target: `prefix`, `length` characters of `kind` and `suffix`.
struct TempPattern {
  enum class Kind : unsigned char { kHex, kAlnum };
  std::string prefix;
  Kind kind;
  std::size_t length;
  std::string suffix;

  [[nodiscard]] std::string draw() const {
    return prefix + (kind == Kind::kHex ? random_suffix().substr(0, length) : random_name(length)) +
           suffix;
  }
  [[nodiscard]] bool matches(std::string_view name) const {
    if (name.size() != prefix.size() + length + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      return false;
    for (const char c : name.substr(prefix.size(), length)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!(kind == Kind::kHex ? hex : alnum)) return false;
    }
    return true;
  }
};

// Removes `name` in `dir` when it is a marked temporary file that no live writer holds.
void remove_if_abandoned(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  struct stat now {};
  char value[32];
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      ::fgetxattr(fd, kPartialMark, value, sizeof value) >= 0 &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    ::unlinkat(dir, name, 0);
  ::close(fd);
}

// Removes the abandoned temporary files of earlier writers of the same target (best effort).
void sweep_abandoned(const std::filesystem::path& dir, const TempPattern& pattern) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d))
    if (pattern.matches(e->d_name)) remove_if_abandoned(::dirfd(d), e->d_name);
  ::closedir(d);
}

// Creates a new file in the target's directory under a name of `pattern` (never an existing
// name: O_EXCL), drawing again while the name exists; the file is locked and marked as partial
// before it is handed out, after stale files of the pattern have been removed.
std::expected<std::pair<std::filesystem::path, int>, std::error_code> create_temporary(
    const std::filesystem::path& target, const TempPattern& pattern, int extra_flags, mode_t mode) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  sweep_abandoned(dir, pattern);
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto temp = dir / pattern.draw();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extra_flags, mode);
    if (fd < 0) {
      if (errno != EEXIST) return std::unexpected(last_error());
      continue;
    }
    // Without the lock or the mark (a file system without either) the file is simply never
    // recognised as abandoned.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string pid = std::to_string(::getpid());
      ::fsetxattr(fd, kPartialMark, pid.data(), pid.size(), 0);
    }
    return std::pair{std::move(temp), fd};
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<AtomicFile, std::error_code> AtomicFile::create(const std::filesystem::path& target,
                                                              TempStyle style) {
  const bool owner_only = style == TempStyle::kOwnerOnly;
  const auto name =
      owner_only ? utf8_lossy(target.filename().native()) : target.filename().string();
  const TempPattern pattern =
      owner_only ? TempPattern{"." + name + ".", TempPattern::Kind::kAlnum, 6, ""}
                 : TempPattern{"." + name + ".tmp-", TempPattern::Kind::kHex, 16, ""};
  QUORB_ASSIGN_OR_RETURN(auto made, create_temporary(target, pattern, owner_only ? O_NOFOLLOW : 0,
                                                     owner_only ? 0600 : 0666));
  const int fd = made.second;
  AtomicFile file(target, std::move(made.first), fd);
  struct stat st {};
  // The target's own permission bits; never its setuid, setgid or sticky bits.
  if (owner_only && ::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 0777) != 0)
    return std::unexpected(last_error());
  return file;
}

std::expected<AtomicFile, std::error_code> AtomicFile::create(const std::filesystem::path& target,
                                                              std::string_view temp_prefix,
                                                              std::string_view temp_suffix,
                                                              unsigned mode) {
  const TempPattern pattern{std::string(temp_prefix), TempPattern::Kind::kHex, 16,
                            std::string(temp_suffix)};
  QUORB_ASSIGN_OR_RETURN(auto made,
                         create_temporary(target, pattern, O_NOFOLLOW, static_cast<mode_t>(mode)));
  return AtomicFile(target, std::move(made.first), made.second);
}

std::expected<void, std::error_code> AtomicFile::write(std::span<const std::byte> bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return write_all(fd_, bytes);
}

std::expected<void, std::error_code> AtomicFile::sync() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> AtomicFile::keep_target_mode() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0 &&
      ::fchmod(fd_, (st.st_mode & 07777) & ~current_umask()) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> AtomicFile::commit() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The finished file is no longer partial; the lock goes with the descriptor.
  ::fremovexattr(fd_, kPartialMark);
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(last_error());
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(last_error());
  temp_.clear();
  // Make the rename itself durable; a failure here leaves a complete file in place.
  auto dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<ReplacingFile, std::error_code> ReplacingFile::create(
    const std::filesystem::path& target, TempStyle style) {
  QUORB_ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::create(target, style));
  if (style == TempStyle::kShared) QUORB_TRY(file.keep_target_mode());
  ReplacingFile out(std::move(file));
  out.buffer_.reserve(kBufferBytes);
  return out;
}

std::expected<void, std::error_code> ReplacingFile::write(std::span<const std::byte> bytes) {
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    QUORB_TRY(flush());
    if (bytes.size() >= kBufferBytes) return file_.write(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::error_code> ReplacingFile::flush() {
  if (buffer_.empty()) return {};
  auto r = file_.write(buffer_);
  buffer_.clear();
  return r;
}

std::expected<void, std::error_code> ReplacingFile::commit() {
  QUORB_TRY(flush());
  return file_.commit();
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::span<const std::byte> bytes) {
  QUORB_ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::create(target));
  QUORB_TRY(file.write(bytes));
  return file.commit();
}

}  // namespace quorb_base
