// The in-house layer over CPython's stable interface that every binding group uses.
//
// The call pattern of every Python-visible function:
//  1. `entry(...)` (fault.hpp) wraps the body: C++ exceptions become quorb.InternalFault, out of
//     memory (std::bad_alloc) MemoryError.
//  2. `parse_args` (args.hpp) binds arguments; `Args::get<T>` converts each one in order,
//     TypeErrors prefixed with "argument '<name>': ".
//  3. Everything the engine needs is copied or borrowed out while the lock is held.
//  4. `without_gil` (gil.hpp) runs the engine call with the lock released. Callbacks and signal
//     checks on engine threads take it back with `GilHeld`; their first exception waits in a
//     `FirstError` (first_error.hpp) and is raised once the engine has returned.
//  5. Results become new objects (`wrap<T>` for the module's classes, arrays.hpp for arrays);
//     engine errors become the exception type the binding group names.
// Mutable objects take a `BorrowFlag` (borrow.hpp) for the whole method call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_base/expected.hpp"
#include "quorb_py/binding/args.hpp"
#include "quorb_py/binding/borrow.hpp"
#include "quorb_py/binding/callback.hpp"
#include "quorb_py/binding/fault.hpp"
#include "quorb_py/binding/first_error.hpp"
#include "quorb_py/binding/gil.hpp"
#include "quorb_py/binding/module.hpp"
#include "quorb_py/binding/options.hpp"
#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/ref.hpp"
#include "quorb_py/binding/result.hpp"
#include "quorb_py/binding/types.hpp"

namespace quorb_py::binding {

/// Entry of a module function: `Impl(PyObject* module, PyObject* args, PyObject* kwargs)`
/// returning PyResult<Ref>. Use in PyMethodDef with METH_VARARGS | METH_KEYWORDS.
template <auto Impl>
PyObject* function_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] { return Impl(self, args, kwargs); });
}

/// A PyMethodDef for `function_entry<Impl>`.
template <auto Impl>
constexpr PyMethodDef function_def(const char* name, const char* doc) {
  return PyMethodDef{name, as_cfunction(&function_entry<Impl>), METH_VARARGS | METH_KEYWORDS, doc};
}

/// A static method for `function_entry<Impl>` (the first argument is null).
template <auto Impl>
constexpr PyMethodDef static_method_def(const char* name, const char* doc) {
  return PyMethodDef{name, as_cfunction(&function_entry<Impl>),
                     METH_VARARGS | METH_KEYWORDS | METH_STATIC, doc};
}

/// The end of a PyMethodDef table.
inline constexpr PyMethodDef kMethodsEnd{nullptr, nullptr, 0, nullptr};

/// Entry of a getter: `Impl(PyObject* self)` returning PyResult<Ref>.
template <auto Impl>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return entry([&] { return Impl(self); });
}

/// Entry of tp_new: `Impl(PyTypeObject* type, PyObject* args, PyObject* kwargs)`.
template <auto Impl>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] { return Impl(type, args, kwargs); });
}

/// Python values from C++ values.
PyResult<Ref> to_python(double v);
PyResult<Ref> to_python(bool v);
PyResult<Ref> to_python(long long v);
PyResult<Ref> to_python(unsigned long long v);
PyResult<Ref> to_python(std::string_view utf8);
inline PyResult<Ref> to_python(float v) {
  return to_python(static_cast<double>(v));
}
inline PyResult<Ref> to_python(signed char v) {
  return to_python(static_cast<long long>(v));
}
inline PyResult<Ref> to_python(short v) {
  return to_python(static_cast<long long>(v));
}
inline PyResult<Ref> to_python(unsigned char v) {
  return to_python(static_cast<unsigned long long>(v));
}
inline PyResult<Ref> to_python(unsigned short v) {
  return to_python(static_cast<unsigned long long>(v));
}
inline PyResult<Ref> to_python(int v) {
  return to_python(static_cast<long long>(v));
}
inline PyResult<Ref> to_python(long v) {
  return to_python(static_cast<long long>(v));
}
inline PyResult<Ref> to_python(unsigned v) {
  return to_python(static_cast<unsigned long long>(v));
}
inline PyResult<Ref> to_python(unsigned long v) {
  return to_python(static_cast<unsigned long long>(v));
}
inline PyResult<Ref> to_python(const char* utf8) {
  return to_python(std::string_view(utf8));
}
inline PyResult<Ref> to_python(const std::string& utf8) {
  return to_python(std::string_view(utf8));
}
inline PyResult<Ref> none() {
  return Ref::borrow(Py_None);
}
/// A pathlib.Path of `path` (decoded with the file-system encoding): how every path goes out.
PyResult<Ref> path_object(const std::filesystem::path& path);
/// None for an empty optional, else the value.
template <typename T>
PyResult<Ref> to_python(const std::optional<T>& v) {
  if (!v) return none();
  return to_python(*v);
}

/// Argument `i` as an instance of T's class; a TypeError names the argument.
template <typename T>
PyResult<T*> extract_arg(const Args& a, std::size_t i, const char* class_name) {
  auto r = extract<T>(a.object(i), class_name);
  if (!r) prefix_type_error(a.name(i));
  return r;
}

/// True when the pending error must reach the caller instead of meaning "absent" to a lenient
/// lookup: everything that is not an Exception (KeyboardInterrupt, SystemExit, internal faults)
/// and MemoryError.
inline bool must_propagate() {
  return !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

/// A new list of `convert(item)` (a PyResult<Ref>) for each item of `items`, in order; fails at
/// the first conversion that fails.
template <typename Range, typename Convert>
PyResult<Ref> list_of(const Range& items, Convert&& convert) {
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (const auto& item : items) {
    QUORB_ASSIGN_OR_RETURN(Ref obj, convert(item));
    if (PyList_Append(list.get(), obj.get()) != 0) return raised();
  }
  return list;
}

/// A tuple of new references; fails if any item is null.
PyResult<Ref> tuple_of(std::initializer_list<PyResult<Ref>> items);

/// Sets `dict[key]` to `value`, passing on a failure to make the value.
inline PyResult<void> set_item(PyObject* dict, const char* key, PyResult<Ref> value) {
  QUORB_TRY(value);
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return raised();
  return {};
}

namespace detail {
template <typename M>
struct MemberClass;
template <typename C, typename M>
struct MemberClass<M C::*> {
  using type = C;
};
}  // namespace detail

/// Getter of a field of the value an instance holds: `member<&Box::field>`, or through nested
/// records `member<&Box::star, &Star::x>`; the class is the one that wraps the first member's
/// record. The field goes out through to_python.
template <auto First, auto... Rest>
PyResult<Ref> member(PyObject* self) {
  using Box = typename detail::MemberClass<decltype(First)>::type;
  return to_python(((value_of<Box>(self).*First).*....*Rest));
}

/// A read-only getset row for `getter_entry<Impl>`.
template <auto Impl>
constexpr PyGetSetDef getter_row(const char* name, const char* doc = nullptr) {
  return PyGetSetDef{name, &getter_entry<Impl>, nullptr, doc, nullptr};
}

/// A read-only getset row for the field `member<Path...>` reads.
template <auto... Path>
constexpr PyGetSetDef member_row(const char* name, const char* doc = nullptr) {
  return getter_row<member<Path...>>(name, doc);
}

/// The end of a PyGetSetDef table.
inline constexpr PyGetSetDef kGetSetEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace quorb_py::binding
