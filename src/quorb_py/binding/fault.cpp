// The internal-fault exception type.
#include "quorb_py/binding/fault.hpp"

#include <exception>
#include <string>

namespace quorb_py::binding {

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

void raise_current_exception_as_fault() noexcept {
  std::string message = "internal fault";
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // A Python error left behind by the failed call would only confuse the report.
  PyErr_Clear();
  PyObject* type = internal_fault_type();
  if (!type) return;  // type creation failed; its error is set
  PyErr_SetString(type, message.c_str());
}

}  // namespace quorb_py::binding
