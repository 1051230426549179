// Large buffers: heap blocks below the threshold, aligned huge-page-advised mappings above it.
#include "quorb_base/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace quorb_base {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::align_val_t kHeapAlign{64};

// Freed mappings kept for the next buffer of the same length: a caller that works through image
// after image of one size then gets memory that is already faulted in, much as the heap recycles
// its blocks below its own mapping threshold. Bounded in count and bytes; the oldest go first.
// While a LargeBufferReuse lives the bound is wider.
class MappingCache {
 public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;
  static constexpr std::size_t kSlots = LargeBufferReuse::kReuseEntries;
  static_assert(kSlots >= kEntries);

  void* take(std::size_t length) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = count_; i-- > 0;) {
      if (entries_[i].length != length) continue;
      void* p = entries_[i].p;
      bytes_ -= length;
      for (std::size_t j = i + 1; j < count_; ++j) entries_[j - 1] = entries_[j];
      --count_;
      return p;
    }
    return nullptr;
  }

  void give_back(void* p, std::size_t length) noexcept {
    Evicted evicted;
    bool kept = false;
    {
      const std::lock_guard lock(mutex_);
      if (length <= max_bytes()) {
        evict_to(max_entries() - 1, max_bytes() - length, evicted);
        entries_[count_++] = {p, length};
        bytes_ += length;
        kept = true;
      }
    }
    if (!kept) ::munmap(p, length);
    evicted.unmap();
  }

  void hold() noexcept {
    const std::lock_guard lock(mutex_);
    ++holders_;
  }

  void release() noexcept {
    Evicted evicted;
    {
      const std::lock_guard lock(mutex_);
      if (--holders_ == 0) evict_to(kEntries, kMaxBytes, evicted);
    }
    evicted.unmap();
  }

  KeptMappings kept() noexcept {
    const std::lock_guard lock(mutex_);
    return {count_, bytes_};
  }

 private:
  struct Entry {
    void* p = nullptr;
    std::size_t length = 0;
  };
  // Mappings taken out under the lock and unmapped after it.
  struct Evicted {
    Entry entries[kSlots];
    std::size_t count = 0;
    void unmap() noexcept {
      for (std::size_t i = 0; i < count; ++i) ::munmap(entries[i].p, entries[i].length);
    }
  };

  std::size_t max_entries() const noexcept { return holders_ > 0 ? kSlots : kEntries; }
  std::size_t max_bytes() const noexcept {
    return holders_ > 0 ? LargeBufferReuse::kReuseBytes : kMaxBytes;
  }

  // Drops the oldest entries until at most `entries` remain holding at most `bytes`.
  void evict_to(std::size_t entries, std::size_t bytes, Evicted& out) noexcept {
    while (count_ > 0 && (count_ > entries || bytes_ > bytes)) {
      out.entries[out.count++] = entries_[0];
      bytes_ -= entries_[0].length;
      for (std::size_t j = 1; j < count_; ++j) entries_[j - 1] = entries_[j];
      --count_;
    }
  }

  std::mutex mutex_;
  Entry entries_[kSlots];
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t holders_ = 0;
};

// Never destroyed: buffers may still be freed while static objects are torn down.
MappingCache& mapping_cache() {
  static auto* cache = new MappingCache;
  return *cache;
}

}  // namespace

LargeBufferReuse::LargeBufferReuse() noexcept {
  mapping_cache().hold();
}

LargeBufferReuse::LargeBufferReuse(const LargeBufferReuse&) noexcept {
  mapping_cache().hold();
}

LargeBufferReuse::~LargeBufferReuse() {
  mapping_cache().release();
}

KeptMappings kept_large_mappings() noexcept {
  return mapping_cache().kept();
}

void LargeFree::operator()(void* p) const noexcept {
  if (p == nullptr) return;
  if (mapped_ == 0) {
    ::operator delete(p, kHeapAlign);
  } else {
    mapping_cache().give_back(p, mapped_);
  }
}

std::unique_ptr<std::byte[], LargeFree> allocate_large(std::size_t bytes, Fill fill) {
  if (bytes == 0) return {};
  if (bytes < kLargeBufferBytes) {
    auto* p = static_cast<std::byte*>(::operator new(bytes, kHeapAlign));
    if (fill == Fill::kZero) std::memset(p, 0, bytes);
    return std::unique_ptr<std::byte[], LargeFree>(p, LargeFree(0));
  }
  // Whole huge pages, so the last one is advised too; one extra huge page of address space to
  // align the start.
  if (bytes > SIZE_MAX - 2 * kHuge) throw std::bad_alloc();
  const std::size_t length = (bytes + kHuge - 1) & ~(kHuge - 1);
  if (void* reused = mapping_cache().take(length)) {
    if (fill == Fill::kZero) std::memset(reused, 0, bytes);
    return std::unique_ptr<std::byte[], LargeFree>(static_cast<std::byte*>(reused),
                                                   LargeFree(length));
  }
  void* reserved =
      ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(reserved);
  const std::uintptr_t aligned = (begin + kHuge - 1) & ~(kHuge - 1);
  // Give back the unaligned head and the tail beyond the aligned run.
  if (aligned > begin) ::munmap(reserved, aligned - begin);
  const std::size_t tail = kHuge - (aligned - begin);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  auto* p = reinterpret_cast<std::byte*>(aligned);
  // Only a hint: without transparent huge pages the mapping still works with small pages.
  ::madvise(p, length, MADV_HUGEPAGE);
  return std::unique_ptr<std::byte[], LargeFree>(p, LargeFree(length));
}

}  // namespace quorb_base
