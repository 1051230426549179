// Results of binding code: a value, or "a Python exception is set".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quorb_base/expected.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/ref.hpp"

namespace quorb_py::binding {

/// Marker: the Python error indicator is set and describes the failure.
struct Raised {};

template <typename T>
using PyResult = std::expected<T, Raised>;

/// Sets `type` with `message` and returns the failure marker. Messages carry outside text
/// (paths, server answers, program output): bytes that are not UTF-8 show as U+FFFD, so the
/// caller always gets `type` and never a UnicodeDecodeError in its place.
inline std::unexpected<Raised> raise(PyObject* type, std::string_view message) {
  const std::string text_utf8 = quorb_base::utf8_lossy(message);
  PyObject* text =
      PyUnicode_FromStringAndSize(text_utf8.data(), static_cast<Py_ssize_t>(text_utf8.size()));
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return std::unexpected(Raised{});
}

/// The failure marker for an error some Python API call has already set.
inline std::unexpected<Raised> raised() {
  return std::unexpected(Raised{});
}

/// Wraps a new reference from the C API: null means an exception is set.
inline PyResult<Ref> checked(PyObject* new_ref) {
  if (!new_ref) return raised();
  return Ref::steal(new_ref);
}

/// The type name of an object as Python shows it ("float", "ndarray").
std::string type_name(PyObject* obj);

/// str(obj) as UTF-8; empty when str() fails (the failure is cleared).
std::string display(PyObject* obj);

}  // namespace quorb_py::binding
