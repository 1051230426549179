// Python colour composition: combine_rgb, combine_lrgb, combine_narrowband and crop_report.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorb_color/crop.hpp"
#include "quorb_color/narrowband.hpp"
#include "quorb_color/rgb.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/exceptions.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::color {
namespace {

using binding::Args;
using binding::checked;
using binding::kOptional;
using binding::option_word;
using binding::OptionWord;
using binding::Param;
using binding::PyResult;
using binding::raise;
using binding::Ref;
using binding::Signature;
using binding::to_python;
using binding::tuple_of;
using binding::WordCase;
using quorb_color::ChannelNormalization;
using quorb_color::ColorComposition;
using quorb_color::CompositionOptions;
using quorb_color::Error;
using quorb_color::LuminanceTarget;
using quorb_color::crop::CropMode;
using quorb_raster::LinearImage;

// Matched with WordCase::kIgnoreAscii, so "Bounds" or "INSCRIBED" select the same modes as their
// lowercase forms.
constexpr OptionWord<CropMode> kCrops[] = {
    {"none", CropMode::kNone},
    {"bounds", CropMode::kBounds},
    {"inscribed", CropMode::kInscribed},
};
constexpr OptionWord<ChannelNormalization> kNormalizations[] = {
    {"none", ChannelNormalization::kNone},
    {"percentile", ChannelNormalization::kPercentile},
};

// Shared by the three composers and by crop_report. Any word outside the table raises a ValueError
// that lists all three choices.
PyResult<CropMode> parse_crop(const std::string& text) {
  const auto mode = option_word(text, kCrops, WordCase::kIgnoreAscii);
  if (!mode) return raise(PyExc_ValueError, "crop must be 'none', 'bounds', or 'inscribed'");
  return *mode;
}

// The normalisation keywords every composer shares, in signature order from `first` on:
// normalization, black_percentile, white_percentile, normalization_samples.
struct Normalization {
  // The raw normalization word, kept unparsed until options() checks it against kNormalizations.
  std::string word;
  float black;
  float white;
  // Taken as a 64-bit Python integer and cast to size_t only when the options record is built.
  std::uint64_t samples;
};

// Reads four consecutive positions starting at `first`, so each signature must keep these keywords
// adjacent and in this order: positions 4 to 7 in combine_rgb and combine_narrowband, and 6 to 9
// in combine_lrgb. The defaults are "percentile", 0.001, 0.995 and 1000000.
PyResult<Normalization> normalization_keywords(const Args& a, std::size_t first) {
  Normalization n;
  QUORB_ASSIGN_OR_RETURN(n.word, a.get<std::string>(first, std::string("percentile")));
  QUORB_ASSIGN_OR_RETURN(n.black, a.get<float>(first + 1, 0.001f));
  QUORB_ASSIGN_OR_RETURN(n.white, a.get<float>(first + 2, 0.995f));
  QUORB_ASSIGN_OR_RETURN(n.samples, a.get<std::uint64_t>(first + 3, 1000000));
  return n;
}

// The options record; ranges are left to the engine.
PyResult<CompositionOptions> options(const Normalization& n, const std::string& crop_word) {
  // Checks the normalization word before the crop word, so when both are invalid, the
  // normalization error is the one raised.
  const auto normalization = option_word(n.word, kNormalizations, WordCase::kIgnoreAscii);
  if (!normalization)
    return raise(PyExc_ValueError, "normalization must be 'none' or 'percentile'");
  QUORB_ASSIGN_OR_RETURN(CropMode crop, parse_crop(crop_word));
  CompositionOptions o;
  o.normalization = *normalization;
  o.black_percentile = n.black;
  o.white_percentile = n.white;
  o.normalization_samples = static_cast<std::size_t>(n.samples);
  // Always false from these bindings, so the composition stays in linear values.
  o.display_referred = false;
  o.crop = crop;
  return o;
}

// Every colour-engine failure becomes the module's engine error type, carrying the engine's
// message.
std::unexpected<binding::Raised> color_error(const Error& e) {
  return raise(engine_error_type(), e.message());
}

// Width and height are copied before the image is moved out into its samples. After the move,
// result->image can no longer be relied on, but the size fields remain valid. The samples go out
// as a 3-channel float array.
PyResult<Ref> composed_array(std::expected<ColorComposition, Error> result) {
  if (!result) return color_error(result.error());
  const std::size_t w = result->width;
  const std::size_t h = result->height;
  return arrays::float_array(w, h, 3, std::move(result->image).into_samples());
}

// Positions: 0 to 2 are the channel images, 3 is luminance_mode, 4 to 7 are the shared
// normalization keywords, and 8 is crop.
constexpr Param kRgbParams[] = {
    {"red"},
    {"green"},
    {"blue"},
    {"luminance_mode", kOptional},
    {"normalization", kOptional},
    {"black_percentile", kOptional},
    {"white_percentile", kOptional},
    {"normalization_samples", kOptional},
    {"crop", kOptional},
};
constexpr Signature kRgbSig{"combine_rgb", kRgbParams, 3};

// Every word argument is validated before the arrays are turned into linear images. In "super"
// mode the LRGB composer is called with no luminance image, the kSuperRgb target and a weight of
// 1.0, instead of the plain RGB composer.
PyResult<Ref> combine_rgb(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kRgbSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array red, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array green, a.get<arrays::F32Array>(1));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array blue, a.get<arrays::F32Array>(2));
  QUORB_ASSIGN_OR_RETURN(std::string mode, a.get<std::string>(3, std::string("native")));
  QUORB_ASSIGN_OR_RETURN(Normalization n, normalization_keywords(a, 4));
  QUORB_ASSIGN_OR_RETURN(std::string crop, a.get<std::string>(8, std::string("none")));

  enum class Mode { kNative, kSuper };
  constexpr OptionWord<Mode> kModes[] = {{"native", Mode::kNative}, {"super", Mode::kSuper}};
  const auto m = option_word(mode, kModes, WordCase::kIgnoreAscii);
  if (!m) return raise(PyExc_ValueError, "luminance_mode must be 'native' or 'super'");
  // The conversions run with the GIL held. Only the composition itself runs without it.
  QUORB_ASSIGN_OR_RETURN(LinearImage r, arrays::linear_image(std::move(red)));
  QUORB_ASSIGN_OR_RETURN(LinearImage g, arrays::linear_image(std::move(green)));
  QUORB_ASSIGN_OR_RETURN(LinearImage b, arrays::linear_image(std::move(blue)));
  QUORB_ASSIGN_OR_RETURN(CompositionOptions o, options(n, crop));
  return composed_array(binding::without_gil([&] {
    return *m == Mode::kNative ? quorb_color::combine_rgb(r, g, b, o)
                               : quorb_color::combine_lrgb_with_target(
                                     nullptr, r, g, b, LuminanceTarget::kSuperRgb, 1.0f, o);
  }));
}

// Positions: 0 is luminance, 1 to 3 are red, green and blue, 4 is the weight, 5 is the mode, 6 to
// 9 are the normalization keywords, and 10 is crop.
constexpr Param kLrgbParams[] = {
    {"luminance"},
    {"red"},
    {"green"},
    {"blue"},
    {"luminance_weight", kOptional},
    {"luminance_mode", kOptional},
    {"normalization", kOptional},
    {"black_percentile", kOptional},
    {"white_percentile", kOptional},
    {"normalization_samples", kOptional},
    {"crop", kOptional},
};
constexpr Signature kLrgbSig{"combine_lrgb", kLrgbParams, 4};

PyResult<Ref> combine_lrgb(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kLrgbSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array lum, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array red, a.get<arrays::F32Array>(1));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array green, a.get<arrays::F32Array>(2));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array blue, a.get<arrays::F32Array>(3));
  QUORB_ASSIGN_OR_RETURN(float weight, a.get<float>(4, 1.0f));
  QUORB_ASSIGN_OR_RETURN(std::string mode, a.get<std::string>(5, std::string("replace")));
  QUORB_ASSIGN_OR_RETURN(Normalization n, normalization_keywords(a, 6));
  QUORB_ASSIGN_OR_RETURN(std::string crop, a.get<std::string>(10, std::string("none")));

  constexpr OptionWord<LuminanceTarget> kModes[] = {{"replace", LuminanceTarget::kReplace},
                                                    {"super", LuminanceTarget::kSuperLrgb}};
  const auto target = option_word(mode, kModes, WordCase::kIgnoreAscii);
  if (!target) return raise(PyExc_ValueError, "luminance_mode must be 'replace' or 'super'");
  // The weight is written as !(weight == 1.0f), so a NaN weight is also rejected in "super" mode.
  // A weight of 0.5 with luminance_mode="super" raises, while 1.0 passes.
  if (*target == LuminanceTarget::kSuperLrgb && !(weight == 1.0f))
    return raise(PyExc_ValueError, "luminance_weight only applies when luminance_mode='replace'");
  QUORB_ASSIGN_OR_RETURN(LinearImage l, arrays::linear_image(std::move(lum)));
  QUORB_ASSIGN_OR_RETURN(LinearImage r, arrays::linear_image(std::move(red)));
  QUORB_ASSIGN_OR_RETURN(LinearImage g, arrays::linear_image(std::move(green)));
  QUORB_ASSIGN_OR_RETURN(LinearImage b, arrays::linear_image(std::move(blue)));
  QUORB_ASSIGN_OR_RETURN(CompositionOptions o, options(n, crop));
  // The luminance image is passed by pointer, and l outlives the unlocked call.
  return composed_array(binding::without_gil(
      [&] { return quorb_color::combine_lrgb_with_target(&l, r, g, b, *target, weight, o); }));
}

// Positions: ha and oiii are required, sii is optional, 3 is palette, 4 to 7 are normalization, 8
// and 9 are the Foraxx settings, and 10 is crop.
constexpr Param kNarrowbandParams[] = {
    {"ha"},
    {"oiii"},
    {"sii", kOptional},
    {"palette", kOptional},
    {"normalization", kOptional},
    {"black_percentile", kOptional},
    {"white_percentile", kOptional},
    {"normalization_samples", kOptional},
    {"foraxx_target_median", kOptional},
    {"foraxx_shadows_clip", kOptional},
    {"crop", kOptional},
};
constexpr Signature kNarrowbandSig{"combine_narrowband", kNarrowbandParams, 3};

// The palette word is parsed by the engine. Whether an SII array is present must agree with
// palette_uses_sii in both directions: extra SII is refused for palettes that do not use it, and
// missing SII is refused for palettes that need it.
PyResult<Ref> combine_narrowband(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kNarrowbandSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array ha, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array oiii, a.get<arrays::F32Array>(1));
  QUORB_ASSIGN_OR_RETURN(std::optional<arrays::F32Array> sii,
                         a.get<std::optional<arrays::F32Array>>(2, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(std::string palette_word, a.get<std::string>(3, std::string("sho")));
  QUORB_ASSIGN_OR_RETURN(Normalization n, normalization_keywords(a, 4));
  QUORB_ASSIGN_OR_RETURN(float target_median, a.get<float>(8, 0.2f));
  QUORB_ASSIGN_OR_RETURN(float shadows_clip, a.get<float>(9, -2.8f));
  QUORB_ASSIGN_OR_RETURN(std::string crop, a.get<std::string>(10, std::string("none")));

  const auto palette = quorb_color::parse_palette(palette_word);
  if (!palette)
    return raise(PyExc_ValueError,
                 "palette must be SHO, SOH, HSO, HOS, OSH, OHS, HOO, Foraxx-SHO, or Foraxx-HOO");
  const std::string name(quorb_color::palette_name(*palette));
  if (!quorb_color::palette_uses_sii(*palette) && sii)
    return raise(PyExc_ValueError, name + " does not use an SII channel");
  if (quorb_color::palette_uses_sii(*palette) && !sii)
    return raise(PyExc_ValueError, name + " requires an SII channel");
  // Unlike the other composers, this one builds the options before converting the images, so a bad
  // crop or normalization word fails before any array conversion runs.
  QUORB_ASSIGN_OR_RETURN(CompositionOptions o, options(n, crop));
  QUORB_ASSIGN_OR_RETURN(LinearImage h, arrays::linear_image(std::move(ha)));
  QUORB_ASSIGN_OR_RETURN(LinearImage ox, arrays::linear_image(std::move(oiii)));
  // Filled only when an SII array was given; the composer receives a pointer to it, or nullptr.
  std::optional<LinearImage> s;
  if (sii) {
    QUORB_ASSIGN_OR_RETURN(LinearImage image, arrays::linear_image(std::move(*sii)));
    s.emplace(std::move(image));
  }
  return composed_array(binding::without_gil([&] {
    return quorb_color::combine_narrowband(h, ox, s ? &*s : nullptr, *palette, o, target_median,
                                           shadows_clip);
  }));
}

constexpr Param kCropParams[] = {{"channels"}, {"crop", kOptional}};
constexpr Signature kCropSig{"crop_report", kCropParams, 1};

// The tuple order (x, y, width, height) matches what the crop_report docstring promises.
PyResult<Ref> rect_tuple(const quorb_color::crop::Rect& r) {
  return tuple_of({to_python(r.x), to_python(r.y), to_python(r.width), to_python(r.height)});
}

// center_offset_pixels is the Euclidean length of the offset, so an offset of (3, 4) gives 5.0.
PyResult<Ref> channel_dict(const quorb_color::crop::ChannelCoverage& c) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "name", to_python(c.name)));
  QUORB_TRY(set_item(d.get(), "region", rect_tuple(c.region)));
  QUORB_TRY(set_item(d.get(), "covered_pixels", to_python(c.covered_pixels)));
  QUORB_TRY(
      set_item(d.get(), "center_offset", tuple_of({to_python(c.offset_x), to_python(c.offset_y)})));
  QUORB_TRY(
      set_item(d.get(), "center_offset_pixels", to_python(std::hypot(c.offset_x, c.offset_y))));
  QUORB_TRY(set_item(d.get(), "off_center", to_python(c.off_center)));
  return d;
}

// retained_fraction is the kept area divided by the grid area. A 100 x 80 grid with a 90 x 70
// region gives 6300 / 8000 = 0.7875, and an empty grid yields 0.0 instead of a division by zero.
PyResult<Ref> report_dict(const quorb_color::crop::CropReport& r) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(
      set_item(d.get(), "grid", tuple_of({to_python(r.grid_width), to_python(r.grid_height)})));
  QUORB_TRY(set_item(d.get(), "region", rect_tuple(r.region)));
  const double grid = static_cast<double>(r.grid_width) * static_cast<double>(r.grid_height);
  const double kept = static_cast<double>(r.region.width) * static_cast<double>(r.region.height);
  QUORB_TRY(set_item(d.get(), "retained_fraction", to_python(grid > 0.0 ? kept / grid : 0.0)));
  QUORB_TRY(set_item(d.get(), "channels", binding::list_of(r.channels, channel_dict)));
  return d;
}

// channels must be a dict or a dict subclass. The crop defaults to "inscribed" here, whereas the
// composers default to "none".
PyResult<Ref> crop_report(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCropSig, args, kwargs));
  PyObject* channels = a.object(0);
  if (!PyDict_Check(channels))
    return raise(PyExc_TypeError, "argument 'channels': '" + binding::type_name(channels) +
                                      "' object cannot be converted to 'PyDict'");
  QUORB_ASSIGN_OR_RETURN(std::string crop_word, a.get<std::string>(1, std::string("inscribed")));
  QUORB_ASSIGN_OR_RETURN(CropMode mode, parse_crop(crop_word));

  std::vector<std::string> names;
  std::vector<LinearImage> images;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed key and value references in dict order. Each conversion error
  // is reported against the "channels" argument.
  while (PyDict_Next(channels, &pos, &key, &value)) {
    QUORB_ASSIGN_OR_RETURN(std::string name, binding::convert_arg<std::string>(key, "channels"));
    QUORB_ASSIGN_OR_RETURN(arrays::F32Array array,
                           binding::convert_arg<arrays::F32Array>(value, "channels"));
    QUORB_ASSIGN_OR_RETURN(LinearImage image, arrays::linear_image(std::move(array)));
    names.push_back(std::move(name));
    images.push_back(std::move(image));
  }
  // The views are built only after every image has been stored. Taking a view inside the first
  // loop would leave earlier views pointing into storage that a later push_back reallocates.
  std::vector<quorb_color::crop::ChannelSamples> views;
  for (std::size_t i = 0; i < images.size(); ++i) views.push_back({names[i], images[i].view()});
  // The report runs with the GIL released over views of images owned by this frame.
  auto report = binding::without_gil([&] { return quorb_color::crop::crop_report(views, mode); });
  if (!report) return color_error(report.error());
  return report_dict(*report);
}

// This table has no terminating entry: register_color iterates it as a C++ array and adds each
// function individually.
PyMethodDef kFunctions[] = {
    binding::function_def<combine_rgb>(
        "combine_rgb",
        "combine_rgb(red, green, blue, *, luminance_mode=\"native\", "
        "normalization=\"percentile\", black_percentile=0.001, white_percentile=0.995, "
        "normalization_samples=1000000, crop=\"none\")\n"
        "--\n\n"
        "Combine mono red, green, and blue stacks into one RGB image.\n\n"
        "luminance_mode=\"native\" keeps the composed channels as they are; \"super\" scales\n"
        "each RGB triplet to a synthetic luminance of R + G + B, which may exceed one."),
    binding::function_def<combine_lrgb>(
        "combine_lrgb",
        "combine_lrgb(luminance, red, green, blue, *, luminance_weight=1.0, "
        "luminance_mode=\"replace\", normalization=\"percentile\", black_percentile=0.001, "
        "white_percentile=0.995, normalization_samples=1000000, crop=\"none\")\n"
        "--\n\n"
        "Combine a luminance stack with RGB channels into an LRGB image.\n\n"
        "luminance_mode=\"replace\" swaps in the weighted L as the output luminance;\n"
        "\"super\" targets the additive L + R + G + B, which may exceed one."),
    binding::function_def<combine_narrowband>(
        "combine_narrowband",
        "combine_narrowband(ha, oiii, sii=None, *, palette=\"sho\", "
        "normalization=\"percentile\", black_percentile=0.001, white_percentile=0.995, "
        "normalization_samples=1000000, foraxx_target_median=0.2, foraxx_shadows_clip=..., "
        "crop=\"none\")\n"
        "--\n\n"
        "Map narrowband stacks (Ha/OIII, optionally SII) onto an RGB palette."),
    binding::function_def<crop_report>(
        "crop_report",
        "crop_report(channels, *, crop=\"inscribed\")\n"
        "--\n\n"
        "Measure what each aligned mono channel covers, and the region a crop keeps.\n\n"
        "channels maps a name to a float32 array; every array must share one grid. The\n"
        "returned dict carries the kept region as (x, y, width, height) on that grid, the\n"
        "fraction of it retained, and one entry per channel including whether the channel\n"
        "sits far enough from the others to look like a pointing error."),
};

}  // namespace

binding::PyResult<void> register_color(PyObject* module) {
  // Adds the functions in table order. The first failure returns at once, and any functions
  // already added stay in the module.
  for (PyMethodDef& def : kFunctions) QUORB_TRY(binding::add_function(module, &def));
  return {};
}

}  // namespace quorb_py::color
