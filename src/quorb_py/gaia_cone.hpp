// The online Gaia photometry cone as Python dicts, shared by `gaia_photometry_cone` and the test
// module (which points it at a local fake TAP service).
#pragma once

#include "quorb_py/binding/binding.hpp"
#include "quorb_sources/downloader.hpp"

namespace quorb_py::gaia_cone {

/// Runs the photometry cone query with `settings`, the interpreter lock released from creating
/// the client to the end of the query; the rows as new dicts (ra, dec, pmra, pmdec, g, bp, rp,
/// ruwe) in the order returned. RuntimeError with the sources error's text on failure.
[[nodiscard]] binding::PyResult<binding::Ref> photometry_cone(
    const quorb_sources::SourceSettings& settings, double ra, double dec, double radius_deg,
    float max_mag);

}  // namespace quorb_py::gaia_cone
