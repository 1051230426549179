// Shared pieces of the stacking binding group: StackError, the value classes' records and the
// conversions every stacking binding uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "quorb_py/binding/binding.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/stack/disposition.hpp"
#include "quorb_stacking/stack/snapshot.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::stack {
class LiveStacker;
}

namespace quorb_py::stacking {

/// "quorb.StackError", a RuntimeError subclass created on first need.
PyObject* stack_error_type();
/// Raises StackError with the engine error's display text.
std::unexpected<binding::Raised> stack_error(const quorb_stacking::Error& e);

/// The figures of an admitted frame that Python reads.
struct Figures {
  std::uint64_t matched_stars = 0;
  double registration_rms_pixels = 0;
  double registration_drift_pixels = 0;
  double scale = 1;
  double rotation_degrees = 0;
  double translation_x = 0;
  double translation_y = 0;
  float normalization_mean_gain = 1;
  float normalization_mean_offset = 0;
  float overlap_fraction = 0;
  float integrated_fraction = 0;
  std::uint64_t accepted_samples = 0;
  std::uint64_t rejected_samples = 0;
};

/// One frame's outcome as FrameDisposition holds it: figures exactly when accepted.
struct DispositionBox {
  std::optional<std::filesystem::path> source;
  std::optional<std::string> reason;
  std::optional<Figures> figures;
};

/// The engine outcome as a plain value (no Python object is touched).
DispositionBox from_engine(std::optional<std::filesystem::path> source,
                           quorb_stacking::stack::FrameDisposition disposition);
/// The failed outcome of a pipelined path.
DispositionBox failed_outcome(std::filesystem::path source, std::string message);

/// A new FrameDisposition object.
binding::PyResult<binding::Ref> disposition_object(DispositionBox value);
/// A new StackSnapshot object.
binding::PyResult<binding::Ref> snapshot_object(quorb_stacking::stack::StackSnapshot snapshot);

struct OptionsBox {
  quorb_stacking::stack::StackOptions options;
};
/// The engine options of an optional StackOptions argument, or the defaults StackOptions()
/// builds; TypeError naming the argument for another object.
binding::PyResult<quorb_stacking::stack::StackOptions> options_arg(const binding::Args& a,
                                                                   std::size_t i);

/// The classes of the group in registration order (each adds one class).
binding::PyResult<void> add_stack_options(PyObject* module);
binding::PyResult<void> add_frame_disposition(PyObject* module);
binding::PyResult<void> add_pipeline_report(PyObject* module);
binding::PyResult<void> add_stack_result(PyObject* module);
binding::PyResult<void> add_channel_reference_selection(PyObject* module);
binding::PyResult<void> add_stack_snapshot(PyObject* module);
binding::PyResult<void> add_live_stacker(PyObject* module);
binding::PyResult<void> add_stack_fits(PyObject* module);
binding::PyResult<void> add_stack_error(PyObject* module);

// Reference choice (stacking_reference.cpp), depth (stacking_depth.cpp) and master building
// (stacking_masters.cpp).
binding::PyResult<void> add_reference_score(PyObject* module);
binding::PyResult<void> add_reference_choice(PyObject* module);
binding::PyResult<void> add_snr_sample(PyObject* module);
binding::PyResult<void> add_checkpoint_depths(PyObject* module);
binding::PyResult<void> add_master_result(PyObject* module);
binding::PyResult<void> add_choose_reference(PyObject* module);
/// build_bias, build_dark and build_flat, in this order.
binding::PyResult<void> add_master_builders(PyObject* module);

/// Runs `read` on the stack of the LiveStacker `self` while a shared borrow of it is held;
/// RuntimeError "live stack has already been finished" for a finished one.
binding::PyResult<binding::Ref> read_live_stack(
    PyObject* self,
    const std::function<binding::PyResult<binding::Ref>(const quorb_stacking::stack::LiveStacker&)>&
        read);
/// LiveStacker.measure_depth (stacking_depth.cpp).
binding::PyResult<binding::Ref> measure_depth(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char* const kMeasureDepthDoc;

/// ValueError "duplicate input path {}" (the later path as given) when two present paths have
/// one identity.
binding::PyResult<void> validate_distinct_paths(
    std::initializer_list<const std::optional<std::filesystem::path>*> paths);

/// In input order: ValueError "output path must not refer to an input frame" for an input with
/// the output's identity, "duplicate input path {}" (the later path as given) for a repeated one.
binding::PyResult<void> check_inputs_against_output(
    const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs);

struct ReportBox {
  std::uint64_t integrated = 0;
  std::uint64_t rejected = 0;
  std::uint64_t failed = 0;
};

}  // namespace quorb_py::stacking
