// Python photo metadata: read_photo_metadata.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quorb_image_io/photo_metadata.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::photo_metadata {
namespace {

using binding::Args;
using binding::checked;
using binding::kOptional;
using binding::Param;
using binding::parse_args;
using binding::PyResult;
using binding::raise;
using binding::Ref;
using binding::Signature;

// The exception for an engine error of this group: the image size gave no scale search.
std::unexpected<binding::Raised> raise_error(const quorb::Error& e) {
  // Engine errors from the metadata JSON step surface as ValueError carrying the engine's message.
  return raise(PyExc_ValueError, e.message());
}

constexpr const char* kReadPhotoMetadataDoc =
    "read_photo_metadata(path, width=None, height=None)\n--\n\n"
    "Read the EXIF fields of a JPEG, TIFF, HEIF, PNG or WebP file that help a\n"
    "plate solve: capture time (UTC, from the original time and its offset or\n"
    "from the GPS stamps), GPS position, and the 35 mm-equivalent focal\n"
    "length. Missing or damaged EXIF gives empty fields and `warnings`, never\n"
    "an error.\n"
    "\n"
    "Pass the decoded image's `width` and `height` (after applying its EXIF\n"
    "orientation, as `PIL.ImageOps.exif_transpose` does) to also get\n"
    "`scale_hint` and `scale_ranges`: the pixel-scale ranges, in arcseconds\n"
    "per pixel, to try in order with :func:`solve_blind`.";

// All three parameters may be passed positionally; width and height default to None.
constexpr Param kParams[] = {{"path"}, {"width", kOptional}, {"height", kOptional}};
constexpr Signature kSig{"read_photo_metadata", kParams, 3};

// A small file read with the lock held: the call is cheap and touches no shared state.
PyResult<Ref> read_photo_metadata(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::filesystem::path path, a.get<std::filesystem::path>(0));
  // Width and height must each fit in an unsigned 32-bit integer.
  QUORB_ASSIGN_OR_RETURN(std::optional<std::uint32_t> width,
                         a.get<std::optional<std::uint32_t>>(1, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(std::optional<std::uint32_t> height,
                         a.get<std::optional<std::uint32_t>>(2, std::nullopt));
  // The read returns a record directly, with no error path; only the JSON step below can fail.
  const quorb_image_io::PhotoMetadata metadata = quorb_image_io::read_photo_metadata(path);
  // When width and height are given, the JSON also carries the scale hint and ranges.
  const auto json = quorb_image_io::photo_metadata_json(metadata, width, height);
  if (!json) return raise_error(json.error());
  // The record crosses into Python as JSON text parsed by the standard json module, so the result
  // is built of plain dicts, lists and scalars.
  QUORB_ASSIGN_OR_RETURN(Ref module, checked(PyImport_ImportModule("json")));
  QUORB_ASSIGN_OR_RETURN(Ref text, binding::to_python(*json));
  return checked(PyObject_CallMethod(module.get(), "loads", "O", text.get()));
}

// The wrapped function is registered on the module by add_read_photo_metadata.
PyMethodDef kReadPhotoMetadataDef =
    binding::function_def<read_photo_metadata>("read_photo_metadata", kReadPhotoMetadataDoc);

}  // namespace

binding::PyResult<void> add_read_photo_metadata(PyObject* module) {
  return binding::add_function(module, &kReadPhotoMetadataDef);
}

}  // namespace quorb_py::photo_metadata
