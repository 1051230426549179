// Owning reference to a Python object.
#pragma once

#include <utility>

#include "quorb_py/binding/python.hpp"

namespace quorb_py::binding {

/// Holds one strong reference; releases it on destruction. Only touch with the lock held.
class Ref {
 public:
  Ref() noexcept = default;
  /// Takes over a new reference (may be null).
  [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
  /// Adds a reference to a borrowed object (may be null).
  [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref& operator=(const Ref& o) noexcept {
    if (this != &o) {
      Py_XINCREF(o.p_);
      Py_XDECREF(p_);
      p_ = o.p_;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  [[nodiscard]] PyObject* get() const noexcept { return p_; }
  /// Gives up ownership: the caller now holds the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace quorb_py::binding
