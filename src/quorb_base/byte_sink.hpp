// Byte sinks: the output streams the file writers write through.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

namespace quorb_base {

/// An output byte stream.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes all of `bytes` or fails with the system error.
  [[nodiscard]] virtual std::expected<void, std::error_code> write(
      std::span<const std::byte> bytes) = 0;
};

/// Collects the bytes in memory.
class VectorSink final : public ByteSink {
 public:
  [[nodiscard]] std::expected<void, std::error_code> write(
      std::span<const std::byte> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::byte> data;
};

/// Writes to an open descriptor it does not own (unbuffered; retries interrupted and short
/// writes).
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] std::expected<void, std::error_code> write(
      std::span<const std::byte> bytes) override;

 private:
  int fd_;
};

/// Writes all of `bytes` to `fd`, retrying writes interrupted by a signal and short writes.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd,
                                                             std::span<const std::byte> bytes);

}  // namespace quorb_base
