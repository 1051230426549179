// TAN-SIP transforms, FITS keyword cards and construction from FITS keyword values.
#include "quorb/wcs.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorb_base/angles.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/text.hpp"

namespace quorb::wcs {
namespace {

using quorb_base::kDegToRad;
using quorb_base::kRadToDeg;

// Integer power by binary exponentiation; any value to the power 0 is 1.
double ipow(double base, unsigned exponent) noexcept {
  // Squares the base only after checking that bits remain, so no unused square is formed; for
  // exponent 3, r takes base, then base², giving base³.
  double r = 1.0;
  while (true) {
    if (exponent & 1u) r *= base;
    exponent /= 2;
    if (exponent == 0) break;
    base *= base;
  }
  return r;
}

// An index past the end reads as zero, so a Sip may hold coefficient lists shorter than its term
// list.
double coefficient(const std::vector<double>& list, std::size_t i) noexcept {
  return i < list.size() ? list[i] : 0.0;
}

// Sums a[i]·u^p·v^q and b[i]·u^p·v^q over the terms with min_degree <= p + q <= order.
std::pair<double, double> evaluate(const std::vector<double>& a, const std::vector<double>& b,
                                   unsigned order, unsigned min_degree, double u,
                                   double v) noexcept {
  double du = 0.0, dv = 0.0;
  // i counts only the terms kept, so coefficient i pairs with entry i of terms(order, min_degree);
  // with order 2 and min_degree 2, index 0 is (0, 2), 1 is (1, 1) and 2 is (2, 0).
  std::size_t i = 0;
  for (unsigned p = 0; p <= order; ++p) {
    for (unsigned q = 0; p + q <= order; ++q) {
      // Skipping before the increment keeps low-degree terms from taking a slot in the coefficient
      // lists.
      if (p + q < min_degree) continue;
      // ipow returns 1 for a zero power, so the (0, 0) term adds its coefficient unscaled.
      const double m = ipow(u, p) * ipow(v, q);
      du += coefficient(a, i) * m;
      dv += coefficient(b, i) * m;
      ++i;
    }
  }
  return {du, dv};
}

// Uses the same p-then-q loops as evaluate, which is what lets stored coefficients and written
// keywords line up by position. With min_degree 2 the three terms (0,0), (0,1) and (1,0) drop out,
// and orders 0 and 1 give an empty list.
std::vector<Term> terms(std::uint8_t order, unsigned min_degree) {
  std::vector<Term> out;
  for (unsigned p = 0; p <= order; ++p)
    for (unsigned q = 0; p + q <= order; ++q)
      if (p + q >= min_degree)
        out.emplace_back(static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q));
  return out;
}

std::string term_keyword(std::string_view prefix, const Term& t) {
  // For prefix "AP" and term (2, 1) this gives "AP_2_1".
  return std::string(prefix) + "_" + std::to_string(t.first) + "_" + std::to_string(t.second);
}

void append_coefficients(std::vector<FitsCard>& cards, std::string_view prefix,
                         const std::vector<double>& list, const std::vector<Term>& term_list) {
  // Pairs coefficients and terms by position only: a short list writes fewer cards, and entries
  // past the last term are not written.
  const std::size_t n = std::min(list.size(), term_list.size());
  for (std::size_t i = 0; i < n; ++i)
    cards.push_back({term_keyword(prefix, term_list[i]), list[i]});
}

// An order keyword: present, not NaN, not negative and at most 9; truncated toward zero.
std::optional<unsigned> valid_order(std::optional<double> v) noexcept {
  // The NaN test is needed because NaN fails both range comparisons and would otherwise pass; -0.0
  // passes and gives 0, and 3.7 gives 3.
  if (!v || std::isnan(*v) || *v < 0.0 || *v > 9.0) return std::nullopt;
  return static_cast<unsigned>(*v);
}

std::optional<unsigned> larger(std::optional<unsigned> x, std::optional<unsigned> y) noexcept {
  // One missing value yields the other; both missing yields none.
  if (x && y) return std::max(*x, *y);
  return x ? x : y;
}

bool starts_with_tan(const std::optional<std::string>& ctype, std::string_view prefix) {
  if (!ctype) return false;
  const std::string_view trimmed = quorb_base::trim_unicode_white_space(*ctype);
  // Both prefixes are exactly 8 characters, so text after them is ignored ("RA---TAN-SIP" passes)
  // while "RA---TPV" or a 7-character value fails.
  return trimmed.size() >= 8 && trimmed.substr(0, 8) == prefix;
}

std::optional<std::array<std::array<double, 2>, 2>> read_matrix(const NumberLookup& number) {
  const std::optional<double> cd[4] = {number("CD1_1"), number("CD1_2"), number("CD2_1"),
                                       number("CD2_2")};
  // Any single CD keyword selects the CD form, even when CDELT keywords are also present; the
  // absent CD entries count as zero.
  if (cd[0] || cd[1] || cd[2] || cd[3]) {
    return std::array<std::array<double, 2>, 2>{
        {{cd[0].value_or(0.0), cd[1].value_or(0.0)}, {cd[2].value_or(0.0), cd[3].value_or(0.0)}}};
  }
  const std::optional<double> cdelt1 = number("CDELT1");
  // CDELT2 is not looked up when CDELT1 is absent.
  if (!cdelt1) return std::nullopt;
  const std::optional<double> cdelt2 = number("CDELT2");
  if (!cdelt2) return std::nullopt;
  const std::optional<double> pc[4] = {number("PC1_1"), number("PC1_2"), number("PC2_1"),
                                       number("PC2_2")};
  double m[2][2];
  // Absent PC entries default to the identity matrix.
  if (pc[0] || pc[1] || pc[2] || pc[3]) {
    m[0][0] = pc[0].value_or(1.0);
    m[0][1] = pc[1].value_or(0.0);
    m[1][0] = pc[2].value_or(0.0);
    m[1][1] = pc[3].value_or(1.0);
  } else {
    // After the row scaling below this yields cd1_1 = cdelt1·cos ρ, cd1_2 = -cdelt2·sin ρ, cd2_1 =
    // cdelt1·sin ρ, cd2_2 = cdelt2·cos ρ. A zero CDELT leaves a non-finite entry here, which makes
    // the determinant non-finite so from_fits_values rejects it.
    const double rho = number("CROTA2").value_or(0.0) * kDegToRad;
    m[0][0] = std::cos(rho);
    m[0][1] = -std::sin(rho) * *cdelt2 / *cdelt1;
    m[1][0] = std::sin(rho) * *cdelt1 / *cdelt2;
    m[1][1] = std::cos(rho);
  }
  // Row 0 is scaled by CDELT1 and row 1 by CDELT2.
  return std::array<std::array<double, 2>, 2>{
      {{*cdelt1 * m[0][0], *cdelt1 * m[0][1]}, {*cdelt2 * m[1][0], *cdelt2 * m[1][1]}}};
}

std::vector<double> read_coefficients(const NumberLookup& number, std::string_view prefix,
                                      const std::vector<Term>& term_list, unsigned max_degree) {
  std::vector<double> out;
  out.reserve(term_list.size());
  for (const Term& t : term_list) {
    std::optional<double> v;
    // Terms above this list's own order are never looked up and read as zero, yet still keep their
    // slot so the list matches the shared term list.
    if (unsigned{t.first} + t.second <= max_degree) v = number(term_keyword(prefix, t));
    out.push_back(v.value_or(0.0));
  }
  return out;
}

// The forward order must be at least 2, since lower orders have no forward terms. A missing
// inverse order counts as 0, so only the AP/BP constants are read. All four lists use the larger
// of the two orders: A_ORDER 2 with AP_ORDER 4 gives order 4.
std::optional<Sip> read_sip(const NumberLookup& number) {
  const auto a_order = valid_order(number("A_ORDER"));
  const auto b_order = valid_order(number("B_ORDER"));
  const auto forward = larger(a_order, b_order);
  if (!forward || *forward < 2) return std::nullopt;
  const auto ap_order = valid_order(number("AP_ORDER"));
  const auto bp_order = valid_order(number("BP_ORDER"));
  const unsigned inverse = larger(ap_order, bp_order).value_or(0);
  const auto order = static_cast<std::uint8_t>(std::max(*forward, inverse));
  const auto fwd_terms = Sip::forward_terms(order);
  const auto inv_terms = Sip::inverse_terms(order);
  Sip sip;
  sip.order = order;
  sip.a = read_coefficients(number, "A", fwd_terms, *forward);
  sip.b = read_coefficients(number, "B", fwd_terms, *forward);
  sip.ap = read_coefficients(number, "AP", inv_terms, inverse);
  sip.bp = read_coefficients(number, "BP", inv_terms, inverse);
  return sip;
}

std::string card_value_text(const FitsCardValue& value) {
  if (const auto* t = std::get_if<std::string>(&value)) return "'" + *t + "'";
  // The integer is widened first so it prints as a number, not as a character.
  if (const auto* n = std::get_if<std::uint8_t>(&value)) return std::to_string(unsigned{*n});
  return quorb_base::format_scientific(std::get<double>(value), 13);
}

}  // namespace

// Each keyword is left-aligned in 8 columns, each value right-aligned in 20 after "= ", and each
// line space-padded to 80 columns; lines already at 80 or more are left unpadded.
std::string fits_header_text(const std::vector<FitsCard>& cards) {
  std::string text;
  // The extra card is for END.
  text.reserve(80 * (cards.size() + 1));
  auto card = [&](std::string line) {
    if (line.size() < 80) line.append(80 - line.size(), ' ');
    text += line;
  };
  for (const FitsCard& c : cards) {
    std::string keyword = c.keyword;
    if (keyword.size() < 8) keyword.append(8 - keyword.size(), ' ');
    std::string value = card_value_text(c.value);
    if (value.size() < 20) value.insert(0, 20 - value.size(), ' ');
    card(keyword + "= " + value);
  }
  card("END");
  return text;
}

std::pair<double, double> Sip::forward(double u, double v) const noexcept {
  // Degree 2 and up, matching forward_terms, so the forward correction never shifts the reference
  // pixel itself.
  return evaluate(a, b, order, 2, u, v);
}

std::pair<double, double> Sip::inverse(double u, double v) const noexcept {
  // Degree 0 and up, matching inverse_terms, including constant and linear terms.
  return evaluate(ap, bp, order, 0, u, v);
}

std::vector<Term> Sip::forward_terms(std::uint8_t order) {
  return terms(order, 2);
}

std::vector<Term> Sip::inverse_terms(std::uint8_t order) {
  return terms(order, 0);
}

std::pair<double, double> Wcs::pixel_to_world(double x, double y) const noexcept {
  double u = x - crpix[0];
  double v = y - crpix[1];
  // The forward correction is applied to the pixel offset before the CD matrix.
  if (sip) {
    const auto [du, dv] = sip->forward(u, v);
    u += du;
    v += dv;
  }
  const double xi = (cd[0][0] * u + cd[0][1] * v) * kDegToRad;
  const double eta = (cd[1][0] * u + cd[1][1] * v) * kDegToRad;
  const double r2 = xi * xi + eta * eta;
  // Returns crval as stored, unwrapped, and avoids dividing by r = 0 below.
  if (r2 == 0.0) return {crval[0], crval[1]};
  const double r = std::sqrt(r2);
  // c is the angular distance from crval; the gnomonic projection maps it to tan c = r.
  const double c = std::atan(r);
  const double a0 = crval[0] * kDegToRad;
  const double d0 = crval[1] * kDegToRad;
  const double sin_c = std::sin(c), cos_c = std::cos(c);
  const double sin_d0 = std::sin(d0), cos_d0 = std::cos(d0);
  const double dec = std::asin(cos_c * sin_d0 + eta * sin_c * cos_d0 / r);
  const double ra = a0 + std::atan2(xi * sin_c, r * cos_d0 * cos_c - eta * sin_d0 * sin_c);
  return {quorb_base::wrap_degrees_upto_360(ra * kRadToDeg), dec * kRadToDeg};
}

std::optional<std::pair<double, double>> Wcs::world_to_pixel(double ra, double dec) const noexcept {
  // The difference is not wrapped; only its sine and cosine are used.
  const double dra = ra * kDegToRad - crval[0] * kDegToRad;
  const double d = dec * kDegToRad;
  const double d0 = crval[1] * kDegToRad;
  const double sin_d = std::sin(d), cos_d = std::cos(d);
  const double sin_d0 = std::sin(d0), cos_d0 = std::cos(d0);
  const double cos_dra = std::cos(dra);
  // cos_c is the cosine of the angular distance from crval. For crval (0, 0) and the position (90,
  // 0) it is 0, and the tangent projection has no point there or beyond.
  const double cos_c = sin_d * sin_d0 + cos_d * cos_d0 * cos_dra;
  if (cos_c <= 1e-9) return std::nullopt;
  const double det = cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0];
  if (det == 0.0) return std::nullopt;
  // Multiplying by kRadToDeg gives degrees, because CD is in degrees per pixel.
  const double xi = cos_d * std::sin(dra) / cos_c * kRadToDeg;
  const double eta = (sin_d * cos_d0 - cos_d * sin_d0 * cos_dra) / cos_c * kRadToDeg;
  // Solves the 2×2 CD system through its adjugate divided by det.
  double u = (cd[1][1] * xi - cd[0][1] * eta) / det;
  double v = (cd[0][0] * eta - cd[1][0] * xi) / det;
  if (sip) {
    // The inverse correction includes its constant terms, so even crval itself lands at crpix plus
    // (ap[0], bp[0]).
    const auto [du, dv] = sip->inverse(u, v);
    u += du;
    v += dv;
  }
  return std::pair{crpix[0] + u, crpix[1] + v};
}

std::vector<FitsCard> Wcs::fits_header_cards() const {
  std::vector<FitsCard> cards;
  cards.push_back({"CTYPE1", std::string(sip ? "RA---TAN-SIP" : "RA---TAN")});
  cards.push_back({"CTYPE2", std::string(sip ? "DEC--TAN-SIP" : "DEC--TAN")});
  cards.push_back({"CUNIT1", std::string("deg")});
  cards.push_back({"CUNIT2", std::string("deg")});
  cards.push_back({"EQUINOX", 2000.0});
  cards.push_back({"CRVAL1", crval[0]});
  cards.push_back({"CRVAL2", crval[1]});
  // Cards are 1-based while crpix is 0-based.
  cards.push_back({"CRPIX1", crpix[0] + 1.0});
  cards.push_back({"CRPIX2", crpix[1] + 1.0});
  cards.push_back({"CD1_1", cd[0][0]});
  cards.push_back({"CD1_2", cd[0][1]});
  cards.push_back({"CD2_1", cd[1][0]});
  cards.push_back({"CD2_2", cd[1][1]});
  if (!sip) return cards;
  const auto fwd = Sip::forward_terms(sip->order);
  const auto inv = Sip::inverse_terms(sip->order);
  // Stored as 8-bit integers so the orders print as integers; a single order is written for all
  // four polynomials.
  cards.push_back({"A_ORDER", sip->order});
  cards.push_back({"B_ORDER", sip->order});
  append_coefficients(cards, "A", sip->a, fwd);
  append_coefficients(cards, "B", sip->b, fwd);
  cards.push_back({"AP_ORDER", sip->order});
  cards.push_back({"BP_ORDER", sip->order});
  append_coefficients(cards, "AP", sip->ap, inv);
  append_coefficients(cards, "BP", sip->bp, inv);
  return cards;
}

double Wcs::scale_arcsec_px() const noexcept {
  // |det CD| is the area of one pixel in square degrees; its root gives degrees per pixel.
  return std::sqrt(std::fabs(cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0])) * 3600.0;
}

double Wcs::rotation_deg() const noexcept {
  // For from_center_scale_rotation cd1_2 = s·sin θ and -cd2_2 = s·cos θ with s > 0, so this
  // returns θ for θ in (-180, 180].
  return std::atan2(cd[0][1], -cd[1][1]) * kRadToDeg;
}

bool Wcs::flipped() const noexcept {
  // Equivalent to det CD < 0; a zero determinant gives false.
  return cd[0][1] * cd[1][0] > cd[0][0] * cd[1][1];
}

Wcs Wcs::from_center_scale_rotation(std::array<double, 2> center, std::array<double, 2> crpix,
                                    double scale_arcsec_px, double rotation_deg,
                                    bool flipped) noexcept {
  // Degrees per pixel, e.g. 3.6 arcsec/px gives 0.001.
  const double s = scale_arcsec_px / 3600.0;
  const double theta = rotation_deg * kDegToRad;
  // The sign of t sets the parity: det CD works out to -t·s, which is s² when unflipped and -s²
  // when flipped.
  const double t = flipped ? s : -s;
  Wcs w;
  w.crval = center;
  w.crpix = crpix;
  w.cd = {
      {{t * std::cos(theta), s * std::sin(theta)}, {t * std::sin(theta), -s * std::cos(theta)}}};
  return w;
}

std::optional<Wcs> Wcs::from_fits_values(const NumberLookup& number, const TextLookup& text) {
  const std::optional<std::string> ctype1 = text("CTYPE1");
  const std::optional<std::string> ctype2 = text("CTYPE2");
  // Lookups stop at the first failure, so later keywords are never asked for.
  if (!starts_with_tan(ctype1, "RA---TAN") || !starts_with_tan(ctype2, "DEC--TAN"))
    return std::nullopt;
  const std::optional<double> crval1 = number("CRVAL1");
  if (!crval1) return std::nullopt;
  const std::optional<double> crval2 = number("CRVAL2");
  if (!crval2) return std::nullopt;
  const std::optional<double> crpix1 = number("CRPIX1");
  if (!crpix1) return std::nullopt;
  const std::optional<double> crpix2 = number("CRPIX2");
  if (!crpix2) return std::nullopt;
  const auto cd = read_matrix(number);
  if (!cd) return std::nullopt;
  const double det = (*cd)[0][0] * (*cd)[1][1] - (*cd)[0][1] * (*cd)[1][0];
  // A finite, non-zero determinant is what lets world_to_pixel invert the matrix.
  if (!std::isfinite(*crval1) || !std::isfinite(*crval2) || !std::isfinite(det) || det == 0.0)
    return std::nullopt;
  Wcs w;
  w.crval = {*crval1, *crval2};
  // FITS CRPIX is 1-based; stored pixels are 0-based.
  w.crpix = {*crpix1 - 1.0, *crpix2 - 1.0};
  w.cd = *cd;
  // Checks CTYPE1 untrimmed, anywhere in the string: "RA---TAN--SIPX" matches. read_sip can still
  // return none, leaving sip empty.
  if (ctype1->find("-SIP") != std::string::npos) w.sip = read_sip(number);
  return w;
}

}  // namespace quorb::wcs
