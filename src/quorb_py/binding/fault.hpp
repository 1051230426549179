// Internal faults: broken invariants in C++ become one BaseException subclass, never a crash.
#pragma once

#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/ref.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

/// "quorb.InternalFault", a subclass of BaseException (not Exception), created once per process.
PyObject* internal_fault_type();

/// Sets the internal-fault exception for the exception being handled (call inside a catch).
void raise_current_exception_as_fault() noexcept;

/// Runs `body` (returning PyResult<Ref>) and hands its object to the interpreter: a new
/// reference, or null with an exception set. C++ exceptions become the internal fault.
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
    raise_current_exception_as_fault();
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
    raise_current_exception_as_fault();
    return -1;
  }
}

}  // namespace quorb_py::binding
