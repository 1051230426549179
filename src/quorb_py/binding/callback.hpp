// Python callbacks called from engine threads (progress, cancel, frame hooks).
#pragma once

#include <atomic>
#include <mutex>

#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

/// An optional Python callable. Every call takes the interpreter lock, checks for pending
/// signals first (Ctrl-C becomes KeyboardInterrupt even without a callable), then calls.
/// The first exception is stored; restore_error() raises it after the engine has returned.
/// Built and destroyed with the lock held.
class Callback {
 public:
  /// `callable` may be None or null for "no callback".
  explicit Callback(PyObject* callable);
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  [[nodiscard]] bool empty() const noexcept { return !fn_; }
  /// True once a call (or a signal check) has failed.
  [[nodiscard]] bool failed() const noexcept { return failed_.load(); }

  /// A cancellation poll from any thread: true when a signal is pending, the call failed, or
  /// the callable returned a true value.
  [[nodiscard]] bool poll_cancel();

  /// Calls the callable with the tuple that make_args() builds (under the lock). Returns false
  /// when the call or the signal check failed.
  template <typename MakeArgs>
  bool invoke(MakeArgs&& make_args) {
    if (failed()) return false;
    PyGILState_STATE g = PyGILState_Ensure();
    bool ok = check_signals();
    if (ok && fn_) {
      PyResult<Ref> args = make_args();
      Ref result = args ? Ref::steal(PyObject_CallObject(fn_.get(), args->get())) : Ref();
      if (!result) {
        store_error();
        ok = false;
      }
    }
    PyGILState_Release(g);
    return ok;
  }

  /// With the lock held after the engine call: re-raises the stored exception, if any.
  [[nodiscard]] PyResult<void> restore_error();

 private:
  bool check_signals();
  void store_error();

  Ref fn_;
  std::atomic<bool> failed_{false};
  Ref type_, value_, trace_;
};

}  // namespace quorb_py::binding
