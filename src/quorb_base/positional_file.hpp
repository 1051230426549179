// A read-only file read by offset: exact positional reads and the size the input checks use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "quorb_base/io_error.hpp"

namespace quorb_base {

/// A read-only descriptor read at given offsets. Reads retry when interrupted by a signal and
/// after short reads. A descriptor that cannot seek (a pipe, a terminal) is read front to back:
/// a read there succeeds only at the offset where the previous one ended.
class PositionalFile {
 public:
  /// Opens `path` read-only (`nonblocking` adds O_NONBLOCK, so opening a FIFO never waits);
  /// failures are kOs errors.
  [[nodiscard]] static std::expected<PositionalFile, IoError> open(
      const std::filesystem::path& path, bool nonblocking = false);
  /// Borrows an open descriptor positioned at the file's start (it is not closed).
  [[nodiscard]] static std::expected<PositionalFile, IoError> borrow(int fd);

  PositionalFile(PositionalFile&& other) noexcept;
  PositionalFile& operator=(PositionalFile&& other) noexcept;
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;
  ~PositionalFile();

  /// The size in bytes the system reported when the file was opened (0 for most non-regular
  /// files).
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  /// Whether the file was a regular file when it was opened.
  [[nodiscard]] bool is_regular() const noexcept { return regular_; }

  /// Reads at `offset` until `buffer` is full or the file ends; returns the bytes read.
  [[nodiscard]] std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                                            std::span<std::byte> buffer) const;

 private:
  PositionalFile(int fd, bool owned, std::uint64_t size, bool regular, bool seekable) noexcept
      : fd_(fd), owned_(owned), regular_(regular), seekable_(seekable), size_(size) {}
  void close() noexcept;

  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;
  bool seekable_ = true;
  std::uint64_t size_ = 0;
  mutable std::uint64_t stream_offset_ = 0;  ///< where the next read of an unseekable file is
};

}  // namespace quorb_base
