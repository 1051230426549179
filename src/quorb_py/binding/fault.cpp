// The internal-fault exception type and the mapping of escaping C++ exceptions.
#include "quorb_py/binding/fault.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace quorb_py::binding {
namespace {

// Takes the message as a C string: copying it could itself fail while a fault is reported.
void set_fault(const char* message) noexcept {
  PyObject* type = internal_fault_type();
  if (!type) return;  // type creation failed; its error is set
  PyErr_SetString(type, message);
}

}  // namespace

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "quorb.InternalFault",
        "An internal fault of quorb (a broken invariant). It derives from BaseException so that "
        "ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_current_exception() noexcept {
  // A Python error left behind by the failed call would only confuse the report.
  PyErr_Clear();
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Running out of memory is not a broken invariant; the caller may free memory and go on.
    // PyErr_NoMemory needs no allocation of its own.
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    // Containers throw this for a size request beyond what can ever be allocated, and the
    // engine throws it for sizes too large to represent: the same failure to the caller.
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::exception& e) {
    set_fault(e.what());
  } catch (...) {
    set_fault("internal fault");
  }
}

}  // namespace quorb_py::binding
