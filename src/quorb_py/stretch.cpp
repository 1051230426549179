// Python function stretch: tone-stretches a linear float32 image into [0, 1].
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "quorb_base/large_buffer.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/exceptions.hpp"
#include "quorb_py/registration.hpp"
#include "quorb_stretch/config.hpp"

namespace quorb_py::stretch {
namespace {

using binding::Args;
using binding::kOptional;
using binding::option_word;
using binding::OptionWord;
using binding::Param;
using binding::PyResult;
using binding::raise;
using binding::Ref;
using binding::Signature;
using binding::WordCase;
using quorb_stretch::ColorStrategy;
using quorb_stretch::StretchModel;
namespace model = quorb_stretch::model;

// Internal selector for the model word; each value maps to one model type in model_of.
enum class ModelName { kIdentity, kLinear, kAsinh, kPercentileAsinh, kMtf, kGhs, kAutoMtf };

// Matched ignoring ASCII case at the call site, so "Auto-MTF" also selects kAutoMtf.
constexpr OptionWord<ModelName> kModels[] = {
    {"identity", ModelName::kIdentity}, {"linear", ModelName::kLinear},
    {"asinh", ModelName::kAsinh},       {"percentile-asinh", ModelName::kPercentileAsinh},
    {"mtf", ModelName::kMtf},           {"ghs", ModelName::kGhs},
    {"auto-mtf", ModelName::kAutoMtf},
};
constexpr OptionWord<ColorStrategy> kStrategies[] = {
    {"linked", ColorStrategy::kLinked},
    {"unlinked", ColorStrategy::kUnlinked},
    {"luminance-preserving", ColorStrategy::kLuminancePreserving},
};

// Indices 0–3 are read individually in stretch; 4 through 18 are the float keywords read in bulk
// by float_keywords.
constexpr Param kParams[] = {
    {"image"},
    {"model", kOptional},
    {"color_strategy", kOptional},
    {"max_analysis_samples", kOptional},
    {"black", kOptional},
    {"white", kOptional},
    {"strength", kOptional},
    {"black_percentile", kOptional},
    {"white_percentile", kOptional},
    {"shadows", kOptional},
    {"midtone", kOptional},
    {"highlights", kOptional},
    {"stretch_factor", kOptional},
    {"local_intensity", kOptional},
    {"symmetry_point", kOptional},
    {"protect_shadows", kOptional},
    {"protect_highlights", kOptional},
    {"target_median", kOptional},
    {"shadows_clip", kOptional},
};
constexpr Signature kSig{"stretch", kParams, 1};

// The float keywords, in signature order from parameter 4 on, and their defaults.
enum FloatKeyword : std::size_t {
  // Each enumerator plus kFirstFloat gives its parameter index. For example, kMidtone is 6, which
  // maps to parameter 10, "midtone". This order must match kParams.
  kBlack,
  kWhite,
  kStrength,
  kBlackPercentile,
  kWhitePercentile,
  kShadows,
  kMidtone,
  kHighlights,
  kStretchFactor,
  kLocalIntensity,
  kSymmetryPoint,
  kProtectShadows,
  kProtectHighlights,
  kTargetMedian,
  kShadowsClip,
  // Count of float keywords (15), used to size the defaults table and the Floats array.
  kFloatKeywords,
};
constexpr std::size_t kFirstFloat = 4;
// Index-aligned with FloatKeyword: black 0.0, white 1.0, strength 10.0, and so on, with -2.8 for
// shadows_clip.
constexpr double kFloatDefaults[kFloatKeywords] = {0.0, 1.0, 10.0, 0.01, 0.995, 0.0, 0.5, 1.0,
                                                   1.0, 0.0, 0.0,  0.0,  1.0,   0.2, -2.8};
using Floats = std::array<double, kFloatKeywords>;

PyResult<Floats> float_keywords(const Args& a) {
  Floats f{};
  // Every float keyword is parsed regardless of the model, so a badly typed keyword fails the call
  // even when the chosen model ignores it.
  for (std::size_t i = 0; i < kFloatKeywords; ++i) {
    QUORB_ASSIGN_OR_RETURN(f[i], a.get<double>(kFirstFloat + i, kFloatDefaults[i]));
  }
  return f;
}

// Only the chosen model's keywords enter the request.
StretchModel model_of(ModelName name, const Floats& f) {
  // Models share keywords: ghs also takes black and white, and both asinh variants take strength.
  switch (name) {
    case ModelName::kIdentity:
      return {model::Identity{}};
    case ModelName::kLinear:
      return {model::Linear{f[kBlack], f[kWhite]}};
    case ModelName::kAsinh:
      return {model::Asinh{f[kBlack], f[kWhite], f[kStrength]}};
    case ModelName::kPercentileAsinh:
      return {model::PercentileAsinh{f[kBlackPercentile], f[kWhitePercentile], f[kStrength]}};
    case ModelName::kMtf:
      return {model::Mtf{f[kShadows], f[kMidtone], f[kHighlights]}};
    case ModelName::kGhs:
      return {model::Ghs{f[kStretchFactor], f[kLocalIntensity], f[kSymmetryPoint],
                         f[kProtectShadows], f[kProtectHighlights], f[kBlack], f[kWhite]}};
    case ModelName::kAutoMtf:
      return {model::AutoMtf{f[kTargetMedian], f[kShadowsClip]}};
  }
  // Reached only for a value outside the listed enumerators, which falls back to identity.
  return {model::Identity{}};
}

PyResult<Ref> stretch(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array image, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(std::string model_word,
                         a.get<std::string>(1, std::string("percentile-asinh")));
  QUORB_ASSIGN_OR_RETURN(std::string strategy_word, a.get<std::string>(2, std::string("linked")));
  // The 200000 default caps the analysis sample count; the value is cast to size_t for the config.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t max_samples, a.get<std::uint64_t>(3, 200000));
  QUORB_ASSIGN_OR_RETURN(Floats floats, float_keywords(a));

  const auto name = option_word(model_word, kModels, WordCase::kIgnoreAscii);
  if (!name)
    return raise(PyExc_ValueError,
                 "model must be identity, linear, asinh, percentile-asinh, mtf, ghs, or auto-mtf");
  const auto strategy = option_word(strategy_word, kStrategies, WordCase::kIgnoreAscii);
  if (!strategy)
    return raise(PyExc_ValueError,
                 "color_strategy must be linked, unlinked, or luminance-preserving");
  // Fails with a Python error for an unsupported image layout before any work is done.
  QUORB_ASSIGN_OR_RETURN(arrays::FloatImageView view, arrays::float_image_view(image));

  const quorb_stretch::StretchConfig config{model_of(*name, floats),
                                            static_cast<std::size_t>(max_samples), *strategy};
  const std::size_t channels = view.channels;
  // QUORB_ASSIGN_OR_RETURN inside the lambda returns the StretchError from the lambda, not from
  // stretch. The error is raised only after the GIL is back.
  auto result = binding::without_gil(
      [&]() -> std::expected<quorb_base::LargeBuffer<float>, quorb_stretch::StretchError> {
        // Resolves the config against this image's samples and channel count into a concrete plan,
        // which the next line applies.
        QUORB_ASSIGN_OR_RETURN(quorb_stretch::StretchPlan plan,
                               config.resolve_for(view.samples(), channels));
        return plan.apply_f32(view.samples(), channels);
      });
  // Engine failures surface as the engine error type with the engine's message, not as ValueError.
  if (!result) return raise(engine_error_type(), result.error().message());
  // The output takes the input's width, height and channel count, with the stretched buffer moved
  // in.
  return arrays::float_array(view.width, view.height, view.channels, std::move(*result));
}

PyMethodDef kFunctions[] = {
    binding::function_def<stretch>(
        "stretch",
        "stretch(image, *, model=\"percentile-asinh\", color_strategy=\"linked\", "
        "max_analysis_samples=200000, black=0.0, white=1.0, strength=10.0, "
        "black_percentile=0.01, white_percentile=0.995, shadows=0.0, midtone=0.5, "
        "highlights=1.0, stretch_factor=1.0, local_intensity=0.0, symmetry_point=0.0, "
        "protect_shadows=0.0, protect_highlights=1.0, target_median=0.2, shadows_clip=...)\n"
        "--\n\n"
        "Stretch a linear image with the selected model and color strategy.\n\n"
        "The input array is read in place while the GIL is released; do not mutate\n"
        "it from another thread until the call returns."),
};

}  // namespace

// Adds the single stretch function, stopping at the first failure.
binding::PyResult<void> register_stretch(PyObject* module) {
  for (PyMethodDef& def : kFunctions) QUORB_TRY(binding::add_function(module, &def));
  return {};
}

}  // namespace quorb_py::stretch
