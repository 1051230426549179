// C++ exceptions at the boundary: out of memory becomes MemoryError, broken invariants one
// BaseException subclass, never a crash.
#pragma once

#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/ref.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

/// "quorb.InternalFault", a subclass of BaseException (not Exception), created once per process.
PyObject* internal_fault_type();

/// Sets the Python exception for the C++ exception being handled (call inside a catch):
/// MemoryError for std::bad_alloc (and std::length_error, a size beyond any allocation), else
/// the internal fault carrying what() of the exception.
void raise_current_exception() noexcept;

/// Runs `body` (returning PyResult<Ref>) and hands its object to the interpreter: a new
/// reference, or null with an exception set. C++ exceptions become Python ones as
/// raise_current_exception() says.
template <typename Body>
PyObject* entry(Body&& body) noexcept {
  try {
    PyResult<Ref> r = body();
    if (!r) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
      return nullptr;
    }
    return r->release();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

/// Same for entries returning int (0 success, -1 failure): setters, tp_init, module steps.
template <typename Body>
int int_entry(Body&& body) noexcept {
  try {
    PyResult<void> r = body();
    if (!r) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
      return -1;
    }
    return 0;
  } catch (...) {
    raise_current_exception();
    return -1;
  }
}

}  // namespace quorb_py::binding
