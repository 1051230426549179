// Temporary-file-and-rename writer.
#include "quorb_base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

std::expected<AtomicFile, std::error_code> AtomicFile::create(const std::filesystem::path& target,
                                                              TempStyle style) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const bool owner_only = style == TempStyle::kOwnerOnly;
  const auto name =
      owner_only ? utf8_lossy(target.filename().native()) : target.filename().string();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (owner_only ? O_NOFOLLOW : 0);
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto temp =
        dir / ("." + name + (owner_only ? "." + random_name(6) : ".tmp-" + random_suffix()));
    int fd = ::open(temp.c_str(), flags, owner_only ? 0600 : 0666);
    if (fd < 0) {
      if (errno != EEXIST) return std::unexpected(last_error());
      continue;
    }
    AtomicFile file(target, std::move(temp), fd);
    struct stat st {};
    // The target's own permission bits; never its setuid, setgid or sticky bits.
    if (owner_only && ::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 0777) != 0)
      return std::unexpected(last_error());
    return file;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, std::error_code> AtomicFile::write(std::span<const std::byte> bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return write_all(fd_, bytes);
}

std::expected<void, std::error_code> AtomicFile::commit() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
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
  struct stat st {};
  if (style == TempStyle::kShared && ::stat(target.c_str(), &st) == 0 &&
      ::fchmod(file.fd(), (st.st_mode & 07777) & ~current_umask()) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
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
