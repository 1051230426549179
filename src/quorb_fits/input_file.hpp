// A FITS file open for reading: exact reads, seeks, and the file length the size checks use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "quorb_base/positional_file.hpp"
#include "quorb_fits/error.hpp"

namespace quorb_fits {

/// A readable file with a tracked position. Reads retry when interrupted by a signal.
class InputFile {
 public:
  /// Opens `path` read-only; failures are Io.
  [[nodiscard]] static std::expected<InputFile, FitsError> open(const std::filesystem::path& path);
  /// Borrows an open descriptor positioned at the file's start (it is not closed).
  [[nodiscard]] static std::expected<InputFile, FitsError> borrow(int fd);

  /// The file's length in bytes when it was opened (the largest value for anything but a
  /// regular file, whose end is only found by reading).
  [[nodiscard]] std::uint64_t length() const noexcept { return length_; }
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  /// Bytes from the position to the end of the file (0 past the end).
  [[nodiscard]] std::uint64_t remaining() const noexcept {
    return position_ < length_ ? length_ - position_ : 0;
  }

  /// Whether the file is a regular file, whose bytes can be read at any offset from several
  /// threads at once (read_at).
  [[nodiscard]] bool is_regular() const noexcept { return file_.is_regular(); }

  [[nodiscard]] std::expected<void, FitsError> seek(std::uint64_t offset);
  /// Reads until `buffer` is full or the file ends; returns the bytes read.
  [[nodiscard]] std::expected<std::size_t, FitsError> read_up_to(std::span<std::byte> buffer);
  /// Reads at `offset` until `buffer` is full or the file ends, leaving the position as it is;
  /// returns the bytes read. Safe to call from several threads on a regular file.
  [[nodiscard]] std::expected<std::size_t, FitsError> read_at(std::uint64_t offset,
                                                              std::span<std::byte> buffer) const;

 private:
  explicit InputFile(quorb_base::PositionalFile file) noexcept;

  quorb_base::PositionalFile file_;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace quorb_fits
