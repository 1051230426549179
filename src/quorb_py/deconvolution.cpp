// Python deconvolution: `deconvolve`, the damped Richardson–Lucy restoration of a float32 image.
#include <cstdint>
#include <utility>

#include "quorb_deconvolution/deconvolve.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/exceptions.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::deconvolution {
namespace {

using binding::Args;
using binding::kOptional;
using binding::Param;
using binding::PyResult;
using binding::Ref;
using binding::Signature;

namespace engine = quorb_deconvolution;

// The exception for an engine error of this group.
std::unexpected<binding::Raised> raise_error(const engine::DeconvolutionError& e) {
  // Every failure in this group, an unusable view or a failed restoration, is raised as
  // engine_error_type() with the engine's message.
  return binding::raise(engine_error_type(), e.message());
}

constexpr Param kParams[] = {{"image"},
                             {"psf_fwhm"},
                             {"iterations", kOptional},
                             {"amount", kOptional},
                             {"noise_fraction", kOptional},
                             {"max_correction", kOptional},
                             {"masked", kOptional}};
// Only image may be given by position; psf_fwhm is keyword-only, yet it has no default and is
// required.
constexpr Signature kSig{"deconvolve", kParams, 1};

PyResult<Ref> deconvolve(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
  // Arguments in signature order; the array is held until this function returns.
  QUORB_ASSIGN_OR_RETURN(const arrays::F32Array image, a.get<arrays::F32Array>(0));
  engine::DeconvolutionOptions options;
  QUORB_ASSIGN_OR_RETURN(options.psf_fwhm, a.get<float>(1));
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t iterations, a.get<std::uint64_t>(2, 4));
  options.iterations = iterations;
  QUORB_ASSIGN_OR_RETURN(options.amount, a.get<float>(3, 0.35f));
  QUORB_ASSIGN_OR_RETURN(options.noise_fraction, a.get<float>(4, 0.001f));
  QUORB_ASSIGN_OR_RETURN(options.max_correction, a.get<float>(5, 2.0f));
  QUORB_ASSIGN_OR_RETURN(const bool masked, a.get<bool>(6, false));
  // Picks the engine entry point once; both take the same view and options, so the GIL-free call
  // below is identical for either.
  const auto entry = masked ? &engine::deconvolve_masked : &engine::deconvolve;

  // There are two levels of failure. The outer one is already a Python error; an empty v.view
  // holds a view error, which engine::refusal turns into a DeconvolutionError together with the
  // options.
  QUORB_ASSIGN_OR_RETURN(const arrays::FloatImageView v, arrays::float_image_view(image));
  if (!v.view) return raise_error(engine::refusal(options, v.view.error()));
  // The view reads the caller's array in place, which the const image local keeps alive through
  // this call.
  auto restored = binding::without_gil([&] { return entry(*v.view, options); });
  if (!restored) return raise_error(restored.error());
  // The output takes the input's width, height and channel count; the restored samples are moved
  // in, not copied.
  return arrays::float_array(v.width, v.height, v.channels, std::move(restored->samples));
}

PyMethodDef kFunctions[] = {
    binding::function_def<deconvolve>(
        "deconvolve",
        "deconvolve(image, *, psf_fwhm, iterations=4, amount=0.35, noise_fraction=0.001, "
        "max_correction=2.0, masked=False)\n--\n\n"
        "Apply conservative damped Richardson-Lucy restoration to a linear image.\n\n"
        "With `masked=True`, non-finite samples (such as `NaN` registration\n"
        "borders) are treated as a fixed missing-data mask and stay non-finite in\n"
        "the output; otherwise any non-finite sample raises `EngineError`.\n\n"
        "The input array is read in place while the GIL is released; do not mutate\n"
        "it from another thread until the call returns."),
};

}  // namespace

// Adds each function one at a time, stopping at the first failure.
binding::PyResult<void> register_deconvolution(PyObject* module) {
  for (PyMethodDef& def : kFunctions) QUORB_TRY(binding::add_function(module, &def));
  return {};
}

}  // namespace quorb_py::deconvolution
