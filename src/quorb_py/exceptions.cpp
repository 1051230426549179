// SolveError and EngineError.
#include "quorb_py/exceptions.hpp"

#include "quorb_py/binding/module.hpp"

namespace quorb_py {

// The function-local static cell lives for the whole process and is handed to
// runtime_error_subclass on every call, so each call works on the same slot.
PyObject* solve_error_type() {
  static PyObject* cell = nullptr;
  return binding::runtime_error_subclass(cell, "quorb.SolveError",
                                         "The field could not be solved (too few stars, no catalog "
                                         "match, or no verified hypothesis).");
}

// This follows the same per-process static cell pattern as solve_error_type, but for the engine
// failure type.
PyObject* engine_error_type() {
  static PyObject* cell = nullptr;
  return binding::runtime_error_subclass(
      cell, "quorb.EngineError",
      "Stretching, color composition, background fitting, or deconvolution failed during "
      "computation.");
}

}  // namespace quorb_py
