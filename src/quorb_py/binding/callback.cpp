// Callback invocation with signal checks and stored exceptions.
#include "quorb_py/binding/callback.hpp"

namespace quorb_py::binding {

Callback::Callback(PyObject* callable) {
  if (callable && callable != Py_None) fn_ = Ref::borrow(callable);
}

bool Callback::check_signals() {
  if (PyErr_CheckSignals() != 0) {
    store_error();
    return false;
  }
  return true;
}

void Callback::store_error() {
  // Only the first failure is kept; later ones are dropped. Runs with the lock held.
  if (failed_.exchange(true)) {
    PyErr_Clear();
    return;
  }
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  type_ = Ref::steal(t);
  value_ = Ref::steal(v);
  trace_ = Ref::steal(tb);
}

bool Callback::poll_cancel() {
  if (failed()) return true;
  const LockHeld held;
  if (!check_signals()) return true;
  if (!fn_) return false;
  Ref result = Ref::steal(PyObject_CallObject(fn_.get(), nullptr));
  const int truth = result ? PyObject_IsTrue(result.get()) : -1;
  if (truth < 0) {
    store_error();
    return true;
  }
  return truth == 1;
}

PyResult<void> Callback::restore_error() {
  if (!type_) return {};
  PyErr_Restore(type_.release(), value_.release(), trace_.release());
  return raised();
}

}  // namespace quorb_py::binding
