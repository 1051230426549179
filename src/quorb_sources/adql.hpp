// Texts sent to the TAP services: the form encoding, the ADQL queries and the sub-cone geometry.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_sources {

/// application/x-www-form-urlencoded serialization (WHATWG URL standard): A-Z a-z 0-9 * - . _
/// kept, space as "+", every other byte as "%XX" with upper-case hexadecimal digits.
[[nodiscard]] std::string form_encode(
    const std::vector<std::pair<std::string, std::string>>& fields);
/// One value encoded by the same rules.
[[nodiscard]] std::string form_encode_value(std::string_view value);

/// The Hipparcos cone query of VizieR table I/311/hip2 (degrees).
[[nodiscard]] std::string hipparcos_query(double ra, double dec, double radius);
/// The Gaia photometry cone query on `table` down to G magnitude `max_mag`.
[[nodiscard]] std::string gaia_photometry_query(std::string_view table, double ra, double dec,
                                                double radius, float max_mag);
/// The Gaia cone query joined with the distance table (outer join).
[[nodiscard]] std::string gaia_distance_query(std::string_view gaia_table,
                                              std::string_view distance_table, double ra,
                                              double dec, double radius, float max_mag);

/// One cone on the sky in degrees.
struct Cone {
  double ra = 0;
  double dec = 0;
  double radius = 0;
};

/// The four overlapping sub-cones of a cone, in order (-d,-d), (+d,-d), (-d,+d), (+d,+d) on the
/// tangent plane at its centre with d half the radius; each of radius r / sqrt(2) * 1.02.
[[nodiscard]] std::array<Cone, 4> sub_cones(const Cone& cone);

}  // namespace quorb_sources
