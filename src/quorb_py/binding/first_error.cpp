// The kept first exception of an engine call and the shared stop poll.
#include "quorb_py/binding/first_error.hpp"

#include "quorb_py/binding/gil.hpp"

namespace quorb_py::binding {

FirstError::~FirstError() {
  if (!type_ && !value_ && !trace_) return;
  const GilHeld held;
  type_ = Ref();
  value_ = Ref();
  trace_ = Ref();
}

void FirstError::park() {
  // Every park runs with the lock held, so parks never race one another.
  if (failed()) {
    PyErr_Clear();
    return;
  }
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  type_ = Ref::steal(t);
  value_ = Ref::steal(v);
  trace_ = Ref::steal(tb);
  failed_.store(true, std::memory_order_release);
}

bool FirstError::check_signals() {
  if (PyErr_CheckSignals() == 0) return true;
  park();
  return false;
}

PyResult<void> FirstError::restore() {
  if (!failed()) return {};
  PyErr_Restore(type_.release(), value_.release(), trace_.release());
  failed_.store(false, std::memory_order_release);
  return raised();
}

bool stop_requested(PyObject* cancel, FirstError& error) {
  if (error.failed()) return true;
  const GilHeld held;
  if (!error.check_signals()) return true;
  if (!cancel || cancel == Py_None) return false;
  const Ref result = Ref::steal(PyObject_CallObject(cancel, nullptr));
  const int truth = result ? PyObject_IsTrue(result.get()) : -1;
  if (truth < 0) {
    error.park();
    return true;
  }
  return truth == 1;
}

}  // namespace quorb_py::binding
