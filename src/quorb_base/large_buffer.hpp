// Owned buffers for large results and work planes, backed by transparent huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace quorb_base {

/// Whether a new buffer's bytes are zero or left as they come.
enum class Fill : unsigned char { kUninitialised, kZero };

/// Buffers of at least this many bytes get their own 2 MiB-aligned mapping with the huge-page
/// advice (the size above which NumPy gives the same advice); smaller ones come from the heap.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

/// Frees an allocation of `allocate_large`; it carries the length of the mapping (0: heap).
class LargeFree {
 public:
  LargeFree() = default;
  explicit LargeFree(std::size_t mapped) noexcept : mapped_(mapped) {}
  void operator()(void* p) const noexcept;

 private:
  std::size_t mapped_ = 0;
};

/// `bytes` bytes, 64-byte aligned. From kLargeBufferBytes on, a 2 MiB-aligned mapping advised
/// for huge pages before first touch: a freed one of the same length when one is kept (a few, up
/// to 256 MiB, are kept for reuse), else a fresh one. Throws std::bad_alloc when the memory cannot
/// be had. Zero bytes give a null pointer.
[[nodiscard]] std::unique_ptr<std::byte[], LargeFree> allocate_large(std::size_t bytes, Fill fill);

/// While one of these lives, freed large mappings are kept for reuse up to a wider bound
/// (kReuseEntries mappings, kReuseBytes bytes) instead of the usual few: for a job that works
/// through image after image of one size, such as a stack, so that every frame's buffers come
/// already faulted in. The mappings kept stay within the job's own high-water mark of buffers of
/// each length. When the last one ends the kept mappings are trimmed back to the usual bound.
class LargeBufferReuse {
 public:
  static constexpr std::size_t kReuseEntries = 16;
  static constexpr std::size_t kReuseBytes = std::size_t{2} << 30;

  LargeBufferReuse() noexcept;
  LargeBufferReuse(const LargeBufferReuse&) noexcept;
  LargeBufferReuse& operator=(const LargeBufferReuse&) noexcept { return *this; }
  ~LargeBufferReuse();
};

/// The number of freed mappings kept now and their bytes (for tests).
struct KeptMappings {
  std::size_t count = 0;
  std::size_t bytes = 0;
};
[[nodiscard]] KeptMappings kept_large_mappings() noexcept;

/// A bare owning pointer to large-buffer elements (for holders that keep the size themselves).
template <typename T>
using LargeArray = std::unique_ptr<T[], LargeFree>;

/// n trivially copyable elements by `allocate_large`.
template <typename T>
[[nodiscard]] LargeArray<T> allocate_large_array(std::size_t n, Fill fill) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
  auto raw = allocate_large(n * sizeof(T), fill);
  const LargeFree free = raw.get_deleter();
  return LargeArray<T>(reinterpret_cast<T*>(raw.release()), free);
}

/// An owned array of `size()` trivially copyable elements; move-only.
template <typename T>
class LargeBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  LargeBuffer() = default;
  /// n elements; with kUninitialised every element must be written before it is read.
  LargeBuffer(std::size_t n, Fill fill) : data_(allocate_large_array<T>(n, fill)), size_(n) {}

  [[nodiscard]] T* data() noexcept { return data_.get(); }
  [[nodiscard]] const T* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] T& operator[](std::size_t i) noexcept { return data_[i]; }
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[nodiscard]] std::span<T> span() noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::span<const T> span() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] T* begin() noexcept { return data_.get(); }
  [[nodiscard]] T* end() noexcept { return data_.get() + size_; }
  [[nodiscard]] const T* begin() const noexcept { return data_.get(); }
  [[nodiscard]] const T* end() const noexcept { return data_.get() + size_; }

 private:
  LargeArray<T> data_;
  std::size_t size_ = 0;
};

}  // namespace quorb_base
