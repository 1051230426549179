// A read-only file for the XISF reader: exact positional reads and its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "quorb_base/positional_file.hpp"
#include "quorb_xisf/error.hpp"

namespace quorb_xisf::internal {

/// An open read-only file, closed when dropped.
class File {
 public:
  /// Opens `path`; `regular_only` refuses anything but a regular file (checked on the open
  /// descriptor, so a swapped-in FIFO or device is never read).
  [[nodiscard]] static std::expected<File, XisfError> open(const std::filesystem::path& path,
                                                           bool regular_only = false);

  [[nodiscard]] std::uint64_t length() const noexcept { return file_.size(); }
  /// Reads at `offset` until `buffer` is full or the file ends; returns the bytes read.
  [[nodiscard]] std::expected<std::size_t, XisfError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const;

 private:
  explicit File(quorb_base::PositionalFile file) noexcept : file_(std::move(file)) {}
  quorb_base::PositionalFile file_;
};

/// A source of a block's stored bytes, read front to back.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  /// Reads until `buffer` is full or the data end; returns the bytes read (0 at the end).
  [[nodiscard]] virtual std::expected<std::size_t, XisfError> read(
      std::span<std::uint8_t> buffer) = 0;
};

/// Bytes in memory.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::expected<std::size_t, XisfError> read(std::span<std::uint8_t> buffer) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

/// A byte range of a file (borrowed), limited to `size` bytes from `position`.
class FileRangeReader final : public ByteReader {
 public:
  FileRangeReader(const File& file, std::uint64_t position, std::uint64_t size)
      : file_(file), position_(position), remaining_(size) {}
  [[nodiscard]] std::expected<std::size_t, XisfError> read(std::span<std::uint8_t> buffer) override;

 private:
  const File& file_;
  std::uint64_t position_;
  std::uint64_t remaining_;
};

}  // namespace quorb_xisf::internal
