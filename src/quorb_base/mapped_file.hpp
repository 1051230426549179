// A whole file mapped read-only into memory, shared by reference count.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "quorb_base/io_error.hpp"

namespace quorb_base {

/// A read-only private mapping of a whole file. The descriptor is closed once the map exists;
/// the mapping lives until the last shared reference is dropped.
class MappedFile {
 public:
  /// Maps `path`; an empty file gives an empty byte range. Failures are kOs errors.
  [[nodiscard]] static std::expected<std::shared_ptr<const MappedFile>, IoError> open(
      const std::filesystem::path& path);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  MappedFile(const std::byte* data, std::size_t size) noexcept : data_(data), size_(size) {}

  const std::byte* data_;
  std::size_t size_;
};

}  // namespace quorb_base
