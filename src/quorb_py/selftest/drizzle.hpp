// The drizzle accumulator as the test module exposes it to pytest and the benchmark.
#pragma once

#include "quorb_py/binding/binding.hpp"

namespace quorb_py::selftest {

/// Adds drizzle_frames.
[[nodiscard]] binding::PyResult<void> add_drizzle(PyObject* module);

}  // namespace quorb_py::selftest
