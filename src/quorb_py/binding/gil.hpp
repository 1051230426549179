// The interpreter lock: released around engine calls, held from any thread for Python work.
#pragma once

#include <type_traits>
#include <utility>

#include "quorb_py/binding/python.hpp"

namespace quorb_py::binding {

/// Releases the lock for its lifetime; takes it back on destruction, also during unwinding.
class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

/// Holds the lock for its lifetime, from any thread: an engine thread, or one that holds it
/// already. Gives it back on destruction, also during unwinding.
class GilHeld {
 public:
  GilHeld() noexcept : state_(PyGILState_Ensure()) {}
  ~GilHeld() { PyGILState_Release(state_); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

/// Runs `fn` with the lock released and returns its result. `fn` must not touch Python objects;
/// everything it needs is copied or borrowed beforehand.
template <typename Fn>
decltype(auto) without_gil(Fn&& fn) {
  GilReleased released;
  return std::forward<Fn>(fn)();
}

}  // namespace quorb_py::binding
