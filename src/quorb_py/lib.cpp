// The module entry: builds the one flat module `quorb` and registers every member in order.
#include <atomic>
#include <cstdint>

#include "quorb_py/binding/binding.hpp"
#include "quorb_py/exceptions.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py {
namespace {

using binding::PyResult;
using binding::Ref;

constexpr const char* kVersion = "0.29.0";

PyResult<void> add_solve_error(PyObject* m) {
  return binding::add(m, "SolveError", Ref::borrow(solve_error_type()));
}
PyResult<void> add_engine_error(PyObject* m) {
  return binding::add(m, "EngineError", Ref::borrow(engine_error_type()));
}
PyResult<void> add_version(PyObject* m) {
  QUORB_ASSIGN_OR_RETURN(Ref v, binding::to_python(kVersion));
  return binding::add(m, "__version__", std::move(v));
}

// The registration table: the order of addition to the module and to __all__. Members whose
// engines are not built yet have no row; the comments hold their places in the order.
constexpr Step kRegistration[] = {
    astrometry::add_star,
    catalogs::add_star_catalog,
    catalogs::add_blind_index,
    astrometry::add_wcs,
    astrometry::add_solution,
    background::register_background,
    satellites::register_satellites,
    astrometry::add_detect,
    catalogs::add_solve,
    catalogs::add_solve_blind,
    download::register_download,
    photo_metadata::add_read_photo_metadata,
    color::register_color,
    color_calibration::register_color_calibration,
    deconvolution::register_deconvolution,
    imgproc::register_imgproc,
    stacking::register_stacking,
    stars::register_stars,
    rc_astro::register_rc_astro,
    parallax::register_parallax,
    calibration::register_calibration,
    stretch::register_stretch,
    add_solve_error,
    add_engine_error,
    add_version,
};

PyResult<void> module_body(PyObject* module) {
  for (Step step : kRegistration) QUORB_TRY(step(module));
  return {};
}

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "quorb",
    "",
    0,  // no per-module state; 0 (not -1) so every interpreter runs the entry and its check
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;

PyResult<Ref> init() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred())
      return binding::raise(PyExc_SystemError, "attempted to fetch exception but none was set");
    return binding::raised();
  }
  std::int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id)
    return binding::raise(PyExc_ImportError,
                          "quorb does not support sub-interpreters: it is already loaded by "
                          "another interpreter of this process");
  if (g_module) return Ref::borrow(g_module);
  QUORB_ASSIGN_OR_RETURN(Ref module, binding::checked(PyModule_Create(&kModuleDef)));
  QUORB_TRY(module_body(module.get()));
  g_module = Ref(module).release();
  return module;
}

}  // namespace
}  // namespace quorb_py

PyMODINIT_FUNC PyInit_quorb() {
  return quorb_py::binding::entry([] { return quorb_py::init(); });
}
