// LiveStacker methods around reintegration: which masters a prospective light could take.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "quorb_calibration/matching.hpp"
#include "quorb_py/calibration_values.hpp"
#include "quorb_py/stacking_live.hpp"
#include "quorb_py/stacking_values.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace matching = quorb_calibration::matching;

namespace {

bool finite(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

struct Compatibility {
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
};

// The rules of a push, answered for every master at once without changing anything.
Compatibility check_masters(const quorb_stacking::calibration::CalibrationMasters& m,
                            const matching::FrameSignature& light,
                            const matching::MatchTolerances& t) {
  Compatibility out;
  if (m.bias) {
    if (m.bias_signature && !matching::sensor_consistent(light, *m.bias_signature)) {
      out.dropped.push_back("bias set aside: " +
                            matching::describe_sensor_mismatch(light, *m.bias_signature));
    } else {
      out.kept.emplace_back("bias");
    }
  }
  if (m.dark_signal) {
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

PyResult<Ref> text_list(const std::vector<std::string>& items) {
  return list_of(items, [](const std::string& s) { return to_python(s); });
}

}  // namespace

constexpr Param kCompatibleParams[] = {{"light"}, {"tolerances", kOptional}};
constexpr Signature kCompatibleSig{"compatible_calibration", kCompatibleParams, 2};

const char kCompatibleDoc[] =
    "compatible_calibration($self, light, tolerances=None)\n--\n\n"
    "Which of the active masters a prospective light could accept, and why\n"
    "each refused master was set aside. The question to ask before pushing\n"
    "a frame in a mode that must warn rather than fail.\n\n"
    "Returns ``(kept, dropped)``: ``kept`` names the master kinds that are\n"
    "loaded and acceptable (``\"bias\"``, ``\"dark\"``, ``\"flat\"``); ``dropped``\n"
    "carries one human-readable reason per refused master, each naming the\n"
    "differing fields and both readings.";

PyResult<Ref> compatible_calibration(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<LiveBox>(self).borrow.shared());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCompatibleSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(calibration::SignatureBox * light,
                         extract_arg<calibration::SignatureBox>(a, 0, "FrameSignature"));
  matching::MatchTolerances tolerances;
  if (a.has(1) && a.object(1) != Py_None) {
    QUORB_ASSIGN_OR_RETURN(calibration::TolerancesBox * t,
                           extract_arg<calibration::TolerancesBox>(a, 1, "MatchTolerances"));
    tolerances = t->tolerances;
  }
  const auto& s = value_of<LiveBox>(self).stacker;
  if (!s) return raise(PyExc_RuntimeError, kFinished);
  const Compatibility c = check_masters(s->masters(), light->signature, tolerances);
  return tuple_of({text_list(c.kept), text_list(c.dropped)});
}

}  // namespace quorb_py::stacking
