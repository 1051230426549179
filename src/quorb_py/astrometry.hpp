// The astrometry classes as other binding files use them: star lists in, solutions and WCS out
// (astrometry.cpp: Star, Solution, detect; wcs.cpp: Wcs).
#pragma once

#include <cstdint>
#include <vector>

#include "quorb/detect.hpp"
#include "quorb/solve/solution.hpp"
#include "quorb/wcs.hpp"
#include "quorb_py/binding/binding.hpp"

namespace quorb_py::astrometry {

/// Stars from any iterable of `Star` objects or (x, y, flux) tuples, brightest first (stable,
/// IEEE total order of the flux). ValueError for any other item.
[[nodiscard]] binding::PyResult<std::vector<quorb::detect::DetectedStar>> extract_stars(
    PyObject* stars);

/// A new `Star`.
[[nodiscard]] binding::PyResult<binding::Ref> new_star(const quorb::detect::DetectedStar& star);
/// A new `Wcs` holding its own copy of `wcs`.
[[nodiscard]] binding::PyResult<binding::Ref> new_wcs(quorb::wcs::Wcs wcs);
/// The FITS WCS keywords of `wcs` as a dict: text, integer and float values.
[[nodiscard]] binding::PyResult<binding::Ref> fits_cards_dict(const quorb::wcs::Wcs& wcs);
/// A new `Solution` of an image of `width` × `height` pixels.
[[nodiscard]] binding::PyResult<binding::Ref> new_solution(quorb::solve::Solution solution,
                                                           std::uint32_t width,
                                                           std::uint32_t height);

}  // namespace quorb_py::astrometry

/// A `Wcs` argument, copied out of its object; TypeError for any other object.
template <>
struct quorb_py::binding::FromPy<quorb::wcs::Wcs> {
  static PyResult<quorb::wcs::Wcs> convert(PyObject* o);
};
