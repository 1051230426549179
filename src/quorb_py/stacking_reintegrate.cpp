// LiveStacker methods around reintegration: frame retention, which masters a prospective light
// could take, and the leave-one-out reintegration, plain or drizzled.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/large_buffer.hpp"
#include "quorb_calibration/matching.hpp"
#include "quorb_py/calibration_values.hpp"
#include "quorb_py/stacking_live.hpp"
#include "quorb_py/stacking_values.hpp"
#include "quorb_stacking/replay/reintegrate.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace matching = quorb_calibration::matching;
namespace fs = std::filesystem;
namespace st = quorb_stacking::stack;
using quorb_stacking::Error;
using OptPath = std::optional<fs::path>;

namespace {

// Wraps text as an engine error of kind kStacking, so the finished check inside a GIL-free lambda
// can report through the same std::expected that retain_frames returns; stack_error later turns it
// into a Python StackError.
Error stacking_error(std::string text) {
  return Error::with_message(Error::Kind::kStacking, std::move(text));
}

// An empty optional counts as not finite, so a missing reading and a NaN or infinite one both make
// the comparisons that need them stand aside.
bool finite(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

// kept holds the kind names of accepted masters and dropped holds one prefixed reason per refused
// master; a master that is not loaded appears in neither list.
struct Compatibility {
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
};

// The rules of a push, answered for every master at once without changing anything.
Compatibility check_masters(const quorb_stacking::calibration::CalibrationMasters& m,
                            const matching::FrameSignature& light,
                            const matching::MatchTolerances& t) {
  // Masters are checked in the order bias, dark, flat, and each only when it is loaded, so kept
  // lists them in that order.
  Compatibility out;
  if (m.bias) {
    // A bias without a signature is kept; with one, only the sensor check applies.
    if (m.bias_signature && !matching::sensor_consistent(light, *m.bias_signature)) {
      out.dropped.push_back("bias set aside: " +
                            matching::describe_sensor_mismatch(light, *m.bias_signature));
    } else {
      out.kept.emplace_back("bias");
    }
  }
  if (m.dark_signal) {
    // At most one reason is recorded: sensor, then temperature, then exposure, and the first
    // failure wins. A dark without a signature is kept.
    std::optional<std::string> reason;
    if (const auto& ds = m.dark_signature) {
      const auto& le = light.exposure_seconds;
      const auto& de = ds->exposure_seconds;
      if (!matching::sensor_consistent(light, *ds)) {
        reason = matching::describe_sensor_mismatch(light, *ds);
      } else if (finite(light.camera_temp_c) && finite(ds->camera_temp_c) &&
                 std::fabs(*light.camera_temp_c - *ds->camera_temp_c) > t.dark_temperature_c) {
        reason =
            matching::describe_value("temperature", *light.camera_temp_c, ds->camera_temp_c, "C");
      } else if (!m.dark_scaling_safe && finite(le) &&
                 (!finite(de) ||
                  std::fabs(*le - *de) >
                      std::max(t.exposure_seconds,
                               t.exposure_fraction * std::max(std::fabs(*le), std::fabs(*de))))) {
        reason = matching::describe_value("exposure", *le, de, "s");
      }
    }
    if (reason) {
      out.dropped.push_back("dark set aside: " + *reason);
    } else {
      out.kept.emplace_back("dark");
    }
  }
  if (m.flat_response) {
    std::optional<std::string> reason;
    // A flat without a signature is kept; with one, the sensor check runs first and the optics
    // check, with the rotation and focal-length tolerances, only if the sensors agree.
    if (const auto& fs = m.flat_signature) {
      if (!matching::sensor_consistent(light, *fs)) {
        reason = matching::describe_sensor_mismatch(light, *fs);
      } else if (!matching::optics_consistent(light, *fs, t.rotation_deg, t.focal_length_mm)) {
        reason = matching::describe_optics_mismatch(light, *fs, t);
      }
    }
    if (reason) {
      out.dropped.push_back("flat set aside: " + *reason);
    } else {
      out.kept.emplace_back("flat");
    }
  }
  return out;
}

// Converts each string to a Python string and returns the whole as a Python list.
PyResult<Ref> text_list(const std::vector<std::string>& items) {
  return list_of(items, [](const std::string& s) { return to_python(s); });
}

}  // namespace

// light is required and tolerances may be omitted or None.
constexpr Param kCompatibleParams[] = {{"light"}, {"tolerances", kOptional}};
constexpr Signature kCompatibleSig{"compatible_calibration", kCompatibleParams, 2};

// The first line and the "--" separator follow the CPython text-signature convention, so
// introspection reads the signature from it.
const char kCompatibleDoc[] =
    "compatible_calibration($self, light, tolerances=None)\n--\n\n"
    "Which of the active masters a prospective light could accept, and why\n"
    "each refused master was set aside. The question to ask before pushing\n"
    "a frame in a mode that must warn rather than fail.\n\n"
    "Returns ``(kept, dropped)``: ``kept`` names the master kinds that are\n"
    "loaded and acceptable (``\"bias\"``, ``\"dark\"``, ``\"flat\"``); ``dropped``\n"
    "carries one human-readable reason per refused master, each naming the\n"
    "differing fields and both readings.";

// Only reads the stacker, so a shared borrow suffices. Argument errors are reported before the
// finished check, so a bad light raises even on a finished stacker.
PyResult<Ref> compatible_calibration(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<LiveBox>(self).borrow.shared());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCompatibleSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(calibration::SignatureBox * light,
                         extract_arg<calibration::SignatureBox>(a, 0, "FrameSignature"));
  // Default-constructed tolerances stand in when the argument is omitted or None.
  matching::MatchTolerances tolerances;
  if (a.has(1) && a.object(1) != Py_None) {
    QUORB_ASSIGN_OR_RETURN(calibration::TolerancesBox * t,
                           extract_arg<calibration::TolerancesBox>(a, 1, "MatchTolerances"));
    tolerances = t->tolerances;
  }
  const auto& s = value_of<LiveBox>(self).stacker;
  // An empty stacker slot means the stacker is finished.
  if (!s) return raise(PyExc_RuntimeError, kFinished);
  // check_masters changes nothing, so asking is free of side effects on the stack.
  const Compatibility c = check_masters(s->masters(), light->signature, tolerances);
  return tuple_of({text_list(c.kept), text_list(c.dropped)});
}

// --- retention -----------------------------------------------------------------------------------

namespace {
constexpr Param kRetainParams[] = {{"scratch_directory", kOptional}};
constexpr Signature kRetainSig{"retain_frames_for_reintegration", kRetainParams, 0};
}  // namespace

const char kRetainDoc[] =
    "retain_frames_for_reintegration($self, *, scratch_directory=None)\n--\n\n"
    "Keep each frame admitted from now on in a scratch file, registered but\n"
    "not normalized, so :meth:`reintegrate` and :meth:`reintegrate_drizzled`\n"
    "read it back instead of calibrating, demosaicing and resampling the\n"
    "frame's source again; the result is the same either way. Call it\n"
    "before pushing frames. The files take about four bytes per output\n"
    "sample per admitted frame, a sixteenth more under local background\n"
    "normalization, in a new directory inside ``scratch_directory`` (the\n"
    "system temporary directory by default) that is removed when the\n"
    "stacker is finished or freed. A stack that integrates Bayer photosites\n"
    "keeps each frame's photosites. A stack that cannot be reintegrated\n"
    "keeps nothing.";

// Needs an exclusive borrow because retain_frames changes the stacker's state for every later
// push.
PyResult<Ref> retain_frames_for_reintegration(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<LiveBox>(self).borrow.exclusive());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kRetainSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(OptPath scratch, a.get<OptPath>(0, std::nullopt));
  auto& slot = value_of<LiveBox>(self).stacker;
  // A stack that cannot be reintegrated keeps nothing and says nothing here; reintegrate
  // raises with the reason.
  auto done = without_gil([&]() -> std::expected<void, Error> {
    if (!slot) return std::unexpected(stacking_error(kFinished));
    return slot->retain_frames(scratch);
  });
  // An engine failure becomes StackError; success returns None.
  if (!done) return stack_error(done.error());
  return none();
}

// --- reintegration -------------------------------------------------------------------------------

namespace {

constexpr const char* kSigmasMessage = "rejection sigmas must be positive";

// A Python float taken as a double, then as f32: finite and above zero.
bool positive_f32(double v) {
  const auto f = static_cast<float>(v);
  return std::isfinite(f) && f > 0.0F;
}

// The reintegrated planes as the StackSnapshot class holds them.
st::StackSnapshot snapshot_of(quorb_stacking::replay::Reintegration& r) {
  const auto counts = [](const std::vector<std::uint32_t>& v) {
    quorb_base::LargeBuffer<std::uint32_t> out(v.size(), quorb_base::Fill::kUninitialised);
    std::copy(v.begin(), v.end(), out.begin());
    return out;
  };
  return st::StackSnapshot{std::move(r.mean),  std::move(r.variance), counts(r.coverage),
                           counts(r.rejected), r.accepted_frames,     r.rejected_frames};
}

// drizzle carries the engine's drizzled result when it returns one; reintegrate_drizzled treats
// its absence as an internal error.
struct Outcome {
  st::StackSnapshot snapshot;
  std::optional<quorb_stacking::drizzle::DrizzleResult> drizzle;
};

// Runs the engine operation with the lock released; the stack is only read.
std::expected<Outcome, Error> run(const st::LiveStacker& stacker,
                                  quorb_stacking::replay::ReintegrationRequest request) {
  QUORB_ASSIGN_OR_RETURN(quorb_stacking::replay::Reintegration r,
                         quorb_stacking::replay::reintegrate(stacker, std::move(request)));
  st::StackSnapshot snap = snapshot_of(r);
  return Outcome{std::move(snap), std::move(r.drizzle)};
}

// The sigmas and the scratch directory from argument `first` on, then the finished check and
// the sigma check, in that order.
PyResult<quorb_stacking::replay::ReintegrationRequest> request_of(
    const Args& a, std::size_t first, const std::optional<st::LiveStacker>& slot) {
  quorb_stacking::replay::ReintegrationRequest request;
  QUORB_ASSIGN_OR_RETURN(double low, a.get<double>(first, 3.0));
  QUORB_ASSIGN_OR_RETURN(double high, a.get<double>(first + 1, 3.0));
  QUORB_ASSIGN_OR_RETURN(request.scratch_directory, a.get<OptPath>(first + 2, std::nullopt));
  if (!slot) return raise(PyExc_RuntimeError, kFinished);
  if (!positive_f32(low) || !positive_f32(high)) return raise(PyExc_ValueError, kSigmasMessage);
  // Stored as the same float the check tested.
  request.sigma_low = static_cast<float>(low);
  request.sigma_high = static_cast<float>(high);
  return request;
}

// The order fixes the positions request_of reads: sigma_low, sigma_high, scratch_directory.
constexpr Param kReintegrateParams[] = {
    {"sigma_low", kOptional}, {"sigma_high", kOptional}, {"scratch_directory", kOptional}};
constexpr Signature kReintegrateSig{"reintegrate", kReintegrateParams, 0};

// The first two positions are drizzle-only and the last three match reintegrate, which is why
// request_of starts at 2.
constexpr Param kDrizzledParams[] = {{"scale", kOptional},
                                     {"drop_shrink", kOptional},
                                     {"sigma_low", kOptional},
                                     {"sigma_high", kOptional},
                                     {"scratch_directory", kOptional}};
constexpr Signature kDrizzledSig{"reintegrate_drizzled", kDrizzledParams, 0};

}  // namespace

const char kReintegrateDoc[] =
    "reintegrate($self, *, sigma_low=3.0, sigma_high=3.0, scratch_directory=None)\n--\n\n"
    "Integrate every admitted frame again with three-pass, leave-one-out\n"
    "rejection, which removes trails in the reference and warm-up frames\n"
    "that online rejection cannot revisit. Each frame is reread from its\n"
    "source file, unless :meth:`retain_frames_for_reintegration` kept it;\n"
    "prepared frames wait in ``scratch_directory`` (the system temporary\n"
    "directory by default) between passes. The live stack is left as it\n"
    "was.";

// Holds a shared borrow because the live stack is only read. request_of returns before this point
// when the slot is empty, so *slot below refers to a live stacker.
PyResult<Ref> reintegrate(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<LiveBox>(self).borrow.shared());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kReintegrateSig, args, kwargs));
  const auto& slot = value_of<LiveBox>(self).stacker;
  QUORB_ASSIGN_OR_RETURN(quorb_stacking::replay::ReintegrationRequest request,
                         request_of(a, 0, slot));
  // The engine work runs with the GIL released; a failure becomes StackError.
  auto done = without_gil([&] { return run(*slot, std::move(request)); });
  if (!done) return stack_error(done.error());
  return snapshot_object(std::move(done->snapshot));
}

const char kReintegrateDrizzledDoc[] =
    "reintegrate_drizzled($self, *, scale=1, drop_shrink=None, sigma_low=3.0, sigma_high=3.0, "
    "scratch_directory=None)\n--\n\n"
    ":meth:`reintegrate`, also drizzling every admitted frame onto a grid\n"
    "``scale`` (1 to 4) times finer than the reference.\n"
    "A pixel the integration rejected is left\n"
    "out; Bayer frames drop each photosite into its own colour.\n"
    "``drop_shrink`` is each drop's side in source pixels, by default 0.9\n"
    "for monochrome and 1.0 for Bayer frames. Returns the reintegrated\n"
    "stack and the drizzled one.";

// scale defaults to 1; drop_shrink stays unset unless given, leaving the settings' own default in
// place. request_of runs before the drizzle checks, so finished-stacker and sigma errors win over
// a bad scale.
PyResult<Ref> reintegrate_drizzled(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<LiveBox>(self).borrow.shared());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kDrizzledSig, args, kwargs));
  quorb_stacking::drizzle::DrizzleSettings settings;
  QUORB_ASSIGN_OR_RETURN(settings.scale, a.get<std::uint32_t>(0, 1));
  QUORB_ASSIGN_OR_RETURN(std::optional<double> shrink,
                         a.get<std::optional<double>>(1, std::nullopt));
  const auto& slot = value_of<LiveBox>(self).stacker;
  QUORB_ASSIGN_OR_RETURN(quorb_stacking::replay::ReintegrationRequest request,
                         request_of(a, 2, slot));
  // The accumulator's own setting checks, made here so that they raise ValueError.
  if (shrink) settings.drop_shrink = static_cast<float>(*shrink);
  // Checked before the run so a bad scale or drop_shrink raises ValueError here rather than
  // StackError from the engine.
  if (auto valid = quorb_stacking::drizzle::validate_settings(settings); !valid)
    return raise(PyExc_ValueError, valid.error().message());
  // Setting drizzle on the request is what asks the engine for a drizzled result as well.
  request.drizzle = settings;
  auto done = without_gil([&] { return run(*slot, std::move(request)); });
  if (!done) return stack_error(done.error());
  if (!done->drizzle)
    return raise(PyExc_SystemError, "a drizzled reintegration returned no drizzled stack");
  // The frame counts are read from done->snapshot here, before the next line moves that snapshot
  // away. The reference headers and protected paths come from the live stacker.
  DrizzleBox box{std::move(*done->drizzle), slot->reference_headers(), slot->protected_paths(),
                 done->snapshot.accepted_frames, done->snapshot.rejected_frames};
  QUORB_ASSIGN_OR_RETURN(Ref snapshot, snapshot_object(std::move(done->snapshot)));
  QUORB_ASSIGN_OR_RETURN(Ref drizzled, drizzle_result_object(std::move(box)));
  // Returns the reintegrated stack first and the drizzled stack second.
  return tuple_of({std::move(snapshot), std::move(drizzled)});
}

}  // namespace quorb_py::stacking
