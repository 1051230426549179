// The DrizzleResult class: a drizzled stack's planes and its writer.
#include <cstdint>
#include <string>
#include <utility>

#include "quorb_base/paths.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/stacking_live.hpp"
#include "quorb_py/stacking_values.hpp"
#include "quorb_stacking/drizzle/output.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace fs = std::filesystem;

namespace {

// Every getter reads the box in place through this.
const DrizzleBox& box_of(PyObject* self) {
  return value_of<DrizzleBox>(self);
}

// Dimensions are widened to unsigned long long for the Python conversion.
PyResult<Ref> get_width(PyObject* self) {
  return to_python(static_cast<unsigned long long>(box_of(self).result.image.width()));
}
PyResult<Ref> get_height(PyObject* self) {
  return to_python(static_cast<unsigned long long>(box_of(self).result.image.height()));
}
PyResult<Ref> get_channels(PyObject* self) {
  return to_python(static_cast<unsigned long long>(box_of(self).result.image.channels()));
}
// The scale is returned as stored in the drizzle result.
PyResult<Ref> get_scale(PyObject* self) {
  return to_python(box_of(self).result.scale);
}

// A fresh copy on every access, so that changing one array changes nothing else.
PyResult<Ref> plane_copy(const quorb_raster::LinearImage& plane) {
  // The samples are copied into a new vector and handed to float_array with width, height and
  // channels. The array owns that copy, so the box's plane is never exposed.
  const auto samples = plane.samples();
  return arrays::float_array(plane.width(), plane.height(), plane.channels(),
                             std::vector<float>(samples.begin(), samples.end()));
}
PyResult<Ref> get_image(PyObject* self) {
  return plane_copy(box_of(self).result.image);
}
PyResult<Ref> get_weight(PyObject* self) {
  return plane_copy(box_of(self).result.weight);
}

// std::to_string prints the scale with six decimals, so a scale of 2 shows scale=2.000000.
PyObject* drizzle_repr(PyObject* self) {
  return entry([&] {
    const DrizzleBox& b = box_of(self);
    const auto& img = b.result.image;
    return to_python("DrizzleResult(shape=" + std::to_string(img.width()) + "x" +
                     std::to_string(img.height()) + "x" + std::to_string(img.channels()) +
                     ", scale=" + std::to_string(b.result.scale) +
                     ", accepted_frames=" + std::to_string(b.accepted_frames) + ")");
  });
}

constexpr Param kWriteParams[] = {{"path"}};
// One positional parameter, path.
constexpr Signature kWriteSig{"write_fits", kWriteParams, 1};

// Takes a shared borrow before parsing and holds it through the write. It refuses a path that is
// the same file as any protected path, then writes without the GIL.
PyResult<Ref> write_fits(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<DrizzleBox>(self).borrow.shared());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kWriteSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(fs::path path, a.get<fs::path>(0));
  const DrizzleBox& b = box_of(self);
  // Each protected path is compared with paths_refer_to_same_file. The first match raises
  // ValueError, and nothing is written.
  for (const fs::path& p : b.protected_paths) {
    if (quorb_base::paths::paths_refer_to_same_file(path, p))
      return raise(PyExc_ValueError,
                   "output path must not refer to a stack input or calibration master");
  }
  // The write reads the box's image, counts and reference cards in place while the borrow taken
  // above is still held.
  auto written = without_gil([&] {
    return quorb_stacking::drizzle::write_drizzled_fits_f32(path, b.result.image, b.result.scale,
                                                            b.accepted_frames, b.rejected_frames,
                                                            b.reference_cards);
  });
  // A failed write is converted by stack_error; success returns None.
  if (!written) return stack_error(written.error());
  return none();
}

PyMethodDef kDrizzleMethods[] = {
    function_def<write_fits>("write_fits",
                             "write_fits($self, path)\n--\n\n"
                             "Write the drizzled image as linear FITS (or XISF for a ``.xisf``\n"
                             "path), with the reference WCS scaled to the drizzle grid."),
    kMethodsEnd,
};

// Dimensions, scale and planes go through getters because they live inside result. The frame
// counts are plain members of the box.
PyGetSetDef kDrizzleGetSet[] = {
    getter_row<get_width>("width"),
    getter_row<get_height>("height"),
    getter_row<get_channels>("channels"),
    getter_row<get_scale>("scale", "Output pixels per reference pixel along each axis."),
    member_row<&DrizzleBox::accepted_frames>("accepted_frames"),
    member_row<&DrizzleBox::rejected_frames>("rejected_frames"),
    getter_row<get_image>("image",
                          "Return a copy of the drizzled linear mean as a 2D mono or HWC RGB\n"
                          "array; samples no drop reached are NaN."),
    getter_row<get_weight>("weight",
                           "Return a copy of the total weight behind each output sample: drop\n"
                           "area in output pixels times frame weight."),
    kGetSetEnd,
};

// Built once on the first call. write_fits is the class's only method, and no constructor is
// supplied.
const ClassSpec& drizzle_spec() {
  static const ClassSpec spec{"quorb.DrizzleResult",
                              "A drizzled stack from :meth:`LiveStacker.reintegrate_drizzled`.",
                              kDrizzleMethods,
                              kDrizzleGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&drizzle_repr)}}};
  return spec;
}

}  // namespace

// Moves the box into a new Python DrizzleResult.
PyResult<Ref> drizzle_result_object(DrizzleBox value) {
  return wrap<DrizzleBox>(std::move(value));
}

PyResult<void> add_drizzle_result(PyObject* module) {
  return add_class(module, class_type<DrizzleBox>(drizzle_spec()));
}

}  // namespace quorb_py::stacking
