// Test-module access to the drizzle accumulator: frames with similarity transforms, identity
// normalization and untouched fates, checked in pytest against the STScI drizzle package.
#include "quorb_py/selftest/drizzle.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorb_fits/bayer.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_stacking/drizzle/accumulator.hpp"
#include "quorb_stacking/drizzle/output.hpp"

namespace quorb_py::selftest {
namespace {

using namespace binding;
namespace dz = quorb_stacking::drizzle;
using quorb_raster::LinearImage;
using quorb_stacking::image::BayerLayout;
using quorb_stacking::normalization::NormalizationMap;
using quorb_stacking::registration::RegisteredFrameMapping;
using quorb_stacking::registration::SimilarityTransform;

// drizzle_frames(frames, transforms, width, height, channels, scale, drop_shrink=None,
// bayer=None, level=-1): frames as float32 arrays, transforms as (s, θ, tx, ty) from frame to
// reference pixels, bayer a pattern name for every frame; (image, weight, seconds of add_frames).
constexpr Param kParams[] = {{"frames"},
                             {"transforms"},
                             {"width"},
                             {"height"},
                             {"channels"},
                             {"scale"},
                             {"drop_shrink", kOptional},
                             {"bayer", kOptional},
                             {"level", kOptional}};
// Six required parameters; drop_shrink, bayer and level fall back to the defaults given in their
// a.get calls below.
constexpr Signature kSig{"drizzle_frames", kParams, 6};
PyResult<Ref> drizzle_frames(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kw));
  QUORB_ASSIGN_OR_RETURN(auto arrays_in, a.get<std::vector<arrays::F32Array>>(0));
  QUORB_ASSIGN_OR_RETURN(auto transforms, a.get<std::vector<std::vector<double>>>(1));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t width, a.get<std::uint64_t>(2));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t height, a.get<std::uint64_t>(3));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t channels, a.get<std::uint64_t>(4));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t scale, a.get<std::uint32_t>(5));
  // With no shrink given, nullopt is passed into the accumulator settings as is.
  QUORB_ASSIGN_OR_RETURN(auto shrink, a.get<std::optional<float>>(6, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto bayer_name, a.get<std::optional<std::string>>(7, std::nullopt));
  // The default level of -1 selects add_frames. Any level of zero or above is cast to a SimdLevel
  // and goes to add_frames_at.
  QUORB_ASSIGN_OR_RETURN(std::int32_t level, a.get<std::int32_t>(8, -1));
  // Lengths are checked before any frame is converted, so a mismatch costs no image work.
  if (transforms.size() != arrays_in.size()) {
    return raise(PyExc_ValueError, "one transform per frame");
  }
  std::optional<BayerLayout> bayer;
  if (bayer_name) {
    const auto p = quorb_fits::bayer::parse_bayer_pattern(*bayer_name);
    if (!p) return raise(PyExc_ValueError, "unknown bayer pattern");
    // Both offsets are 0, and the same layout is attached to every frame.
    bayer = BayerLayout{*p, 0, 0};
  }
  std::vector<LinearImage> images;
  std::vector<RegisteredFrameMapping> mappings;
  for (std::size_t i = 0; i < arrays_in.size(); ++i) {
    // Checked per frame, so a bad transform raises after earlier frames have already been
    // converted and discarded.
    if (transforms[i].size() != 4) return raise(PyExc_ValueError, "transforms are (s, θ, tx, ty)");
    QUORB_ASSIGN_OR_RETURN(LinearImage img, arrays::linear_image(std::move(arrays_in[i])));
    images.push_back(std::move(img));
    const SimilarityTransform t{transforms[i][0], transforms[i][1], transforms[i][2],
                                transforms[i][3]};
    // Each frame's mapping gets the output size and its own identity normalization map.
    mappings.push_back(RegisteredFrameMapping::from_fields(
        1, width, height, t, NormalizationMap::identity_of(width, height, channels)));
  }
  // A single identity map is shared by every frame built below.
  const NormalizationMap map = NormalizationMap::identity_of(width, height, channels);
  const std::uint64_t samples = width * height * channels;
  // Zero fate words, rounded up: width 3, height 2 and channels 1 give 6 samples and (6 + 31) / 32
  // = 1 word.
  const std::vector<std::uint64_t> fates((samples + 31) / 32, 0);
  const std::vector<float> weights(channels, 1.0F);
  std::vector<dz::DrizzleFrame> frames;
  // Frames hold pointers into images and mappings. These are taken only after both vectors are
  // fully built, because a later push_back could reallocate and leave the pointers dangling.
  for (std::size_t i = 0; i < images.size(); ++i) {
    frames.push_back(
        {weights, &images[i], &mappings[i], &map, dz::FateCodes{fates, samples}, bayer});
  }
  // The lambda runs without the GIL and cannot raise, so it records the outcome here and the
  // Python error is raised afterwards.
  std::optional<quorb_stacking::Error> error;
  std::optional<dz::DrizzleResult> result;
  double seconds = 0.0;
  without_gil([&] {
    auto acc = dz::DrizzleAccumulator::create({scale, shrink}, width, height, channels);
    if (!acc) {
      error = acc.error();
      return;
    }
    // Timing starts after the accumulator is created and stops before finish, so seconds covers
    // only frame adding.
    const auto start = std::chrono::steady_clock::now();
    const auto added = level < 0
                           ? acc->add_frames(frames)
                           : acc->add_frames_at(frames, static_cast<quorb_base::SimdLevel>(level));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!added) {
      error = added.error();
      return;
    }
    // The accumulator is moved into finish, so it must not be used afterwards.
    auto r = std::move(*acc).finish();
    if (!r) {
      error = r.error();
      return;
    }
    result = std::move(*r);
  });
  // Every early return in the lambda sets error, so reaching past here means result holds a value.
  if (error) return raise(PyExc_RuntimeError, error->message());
  // The output size is read from the result image, not taken from width and height.
  const std::size_t ow = result->image.width();
  const std::size_t oh = result->image.height();
  return tuple_of({arrays::float_array(ow, oh, channels, std::move(result->image).into_samples()),
                   arrays::float_array(ow, oh, channels, std::move(result->weight).into_samples()),
                   to_python(seconds)});
}

// drizzle_write_fits(path, image, scale, cards, accepted, rejected): the drizzled-image writer
// with reference cards given as (keyword, value) pairs: bool, int, float or str values, or
// ("raw", text) for a raw value.
PyResult<quorb_fits::HeaderValue> card_value(PyObject* v) {
  using quorb_fits::HeaderValue;
  // Checked before PyLong_Check because Python's bool is a subclass of int; otherwise True would
  // become an integer card.
  if (PyBool_Check(v)) return HeaderValue::logical(v == Py_True);
  if (PyLong_Check(v)) {
    QUORB_ASSIGN_OR_RETURN(std::int64_t i, FromPy<std::int64_t>::convert(v));
    return HeaderValue::integer(i);
  }
  if (PyFloat_Check(v)) return HeaderValue::floating(PyFloat_AsDouble(v));
  if (PyUnicode_Check(v)) {
    QUORB_ASSIGN_OR_RETURN(std::string t, FromPy<std::string>::convert(v));
    return HeaderValue::string(std::move(t));
  }
  // Any other value must convert to a list of exactly two strings, the first being "raw".
  QUORB_ASSIGN_OR_RETURN(auto raw, FromPy<std::vector<std::string>>::convert(v));
  if (raw.size() != 2 || raw[0] != "raw") return raise(PyExc_ValueError, "unknown card value");
  return HeaderValue::raw(raw[1]);
}

constexpr Param kWriteParams[] = {{"path"},  {"image"},    {"scale"},
                                  {"cards"}, {"accepted"}, {"rejected"}};
constexpr Signature kWriteSig{"drizzle_write_fits", kWriteParams, 6};
PyResult<Ref> drizzle_write_fits(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kWriteSig, args, kw));
  QUORB_ASSIGN_OR_RETURN(std::filesystem::path path, a.get<std::filesystem::path>(0));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(1));
  QUORB_ASSIGN_OR_RETURN(LinearImage image, arrays::linear_image(std::move(array)));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t scale, a.get<std::uint32_t>(2));
  // Each card is read as a list of Python references; the pair length is checked below.
  QUORB_ASSIGN_OR_RETURN(auto pairs, a.get<std::vector<std::vector<Ref>>>(3));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t accepted, a.get<std::uint32_t>(4));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t rejected, a.get<std::uint32_t>(5));
  std::vector<quorb_fits::HeaderCard> cards;
  for (const auto& pair : pairs) {
    // The keyword must convert to a string, and the value is typed by card_value. The first
    // failing card returns its error, and no file is written.
    if (pair.size() != 2) return raise(PyExc_ValueError, "cards are (keyword, value) pairs");
    QUORB_ASSIGN_OR_RETURN(std::string keyword, FromPy<std::string>::convert(pair[0].get()));
    QUORB_ASSIGN_OR_RETURN(quorb_fits::HeaderValue value, card_value(pair[1].get()));
    cards.push_back({std::move(keyword), std::move(value)});
  }
  // The file is written with the GIL released; cards, image and path are captured by reference and
  // outlive the call.
  const auto written = without_gil(
      [&] { return dz::write_drizzled_fits_f32(path, image, scale, accepted, rejected, cards); });
  // A write failure becomes RuntimeError with the writer's message; success returns None.
  if (!written) return raise(PyExc_RuntimeError, written.error().message());
  return none();
}

PyMethodDef kFunctions[] = {
    function_def<drizzle_frames>("drizzle_frames",
                                 "drizzle_frames(frames, transforms, width, height, channels, "
                                 "scale, drop_shrink=None, bayer=None, level=-1)\n--\n\n"),
    function_def<drizzle_write_fits>(
        "drizzle_write_fits",
        "drizzle_write_fits(path, image, scale, cards, accepted, rejected)\n--\n\n"),
};

}  // namespace

// Registers both drizzle functions in table order and stops at the first failure.
PyResult<void> add_drizzle(PyObject* module) {
  for (PyMethodDef& def : kFunctions) QUORB_TRY(add_function(module, &def));
  return {};
}

}  // namespace quorb_py::selftest
