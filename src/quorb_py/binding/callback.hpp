// Python callbacks called from engine threads (progress, cancel, frame hooks).
#pragma once

#include "quorb_py/binding/fault.hpp"
#include "quorb_py/binding/first_error.hpp"
#include "quorb_py/binding/gil.hpp"
#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

/// An optional Python callable. Every call takes the interpreter lock, checks for pending
/// signals first (Ctrl-C becomes KeyboardInterrupt even without a callable), then calls.
/// The first exception is kept; restore_error() raises it after the engine has returned.
/// Built and destroyed with the lock held.
class Callback {
 public:
  /// `callable` may be None or null for "no callback".
  explicit Callback(PyObject* callable) {
    if (callable && callable != Py_None) fn_ = Ref::borrow(callable);
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  [[nodiscard]] bool empty() const noexcept { return !fn_; }
  /// True once a call (or a signal check) has failed.
  [[nodiscard]] bool failed() const noexcept { return error_.failed(); }

  /// A cancellation poll from any thread: true when a signal is pending, the call failed, or
  /// the callable returned a true value.
  [[nodiscard]] bool poll_cancel() { return stop_requested(fn_.get(), error_); }

  /// Calls the callable with the tuple that make_args() builds (under the lock). Returns false
  /// when the call or the signal check failed. A C++ exception of make_args() is kept like a
  /// Python one (MemoryError for out of memory), so none unwinds through engine threads.
  template <typename MakeArgs>
  bool invoke(MakeArgs&& make_args) {
    if (failed()) return false;
    const GilHeld held;
    if (!error_.check_signals()) return false;
    if (!fn_) return true;
    try {
      PyResult<Ref> args = make_args();
      if (args && Ref::steal(PyObject_CallObject(fn_.get(), args->get()))) return true;
    } catch (...) {
      raise_current_exception();
    }
    error_.park();
    return false;
  }

  /// With the lock held after the engine call: re-raises the kept exception, if any.
  [[nodiscard]] PyResult<void> restore_error() { return error_.restore(); }

 private:
  Ref fn_;
  FirstError error_;
};

}  // namespace quorb_py::binding
