// Reading and checking the distortion models of an XISF astrometric solution.
#include "quorb_xisf/distortion.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_xisf/astrometry.hpp"
#include "quorb_xisf/internal/text.hpp"

namespace quorb_xisf {

using internal::debug_quoted;
using internal::trim;
using Message = std::string;

// These names are also the only spellings distortion_model accepts for BasisFunction, so changing
// one changes which files are recognized. A value outside the six enumerators yields an empty
// view.
std::string_view basis_name(BasisFunction basis) noexcept {
  switch (basis) {
    case BasisFunction::kThinPlateSpline:
      return "ThinPlateSpline";
    case BasisFunction::kVariableOrder:
      return "VariableOrder";
    case BasisFunction::kGaussian:
      return "Gaussian";
    case BasisFunction::kMultiquadric:
      return "Multiquadric";
    case BasisFunction::kInverseMultiquadric:
      return "InverseMultiquadric";
    case BasisFunction::kInverseQuadratic:
      return "InverseQuadratic";
  }
  return "";
}

namespace {

// The four radial bases take a positive shape parameter and may drop the polynomial part.
// ThinPlateSpline and VariableOrder take no shape parameter and need the polynomial.
bool needs_shape(BasisFunction b) noexcept {
  return b != BasisFunction::kThinPlateSpline && b != BasisFunction::kVariableOrder;
}

std::string cat(std::string_view a, std::string_view b) {
  return std::string(a) + std::string(b);
}

// Errors from reading the array pass through first. Properties::required then turns an absent
// array into an error naming `key`.
std::expected<PropertyArray, Message> required_array(const Properties& p, const std::string& key) {
  QUORB_ASSIGN_OR_RETURN(auto a, p.array(key));
  return Properties::required(key, std::move(a));
}

Message inconsistent_length(const std::string& key) {
  return key + " has an inconsistent length";
}
Message inconsistent_dimensions(const std::string& key) {
  return key + " has inconsistent dimensions";
}

}  // namespace

// Groups row-major two-column values into (first, second) pairs. An odd trailing value is dropped,
// so {1,2,3,4,5} yields two pairs.
std::vector<std::pair<double, double>> pairs(const std::vector<double>& values) {
  std::vector<std::pair<double, double>> out;
  out.reserve(values.size() / 2);
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) out.emplace_back(values[i], values[i + 1]);
  return out;
}

// Reads one spline of a pair under "<prefix><axis>:" keys. The X axis must list its own Nodes, a
// three-value Normalization and, for radial bases, a positive ShapeParameter. The Y axis may omit
// Nodes and then copies X's nodes, normalization and shape parameter, in which case it must not
// give its own Normalization or ShapeParameter.
std::expected<Spline, Message> SplineRecord::pair_axis(std::string_view prefix,
                                                       std::string_view axis,
                                                       const Spline* x_spline) const {
  const std::string base = cat(prefix, axis) + ":";
  const std::string coefficients_key = base + "Coefficients";
  QUORB_ASSIGN_OR_RETURN(const PropertyArray coefficients,
                         required_array(properties_, coefficients_key));
  if (coefficients.columns != 1) return std::unexpected(inconsistent_length(coefficients_key));
  Spline spline;
  const std::string nodes_key = base + "Nodes";
  QUORB_ASSIGN_OR_RETURN(const auto nodes, properties_.array(nodes_key));
  if (nodes) {
    if (nodes->columns != 2) return std::unexpected(inconsistent_dimensions(nodes_key));
    spline.nodes = pairs(nodes->values);
    const std::string norm_key = base + "Normalization";
    QUORB_ASSIGN_OR_RETURN(const PropertyArray norm, required_array(properties_, norm_key));
    if (norm.columns != 1 || norm.rows != 3) return std::unexpected(inconsistent_length(norm_key));
    std::copy_n(norm.values.begin(), 3, spline.normalization.begin());
    const std::string shape_key = base + "ShapeParameter";
    QUORB_ASSIGN_OR_RETURN(const auto shape, properties_.scalar(shape_key));
    if (needs_shape(basis_)) {
      // The negated comparison also refuses a NaN shape parameter.
      if (!shape || !(*shape > 0))
        return std::unexpected(shape_key + " is missing or not positive");
      spline.shape_parameter = shape;
    } else if (shape) {
      return std::unexpected(shape_key + " is given for " + std::string(basis_name(basis_)));
    }
  } else if (!x_spline) {
    return std::unexpected(nodes_key + " is missing");
  } else {
    for (const char* name : {"Normalization", "ShapeParameter"})
      if (properties_.contains(base + name))
        return std::unexpected(std::string(axis) + ":" + name + " is given without " +
                               std::string(axis) + ":Nodes");
    spline.nodes = x_spline->nodes;
    spline.normalization = x_spline->normalization;
    spline.shape_parameter = x_spline->shape_parameter;
  }
  // Each node takes one coefficient, plus one per polynomial term: 5 nodes with order 3 (6 terms)
  // need 11 values.
  if (coefficients.values.size() != spline.nodes.size() + polynomial_terms_)
    return std::unexpected(inconsistent_length(coefficients_key));
  spline.coefficients = coefficients.values;
  return spline;
}

// X is read first because Y may borrow X's nodes. An error in X returns before Y is looked at.
std::expected<SplinePair, Message> SplineRecord::pair(std::string_view prefix) const {
  SplinePair out;
  QUORB_ASSIGN_OR_RETURN(out.x, pair_axis(prefix, "X", nullptr));
  QUORB_ASSIGN_OR_RETURN(out.y, pair_axis(prefix, "Y", &out.x));
  return out;
}

// Reads `count` splines packed into shared arrays. Nodes holds every spline's nodes back to back,
// NodeOffsets marks where each spline's nodes start, Normalization has one three-value row per
// spline, and Coefficients holds each spline's block in turn. As in pair_axis, the Y axis may omit
// Nodes and copy X's per-spline values; x_splines then needs at least `count` entries.
std::expected<std::vector<Spline>, Message> SplineRecord::packed(
    std::string_view prefix, std::string_view axis, std::uint64_t count,
    const std::vector<Spline>* x_splines) const {
  const std::string base = cat(prefix, axis) + ":";
  const std::string coefficients_key = base + "Coefficients";
  QUORB_ASSIGN_OR_RETURN(const PropertyArray coefficients,
                         required_array(properties_, coefficients_key));
  if (coefficients.columns != 1) return std::unexpected(inconsistent_length(coefficients_key));
  const std::string nodes_key = base + "Nodes";
  QUORB_ASSIGN_OR_RETURN(const auto nodes, properties_.array(nodes_key));
  std::vector<Spline> splines(static_cast<std::size_t>(count));
  if (nodes) {
    if (nodes->columns != 2) return std::unexpected(inconsistent_dimensions(nodes_key));
    const auto all_nodes = pairs(nodes->values);
    const std::string norm_key = base + "Normalization";
    QUORB_ASSIGN_OR_RETURN(const PropertyArray norm, required_array(properties_, norm_key));
    if (norm.columns != 3 || norm.rows != count)
      return std::unexpected(inconsistent_dimensions(norm_key));
    const std::string offsets_key = base + "NodeOffsets";
    QUORB_ASSIGN_OR_RETURN(const PropertyArray offsets, required_array(properties_, offsets_key));
    if (offsets.columns != 1 || offsets.rows != count + 1)
      return std::unexpected(inconsistent_length(offsets_key));
    // Offsets must start at 0, be non-negative whole numbers that never decrease, and end at the
    // total node count. With 5 nodes and count 2, {0, 3, 5} gives the first spline nodes 0–2 and
    // the second nodes 3–4. The row check guarantees count + 1 entries, so front() is available.
    bool ok = offsets.values.front() == 0.0;
    for (std::size_t i = 0; ok && i < offsets.values.size(); ++i) {
      const double v = offsets.values[i];
      ok = v >= 0 && std::trunc(v) == v && (i == 0 || v >= offsets.values[i - 1]);
    }
    ok = ok && offsets.values.back() == static_cast<double>(all_nodes.size());
    if (!ok) return std::unexpected(offsets_key + " are inconsistent");
    const std::string shape_key = base + "ShapeParameter";
    QUORB_ASSIGN_OR_RETURN(const auto shape, properties_.vector(shape_key, count));
    // Radial bases need a shape vector whose entries are all positive; the other bases must not
    // give one.
    bool suits = needs_shape(basis_) ? shape.has_value() : !shape.has_value();
    if (suits && shape)
      for (const double v : *shape) suits = suits && v > 0;
    if (!suits)
      return std::unexpected(shape_key + " does not suit " + std::string(basis_name(basis_)));
    for (std::size_t i = 0; i < splines.size(); ++i) {
      const auto from = static_cast<std::size_t>(offsets.values[i]);
      const auto to = static_cast<std::size_t>(offsets.values[i + 1]);
      splines[i].nodes.assign(all_nodes.begin() + from, all_nodes.begin() + to);
      std::copy_n(norm.values.begin() + 3 * i, 3, splines[i].normalization.begin());
      if (shape) splines[i].shape_parameter = (*shape)[i];
    }
  } else if (!x_splines) {
    return std::unexpected(nodes_key + " is missing");
  } else {
    for (const char* name : {"Normalization", "NodeOffsets", "ShapeParameter"})
      if (properties_.contains(base + name))
        return std::unexpected(base + name + " is given without " + nodes_key);
    for (std::size_t i = 0; i < splines.size(); ++i) {
      splines[i].nodes = (*x_splines)[i].nodes;
      splines[i].normalization = (*x_splines)[i].normalization;
      splines[i].shape_parameter = (*x_splines)[i].shape_parameter;
    }
  }
  // Example: two splines with 3 and 2 nodes and 6 polynomial terms need 2 × 6 + 5 = 17
  // coefficients, which are sliced as 9 and then 8.
  std::uint64_t needed = count * polynomial_terms_;
  for (const auto& s : splines) needed += s.nodes.size();
  if (coefficients.values.size() != needed)
    return std::unexpected(inconsistent_length(coefficients_key));
  std::size_t at = 0;
  for (auto& s : splines) {
    const std::size_t n = s.nodes.size() + static_cast<std::size_t>(polynomial_terms_);
    s.coefficients.assign(coefficients.values.begin() + at, coefficients.values.begin() + at + n);
    at += n;
  }
  return splines;
}

// Reads n local terms, with n taken from the rows of the two-column Center array. Radius needs one
// value per center. The X and Y splines are read as packed arrays of the same count, and Y may
// reuse X's nodes.
std::expected<std::vector<LocalTerm>, Message> SplineRecord::local(std::string_view prefix) const {
  const std::string center_key = cat(prefix, "Center");
  QUORB_ASSIGN_OR_RETURN(const PropertyArray centers, required_array(properties_, center_key));
  if (centers.columns != 2) return std::unexpected(inconsistent_dimensions(center_key));
  const std::uint64_t n = centers.rows;
  const std::string radius_key = cat(prefix, "Radius");
  QUORB_ASSIGN_OR_RETURN(const PropertyArray radii, required_array(properties_, radius_key));
  if (radii.columns != 1 || radii.rows != n)
    return std::unexpected(inconsistent_length(radius_key));
  QUORB_ASSIGN_OR_RETURN(auto xs, packed(prefix, "X", n, nullptr));
  QUORB_ASSIGN_OR_RETURN(auto ys, packed(prefix, "Y", n, &xs));
  std::vector<LocalTerm> terms(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < terms.size(); ++i) {
    terms[i].x = std::move(xs[i]);
    terms[i].y = std::move(ys[i]);
    terms[i].center = {centers.values[2 * i], centers.values[2 * i + 1]};
    terms[i].radius = radii.values[i];
  }
  return terms;
}

// Builds a model from properties under `prefix` in a fixed order: basis, order, polynomial flag
// and term kinds, then the Global pair, the Local terms and the Fallback pair with its threshold.
// The first problem found is returned as a message, and no model is produced.
std::expected<DistortionModel, Message> distortion_model(const Properties& properties,
                                                         std::string_view prefix) {
  DistortionModel model;
  const std::string basis_key = cat(prefix, "BasisFunction");
  QUORB_ASSIGN_OR_RETURN(auto basis_text, properties.text(basis_key));
  QUORB_ASSIGN_OR_RETURN(const std::string basis,
                         Properties::required(basis_key, std::move(basis_text)));
  bool known = false;
  // Compares the trimmed text with the name of each integer value from 0 through
  // kInverseQuadratic.
  for (int b = 0; b <= static_cast<int>(BasisFunction::kInverseQuadratic); ++b)
    if (trim(basis) == basis_name(static_cast<BasisFunction>(b))) {
      model.basis = static_cast<BasisFunction>(b);
      known = true;
    }
  if (!known) return std::unexpected("unrecognized basis function " + debug_quoted(basis));
  const std::string name(basis_name(model.basis));

  const std::string order_key = cat(prefix, "Order");
  QUORB_ASSIGN_OR_RETURN(auto order_value, properties.scalar(order_key));
  QUORB_ASSIGN_OR_RETURN(const double order, Properties::required(order_key, order_value));
  const double minimum = model.basis == BasisFunction::kVariableOrder ? 3 : 2;
  // The comparisons are negated so that NaN fails. VariableOrder needs an order of at least 3, the
  // other bases at least 2, and no order may exceed 1000.
  if (!(order <= 1000) || std::trunc(order) != order || !(order >= minimum))
    return std::unexpected("invalid order " + quorb_base::format_float(order) + " for " + name);
  model.order = static_cast<std::uint32_t>(order);

  QUORB_ASSIGN_OR_RETURN(const auto polynomial, properties.scalar(cat(prefix, "Polynomial")));
  // A missing Polynomial property keeps the polynomial part; only an explicit 0 removes it.
  model.polynomial = !polynomial || *polynomial != 0.0;
  if (!model.polynomial && !needs_shape(model.basis))
    return std::unexpected(name + " requires a polynomial part");
  // This is the number of polynomial terms of the given order: order 3 gives 3 × 4 / 2 = 6. The
  // cap of 1000 on the order keeps the product small.
  const std::uint64_t terms =
      model.polynomial ? std::uint64_t{model.order} * (model.order + 1) / 2 : 0;

  const std::string terms_key = cat(prefix, "Terms");
  QUORB_ASSIGN_OR_RETURN(auto terms_text, properties.text(terms_key));
  QUORB_ASSIGN_OR_RETURN(const std::string listed,
                         Properties::required(terms_key, std::move(terms_text)));
  bool global = false, local = false, fallback = false;
  // Terms is split on newlines, and each line is trimmed. Blank lines are skipped, and each of
  // Global, Local and Fallback may appear at most once, in any order.
  for (std::size_t start = 0;;) {
    const auto nl = listed.find('\n', start);
    const std::string_view piece = trim(std::string_view(listed).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!piece.empty()) {
      bool* flag = piece == "Global"     ? &global
                   : piece == "Local"    ? &local
                   : piece == "Fallback" ? &fallback
                                         : nullptr;
      if (!flag) return std::unexpected("unrecognized term kind " + debug_quoted(piece));
      if (*flag) return std::unexpected("term kind " + std::string(piece) + " is listed twice");
      *flag = true;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (fallback && !local)
    return std::unexpected(std::string("a Fallback term requires Local terms"));

  // Every spline read below shares this term count and basis.
  const SplineRecord record(properties, terms, model.basis);
  if (global) {
    QUORB_ASSIGN_OR_RETURN(auto pair, record.pair(cat(prefix, "Global:")));
    model.global = std::move(pair);
  }
  if (local) {
    QUORB_ASSIGN_OR_RETURN(model.local, record.local(cat(prefix, "Local:")));
  }
  if (fallback) {
    const std::string threshold_key = cat(prefix, "Fallback:Threshold");
    QUORB_ASSIGN_OR_RETURN(auto t, properties.scalar(threshold_key));
    QUORB_ASSIGN_OR_RETURN(const double threshold, Properties::required(threshold_key, t));
    // The negated test also refuses a NaN threshold.
    if (!(threshold > 0))
      return std::unexpected("invalid Fallback threshold " + quorb_base::format_float(threshold));
    QUORB_ASSIGN_OR_RETURN(auto pair, record.pair(cat(prefix, "Fallback:")));
    model.fallback = Fallback{std::move(pair), threshold};
  }
  return model;
}

}  // namespace quorb_xisf
