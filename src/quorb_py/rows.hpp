// The members each binding file contributes to the module, in the module's registration order.
// Each function adds its members with binding::add (so each name goes into __all__) and returns
// success or the Python error of the first addition that failed.
#pragma once

#include "quorb_py/binding/python.hpp"
#include "quorb_py/binding/result.hpp"

namespace quorb_py {

using Step = binding::PyResult<void> (*)(PyObject* module);

namespace astrometry {  // astrometry.cpp
binding::PyResult<void> add_star(PyObject* module);
binding::PyResult<void> add_wcs(PyObject* module);
binding::PyResult<void> add_solution(PyObject* module);
binding::PyResult<void> add_detect(PyObject* module);
}  // namespace astrometry

namespace catalogs {  // catalogs.cpp
binding::PyResult<void> add_star_catalog(PyObject* module);
binding::PyResult<void> add_blind_index(PyObject* module);
binding::PyResult<void> add_solve(PyObject* module);
binding::PyResult<void> add_solve_blind(PyObject* module);
}  // namespace catalogs

namespace background {  // background.cpp
binding::PyResult<void> add_background_model(PyObject* module);
binding::PyResult<void> add_fit_background(PyObject* module);
}  // namespace background

namespace satellites {  // satellites.cpp
binding::PyResult<void> add_satellite_catalog(PyObject* module);
binding::PyResult<void> add_satellite_track(PyObject* module);
binding::PyResult<void> add_track_sample(PyObject* module);
binding::PyResult<void> add_track_search_result(PyObject* module);
}  // namespace satellites

namespace download {  // download.cpp
binding::PyResult<void> add_fetch_catalogs(PyObject* module);
}

namespace photo_metadata {  // photo_metadata.cpp
binding::PyResult<void> add_read_photo_metadata(PyObject* module);
}

// Binding groups, one file each.
namespace color {
binding::PyResult<void> register_module(PyObject* module);
}
namespace color_calibration {
binding::PyResult<void> register_module(PyObject* module);
}
namespace deconvolution {
binding::PyResult<void> register_module(PyObject* module);
}
namespace imgproc {
binding::PyResult<void> register_module(PyObject* module);
}
namespace stacking {
binding::PyResult<void> register_module(PyObject* module);
}
namespace stars {
binding::PyResult<void> register_module(PyObject* module);
}
namespace rc_astro {
binding::PyResult<void> register_module(PyObject* module);
}
namespace parallax {
binding::PyResult<void> register_module(PyObject* module);
}
namespace calibration {
binding::PyResult<void> register_module(PyObject* module);
}
namespace stretch {
binding::PyResult<void> register_module(PyObject* module);
}

}  // namespace quorb_py
