// Module member registration.
#include "quorb_py/binding/module.hpp"

#include <stdexcept>

namespace quorb_py::binding {

// Looks up `__all__` first; only an AttributeError counts as missing and gets a fresh empty list
// set on the module, while any other lookup error is passed on. The name goes into `__all__`
// before the attribute is set, so `__all__` grows in order of addition.
PyResult<void> add(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    QUORB_ASSIGN_OR_RETURN(all, checked(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return raised();
  }
  // A `__all__` of another type, such as a tuple, is refused with a TypeError rather than
  // replaced.
  if (!PyList_Check(all.get()))
    return raise(PyExc_TypeError,
                 "the module's '__all__' is not a list and cannot be used as a list");
  QUORB_ASSIGN_OR_RETURN(Ref text, checked(PyUnicode_FromString(name)));
  if (PyList_Append(all.get(), text.get()) != 0) return raised();
  if (PyObject_SetAttrString(module, name, value.get()) != 0) return raised();
  return {};
}

PyResult<void> add_function(PyObject* module, PyMethodDef* def) {
  QUORB_ASSIGN_OR_RETURN(Ref module_name, checked(PyObject_GetAttrString(module, "__name__")));
  // The module's `__name__` becomes the function's module; `def` is kept by pointer, so it must
  // outlive the function.
  QUORB_ASSIGN_OR_RETURN(Ref fn, checked(PyCFunction_NewEx(def, module, module_name.get())));
  return add(module, def->ml_name, std::move(fn));
}

PyResult<void> add_class(PyObject* module, PyResult<PyTypeObject*> type) {
  // A failed type creation arrives with its exception already set, and that exception is passed on
  // unchanged.
  if (!type) return raised();
  auto* obj = reinterpret_cast<PyObject*>(*type);
  QUORB_ASSIGN_OR_RETURN(Ref name, checked(PyObject_GetAttrString(obj, "__name__")));
  // The class's `__name__` is the short Python name; it is copied to a std::string so the C string
  // stays valid during `add`.
  const std::string text = display(name.get());
  return add(module, text.c_str(), Ref::borrow(obj));
}

PyObject* runtime_error_subclass(PyObject*& cell, const char* qualified_name, const char* doc) {
  if (!cell) {
    PyObject* t = PyErr_NewExceptionWithDoc(qualified_name, doc, PyExc_RuntimeError, nullptr);
    if (!t) {
      // The creation error is cleared so that the thrown std::runtime_error, which `entry` turns
      // into the internal fault, is the only error reported.
      PyErr_Clear();
      throw std::runtime_error("Failed to initialize new exception type.");
    }
    // Creating the type can run Python code, so the cell is checked again; an earlier stored type
    // wins and the new one is released.
    if (cell) {
      Py_DECREF(t);
    } else {
      cell = t;
    }
  }
  return cell;
}

}  // namespace quorb_py::binding
