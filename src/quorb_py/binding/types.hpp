// Heap types for the module's classes: one C++ value per Python instance.
//
//   struct StarBox { quorb::DetectedStar star; };
//   static PyType_Slot ...;  ClassSpec spec{"quorb.Star", kDoc, methods, getset, &star_new};
//   PyResult<PyTypeObject*> t = class_type<StarBox>(spec);   // created on first use, kept
//   PyResult<Ref> obj = wrap<StarBox>(StarBox{...});
//   StarBox& v = value_of<StarBox>(self);                    // inside a method of the class
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quorb_py/binding/borrow.hpp"
#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py::binding {

/// The layout of an instance: the object header, the borrow flag, the C++ value.
template <typename T>
struct Instance {
  PyObject ob_base;
  BorrowFlag borrow;
  bool live;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

struct ClassSpec {
  /// "quorb.<Class>", so that __module__ reads "quorb".
  const char* qualified_name;
  /// With a constructor: "<Class>(<signature>)\n--\n\n<description>"; else the description.
  const char* doc;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  /// tp_new; null makes direct instantiation raise "No constructor defined for <Class>".
  newfunc constructor = nullptr;
  /// Further slots (Py_tp_repr, Py_tp_richcompare, ...), without the terminating {0, nullptr}.
  std::vector<PyType_Slot> slots = {};
};

namespace detail {

PyObject* create_heap_type(const ClassSpec& spec, int basic_size, destructor dealloc);

template <typename T>
struct ClassCell {
  static inline PyTypeObject* type = nullptr;
};

template <typename T>
void dealloc(PyObject* self) {
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  if (inst->live) inst->value().~T();
  inst->borrow.~BorrowFlag();
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

}  // namespace detail

/// The type object of the class wrapping T, created from `spec` on first use (lock held).
template <typename T>
PyResult<PyTypeObject*> class_type(const ClassSpec& spec) {
  auto& cell = detail::ClassCell<T>::type;
  if (!cell) {
    PyObject* t =
        detail::create_heap_type(spec, static_cast<int>(sizeof(Instance<T>)), &detail::dealloc<T>);
    if (!t) return raised();
    if (cell) {
      Py_DECREF(t);  // another creation won while the lock was given up
    } else {
      cell = reinterpret_cast<PyTypeObject*>(t);
    }
  }
  return cell;
}

/// The type already created for T, or null.
template <typename T>
PyTypeObject* existing_type() noexcept {
  return detail::ClassCell<T>::type;
}

/// A new instance of `type` (T's class or a subtype) holding `value`.
template <typename T>
PyResult<Ref> wrap_as(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return raised();
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  new (&inst->borrow) BorrowFlag();
  inst->live = false;
  Ref owned = Ref::steal(obj);
  new (inst->storage) T(std::move(value));
  inst->live = true;
  return owned;
}

/// A new instance of T's class (which must exist).
template <typename T>
PyResult<Ref> wrap(T value) {
  PyTypeObject* type = existing_type<T>();
  if (!type) return raise(PyExc_SystemError, "class used before its type was created");
  return wrap_as<T>(type, std::move(value));
}

template <typename T>
Instance<T>& instance_of(PyObject* self) noexcept {
  return *reinterpret_cast<Instance<T>*>(self);
}

/// The value of `self`, which the caller knows to be an instance of T's class.
template <typename T>
T& value_of(PyObject* self) noexcept {
  return instance_of<T>(self).value();
}

/// `obj` as an instance of T's class, else TypeError "'<type>' object cannot be converted to
/// '<Class>'".
template <typename T>
PyResult<T*> extract(PyObject* obj, const char* class_name) {
  PyTypeObject* type = existing_type<T>();
  if (!type || !PyObject_TypeCheck(obj, type))
    return raise(PyExc_TypeError,
                 "'" + type_name(obj) + "' object cannot be converted to '" + class_name + "'");
  return &value_of<T>(obj);
}

/// Casts an entry function to the type stored in PyMethodDef.
template <typename Fn>
PyCFunction as_cfunction(Fn* fn) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace quorb_py::binding
