// Reference choice: choose_reference with ReferenceChoice and ReferenceScore.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_py/stacking_values.hpp"
#include "quorb_stacking/reference.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace fs = std::filesystem;
namespace ref = quorb_stacking::reference;

namespace {

// --- ReferenceScore
// -------------------------------------------------------------------------------

PyObject* score_repr(PyObject* self) {
  // The repr rounds score to three decimals, median_star_area to one and background_variation to
  // four; background is left out.
  return entry([&] {
    const ref::ReferenceScore& s = value_of<ref::ReferenceScore>(self);
    using quorb_base::format_fixed;
    return to_python("ReferenceScore(score=" + format_fixed(s.score, 3) +
                     ", stars=" + std::to_string(s.stars) +
                     ", median_star_area=" + format_fixed(s.median_star_area, 1) +
                     ", background_variation=" + format_fixed(s.background_variation, 4) + ")");
  });
}

// ReferenceScore itself is the stored value, so each row reads one of its fields directly, with
// the given text as the attribute's doc.
PyGetSetDef kScoreGetSet[] = {
    member_row<&ref::ReferenceScore::stars>(
        "stars", "Stars detected at five sigma on the half-resolution luminance."),
    member_row<&ref::ReferenceScore::median_star_area>(
        "median_star_area", "Median star area in half-resolution pixels; smaller is sharper."),
    member_row<&ref::ReferenceScore::background>(
        "background", "Median sky level of the half-resolution luminance."),
    member_row<&ref::ReferenceScore::background_variation>(
        "background_variation", "How far the sky departs from flat; cloud and twilight raise it."),
    member_row<&ref::ReferenceScore::score>(
        "score", "The bright stars' signal over the sky noise; higher is better."),
    kGetSetEnd,
};

// Built once on the first call; later calls return the same spec.
const ClassSpec& score_spec() {
  static const ClassSpec spec{
      "quorb.ReferenceScore",
      "How good a frame would be as the stack's reference; see\n:func:`choose_reference`.",
      nullptr,
      kScoreGetSet,
      nullptr,
      {{Py_tp_repr, reinterpret_cast<void*>(&score_repr)}}};
  return spec;
}

// --- ReferenceChoice
// ------------------------------------------------------------------------------

struct ChoiceBox {
  std::uint64_t index = 0;
  fs::path path;
  // Frame indices in rank_references order, copied from size_t into 64-bit integers.
  std::vector<std::uint64_t> ranking;
  // One entry per input image, in input order; an entry is empty where the engine produced no
  // score.
  std::vector<std::optional<ref::ReferenceScore>> scores;
};

PyResult<Ref> choice_path(PyObject* self) {
  return path_object(value_of<ChoiceBox>(self).path);
}
PyResult<Ref> choice_ranking(PyObject* self) {
  return list_of(value_of<ChoiceBox>(self).ranking, [](std::uint64_t i) { return to_python(i); });
}
PyResult<Ref> choice_scores(PyObject* self) {
  return list_of(value_of<ChoiceBox>(self).scores,
                 [](const std::optional<ref::ReferenceScore>& s) -> PyResult<Ref> {
                   // An unscored frame appears as None, so list positions stay aligned with the
                   // input images.
                   if (!s) return none();
                   return wrap<ref::ReferenceScore>(*s);
                 });
}

PyObject* choice_repr(PyObject* self) {
  return entry([&] {
    const ChoiceBox& c = value_of<ChoiceBox>(self);
    // Joins the indices by hand: ranking {3, 0, 1} gives [3, 0, 1], with no separator before the
    // first index and the closing bracket added in the final string.
    std::string ranking = "[";
    for (std::size_t i = 0; i < c.ranking.size(); ++i)
      ranking += (i ? ", " : "") + std::to_string(c.ranking[i]);
    return to_python("ReferenceChoice(reference_index=" + std::to_string(c.index) +
                     ", reference_path=" + quorb_base::debug_quoted(c.path.string()) +
                     ", ranking=" + ranking + "])");
  });
}

PyGetSetDef kChoiceGetSet[] = {
    member_row<&ChoiceBox::index>("reference_index", "The chosen frame's index in the list given."),
    getter_row<choice_path>("reference_path", "The chosen frame's path."),
    getter_row<choice_ranking>("ranking", "Every scored frame's index, best reference first."),
    getter_row<choice_scores>("scores",
                              "One score per frame, in the order given; ``None`` for a frame "
                              "that\ncould not be read or scored."),
    kGetSetEnd,
};

const ClassSpec& choice_spec() {
  static const ClassSpec spec{"quorb.ReferenceChoice",
                              "The reference :func:`choose_reference` chose, with every frame's "
                              "score.",
                              nullptr,
                              kChoiceGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&choice_repr)}}};
  return spec;
}

// --- choose_reference
// -----------------------------------------------------------------------------

constexpr Param kChooseParams[] = {{"images"}, {"concurrency", kOptional}};
constexpr Signature kChooseSig{"choose_reference", kChooseParams, 1};

PyResult<Ref> choose_reference(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kChooseSig, args, kwargs));
  // A single str for images raises TypeError before conversion, the same as in the master
  // builders.
  if (PyUnicode_Check(a.object(0)))
    return raise(PyExc_TypeError, "argument 'images': Can't extract `str` to `Vec`");
  QUORB_ASSIGN_OR_RETURN(std::vector<fs::path> images, a.get<std::vector<fs::path>>(0));
  // concurrency defaults to 8 and reaches the engine as a size_t.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t concurrency, a.get<std::uint64_t>(1, 8));
  // An empty list is refused with ValueError here, before the engine runs.
  if (images.empty())
    return raise(PyExc_ValueError, "choose_reference requires at least one image");
  // Scoring reads the images with the lock released; the lambda uses only images and concurrency,
  // no Python objects.
  auto chosen = without_gil(
      [&] { return ref::choose_reference(images, static_cast<std::size_t>(concurrency)); });
  // An engine failure becomes a Python exception through stack_error.
  if (!chosen) return stack_error(chosen.error());
  ChoiceBox box;
  box.index = chosen->index;
  // The path is looked up in the caller's list with at(), which checks chosen->index against the
  // list's size.
  box.path = images.at(chosen->index);
  // The ranking must be computed here, before the next line moves the scores out of chosen.
  for (std::size_t i : ref::rank_references(chosen->scores)) box.ranking.push_back(i);
  box.scores = std::move(chosen->scores);
  return wrap<ChoiceBox>(std::move(box));
}

// The text before the -- line is the signature CPython exposes; the rest is the docstring body.
PyMethodDef kChooseReference = function_def<choose_reference>(
    "choose_reference",
    "choose_reference(images, *, concurrency=8)\n--\n\n"
    "Score every image as a possible stack reference and choose one the way\n"
    "the automatic reference choice does: among the frames with nearly the\n"
    "best stars, the one with the flattest sky. The images are only read,\n"
    "at most ``concurrency`` at once.");

}  // namespace

// Registers ReferenceScore, whose Python objects wrap ref::ReferenceScore values directly.
PyResult<void> add_reference_score(PyObject* module) {
  return add_class(module, class_type<ref::ReferenceScore>(score_spec()));
}

// Registers ReferenceChoice, whose objects hold a ChoiceBox.
PyResult<void> add_reference_choice(PyObject* module) {
  return add_class(module, class_type<ChoiceBox>(choice_spec()));
}

PyResult<void> add_choose_reference(PyObject* module) {
  return add_function(module, &kChooseReference);
}

}  // namespace quorb_py::stacking
