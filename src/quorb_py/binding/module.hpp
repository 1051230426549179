// Adding members to the module; every name also goes into __all__, in order of addition.
#pragma once

#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

/// Appends `name` to the module's __all__ (created empty when missing), then sets the attribute.
[[nodiscard]] PyResult<void> add(PyObject* module, const char* name, Ref value);

/// Adds a built-in function made from `def` (static storage) bound to the module.
[[nodiscard]] PyResult<void> add_function(PyObject* module, PyMethodDef* def);

/// Adds a class under its Python name (the part of the qualified name after the last dot).
[[nodiscard]] PyResult<void> add_class(PyObject* module, PyResult<PyTypeObject*> type);

/// Creates (once per process) an exception type with base RuntimeError and a docstring.
/// Failure is an internal fault "Failed to initialize new exception type.".
[[nodiscard]] PyObject* runtime_error_subclass(PyObject*& cell, const char* qualified_name,
                                               const char* doc);

}  // namespace quorb_py::binding
