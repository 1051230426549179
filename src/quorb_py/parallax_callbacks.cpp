// The progress reporter and the pipeline error mapping.
#include "quorb_py/parallax_callbacks.hpp"

namespace quorb_py::parallax {
namespace {

using namespace binding;

// Builds a fresh dict for one event. Notes and warnings get "kind" and "message"; frames get
// "kind", "done" and "total". For example, a frame event with done 3 and total 10 gives {"kind":
// "frame", "done": 3, "total": 10}. If any step fails, the partly filled dict is dropped and the
// error is returned.
PyResult<Ref> event_dict(const Progress& e) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  auto set = [&](const char* key, PyResult<Ref> value) -> PyResult<void> {
    // A failed conversion has already set a Python exception, so it is only passed on here.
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

Reporter::Reporter(PyObject* progress, FirstError& error) : error_(&error) {
  // Both null and None leave progress_ empty, so every later call returns at once. A given
  // callable is held by its own reference.
  if (progress && progress != Py_None) progress_ = Ref::borrow(progress);
}

Reporter::~Reporter() {
  if (!progress_) return;
  // Dropped where the engine ran, perhaps without the lock: release the reference under it.
  const GilHeld held;
  progress_ = Ref();
}

void Reporter::operator()(const Progress& event) const {
  if (!progress_) return;
  // The engine calls without the lock, so it is taken before touching any Python object.
  const GilHeld held;
  PyResult<Ref> d = event_dict(event);
  if (d) {
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(progress_.get(), d->get(), nullptr));
    if (result) return;
  }
  // A failed dict build and a raising callable both end here. The exception goes to the call's
  // FirstError, and the call raises it once the engine returns.
  error_->park();
}

void Reporter::operator()(const quorb_parallax::pipeline::Event& event) const {
  using Kind = quorb_parallax::pipeline::Event::Kind;
  (*this)(Progress{event.kind == Kind::kNote ? Progress::Kind::kNote : Progress::Kind::kWarning,
                   event.text, 0, 0});
}

// A broken option rule becomes ValueError; every other kind becomes RuntimeError. The error's
// message is kept as it is.
std::unexpected<Raised> video_error(const quorb_parallax::Error& error) {
  if (error.kind() == quorb_parallax::Error::Kind::kOptions)
    return raise(PyExc_ValueError, error.message());
  return raise(PyExc_RuntimeError, error.message());
}

}  // namespace quorb_py::parallax
