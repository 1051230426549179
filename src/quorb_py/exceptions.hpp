// The module's own exception types, created once per process.
#pragma once

#include "quorb_py/binding/python.hpp"

namespace quorb_py {

/// "quorb.SolveError": plate solving failed.
PyObject* solve_error_type();
/// "quorb.EngineError": stretching, colour composition, background fitting or deconvolution failed.
PyObject* engine_error_type();

}  // namespace quorb_py
