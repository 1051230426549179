// The parked-error slot, the progress reporter, the stop poll and the pipeline error mapping.
#include "quorb_py/parallax_callbacks.hpp"

namespace quorb_py::parallax {
namespace {

using namespace binding;

// Holds the interpreter lock from any thread for its lifetime.
class LockHeld {
 public:
  LockHeld() noexcept : state_(PyGILState_Ensure()) {}
  ~LockHeld() { PyGILState_Release(state_); }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

PyResult<Ref> event_dict(const Progress& e) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  auto set = [&](const char* key, PyResult<Ref> value) -> PyResult<void> {
    if (!value) return raised();
    if (PyDict_SetItemString(d.get(), key, value->get()) != 0) return raised();
    return {};
  };
  switch (e.kind) {
    case Progress::Kind::kNote:
    case Progress::Kind::kWarning:
      QUORB_TRY(set("kind", to_python(e.kind == Progress::Kind::kNote ? "note" : "warning")));
      QUORB_TRY(set("message", to_python(e.text)));
      break;
    case Progress::Kind::kFrame:
      QUORB_TRY(set("kind", to_python("frame")));
      QUORB_TRY(set("done", to_python(static_cast<unsigned long long>(e.done))));
      QUORB_TRY(set("total", to_python(static_cast<unsigned long long>(e.total))));
      break;
  }
  return d;
}

}  // namespace

void Slot::park() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
  const std::lock_guard lock(mutex_);
  if (full_) return;  // the first exception wins; this one is released with the lock held
  full_ = true;
  type_ = std::move(type);
  value_ = std::move(value);
  trace_ = std::move(trace);
}

bool Slot::full() {
  const std::lock_guard lock(mutex_);
  return full_;
}

bool Slot::reraise() {
  Ref type, value, trace;
  {
    const std::lock_guard lock(mutex_);
    if (!full_) return false;
    full_ = false;
    type = std::move(type_);
    value = std::move(value_);
    trace = std::move(trace_);
  }
  PyErr_Restore(type.release(), value.release(), trace.release());
  return true;
}

Reporter::Reporter(PyObject* progress, std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
  if (progress && progress != Py_None) progress_ = Ref::borrow(progress);
}

Reporter::~Reporter() {
  if (!progress_) return;
  // Dropped where the engine ran, perhaps without the lock: release the reference under it.
  const LockHeld held;
  progress_ = Ref();
}

void Reporter::operator()(const Progress& event) const {
  if (!progress_) return;
  const LockHeld held;
  PyResult<Ref> d = event_dict(event);
  if (d) {
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(progress_.get(), d->get(), nullptr));
    if (result) return;
  }
  slot_->park();
}

void Reporter::operator()(const quorb_parallax::pipeline::Event& event) const {
  using Kind = quorb_parallax::pipeline::Event::Kind;
  (*this)(Progress{event.kind == Kind::kNote ? Progress::Kind::kNote : Progress::Kind::kWarning,
                   event.text, 0, 0});
}

bool should_stop(PyObject* cancel, Slot& slot) {
  if (slot.full()) return true;
  const LockHeld held;
  if (PyErr_CheckSignals() != 0) {
    slot.park();
    return true;
  }
  if (!cancel || cancel == Py_None) return false;
  Ref result = Ref::steal(PyObject_CallObject(cancel, nullptr));
  if (!result) {
    slot.park();
    return true;
  }
  const int truth = PyObject_IsTrue(result.get());
  if (truth < 0) {
    slot.park();
    return true;
  }
  return truth == 1;
}

std::unexpected<Raised> video_error(const quorb_parallax::Error& error) {
  if (error.kind() == quorb_parallax::Error::Kind::kOptions)
    return raise(PyExc_ValueError, error.message());
  return raise(PyExc_RuntimeError, error.message());
}

}  // namespace quorb_py::parallax
