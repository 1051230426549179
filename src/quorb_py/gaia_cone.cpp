// The online Gaia photometry cone: the query client, the query with the lock released, dicts.
#include "quorb_py/gaia_cone.hpp"

#include <expected>
#include <optional>
#include <vector>

#include "quorb_base/expected.hpp"

namespace quorb_py::gaia_cone {
namespace {

using binding::PyResult;
using binding::Ref;
using binding::to_python;
using quorb_sources::GaiaPhotometry;

template <typename T>
PyResult<Ref> optional_value(const std::optional<T>& v) {
  if (!v) return binding::none();
  return to_python(*v);
}

PyResult<Ref> row_dict(const GaiaPhotometry& r) {
  QUORB_ASSIGN_OR_RETURN(Ref d, binding::checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "ra", to_python(r.ra)));
  QUORB_TRY(set_item(d.get(), "dec", to_python(r.dec)));
  QUORB_TRY(set_item(d.get(), "pmra", optional_value(r.pmra)));
  QUORB_TRY(set_item(d.get(), "pmdec", optional_value(r.pmdec)));
  QUORB_TRY(set_item(d.get(), "g", to_python(r.phot_g_mean_mag)));
  QUORB_TRY(set_item(d.get(), "bp", optional_value(r.phot_bp_mean_mag)));
  QUORB_TRY(set_item(d.get(), "rp", optional_value(r.phot_rp_mean_mag)));
  QUORB_TRY(set_item(d.get(), "ruwe", optional_value(r.ruwe)));
  return d;
}

}  // namespace

PyResult<Ref> photometry_cone(const quorb_sources::SourceSettings& settings, double ra, double dec,
                              double radius_deg, float max_mag) {
  auto rows = binding::without_gil(
      [&]() -> std::expected<std::vector<GaiaPhotometry>, quorb_sources::Error> {
        QUORB_ASSIGN_OR_RETURN(auto client, quorb_sources::SourceDownloader::create(settings));
        // The client and its event loop end with this scope, before the lock is taken back.
        return client.gaia_photometry_cone(ra, dec, radius_deg, max_mag).get();
      });
  if (!rows) return binding::raise(PyExc_RuntimeError, rows.error().message());
  return binding::list_of(*rows, row_dict);
}

}  // namespace quorb_py::gaia_cone
