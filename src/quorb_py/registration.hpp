// The members each binding file contributes to the module (bodies in the files named below);
// lib.cpp lists them in the module's registration order. Each function adds its members with
// binding::add (so each name goes into __all__) and returns success or the Python error of the
// first addition that failed.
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

namespace photo_metadata {  // photo_metadata.cpp
binding::PyResult<void> add_read_photo_metadata(PyObject* module);
}

// Binding groups: each adds all of its members.
namespace deconvolution {  // deconvolution.cpp
binding::PyResult<void> register_deconvolution(PyObject* module);
}
namespace imgproc {  // imgproc.cpp
binding::PyResult<void> register_imgproc(PyObject* module);
}
namespace stars {  // stars.cpp
binding::PyResult<void> register_stars(PyObject* module);
}
namespace rc_astro {  // rc_astro.cpp
binding::PyResult<void> register_rc_astro(PyObject* module);
}
namespace satellites {  // satellites.cpp
binding::PyResult<void> register_satellites(PyObject* module);
}
namespace download {  // download.cpp
binding::PyResult<void> register_download(PyObject* module);
}
namespace background {  // background.cpp
binding::PyResult<void> register_background(PyObject* module);
}
namespace calibration {  // calibration.cpp
binding::PyResult<void> register_calibration(PyObject* module);
}
namespace color {  // color.cpp
binding::PyResult<void> register_color(PyObject* module);
}
namespace color_calibration {  // color_calibration.cpp
binding::PyResult<void> register_color_calibration(PyObject* module);
}
namespace parallax {  // parallax.cpp
binding::PyResult<void> register_parallax(PyObject* module);
}
namespace stacking {  // stacking.cpp
binding::PyResult<void> register_stacking(PyObject* module);
}
namespace stretch {  // stretch.cpp
binding::PyResult<void> register_stretch(PyObject* module);
}

}  // namespace quorb_py
