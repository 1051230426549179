// Argument binding and the basic converters.
#include "quorb_py/binding/args.hpp"

#include <climits>
#include <cstring>
#include <limits>

namespace quorb_py::binding {

// Reads __name__ from obj's type. If the lookup fails, the error is cleared and "object" is
// returned, so callers can raise their own message.
std::string type_name(PyObject* obj) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return display(name.get());
}

// Never leaves a Python error pending: any failing step clears the error and yields an empty
// string.
std::string display(PyObject* obj) {
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) {
    PyErr_Clear();
    return {};
  }
  // "surrogatepass" lets lone surrogates in the str() text encode instead of failing.
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Rewrites only a pending TypeError; OverflowError or ValueError from a converter pass through
// unchanged.
void prefix_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // Normalizing makes value an exception instance, whose str() is the plain message. For example,
  // "argument 'allow_radial_basis': 'int' object cannot be converted to 'bool'". The old traceback
  // is discarded.
  PyErr_NormalizeException(&type, &value, &trace);
  std::string message = std::string("argument '") + name + "': " + (value ? display(value) : "");
  Py_XDECREF(type);
  Py_XDECREF(trace);
  Py_XDECREF(value);
  raise(PyExc_TypeError, message);
}

// Fills one borrowed slot per parameter, first from positions and then from keywords. Argument
// errors stop at the first TypeError raised.
PyResult<Args> parse_args(const Signature& sig, PyObject* args, PyObject* kwargs) {
  const std::size_t n = sig.params.size();
  std::vector<PyObject*> values(n, nullptr);
  const std::string fn = std::string(sig.function) + "()";
  // A null args tuple counts as zero positional arguments; a negative size means PyTuple_Size
  // raised.
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) return raised();
  // With positional = 1 and two values given, the message is "fit_background() takes 1 positional
  // argument but 2 were given".
  if (static_cast<std::size_t>(given) > sig.positional) {
    return raise(PyExc_TypeError, fn + " takes " + std::to_string(sig.positional) +
                                      " positional argument" + (sig.positional == 1 ? "" : "s") +
                                      " but " + std::to_string(given) +
                                      (given == 1 ? " was" : " were") + " given");
  }
  for (Py_ssize_t i = 0; i < given; ++i)
    values[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // Keys are matched by their str() text against every parameter name, including positional
    // ones, so a positional parameter may also be given by keyword.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string k = display(key);
      std::size_t idx = n;
      for (std::size_t j = 0; j < n; ++j)
        if (k == sig.params[j].name) idx = j;
      if (idx == n)
        return raise(PyExc_TypeError, fn + " got an unexpected keyword argument '" + k + "'");
      // A keyword naming a slot already filled by position, such as image=... after a positional
      // image, is a repeated value.
      if (values[idx])
        return raise(PyExc_TypeError, fn + " got multiple values for argument '" + k + "'");
      values[idx] = value;
    }
  }

  std::vector<std::string> missing_pos, missing_kw;
  // Missing required parameters are sorted by whether they fall in the positional prefix or after
  // it.
  for (std::size_t j = 0; j < n; ++j) {
    if (sig.params[j].required && !values[j])
      (j < sig.positional ? missing_pos : missing_kw).push_back(sig.params[j].name);
  }
  // Joins names as in CPython's messages: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
  auto list = [](const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) s += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
      s += "'" + names[i] + "'";
    }
    return s;
  };
  // Missing positional arguments are reported before keyword-only ones, and only one of the two
  // errors is raised.
  if (!missing_pos.empty()) {
    return raise(PyExc_TypeError, fn + " missing " + std::to_string(missing_pos.size()) +
                                      " required positional argument" +
                                      (missing_pos.size() == 1 ? "" : "s") + ": " +
                                      list(missing_pos));
  }
  if (!missing_kw.empty()) {
    return raise(PyExc_TypeError, fn + " missing " + std::to_string(missing_kw.size()) +
                                      " required keyword-only argument" +
                                      (missing_kw.size() == 1 ? "" : "s") + ": " +
                                      list(missing_kw));
  }
  // Args keeps a pointer to sig, so sig must outlive it; the file-scope constexpr signatures do.
  return Args(sig, std::move(values));
}

PyResult<double> FromPy<double>::convert(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so only a pending error marks failure.
  if (v == -1.0 && PyErr_Occurred()) return raised();
  return v;
}

PyResult<float> FromPy<float>::convert(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(double v, FromPy<double>::convert(o));
  return static_cast<float>(v);
}

PyResult<bool> FromPy<bool>::convert(PyObject* o) {
  // Compared by identity, so only True and False pass this test; the int 1 falls through to the
  // NumPy check and then to TypeError.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's boolean scalar is accepted as well.
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  Ref module = Ref::steal(PyObject_GetAttrString(type.get(), "__module__"));
  if (!module) PyErr_Clear();
  const std::string name = type_name(o);
  // NumPy bools are recognised by the type's module and name, and accepted under either name
  // "bool" or "bool_".
  if (module && display(module.get()) == "numpy" && (name == "bool" || name == "bool_")) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return raised();
    return t == 1;
  }
  return raise(PyExc_TypeError, "'" + name + "' object cannot be converted to 'bool'");
}

namespace {

// __index__ semantics: ints and integer-like objects, never floats.
PyResult<Ref> as_index(PyObject* o) {
  // PyNumber_Index raises TypeError for floats, so 2.0 is refused even though it is integral.
  return checked(PyNumber_Index(o));
}

template <typename T>
PyResult<T> signed_value(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(Ref i, as_index(o));
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) return raised();
  // PyLong_AsLongLong covers 64 bits; this narrows further, e.g. 3000000000 for int32 raises
  // OverflowError.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<T>(v);
}

template <typename T>
PyResult<T> unsigned_value(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(Ref i, as_index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // PyLong_AsUnsignedLongLong raises OverflowError for negative ints, so -1 fails here rather than
  // wrapping.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
  if (v > std::numeric_limits<T>::max())
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<T>(v);
}

}  // namespace

PyResult<std::int32_t> FromPy<std::int32_t>::convert(PyObject* o) {
  return signed_value<std::int32_t>(o);
}
PyResult<std::int64_t> FromPy<std::int64_t>::convert(PyObject* o) {
  return signed_value<std::int64_t>(o);
}
PyResult<std::uint8_t> FromPy<std::uint8_t>::convert(PyObject* o) {
  return unsigned_value<std::uint8_t>(o);
}
PyResult<std::uint32_t> FromPy<std::uint32_t>::convert(PyObject* o) {
  return unsigned_value<std::uint32_t>(o);
}
PyResult<std::uint64_t> FromPy<std::uint64_t>::convert(PyObject* o) {
  return unsigned_value<std::uint64_t>(o);
}

PyResult<std::string> FromPy<std::string>::convert(PyObject* o) {
  // Only str instances are accepted; bytes raise TypeError.
  if (!PyUnicode_Check(o))
    return raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'str'");
  // UTF-8 encoding fails on lone surrogates, so such strings raise instead of converting.
  QUORB_ASSIGN_OR_RETURN(Ref bytes, checked(PyUnicode_AsUTF8String(o)));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return raised();
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::filesystem::path> FromPy<std::filesystem::path>::convert(PyObject* o) {
  // PyOS_FSPath accepts str, bytes or os.PathLike. A str result is encoded in the file-system
  // encoding, and bytes are used as they are.
  QUORB_ASSIGN_OR_RETURN(Ref fs, checked(PyOS_FSPath(o)));
  Ref bytes;
  if (PyUnicode_Check(fs.get())) {
    QUORB_ASSIGN_OR_RETURN(bytes, checked(PyUnicode_EncodeFSDefault(fs.get())));
  } else {
    bytes = fs;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return raised();
  // A NUL byte inside the encoded path raises ValueError before any path is built.
  if (std::memchr(data, '\0', static_cast<std::size_t>(size)))
    return raise(PyExc_ValueError, "embedded null byte");
  return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

}  // namespace quorb_py::binding
