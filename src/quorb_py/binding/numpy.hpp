// NumPy's C interface, taken from the installed NumPy (1.21 or later) on first use.
#pragma once

#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/result.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_21_API_VERSION
#define NPY_TARGET_VERSION NPY_1_21_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL quorb_numpy_api
#ifndef QUORB_NUMPY_IMPORTING
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace quorb_py::binding {

/// Imports NumPy's array interface once; call before any other NumPy function.
[[nodiscard]] PyResult<void> ensure_numpy();

}  // namespace quorb_py::binding
