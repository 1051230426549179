// Conversions of C++ values to Python objects.
#include "quorb_py/binding/binding.hpp"

namespace quorb_py::binding {

PyResult<Ref> to_python(double v) {
  return checked(PyFloat_FromDouble(v));
}
PyResult<Ref> to_python(bool v) {
  // Py_True and Py_False are shared objects, so a reference is added to one of them rather than a
  // new object being made; this branch cannot fail.
  return Ref::borrow(v ? Py_True : Py_False);
}
PyResult<Ref> to_python(long long v) {
  return checked(PyLong_FromLongLong(v));
}
PyResult<Ref> to_python(unsigned long long v) {
  return checked(PyLong_FromUnsignedLongLong(v));
}
PyResult<Ref> to_python(std::string_view utf8) {
  return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

// pathlib.Path is looked up on the first successful call and cached in a function static; a failed
// import or lookup leaves the cache null, so the next call tries again.
PyResult<Ref> path_object(const std::filesystem::path& path) {
  static PyObject* path_type = nullptr;  // pathlib.Path, kept for the process
  if (!path_type) {
    QUORB_ASSIGN_OR_RETURN(Ref pathlib, checked(PyImport_ImportModule("pathlib")));
    QUORB_ASSIGN_OR_RETURN(Ref cls, checked(PyObject_GetAttrString(pathlib.get(), "Path")));
    path_type = cls.release();
  }
  const std::string& text = path.native();
  // The native byte string is decoded with Python's filesystem encoding, the same rule os.fsdecode
  // applies, before it is handed to Path.
  QUORB_ASSIGN_OR_RETURN(Ref str, checked(PyUnicode_DecodeFSDefaultAndSize(
                                      text.data(), static_cast<Py_ssize_t>(text.size()))));
  return checked(PyObject_CallFunctionObjArgs(path_type, str.get(), nullptr));
}

// Every item is checked before the tuple is built, so a failed conversion among the arguments is
// reported with its own error already set.
PyResult<Ref> tuple_of(std::initializer_list<PyResult<Ref>> items) {
  for (const auto& item : items)
    if (!item) return raised();
  QUORB_ASSIGN_OR_RETURN(Ref t, checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    // PyTuple_SetItem steals a reference, so each item is copied (one more reference) and the copy
    // is released into the tuple, leaving the initializer list's Refs balanced.
    Ref copy = *item;
    if (PyTuple_SetItem(t.get(), i++, copy.release()) != 0) return raised();
  }
  return t;
}

}  // namespace quorb_py::binding
