// Form encoding, query templates and sub-cone centres.
#include "quorb_sources/adql.hpp"

#include <cmath>

#include "quorb_base/angles.hpp"
#include "quorb_base/float_format.hpp"

namespace quorb_sources {

using quorb_base::format_float;

// ASCII letters, digits and * - . _ pass through, and a space becomes '+'. Every other byte
// becomes % and two upper-case hex digits, including '+' itself and each byte of a multi-byte
// UTF-8 character. E.g. "a b/c" gives "a+b%2Fc".
std::string form_encode_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The extra quarter is only a size guess; the string still grows as needed.
  out.reserve(value.size() + value.size() / 4);
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '*' || b == '-' || b == '.' || b == '_';
    if (plain) {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits pick the first digit and the low four the second: '/' (0x2F) gives %2F.
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// Names and values are encoded alike and joined with '&' in the given order; duplicate names are
// kept, and an empty list gives an empty string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode_value(name);
    out += '=';
    out += form_encode_value(value);
  }
  return out;
}

// The centre and radius enter the CONTAINS test as numbers in the query text, and rows come back
// sorted by Hpmag ascending.
std::string hipparcos_query(double ra, double dec, double radius) {
  return "SELECT HIP, RArad, DErad, Plx, e_Plx, Hpmag, pmRA, pmDE FROM \"I/311/hip2\" WHERE 1 = "
         "CONTAINS(POINT('ICRS', RArad, DErad), CIRCLE('ICRS', " +
         format_float(ra) + ", " + format_float(dec) + ", " + format_float(radius) +
         ")) ORDER BY Hpmag";
}

// The table name is inserted as given. The cone and magnitude limit follow the pattern of
// hipparcos_query, sorted by G magnitude.
std::string gaia_photometry_query(std::string_view table, double ra, double dec, double radius,
                                  float max_mag) {
  return "SELECT ra, dec, pmra, pmdec, phot_g_mean_mag, phot_bp_mean_mag, phot_rp_mean_mag, ruwe "
         "FROM " +
         std::string(table) + " WHERE 1 = CONTAINS(POINT('ICRS', ra, dec), CIRCLE('ICRS', " +
         format_float(ra) + ", " + format_float(dec) + ", " + format_float(radius) +
         ")) AND phot_g_mean_mag <= " + format_float(max_mag) + " ORDER BY phot_g_mean_mag";
}

// The LEFT OUTER JOIN keeps Gaia sources that have no row in the distance table; their distance
// columns come back NULL instead of the source being lost.
std::string gaia_distance_query(std::string_view gaia_table, std::string_view distance_table,
                                double ra, double dec, double radius, float max_mag) {
  return "SELECT g.ra, g.dec, g.pmra, g.pmdec, g.phot_g_mean_mag, g.phot_bp_mean_mag, "
         "g.phot_rp_mean_mag, g.parallax, g.parallax_error, d.r_med_geo, d.r_lo_geo, d.r_hi_geo "
         "FROM " +
         std::string(gaia_table) + " AS g LEFT OUTER JOIN " + std::string(distance_table) +
         " AS d ON g.source_id = d.source_id WHERE 1 = CONTAINS(POINT('ICRS', g.ra, g.dec), "
         "CIRCLE('ICRS', " +
         format_float(ra) + ", " + format_float(dec) + ", " + format_float(radius) +
         ")) AND g.phot_g_mean_mag <= " + format_float(max_mag) + " ORDER BY g.phot_g_mean_mag";
}

// Four smaller cones cover the given one. Their centres sit at (±r/2, ±r/2) on the tangent plane
// at the cone centre and are mapped back to the sphere by the inverse gnomonic projection, where q
// is sqrt(1 + x² + y²).
std::array<Cone, 4> sub_cones(const Cone& cone) {
  using quorb_base::kDegToRad;
  using quorb_base::kRadToDeg;
  const double a0 = cone.ra * kDegToRad;
  const double d0 = cone.dec * kDegToRad;
  const double d = cone.radius * 0.5 * kDegToRad;
  const double q = std::sqrt(1.0 + d * d + d * d);
  const double sin_d0 = std::sin(d0);
  const double cos_d0 = std::cos(d0);
  // Each quadrant is a square of half-side r/2, whose corner lies r/2·√2 = 0.7071·r from its
  // centre; the factor 1.02 adds a 2% margin.
  const double radius = cone.radius * 0.7071067811865476 * 1.02;
  static constexpr std::array<std::array<double, 2>, 4> kSigns = {
      {{-1.0, -1.0}, {1.0, -1.0}, {-1.0, 1.0}, {1.0, 1.0}}};
  std::array<Cone, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const double x = kSigns[i][0] * d;
    const double y = kSigns[i][1] * d;
    const double dec = std::asin((sin_d0 + y * cos_d0) / q) * kRadToDeg;
    double ra = std::fmod((std::atan2(x, cos_d0 - y * sin_d0) + a0) * kRadToDeg, 360.0);
    // fmod keeps the sign, so a negative RA is moved into [0, 360).
    if (ra < 0.0) ra += 360.0;
    out[i] = Cone{ra, dec, radius};
  }
  return out;
}

}  // namespace quorb_sources
