// Argument parsing against a fixed parameter list, and conversion of each argument.
//
//   constexpr Param kParams[] = {{"image"}, {"sigma", kOptional}};
//   constexpr Signature kSig{"detect", kParams, /*positional=*/1};
//   QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
//   QUORB_ASSIGN_OR_RETURN(double sigma, a.get<double>(1, 4.0));
//
// A TypeError of a conversion is raised again as "argument '<name>': <message>"; other errors
// (OverflowError for unsigned ranges) pass unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

inline constexpr bool kOptional = false;

struct Param {
  const char* name;
  bool required = true;
};

/// `positional` leading parameters may come by position or keyword; the rest are keyword-only.
struct Signature {
  const char* function;
  std::span<const Param> params;
  std::size_t positional;
};

/// Converters from a Python object; specialise FromPy<T>::convert for new types.
template <typename T>
struct FromPy;

template <>
struct FromPy<double> {
  static PyResult<double> convert(PyObject* o);
};
template <>
struct FromPy<float> {
  static PyResult<float> convert(PyObject* o);
};
template <>
struct FromPy<bool> {
  static PyResult<bool> convert(PyObject* o);
};
template <>
struct FromPy<std::int32_t> {
  static PyResult<std::int32_t> convert(PyObject* o);
};
template <>
struct FromPy<std::int64_t> {
  static PyResult<std::int64_t> convert(PyObject* o);
};
template <>
struct FromPy<std::uint8_t> {
  static PyResult<std::uint8_t> convert(PyObject* o);
};
template <>
struct FromPy<std::uint32_t> {
  static PyResult<std::uint32_t> convert(PyObject* o);
};
template <>
struct FromPy<std::uint64_t> {
  static PyResult<std::uint64_t> convert(PyObject* o);
};
template <>
struct FromPy<std::string> {
  static PyResult<std::string> convert(PyObject* o);
};
/// str, bytes or os.PathLike, in the file-system encoding.
template <>
struct FromPy<std::filesystem::path> {
  static PyResult<std::filesystem::path> convert(PyObject* o);
};
/// Any object, as a new reference.
template <>
struct FromPy<Ref> {
  static PyResult<Ref> convert(PyObject* o) { return Ref::borrow(o); }
};
/// None becomes nullopt.
template <typename T>
struct FromPy<std::optional<T>> {
  static PyResult<std::optional<T>> convert(PyObject* o) {
    // Built in place: moving an empty optional out trips g++ 12's maybe-uninitialized analysis.
    if (o == Py_None) return PyResult<std::optional<T>>(std::in_place);
    QUORB_ASSIGN_OR_RETURN(T v, FromPy<T>::convert(o));
    return std::optional<T>(std::move(v));
  }
};
/// Any iterable of convertible items.
template <typename T>
struct FromPy<std::vector<T>> {
  static PyResult<std::vector<T>> convert(PyObject* o);
};

/// Prefixes a pending TypeError with "argument '<name>': ".
void prefix_type_error(const char* name);

/// Converts `o` and names `name` in a TypeError.
template <typename T>
PyResult<T> convert_arg(PyObject* o, const char* name) {
  auto r = FromPy<T>::convert(o);
  if (!r) prefix_type_error(name);
  return r;
}

/// Parsed arguments: borrowed objects in parameter order (null where not given).
class Args {
 public:
  Args(const Signature& sig, std::vector<PyObject*> values)
      : sig_(&sig), values_(std::move(values)) {}

  [[nodiscard]] bool has(std::size_t i) const { return values_[i] != nullptr; }
  [[nodiscard]] PyObject* object(std::size_t i) const { return values_[i]; }
  [[nodiscard]] const char* name(std::size_t i) const { return sig_->params[i].name; }

  /// A required parameter (parse_args guarantees it is present).
  template <typename T>
  PyResult<T> get(std::size_t i) const {
    return convert_arg<T>(values_[i], name(i));
  }
  /// An optional parameter with its default.
  template <typename T>
  PyResult<T> get(std::size_t i, T fallback) const {
    if (!values_[i]) return fallback;
    return convert_arg<T>(values_[i], name(i));
  }

 private:
  const Signature* sig_;
  std::vector<PyObject*> values_;
};

/// Binds positional and keyword arguments; TypeError for missing, repeated or unexpected ones.
PyResult<Args> parse_args(const Signature& sig, PyObject* args, PyObject* kwargs);

template <typename T>
PyResult<std::vector<T>> FromPy<std::vector<T>>::convert(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(Ref it, checked(PyObject_GetIter(o)));
  std::vector<T> out;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref owned = Ref::steal(item);
    QUORB_ASSIGN_OR_RETURN(T v, FromPy<T>::convert(owned.get()));
    out.push_back(std::move(v));
  }
  if (PyErr_Occurred()) return raised();
  return out;
}

}  // namespace quorb_py::binding
