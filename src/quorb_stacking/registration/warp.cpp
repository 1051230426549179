// Polynomial warps: least-squares fit, the rejection passes, evaluation and the section bytes.
#include "quorb_stacking/registration/warp.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_stacking::registration {
namespace {

using Matrix = std::array<std::array<double, 6>, 6>;

// Any order other than 1 takes six terms, including invalid ones such as 3; is_valid rejects
// those.
std::size_t term_count(std::uint8_t order) noexcept {
  return order == 1 ? 3 : 6;
}

// Coefficients follow this order; affine warps use only the first three terms.
std::array<double, 6> basis(double u, double v) noexcept {
  return {1.0, u, v, u * u, u * v, v * v};
}

bool all_finite(const std::vector<double>& values) noexcept {
  return std::all_of(values.begin(), values.end(), [](double c) { return std::isfinite(c); });
}

// Euclidean distance, in frame pixels, between the warp's prediction and the observed frame
// position.
double residual(const PolynomialWarp& w, const WarpStarPair& p) noexcept {
  const auto [x, y] = w.apply(p.reference_x, p.reference_y);
  return std::hypot(x - p.frame_x, y - p.frame_y);
}

}  // namespace

std::optional<std::vector<double>> solve(const Matrix& matrix, const std::array<double, 6>& rhs,
                                         std::size_t n) {
  // Works on copies, since elimination overwrites both.
  Matrix a = matrix;
  std::array<double, 6> b = rhs;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    double largest = std::abs(a[k][k]);
    // Only rows below k in column k compete for the pivot; entries outside the leading n × n block
    // are never read.
    for (std::size_t r = k + 1; r < n; ++r) {
      // ">=" keeps the last of equally large candidates.
      if (std::abs(a[r][k]) >= largest) {
        largest = std::abs(a[r][k]);
        pivot = r;
      }
    }
    // The threshold is absolute: with n = 1, a value of 9e-13 is singular and 1e-12 is not.
    if (largest < 1e-12) return std::nullopt;
    std::swap(a[k], a[pivot]);
    std::swap(b[k], b[pivot]);
    for (std::size_t r = k + 1; r < n; ++r) {
      // Zeroes column k below the pivot; columns left of k are already zero and are skipped.
      const double f = a[r][k] / a[k][k];
      for (std::size_t j = k; j < n; ++j) a[r][j] -= f * a[k][j];
      b[r] -= f * b[k];
    }
  }
  std::vector<double> c(n);
  // Counts k from n − 1 down to 0; testing before the decrement keeps the unsigned index from
  // wrapping.
  for (std::size_t k = n; k-- > 0;) {
    double sum = 0.0;
    for (std::size_t j = k + 1; j < n; ++j) sum += a[k][j] * c[j];
    c[k] = (b[k] - sum) / a[k][k];
  }
  // Catches overflow: 1e300 over a pivot of 1e-10 gives infinity.
  if (!all_finite(c)) return std::nullopt;
  return c;
}

// Builds the normal equations AᵀA·c = Aᵀb once and solves them for each axis, both axes sharing
// the matrix. Coordinates are normalised first: for 1024 × 768 the centre is (512, 384) and the
// scale 512, so X = 0 gives u = −1 and Y = 768 gives v = 0.75, keeping squared terms near the
// linear ones. No pairs leave a zero matrix, which is singular.
std::optional<PolynomialWarp> PolynomialWarp::fit(std::uint8_t order, std::uint64_t width,
                                                  std::uint64_t height,
                                                  std::span<const WarpStarPair> pairs) {
  PolynomialWarp w;
  w.order = order;
  w.centre_x = static_cast<double>(width) * 0.5;
  w.centre_y = static_cast<double>(height) * 0.5;
  w.scale = static_cast<double>(std::max(width, height)) * 0.5;
  const std::size_t n = term_count(order);
  Matrix a{};
  std::array<double, 6> bx{};
  std::array<double, 6> by{};
  for (const auto& p : pairs) {
    const auto t =
        basis((p.reference_x - w.centre_x) / w.scale, (p.reference_y - w.centre_y) / w.scale);
    for (std::size_t i = 0; i < n; ++i) {
      // Only the leading n × n block is filled; an affine fit leaves the rest zero.
      for (std::size_t j = 0; j < n; ++j) a[i][j] += t[i] * t[j];
      bx[i] += p.frame_x * t[i];
      by[i] += p.frame_y * t[i];
    }
  }
  auto xs = solve(a, bx, n);
  if (!xs) return std::nullopt;
  auto ys = solve(a, by, n);
  if (!ys) return std::nullopt;
  w.x_coefficients = std::move(*xs);
  w.y_coefficients = std::move(*ys);
  return w;
}

bool PolynomialWarp::is_valid() const noexcept {
  if (order != 1 && order != 2) return false;
  const std::size_t n = term_count(order);
  return x_coefficients.size() == n && y_coefficients.size() == n && all_finite(x_coefficients) &&
         all_finite(y_coefficients) && std::isfinite(centre_x) && std::isfinite(centre_y) &&
         std::isfinite(scale) && scale > 0.0;
}

// The cap at six keeps the loop inside the basis when a decoded warp carries longer lists.
std::pair<double, double> PolynomialWarp::apply(double x, double y) const noexcept {
  const auto t = basis((x - centre_x) / scale, (y - centre_y) / scale);
  const std::size_t n = std::min<std::size_t>({x_coefficients.size(), y_coefficients.size(), 6});
  double fx = 0.0;
  double fy = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    fx += x_coefficients[k] * t[k];
    fy += y_coefficients[k] * t[k];
  }
  return {fx, fy};
}

std::size_t minimum_warp_pairs(std::uint8_t order) noexcept {
  return order == 1 ? 15 : 30;
}

// Takes the pairs by value and compacts them in place after each pass.
std::optional<WarpFit> fit_warp_with_rejection(std::uint8_t order, std::uint64_t width,
                                               std::uint64_t height,
                                               std::vector<WarpStarPair> pairs) {
  const std::size_t minimum = minimum_warp_pairs(order);
  if (pairs.size() < minimum) return std::nullopt;
  std::optional<PolynomialWarp> pass;
  std::vector<double> r;
  std::vector<double> sorted;
  // Each pass refits to the pairs the previous pass kept.
  for (int p = 0; p < 3; ++p) {
    pass = PolynomialWarp::fit(order, width, height, pairs);
    if (!pass) return std::nullopt;
    r.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) r[i] = residual(*pass, pairs[i]);
    sorted = r;
    std::sort(sorted.begin(), sorted.end(), quorb_base::TotalLess{});
    // sorted[size / 2] is the upper median for even counts. Example: 40 residuals with sorted[20]
    // = 0.1 give a threshold of 0.35; an exact fit with residuals near 0 still keeps every pair
    // under 0.05.
    const double threshold = 3.0 * sorted[sorted.size() / 2] + 0.05;
    std::size_t kept = 0;
    // Compaction keeps survivors in their original order.
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (r[i] <= threshold) pairs[kept++] = pairs[i];
    pairs.resize(kept);
    if (pairs.size() < minimum) return std::nullopt;
  }
  // pass holds the third pass's warp, fitted before its own rejection, and is the fallback if the
  // survivors' fit fails.
  PolynomialWarp used = PolynomialWarp::fit(order, width, height, pairs).value_or(*pass);
  double sum = 0.0;
  for (const auto& p : pairs) {
    const double e = residual(used, p);
    sum += e * e;
  }
  // The survivor count is at least the minimum here, so the division is never by zero.
  const double rms = std::sqrt(sum / static_cast<double>(pairs.size()));
  return WarpFit{std::move(used), pairs.size(), rms};
}

// Writes the count, then for each entry its option tag and, when present, the fields in
// declaration order; each coefficient list carries its own count, so lists of any length
// round-trip.
std::vector<std::byte> encode_frame_warps(std::span<const std::optional<PolynomialWarp>> warps) {
  quorb_base::compact::Writer out;
  out.varint(warps.size());
  for (const auto& w : warps) {
    out.option_tag(w.has_value());
    if (!w) continue;
    out.u8(w->order);
    out.f64(w->centre_x);
    out.f64(w->centre_y);
    out.f64(w->scale);
    out.varint(w->x_coefficients.size());
    for (const double c : w->x_coefficients) out.f64(c);
    out.varint(w->y_coefficients.size());
    for (const double c : w->y_coefficients) out.f64(c);
  }
  return std::move(out).take();
}

namespace {

std::expected<std::vector<double>, quorb_base::compact::DecodeError> read_coefficients(
    quorb_base::compact::Reader& in) {
  // The count is checked against the remaining bytes before anything is allocated.
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t n, in.count(8));
  std::vector<double> c(static_cast<std::size_t>(n));
  for (auto& v : c) {
    QUORB_ASSIGN_OR_RETURN(v, in.f64());
  }
  return c;
}

}  // namespace

std::expected<std::vector<std::optional<PolynomialWarp>>, quorb_base::compact::DecodeError>
decode_frame_warps(std::span<const std::byte> bytes) {
  quorb_base::compact::Reader in(bytes);
  // Each entry needs at least one byte, its tag, so the count is checked against that before
  // reserve uses it.
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t n, in.count(1));
  std::vector<std::optional<PolynomialWarp>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    QUORB_ASSIGN_OR_RETURN(const bool present, in.option_tag());
    if (!present) {
      out.emplace_back();
      continue;
    }
    PolynomialWarp w;
    // Order and every value are kept as read; callers use is_valid to check them.
    QUORB_ASSIGN_OR_RETURN(w.order, in.u8());
    QUORB_ASSIGN_OR_RETURN(w.centre_x, in.f64());
    QUORB_ASSIGN_OR_RETURN(w.centre_y, in.f64());
    QUORB_ASSIGN_OR_RETURN(w.scale, in.f64());
    QUORB_ASSIGN_OR_RETURN(w.x_coefficients, read_coefficients(in));
    QUORB_ASSIGN_OR_RETURN(w.y_coefficients, read_coefficients(in));
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace quorb_stacking::registration
