// Python background extraction: fit_background and the class BackgroundModel.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quorb_background/driver.hpp"
#include "quorb_background/fit.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/binding/ndarray.hpp"
#include "quorb_py/exceptions.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::background {
namespace {

using namespace binding;
namespace bg = quorb_background;

// Holds the fitted model inside each Python BackgroundModel. fit_background creates one through
// wrap(ModelBox{...}), and every getter and method reaches it through fit_of.
struct ModelBox {
  bg::BackgroundFit fit;
};

// Engine errors of this group are EngineError with the display text.
std::unexpected<Raised> raise_engine(const bg::Error& e) {
  // Returns the unexpected value so that callers can write `return raise_engine(...)` with any
  // PyResult type.
  return raise(engine_error_type(), e.message());
}

// Gives a reference into self's ModelBox, so getters and methods read the fit where it lives
// instead of copying it.
const bg::BackgroundFit& fit_of(PyObject* self) {
  return value_of<ModelBox>(self).fit;
}

/// An optional bool mask argument.
struct BoolArray {
  // Keeps a reference to the mask array, which keeps the array alive while mask_view's span points
  // into its bytes during the fit.
  Ref array;
};

}  // namespace
}  // namespace quorb_py::background

template <>
struct quorb_py::binding::FromPy<quorb_py::background::BoolArray> {
  static PyResult<quorb_py::background::BoolArray> convert(PyObject* o) {
    // Any object that accept_array refuses for the bool dtype fails here, and Args::get then names
    // the argument in a TypeError.
    QUORB_ASSIGN_OR_RETURN(Ref r, accept_array(o, {NPY_BOOL, "bool"}));
    return quorb_py::background::BoolArray{std::move(r)};
  }
};

namespace quorb_py::background {
namespace {

// The mask's bytes (NumPy bools are one byte, 0 or 1), read in place.
PyResult<std::span<const std::uint8_t>> mask_view(const BoolArray& mask, std::uint64_t width,
                                                  std::uint64_t height) {
  // dims[0] is rows and dims[1] is columns: for an image 100 pixels wide and 200 high the mask
  // must have shape (200, 100).
  const ArrayFacts f = facts_of(mask.array);
  if (f.ndim != 2 || static_cast<std::uint64_t>(f.dims[0]) != height ||
      static_cast<std::uint64_t>(f.dims[1]) != width)
    return raise(PyExc_ValueError, "background mask must have shape (height, width)");
  // An empty array may have null data, so a zero-size mask with no data pointer passes this check
  // as an empty span.
  if (!f.c_contiguous || (f.data == nullptr && f.size != 0))
    return raise(PyExc_ValueError, "background mask must be C-contiguous");
  // The span length is the element count f.size, which equals the byte count because each NumPy
  // bool is one byte.
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(f.data), f.size);
}

enum class ModelName { kAutomatic, kPolynomial, kRadialBasis };
// Each model has a long and a short spelling; both map to the same ModelName.
constexpr OptionWord<ModelName> kModels[] = {
    {"automatic", ModelName::kAutomatic},      {"auto", ModelName::kAutomatic},
    {"polynomial", ModelName::kPolynomial},    {"poly", ModelName::kPolynomial},
    {"radial_basis", ModelName::kRadialBasis}, {"rbf", ModelName::kRadialBasis},
};

// Every "-" read as "_", then a match ignoring the case of ASCII letters.
std::optional<ModelName> model_name(std::string word) {
  // The dash is replaced before matching, so "Radial-Basis" and "RBF" both resolve to
  // kRadialBasis.
  std::replace(word.begin(), word.end(), '-', '_');
  return option_word(word, kModels, WordCase::kIgnoreAscii);
}

// --- fit_background
// --------------------------------------------------------------------------------

constexpr Param kFitParams[] = {
    {"image"},
    {"mask", kOptional},
    {"model", kOptional},
    {"degree", kOptional},
    {"ridge", kOptional},
    {"rbf_smoothing", kOptional},
    {"max_control_points", kOptional},
    {"allow_radial_basis", kOptional},
    {"minimum_improvement", kOptional},
    {"samples_per_axis", kOptional},
    {"sample_radius", kOptional},
    {"search_steps", kOptional},
    {"sample_rejection_sigma", kOptional},
    {"fit_rejection_sigma", kOptional},
    {"fit_rejection_iterations", kOptional},
    {"border_fraction", kOptional},
};
// Only "image" may be given by position; every other parameter is keyword-only, so
// fit_background(img, None) raises TypeError.
constexpr Signature kFitSig{"fit_background", kFitParams, 1};

PyResult<Ref> fit_background(PyObject*, PyObject* args, PyObject* kwargs) {
  // The fallback values below match the defaults in the fit_background docstring.
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFitSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array image, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(std::optional<BoolArray> mask,
                         a.get<std::optional<BoolArray>>(1, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(std::string model_word, a.get<std::string>(2, std::string("polynomial")));
  // degree is read as uint8, so 300 or -1 raises OverflowError before any fitting starts.
  QUORB_ASSIGN_OR_RETURN(std::uint8_t degree, a.get<std::uint8_t>(3, 2));
  QUORB_ASSIGN_OR_RETURN(double ridge, a.get<double>(4, 1.0e-8));
  QUORB_ASSIGN_OR_RETURN(double rbf_smoothing, a.get<double>(5, 0.01));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t max_control_points, a.get<std::uint64_t>(6, 192));
  QUORB_ASSIGN_OR_RETURN(bool allow_radial_basis, a.get<bool>(7, false));
  QUORB_ASSIGN_OR_RETURN(double minimum_improvement, a.get<double>(8, 0.12));
  // config starts from its default and each field is overwritten from an argument or its fallback.
  bg::BackgroundConfig config;
  QUORB_ASSIGN_OR_RETURN(config.samples_per_axis, a.get<std::uint64_t>(9, 12));
  // Passing None or leaving the argument out both give nullopt here, so the config's sample_radius
  // is left empty.
  QUORB_ASSIGN_OR_RETURN(std::optional<std::uint64_t> radius,
                         a.get<std::optional<std::uint64_t>>(10, std::nullopt));
  config.sample_radius = radius;
  QUORB_ASSIGN_OR_RETURN(config.search_steps, a.get<std::uint64_t>(11, 4));
  QUORB_ASSIGN_OR_RETURN(config.sample_rejection_sigma, a.get<double>(12, 3.5));
  QUORB_ASSIGN_OR_RETURN(config.fit_rejection_sigma, a.get<double>(13, 3.0));
  QUORB_ASSIGN_OR_RETURN(config.fit_rejection_iterations, a.get<std::uint64_t>(14, 3));
  QUORB_ASSIGN_OR_RETURN(config.border_fraction, a.get<double>(15, 0.03));

  // width and height are read from the view even when view.view holds an error. The invalid image
  // is reported only later, after the mask and model name have been checked.
  QUORB_ASSIGN_OR_RETURN(arrays::FloatImageView view, arrays::float_image_view(image));
  std::optional<std::span<const std::uint8_t>> mask_bytes;
  // The mask shape is checked against the image before the model word is validated, so a bad mask
  // is reported first.
  if (mask) {
    QUORB_ASSIGN_OR_RETURN(mask_bytes, mask_view(*mask, view.width, view.height));
  }
  const std::optional<ModelName> name = model_name(model_word);
  if (!name)
    return raise(PyExc_ValueError,
                 "background model must be automatic, polynomial, or radial_basis");
  // Every numeric argument is parsed whatever the model. Only the chosen variant keeps some of
  // them: for model="rbf", degree and ridge are dropped, and only kAutomatic uses
  // allow_radial_basis and minimum_improvement.
  switch (*name) {
    case ModelName::kAutomatic:
      config.model = bg::AutomaticModel{degree,        allow_radial_basis, ridge,
                                        rbf_smoothing, max_control_points, minimum_improvement};
      break;
    case ModelName::kPolynomial:
      config.model = bg::PolynomialModel{degree, ridge};
      break;
    case ModelName::kRadialBasis:
      config.model = bg::RadialBasisModel{rbf_smoothing, max_control_points};
      break;
  }

  // The engine checks the image first: an array with a zero side is its invalid image.
  if (!view.view) return raise_engine(bg::Error::invalid_image(view.view.error()));
  // The GIL is released while the engine reads the image view and mask bytes in place from the
  // NumPy arrays. The lambda captures by reference, and all of that data stays in this frame until
  // the call returns.
  auto fit = without_gil([&] { return bg::fit_background_masked(*view.view, mask_bytes, config); });
  if (!fit) return raise_engine(fit.error());
  // The fit is moved into a new BackgroundModel object. Nothing from the input arrays is kept.
  return wrap(ModelBox{std::move(*fit)});
}

// --- BackgroundModel
// -------------------------------------------------------------------------------

PyResult<Ref> width_get(PyObject* self) {
  // The size is cast so that it goes through the unsigned long long conversion of to_python.
  return to_python(static_cast<unsigned long long>(fit_of(self).width));
}
PyResult<Ref> height_get(PyObject* self) {
  return to_python(static_cast<unsigned long long>(fit_of(self).height));
}
PyResult<Ref> channels_get(PyObject* self) {
  return to_python(static_cast<unsigned long long>(fit_of(self).channels));
}
PyResult<Ref> reference_get(PyObject* self) {
  return list_of(fit_of(self).reference, [](double v) { return to_python(v); });
}

// Any model alternative other than PolynomialSurface is reported as "radial_basis"; both
// model_kind and the repr use this text.
const char* kind_text(const bg::BackgroundFit& fit) {
  return std::holds_alternative<bg::PolynomialSurface>(fit.model) ? "polynomial" : "radial_basis";
}

PyResult<Ref> model_kind_get(PyObject* self) {
  return to_python(kind_text(fit_of(self)));
}

// Converts the size_t counters of the fit and its samples to Python ints.
PyResult<Ref> count(std::size_t n) {
  return to_python(static_cast<unsigned long long>(n));
}

PyResult<Ref> candidate_dict(const bg::ModelCandidateDiagnostics& c) {
  QUORB_ASSIGN_OR_RETURN(Ref e, checked(PyDict_New()));
  QUORB_TRY(set_item(e.get(), "model", to_python(c.model)));
  QUORB_TRY(set_item(e.get(), "validation_error", to_python(c.validation_error)));
  return e;
}

PyResult<Ref> selection_dict(const bg::ModelSelectionDiagnostics& s) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "selected", to_python(s.selected)));
  QUORB_TRY(set_item(d.get(), "candidates", list_of(s.candidates, candidate_dict)));
  return d;
}

// Builds a fresh dict on each access, so changing the returned dict does not affect the model. A
// failed set_item returns at once and drops the partly filled dict.
PyResult<Ref> diagnostics_get(PyObject* self) {
  const bg::BackgroundFit& f = fit_of(self);
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "candidate_samples", count(f.candidate_samples)));
  QUORB_TRY(set_item(d.get(), "accepted_samples", count(f.accepted_samples)));
  QUORB_TRY(set_item(d.get(), "rejected_noise", count(f.rejected_noise)));
  QUORB_TRY(set_item(d.get(), "rejected_residual", count(f.rejected_residual)));
  QUORB_TRY(set_item(d.get(), "rejection_iterations", count(f.rejection_iterations)));
  QUORB_TRY(set_item(d.get(), "sample_radius", count(f.sample_radius)));
  QUORB_TRY(set_item(d.get(), "protected_regions", count(f.protected_regions)));
  // The "model_selection" key is present only when the fit carries selection diagnostics.
  if (f.model_selection)
    QUORB_TRY(set_item(d.get(), "model_selection", selection_dict(*f.model_selection)));
  return d;
}

constexpr Signature kNoArgsSamples{"samples", {}, 0};
// parse_args with an empty signature makes samples() reject any positional or keyword argument
// with TypeError.
PyResult<Ref> samples_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_TRY(parse_args(kNoArgsSamples, args, kwargs));
  // Each sample becomes a 6-tuple in the order named in the docstring. The per-channel values
  // become a nested list of floats.
  return list_of(fit_of(self).samples, [](const bg::BackgroundSample& s) {
    return tuple_of(
        {count(s.x), count(s.y), list_of(s.values, [](float v) { return to_python(v); }),
         to_python(s.dispersion), to_python(s.weight), to_python(bg::status_text(s.status))});
  });
}

constexpr Signature kNoArgsRender{"render", {}, 0};
PyResult<Ref> render_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_TRY(parse_args(kNoArgsRender, args, kwargs));
  const bg::BackgroundFit& f = fit_of(self);
  // The render runs without the GIL, and its buffer becomes an array shaped by the fit's width,
  // height and channels.
  auto image = without_gil([&] { return f.render(); });
  if (!image) return raise_engine(image.error());
  return arrays::float_array(f.width, f.height, f.channels, std::move(*image));
}

// Correction modes: whether to divide.
constexpr OptionWord<bool> kModes[] = {{"subtract", false}, {"divide", true}};

// Only image is positional, so mode and strength must be given by keyword.
constexpr Param kCorrectParams[] = {{"image"}, {"mode", kOptional}, {"strength", kOptional}};
constexpr Signature kCorrectSig{"correct", kCorrectParams, 1};

PyResult<Ref> correct_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCorrectSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array image, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(std::string mode, a.get<std::string>(1, std::string("subtract")));
  QUORB_ASSIGN_OR_RETURN(double strength, a.get<double>(2, 1.0));
  QUORB_ASSIGN_OR_RETURN(arrays::FloatImageView view, arrays::float_image_view(image));
  const bg::BackgroundFit& f = fit_of(self);
  // The image must match the fit in all three sizes: a model fitted on a 3-channel 100×80 image
  // rejects a 1-channel 100×80 one. The shape is checked before the mode word.
  if (view.width != f.width || view.height != f.height || view.channels != f.channels)
    return raise(PyExc_ValueError, "image shape differs from the fitted background model");
  // kModes maps each word to the divide flag, so "Divide" gives true and "subtract" gives false,
  // ignoring ASCII case.
  const std::optional<bool> divide = option_word(mode, kModes, WordCase::kIgnoreAscii);
  if (!divide)
    return raise(PyExc_ValueError, "background correction mode must be subtract or divide");
  // The input is read in place without the GIL, and the corrected pixels come back as a new array
  // of the same shape.
  auto out =
      without_gil([&] { return f.correct_with_strength(view.samples(), *divide, strength); });
  if (!out) return raise_engine(out.error());
  return arrays::float_array(view.width, view.height, view.channels, std::move(*out));
}

// entry turns the lambda's PyResult into the raw PyObject* that tp_repr needs. An example result
// is "BackgroundModel(width=640, height=480, channels=1, model=polynomial, accepted_samples=140)".
PyObject* model_repr(PyObject* self) {
  return entry([&] {
    const bg::BackgroundFit& f = fit_of(self);
    return to_python("BackgroundModel(width=" + std::to_string(f.width) +
                     ", height=" + std::to_string(f.height) +
                     ", channels=" + std::to_string(f.channels) + ", model=" + kind_text(f) +
                     ", accepted_samples=" + std::to_string(f.accepted_samples) + ")");
  });
}

// kMethodsEnd ends the table that model_spec hands to the class.
PyMethodDef kModelMethods[] = {
    function_def<samples_method>(
        "samples",
        "samples($self)\n--\n\n"
        "`(x, y, values, dispersion, weight, status)` for model diagnostics."),
    function_def<render_method>(
        "render",
        "render($self)\n--\n\n"
        "Render the fitted background. This is the only operation that allocates\n"
        "a full-size model image."),
    function_def<correct_method>(
        "correct",
        "correct($self, image, *, mode=\"subtract\", strength=1.0)\n--\n\n"
        "Correct an image with the fitted model while preserving NaNs.\n\n"
        "The input array is read in place while the GIL is released; do not\n"
        "mutate it from another thread until the call returns."),
    kMethodsEnd,
};

// Each row is a read-only attribute backed by one getter above. kGetSetEnd ends the table.
PyGetSetDef kModelGetSet[] = {
    getter_row<width_get>("width"),
    getter_row<height_get>("height"),
    getter_row<channels_get>("channels"),
    getter_row<reference_get>("reference"),
    getter_row<model_kind_get>("model_kind"),
    getter_row<diagnostics_get>("diagnostics"),
    kGetSetEnd,
};

// The spec is built once on first call, and its slot list installs model_repr as the class's
// tp_repr.
const ClassSpec& model_spec() {
  static const ClassSpec spec{"quorb.BackgroundModel",
                              "",
                              kModelMethods,
                              kModelGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&model_repr)}}};
  return spec;
}

// This table has no end row, because register_background walks the array by its own bounds instead
// of passing it whole.
PyMethodDef kFunctions[] = {
    function_def<fit_background>(
        "fit_background",
        "fit_background(image, *, mask=None, model=\"polynomial\", degree=2, ridge=1.0e-8, "
        "rbf_smoothing=0.01, max_control_points=192, allow_radial_basis=False, "
        "minimum_improvement=0.12, samples_per_axis=12, sample_radius=None, search_steps=4, "
        "sample_rejection_sigma=3.5, fit_rejection_sigma=3.0, fit_rejection_iterations=3, "
        "border_fraction=0.03)\n--\n\n"
        "Fit a deterministic robust background or gradient model to a linear image.\n\n"
        "The input arrays are read in place while the GIL is released; do not\n"
        "mutate them from another thread until the call returns."),
};

}  // namespace

binding::PyResult<void> register_background(PyObject* module) {
  // The class type is added first; if that fails, the function is not registered.
  QUORB_TRY(add_class(module, class_type<ModelBox>(model_spec())));
  for (PyMethodDef& def : kFunctions) QUORB_TRY(add_function(module, &def));
  return {};
}

}  // namespace quorb_py::background
