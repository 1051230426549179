// Python image-processing functions: OpenCV-compatible primitives and the structure remover.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_imgproc/blur.hpp"
#include "quorb_imgproc/canny.hpp"
#include "quorb_imgproc/contours.hpp"
#include "quorb_imgproc/dtfilter.hpp"
#include "quorb_imgproc/morphology.hpp"
#include "quorb_imgproc/threshold.hpp"
#include "quorb_imgproc/wavelets.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/arrays_u8.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/binding/ndarray.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::imgproc {
namespace {

using binding::Args;
using binding::kOptional;
using binding::Param;
using binding::PyResult;
using binding::raise;
using binding::Ref;
using binding::Signature;
using binding::without_gil;

namespace blur = quorb_imgproc::blur;
namespace morphology = quorb_imgproc::morphology;

// Caller-given kernel sizes are bounded so that sizes, shifts and allocations stay sane.
constexpr std::uint64_t kMaxBlurKsize = 1048575;
// This caps the morphology kernel size, which is also the side of the structuring element built
// for each erode or dilate call.
constexpr std::uint64_t kMaxMorphKsize = 2047;
// Layer j works at the step 2^j; 30 layers reach steps of 2^29.
constexpr std::uint64_t kMaxLayers = 30;

using binding::option_word;
using binding::OptionWord;
using binding::WordCase;

// The words of the string options, in any ASCII letter case.
constexpr OptionWord<blur::BorderMode> kBlurBorders[] = {
    {"replicate", blur::BorderMode::kReplicate},
    {"reflect", blur::BorderMode::kReflect},
    {"reflect101", blur::BorderMode::kReflect101},
};
// These words map the Python shape option to a structuring element shape, matched without regard
// to ASCII letter case.
constexpr OptionWord<morphology::ElementShape> kShapes[] = {
    {"rect", morphology::ElementShape::kRect},
    {"ellipse", morphology::ElementShape::kEllipse},
    {"cross", morphology::ElementShape::kCross},
};
// Morphology accepts one more border word than blur does: "ignore", which is also the default for
// erode and dilate.
constexpr OptionWord<morphology::BorderMode> kMorphBorders[] = {
    {"ignore", morphology::BorderMode::kIgnore},
    {"replicate", morphology::BorderMode::kReplicate},
    {"reflect", morphology::BorderMode::kReflect},
    {"reflect101", morphology::BorderMode::kReflect101},
};
// The removal method is local to this file and picks which StructureRemover routine
// remove_structures runs.
enum class RemovalMethod { kFiltered, kAtrous };
constexpr OptionWord<RemovalMethod> kRemovalMethods[] = {
    {"filtered", RemovalMethod::kFiltered},
    {"atrous", RemovalMethod::kAtrous},
};

// An array matches kU8 only if its dtype is uint8, and the name "uint8" is the text used in
// messages.
constexpr binding::ArrayRule kU8{NPY_UINT8, "uint8"};
constexpr binding::ArrayRule kF32{NPY_FLOAT32, "float32"};

/// Samples of a two-dimensional C-contiguous array, read in place.
template <typename T>
struct GrayView {
  // The span covers all f.size samples in row-major order, and it borrows the numpy buffer without
  // copying it.
  std::span<const T> data;
  // The width is the second array axis, so for shape (height, width) it is dims[1].
  std::size_t width = 0;
  std::size_t height = 0;
};

// This builds a view on an existing array without copying and rejects anything that is not a 2-D
// C-contiguous buffer. The caller must keep the array alive for as long as the view is used,
// because the span points into its memory.
template <typename T>
PyResult<GrayView<T>> gray_view(const Ref& array) {
  // The element type T is not checked here; callers reach this only after a uint8, float32 or
  // float64 acceptance step.
  const binding::ArrayFacts f = binding::facts_of(array);
  if (f.ndim != 2) return raise(PyExc_ValueError, "image arrays must have shape (height, width)");
  // Rejecting a null data pointer keeps the span from pointing at nothing, even when the array
  // claims to be contiguous.
  if (!f.c_contiguous || f.data == nullptr)
    return raise(PyExc_ValueError, "image arrays must be C-contiguous");
  GrayView<T> v;
  v.height = static_cast<std::size_t>(f.dims[0]);
  v.width = static_cast<std::size_t>(f.dims[1]);
  // For an array of shape (3, 4), f.size is 12 and the span covers 12 samples.
  v.data = std::span<const T>(static_cast<const T*>(f.data), f.size);
  return v;
}

// This wraps a sample vector in a new uint8 array of shape (height, width).
PyResult<Ref> gray_array(std::size_t width, std::size_t height, std::vector<std::uint8_t> samples) {
  return arrays::u8_array(width, height, std::move(samples));
}

// gaussian_blur ---------------------------------------------------------------------------------

PyResult<void> check_blur_ksize(std::uint64_t ksize) {
  // The check applies to the effective size, so an automatic size derived from a very large sigma
  // is rejected too.
  if (ksize > kMaxBlurKsize) {
    return raise(PyExc_ValueError, "kernel size must be at most " + std::to_string(kMaxBlurKsize));
  }
  return {};
}

// Of the four parameters, only image and sigma are required, and ksize and border are optional.
constexpr Param kBlurParams[] = {{"image"}, {"sigma"}, {"ksize", kOptional}, {"border", kOptional}};
// The final 2 is the count of required parameters, image and sigma.
constexpr Signature kBlurSig{"gaussian_blur", kBlurParams, 2};

// The function checks the options first, then dispatches on the array dtype: uint8 takes the
// fixed-point path and float32 the float path. Any other dtype gives a ValueError, and the result
// keeps the input dtype.
PyResult<Ref> gaussian_blur(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kBlurSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(Ref image, a.get<Ref>(0));
  QUORB_ASSIGN_OR_RETURN(double sigma, a.get<double>(1));
  // A ksize of 0 asks for a size derived from sigma.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t ksize, a.get<std::uint64_t>(2, 0));
  // The border defaults to reflect101, and the word is matched case-insensitively, so "REFLECT101"
  // also works.
  QUORB_ASSIGN_OR_RETURN(std::string border_word, a.get<std::string>(3, std::string("reflect101")));
  const auto border = option_word(border_word, kBlurBorders, WordCase::kIgnoreAscii);
  if (!border) return raise(PyExc_ValueError, "border must be replicate, reflect, or reflect101");
  // Zero stays allowed as the automatic size, while any other even value is rejected; for example,
  // 4 fails and 5 passes.
  if (ksize != 0 && ksize % 2 == 0)
    return raise(PyExc_ValueError, "ksize must be odd (or 0 for auto)");
  // The kernel is defined for sigma > 0 only; anything else would give NaN or black images.
  if (!(sigma > 0.0)) return raise(PyExc_ValueError, "sigma must be greater than 0");

  // The dtype is matched before the 2-D shape check, so a uint8 array with the wrong shape still
  // reaches gray_view and gets its shape message there.
  if (binding::array_matches(image.get(), kU8)) {
    // The per-depth rule differs between uint8 and float32, so the same sigma can give a different
    // automatic size on each path.
    const std::uint64_t effective = ksize == 0 ? blur::auto_ksize_u8(sigma) : ksize;
    QUORB_TRY(check_blur_ksize(effective));
    QUORB_ASSIGN_OR_RETURN(GrayView<std::uint8_t> v, gray_view<std::uint8_t>(image));
    // The blur runs with the interpreter lock released; v borrows image, which stays alive in this
    // frame until the call returns.
    quorb_base::LargeBuffer<std::uint8_t> out = without_gil([&] {
      return blur::gaussian_blur_u8_buffer(v.data, v.width, v.height, ksize, sigma, *border);
    });
    return arrays::u8_array(v.width, v.height, std::move(out));
  }
  // The float32 path passes the effective size, which is the automatic size when ksize is 0.
  if (binding::array_matches(image.get(), kF32)) {
    const std::uint64_t effective = ksize == 0 ? blur::auto_ksize_f32(sigma) : ksize;
    QUORB_TRY(check_blur_ksize(effective));
    QUORB_ASSIGN_OR_RETURN(GrayView<float> v, gray_view<float>(image));
    quorb_base::LargeBuffer<float> out = without_gil([&] {
      return blur::gaussian_blur_f32_buffer(v.data, v.width, v.height, effective, sigma, *border);
    });
    // A channel count of 1 makes the result 2-D with shape (height, width).
    return arrays::float_array(v.width, v.height, 1, std::move(out));
  }
  // This is reached only when the array matches neither uint8 nor float32.
  return raise(PyExc_ValueError, "image must be a uint8 or float32 array of shape (height, width)");
}

// One-image uint8 functions ---------------------------------------------------------------------

constexpr Param kImageParams[] = {{"image"}};
// The four one-image functions share the single parameter list, and each has one required
// argument.
constexpr Signature kMedianSig{"median_blur3", kImageParams, 1};
constexpr Signature kOtsuThresholdSig{"otsu_threshold", kImageParams, 1};
constexpr Signature kOtsuBinarySig{"otsu_binary", kImageParams, 1};
constexpr Signature kContoursSig{"find_contours", kImageParams, 1};

// This accepts argument 0 as a uint8 array and moves its reference into `keep`, which is owned by
// the caller, so the returned view stays valid for as long as `keep` lives. The caller must not
// release `keep` before it has finished with the view.
PyResult<GrayView<std::uint8_t>> u8_image(const Args& a, Ref& keep) {
  QUORB_ASSIGN_OR_RETURN(arrays::U8Array arr, a.get<arrays::U8Array>(0));
  keep = std::move(arr.array);
  return gray_view<std::uint8_t>(keep);
}

PyResult<Ref> median_blur3(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kMedianSig, args, kwargs));
  Ref keep;
  QUORB_ASSIGN_OR_RETURN(GrayView<std::uint8_t> v, u8_image(a, keep));
  std::vector<std::uint8_t> out =
      without_gil([&] { return blur::median_blur3_u8(v.data, v.width, v.height); });
  return gray_array(v.width, v.height, std::move(out));
}

constexpr Param kCannyParams[] = {{"image"}, {"low"}, {"high"}};
constexpr Signature kCannySig{"canny", kCannyParams, 3};

// The accepted array stays in `arr` for the whole call, which keeps v.data valid without the
// separate keep reference used elsewhere. low and high are passed as given, with no ordering or
// range check here.
PyResult<Ref> canny(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCannySig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::U8Array arr, a.get<arrays::U8Array>(0));
  QUORB_ASSIGN_OR_RETURN(std::int32_t low, a.get<std::int32_t>(1));
  QUORB_ASSIGN_OR_RETURN(std::int32_t high, a.get<std::int32_t>(2));
  QUORB_ASSIGN_OR_RETURN(GrayView<std::uint8_t> v, gray_view<std::uint8_t>(arr.array));
  std::vector<std::uint8_t> out = without_gil(
      [&] { return quorb_imgproc::canny::canny_u8(v.data, v.width, v.height, low, high); });
  return gray_array(v.width, v.height, std::move(out));
}

// Only the flat sample span goes to the threshold routine, because the threshold depends on the
// histogram and not on the layout. The result is a single Python int.
PyResult<Ref> otsu_threshold(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kOtsuThresholdSig, args, kwargs));
  Ref keep;
  QUORB_ASSIGN_OR_RETURN(GrayView<std::uint8_t> v, u8_image(a, keep));
  const std::uint8_t t =
      without_gil([&] { return quorb_imgproc::threshold::otsu_threshold_u8(v.data); });
  return binding::to_python(t);
}

// Per the docstring, samples strictly above the Otsu threshold become 255 and the rest become 0.
PyResult<Ref> otsu_binary(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kOtsuBinarySig, args, kwargs));
  Ref keep;
  QUORB_ASSIGN_OR_RETURN(GrayView<std::uint8_t> v, u8_image(a, keep));
  std::vector<std::uint8_t> out = without_gil(
      [&] { return quorb_imgproc::threshold::otsu_binary_u8(v.data, v.width, v.height); });
  return gray_array(v.width, v.height, std::move(out));
}

// erode / dilate --------------------------------------------------------------------------------

constexpr Param kMorphParams[] = {
    {"image"}, {"shape", kOptional}, {"ksize", kOptional}, {"border", kOptional}};
// Erode and dilate share one parameter list, in which only the image is required.
constexpr Signature kErodeSig{"erode", kMorphParams, 1};
constexpr Signature kDilateSig{"dilate", kMorphParams, 1};

// This is shared by erode and dilate, with `dilate` choosing the operation and `sig` giving the
// right name for argument errors. Validation runs in order: shape word, border word, odd ksize,
// then the upper bound.
PyResult<Ref> morph(const Signature& sig, bool dilate, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(sig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::U8Array arr, a.get<arrays::U8Array>(0));
  QUORB_ASSIGN_OR_RETURN(std::string shape_word, a.get<std::string>(1, std::string("ellipse")));
  // The kernel size defaults to 3.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t ksize, a.get<std::uint64_t>(2, 3));
  QUORB_ASSIGN_OR_RETURN(std::string border_word, a.get<std::string>(3, std::string("ignore")));

  const auto shape = option_word(shape_word, kShapes, WordCase::kIgnoreAscii);
  if (!shape) return raise(PyExc_ValueError, "shape must be rect, ellipse, or cross");
  const auto border = option_word(border_word, kMorphBorders, WordCase::kIgnoreAscii);
  if (!border)
    return raise(PyExc_ValueError, "border must be ignore, replicate, reflect, or reflect101");
  // Because 0 is even, it is rejected here as well, so the smallest accepted size is 1.
  if (ksize % 2 == 0) return raise(PyExc_ValueError, "ksize must be odd");
  // For example, 2047 passes and 2049 is rejected.
  if (ksize > kMaxMorphKsize)
    return raise(PyExc_ValueError, "ksize must be at most " + std::to_string(kMaxMorphKsize));

  QUORB_ASSIGN_OR_RETURN(GrayView<std::uint8_t> v, gray_view<std::uint8_t>(arr.array));
  // Both building the structuring element and the morphology pass run with the lock released.
  quorb_base::LargeBuffer<std::uint8_t> out = without_gil([&] {
    const auto element = morphology::StructuringElement::create(*shape, ksize);
    return morphology::morph_buffer(v.data, v.width, v.height, element, *border, dilate);
  });
  return arrays::u8_array(v.width, v.height, std::move(out));
}

// This selects erosion through the shared morph path.
PyResult<Ref> erode(PyObject*, PyObject* args, PyObject* kwargs) {
  return morph(kErodeSig, false, args, kwargs);
}

// This selects dilation through the shared morph path.
PyResult<Ref> dilate(PyObject*, PyObject* args, PyObject* kwargs) {
  return morph(kDilateSig, true, args, kwargs);
}

// Contours --------------------------------------------------------------------------------------

PyResult<Ref> find_contours(PyObject*, PyObject* args, PyObject* kwargs) {
  // The function traces the external contours without the lock, then builds the Python list with
  // the lock held, one int32 array per contour.
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kContoursSig, args, kwargs));
  Ref keep;
  QUORB_ASSIGN_OR_RETURN(GrayView<std::uint8_t> v, u8_image(a, keep));
  const auto contours = without_gil(
      [&] { return quorb_imgproc::contours::find_external_contours(v.data, v.width, v.height); });
  // The list starts empty and grows by appending, so a failure part way through returns an error
  // and no partial list reaches Python.
  QUORB_ASSIGN_OR_RETURN(Ref list, binding::checked(PyList_New(0)));
  // A single scratch vector is reused for every contour, and it is cleared before each one.
  std::vector<std::int32_t> flat;
  for (const auto& c : contours) {
    flat.clear();
    for (const auto& p : c) {
      flat.push_back(p.x);
      flat.push_back(p.y);
    }
    // The points go in interleaved as x0, y0, x1, y1, and so on; for example, a contour of 3
    // points gives 6 values and an array of shape (3, 2).
    QUORB_ASSIGN_OR_RETURN(Ref arr, arrays::i32_array(c.size(), 2, flat));
    // PyList_Append adds its own reference to the list, so arr can drop its reference at the end
    // of the iteration. A nonzero return means a Python error is already set.
    if (PyList_Append(list.get(), arr.get()) != 0) return binding::raised();
  }
  return list;
}

constexpr Param kAreaParams[] = {{"contour"}};
constexpr Signature kAreaSig{"contour_area", kAreaParams, 1};

// This reads an (n, 2) int32 array in place as n points and returns their polygon area as a Python
// float.
PyResult<Ref> contour_area(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kAreaSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::I32Array arr, a.get<arrays::I32Array>(0));
  const binding::ArrayFacts f = binding::facts_of(arr.array);
  // The shape check rejects anything other than two columns, such as (n, 3) or a 1-D array.
  if (f.ndim != 2 || f.dims[1] != 2)
    return raise(PyExc_ValueError, "contour must be an int32 array of shape (n, 2)");
  // The contiguity check is needed because the loop below indexes the buffer as packed rows.
  if (!f.c_contiguous || f.data == nullptr)
    return raise(PyExc_ValueError, "contour arrays must be C-contiguous");
  const auto* xy = static_cast<const std::int32_t*>(f.data);
  std::vector<quorb_imgproc::contours::Point> points(static_cast<std::size_t>(f.dims[0]));
  // Row i holds x at index 2i and y at index 2i+1; for example, row 1 reads xy[2] and xy[3].
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = {xy[2 * i], xy[2 * i + 1]};
  // The area is computed with the interpreter lock held.
  return binding::to_python(quorb_imgproc::contours::contour_area(points));
}

// dt_filter -------------------------------------------------------------------------------------

constexpr Param kDtParams[] = {
    {"guide"}, {"src"}, {"sigma_spatial"}, {"sigma_color"}, {"num_iters", kOptional}};
// The first four parameters are required: guide, src, sigma_spatial and sigma_color.
constexpr Signature kDtSig{"dt_filter", kDtParams, 4};

// The filter smooths src guided by the edges of guide. Both must be float32 2-D arrays of the same
// shape, and the result is a new float32 array of that shape.
PyResult<Ref> dt_filter(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kDtSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array guide, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array src, a.get<arrays::F32Array>(1));
  QUORB_ASSIGN_OR_RETURN(double sigma_spatial, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(double sigma_color, a.get<double>(3));
  // The iteration count defaults to 3.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t num_iters, a.get<std::uint64_t>(4, 3));
  // The range from 1 to INT32_MAX is enforced so that the int32 cast below cannot change the
  // value.
  if (num_iters == 0) return raise(PyExc_ValueError, "num_iters must be at least 1");
  if (num_iters > static_cast<std::uint64_t>(INT32_MAX))
    return raise(PyExc_ValueError, "num_iters must be at most 2147483647");
  // A negative (or NaN) radius has no window: the search would leave the line.
  if (!(sigma_spatial >= 0.0)) return raise(PyExc_ValueError, "sigma_spatial must be non-negative");
  QUORB_ASSIGN_OR_RETURN(GrayView<float> g, gray_view<float>(guide.array));
  QUORB_ASSIGN_OR_RETURN(GrayView<float> s, gray_view<float>(src.array));
  // Only the dimensions are compared; guide and src may be separate arrays or the same one.
  if (g.width != s.width || g.height != s.height)
    return raise(PyExc_ValueError, "guide and src must have the same shape");
  quorb_base::LargeBuffer<float> out = without_gil([&] {
    return quorb_imgproc::dtfilter::dt_filter_nc_buffer(g.data, s.data, g.width, g.height,
                                                        sigma_spatial, sigma_color,
                                                        static_cast<std::int32_t>(num_iters));
  });
  // The output takes its shape from guide, which equals src after the check above.
  return arrays::float_array(g.width, g.height, 1, std::move(out));
}

// remove_structures -----------------------------------------------------------------------------

constexpr Param kRemoveParams[] = {{"image"}, {"layers", kOptional}, {"method", kOptional}};
// Only the image is required; layers and method are optional.
constexpr Signature kRemoveSig{"remove_structures", kRemoveParams, 1};

// The function removes large-scale structure from a float64 2-D image with the chosen method and
// returns the residual as a new float64 array of the same shape.
PyResult<Ref> remove_structures(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kRemoveSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F64Array arr, a.get<arrays::F64Array>(0));
  // The layer count defaults to 4. Only the upper bound is checked below, so 0 reaches the remover
  // unchanged.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t layers, a.get<std::uint64_t>(1, 4));
  QUORB_ASSIGN_OR_RETURN(std::string method_word, a.get<std::string>(2, std::string("filtered")));
  const auto method = option_word(method_word, kRemovalMethods, WordCase::kIgnoreAscii);
  if (!method) return raise(PyExc_ValueError, "method must be filtered or atrous");
  // With the bound at 30 layers, the deepest step is 2^29, as the note on kMaxLayers gives.
  if (layers > kMaxLayers)
    return raise(PyExc_ValueError, "layers must be at most " + std::to_string(kMaxLayers));
  QUORB_ASSIGN_OR_RETURN(GrayView<double> v, gray_view<double>(arr.array));
  // The remover is built with the lock held and is then only read inside the lock-free lambda.
  const quorb_imgproc::wavelets::StructureRemover remover{static_cast<std::size_t>(layers)};
  std::vector<double> out = without_gil([&] {
    // Any word other than "atrous" has already been rejected or maps to "filtered", so the else
    // branch is the filtered method.
    return *method == RemovalMethod::kAtrous
               ? remover.remove_structures_atrous(v.data, v.width, v.height)
               : remover.remove_structures_filtered(v.data, v.width, v.height);
  });
  return arrays::f64_array(v.width, v.height, std::move(out));
}

// Registration ----------------------------------------------------------------------------------

PyMethodDef kFunctions[] = {
    binding::function_def<gaussian_blur>(
        "gaussian_blur",
        "gaussian_blur(image, sigma, *, ksize=0, border=\"reflect101\")\n--\n\n"
        "Gaussian blur with OpenCV's exact kernels and arithmetic.\n\n"
        "Accepts a uint8 array (OpenCV's fixed-point `CV_8U` path) or a float32\n"
        "array (the `CV_32F` path). `ksize=0` derives the kernel size from sigma\n"
        "using OpenCV's per-depth rule. Returns an array of the input dtype."),
    binding::function_def<median_blur3>(
        "median_blur3",
        "median_blur3(image)\n--\n\n"
        "3x3 median blur on a uint8 image (OpenCV `medianBlur` with ksize 3)."),
    binding::function_def<canny>(
        "canny",
        "canny(image, low, high)\n--\n\n"
        "Canny edge detection (Sobel aperture 3, L1 gradient), as in `cv::Canny`.\n"
        "Returns a uint8 edge map with edges at 255."),
    binding::function_def<otsu_threshold>(
        "otsu_threshold",
        "otsu_threshold(image)\n--\n\n"
        "Otsu threshold of a uint8 image, as in `cv::threshold` with `THRESH_OTSU`."),
    binding::function_def<otsu_binary>(
        "otsu_binary",
        "otsu_binary(image)\n--\n\n"
        "Binarize a uint8 image with the Otsu threshold: values above the\n"
        "threshold become 255, the rest 0."),
    binding::function_def<erode>(
        "erode",
        "erode(image, *, shape=\"ellipse\", ksize=3, border=\"ignore\")\n--\n\n"
        "Binary erosion with an OpenCV structuring element. `border=\"ignore\"`\n"
        "reproduces OpenCV's default constant border for erosion."),
    binding::function_def<dilate>(
        "dilate",
        "dilate(image, *, shape=\"ellipse\", ksize=3, border=\"ignore\")\n--\n\n"
        "Binary dilation with an OpenCV structuring element. `border=\"ignore\"`\n"
        "reproduces OpenCV's default constant border for dilation."),
    binding::function_def<find_contours>(
        "find_contours",
        "find_contours(image)\n--\n\n"
        "External contours of the non-zero regions of a uint8 image, as in\n"
        "`cv::findContours` with `RETR_EXTERNAL` and `CHAIN_APPROX_SIMPLE`.\n"
        "Returns a list of int32 arrays of shape (n, 2) in (x, y) order."),
    binding::function_def<contour_area>(
        "contour_area",
        "contour_area(contour)\n--\n\n"
        "Polygon area of a contour, as `cv::contourArea` computes it (Green's\n"
        "theorem over pixel centers, not a pixel count)."),
    binding::function_def<dt_filter>(
        "dt_filter",
        "dt_filter(guide, src, sigma_spatial, sigma_color, *, num_iters=3)\n--\n\n"
        "Edge-aware smoothing with the domain transform filter (normalized\n"
        "convolution), as in `cv::ximgproc::dtFilter` with `DTF_NC`."),
    binding::function_def<remove_structures>(
        "remove_structures",
        "remove_structures(image, *, layers=4, method=\"filtered\")\n--\n\n"
        "Remove large-scale structure from a float64 image, returning the\n"
        "small-scale residual (stars plus noise).\n\n"
        "`method=\"filtered\"` uses a Gaussian pyramid for the first three layers\n"
        "and edge-aware domain transform filtering for deeper layers;\n"
        "`method=\"atrous\"` uses the \xc3\xa0 trous B3-spline wavelet transform."),
};

}  // namespace

// This adds each kFunctions entry to the module in table order and stops at the first failure.
// Addresses into the table are handed over, and the table has static storage, so the pointers stay
// valid.
binding::PyResult<void> register_imgproc(PyObject* module) {
  for (PyMethodDef& def : kFunctions) QUORB_TRY(binding::add_function(module, &def));
  return {};
}

}  // namespace quorb_py::imgproc
