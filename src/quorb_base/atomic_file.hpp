// Files that must never be seen half-written: temporary file beside the target, sync, rename.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorb_base/byte_sink.hpp"

namespace quorb_base {

/// How a temporary file is named and which mode it gets.
enum class TempStyle : unsigned char {
  /// ".{name}.tmp-{16 hex digits}", created with mode 0666 less the umask.
  kShared,
  /// ".{name}.{6 random letters or digits}" (the name's invalid UTF-8 replaced), created
  /// exclusively without following a symbolic link with mode 0600, then given the existing
  /// target's permission bits (setuid, setgid and sticky dropped).
  kOwnerOnly,
};

/// A temporary file in the target's directory (random name, created exclusively) that replaces
/// the target in one rename on commit(). Dropped without commit, it removes itself. While it is
/// written it is locked (flock) and marked as partial; creating one first removes the marked,
/// unlocked temporary files of the same target and pattern, which only a writer that died
/// leaves behind.
class AtomicFile {
 public:
  [[nodiscard]] static std::expected<AtomicFile, std::error_code> create(
      const std::filesystem::path& target, TempStyle style = TempStyle::kShared);
  /// The same with a temporary name of the caller's pattern: `temp_prefix`, a random part and
  /// `temp_suffix`, in the target's directory; created with O_EXCL and O_NOFOLLOW, with `mode`
  /// less the umask.
  [[nodiscard]] static std::expected<AtomicFile, std::error_code> create(
      const std::filesystem::path& target, std::string_view temp_prefix,
      std::string_view temp_suffix, unsigned mode = 0666);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  /// Descriptor open for writing, for libraries that write through one.
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::filesystem::path& temp_path() const noexcept { return temp_; }
  [[nodiscard]] const std::filesystem::path& target() const noexcept { return target_; }

  [[nodiscard]] std::expected<void, std::error_code> write(std::span<const std::byte> bytes);
  /// Flushes what was written to storage now, for callers that report a failed sync apart
  /// from a failed rename; commit() syncs in any case.
  [[nodiscard]] std::expected<void, std::error_code> sync();
  /// Gives the temporary file the permission bits of an existing target, less the umask, so
  /// that a replaced file keeps its mode; nothing when there is no target yet.
  [[nodiscard]] std::expected<void, std::error_code> keep_target_mode();
  /// Syncs the data, closes the file and renames it over the target.
  [[nodiscard]] std::expected<void, std::error_code> commit();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd) noexcept;
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
};

/// An AtomicFile behind an 8 KiB write buffer, as a byte sink. In the shared style the temporary
/// file gets the mode bits of an existing target (less the umask); it is synced and renamed over
/// the target on commit() and removed when dropped uncommitted.
class ReplacingFile final : public ByteSink {
 public:
  /// Size of the write buffer; larger writes go straight to the file once it is flushed.
  static constexpr std::size_t kBufferBytes = 8192;

  [[nodiscard]] static std::expected<ReplacingFile, std::error_code> create(
      const std::filesystem::path& target, TempStyle style = TempStyle::kShared);
  [[nodiscard]] std::expected<void, std::error_code> write(
      std::span<const std::byte> bytes) override;
  /// The temporary file's descriptor, for an encoder that writes the whole content itself
  /// (never mixed with `write`).
  [[nodiscard]] int descriptor() const noexcept { return file_.fd(); }
  /// Flushes, syncs and renames over the target.
  [[nodiscard]] std::expected<void, std::error_code> commit();

 private:
  explicit ReplacingFile(AtomicFile file) : file_(std::move(file)) {}
  [[nodiscard]] std::expected<void, std::error_code> flush();

  AtomicFile file_;
  std::vector<std::byte> buffer_;
};

/// Writes `bytes` to `target` through an AtomicFile.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& target, std::span<const std::byte> bytes);

}  // namespace quorb_base
