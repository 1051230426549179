// The first Python exception raised during one engine call (by a callback on an engine thread or
// by a signal handler), kept until the call has returned and then raised.
#pragma once

#include <atomic>

#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/ref.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

/// One per binding call that runs callbacks or signal checks while the engine works. The kept
/// objects are touched only with the lock held; `failed()` needs no lock.
class FirstError {
 public:
  FirstError() = default;
  FirstError(const FirstError&) = delete;
  FirstError& operator=(const FirstError&) = delete;
  /// Drops an exception never restored, taking the lock for it when needed.
  ~FirstError();

  /// With the lock held and an exception pending: keeps it when none is kept yet, else clears
  /// it (the first one wins).
  void park();
  /// With the lock held: runs the signal handlers; false (their exception kept) when one raised.
  [[nodiscard]] bool check_signals();
  /// True once an exception is kept; from any thread.
  [[nodiscard]] bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  /// With the lock held after the engine returned: the kept exception becomes the pending one
  /// (and the result the failure marker); nothing when none was kept.
  [[nodiscard]] PyResult<void> restore();

 private:
  std::atomic<bool> failed_{false};
  Ref type_, value_, trace_;
};

/// The stop poll of an engine call, from any thread without the lock: true when an exception is
/// kept already, when a signal handler raises, or when `cancel()` (null: none) returns a true
/// value; an exception of `cancel()` or of its truth test is kept and stops too.
[[nodiscard]] bool stop_requested(PyObject* cancel, FirstError& error);

}  // namespace quorb_py::binding
