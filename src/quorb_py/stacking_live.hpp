// The LiveStacker object as the stacking binding files share it, and the methods that live in
// their own files (retention, calibration compatibility, reintegration).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "quorb_py/binding/binding.hpp"
#include "quorb_stacking/drizzle/accumulator.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_py::stacking {

/// The value a LiveStacker object holds; empty once the stack is finished.
struct LiveBox {
  std::optional<quorb_stacking::stack::LiveStacker> stacker;
};

/// The RuntimeError (or StackError) text of a finished stack.
inline constexpr const char* kFinished = "live stack has already been finished";

// Methods of LiveStacker (stacking_reintegrate.cpp), with their docstrings.
binding::PyResult<binding::Ref> retain_frames_for_reintegration(PyObject* self, PyObject* args,
                                                                PyObject* kwargs);
binding::PyResult<binding::Ref> compatible_calibration(PyObject* self, PyObject* args,
                                                       PyObject* kwargs);
binding::PyResult<binding::Ref> reintegrate(PyObject* self, PyObject* args, PyObject* kwargs);
binding::PyResult<binding::Ref> reintegrate_drizzled(PyObject* self, PyObject* args,
                                                     PyObject* kwargs);
extern const char kRetainDoc[];
extern const char kCompatibleDoc[];
extern const char kReintegrateDoc[];
extern const char kReintegrateDrizzledDoc[];

/// What a DrizzleResult object holds (stacking_drizzle.cpp): the drizzled planes and what
/// writing them needs, taken when the reintegration finished.
struct DrizzleBox {
  quorb_stacking::drizzle::DrizzleResult result;
  std::vector<quorb_stacking::fits::HeaderCard> reference_cards;
  std::vector<std::filesystem::path> protected_paths;
  std::uint32_t accepted_frames = 0;
  std::uint32_t rejected_frames = 0;
};

/// A new DrizzleResult object.
binding::PyResult<binding::Ref> drizzle_result_object(DrizzleBox value);
/// Adds the DrizzleResult class.
binding::PyResult<void> add_drizzle_result(PyObject* module);

}  // namespace quorb_py::stacking
