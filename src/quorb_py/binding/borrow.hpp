// Shared and exclusive borrows of the module's mutable objects, held for a whole method call.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

/// Counts shared borrows (> 0) or marks an exclusive one (-1). Taken and released with the
/// lock held; the borrow stays in force while the lock is released for the engine.
class BorrowFlag {
 public:
  class Shared;
  class Exclusive;

  /// RuntimeError "Already mutably borrowed" while an exclusive borrow is held.
  [[nodiscard]] PyResult<Shared> shared();
  /// RuntimeError "Already borrowed" while any borrow is held.
  [[nodiscard]] PyResult<Exclusive> exclusive();

 private:
  std::atomic<std::int64_t> state_{0};
};

class BorrowFlag::Shared {
 public:
  explicit Shared(BorrowFlag* f) noexcept : f_(f) {}
  Shared(Shared&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  Shared& operator=(Shared&&) = delete;
  ~Shared() {
    if (f_) f_->state_.fetch_sub(1);
  }

 private:
  BorrowFlag* f_;
};

class BorrowFlag::Exclusive {
 public:
  explicit Exclusive(BorrowFlag* f) noexcept : f_(f) {}
  Exclusive(Exclusive&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (f_) f_->state_.store(0);
  }

 private:
  BorrowFlag* f_;
};

inline PyResult<BorrowFlag::Shared> BorrowFlag::shared() {
  std::int64_t cur = state_.load();
  do {
    if (cur < 0) return raise(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!state_.compare_exchange_weak(cur, cur + 1));
  return Shared(this);
}

inline PyResult<BorrowFlag::Exclusive> BorrowFlag::exclusive() {
  std::int64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, -1))
    return raise(PyExc_RuntimeError, "Already borrowed");
  return Exclusive(this);
}

}  // namespace quorb_py::binding
