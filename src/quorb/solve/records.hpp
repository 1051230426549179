// Records and small numerical tools shared by the plate solvers: the hint, tangent-plane stars,
// the affine pixel-to-plane map, the plane-star hash grid and the match rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb/catalog/star_catalog.hpp"
#include "quorb/detect.hpp"
#include "quorb/solve/solution.hpp"
#include "quorb/wcs.hpp"
#include "quorb_base/numeric_cast.hpp"

namespace quorb::solve {

/// The hint and options of one solve.
struct SolveHint {
  /// Hint centre, degrees.
  double ra = 0.0;
  double dec = 0.0;
  /// How far from the hint centre the field centre may lie, degrees; 0 searches the centre only.
  double radius_deg = 0.0;
  /// Expected pixel scale, arcseconds per pixel.
  double scale_arcsec_px = 0.0;
  /// Relative tolerance of the scale; also pads the field radius.
  double scale_tolerance = 0.0;
  /// SIP order asked of refinement.
  std::uint8_t sip_order = 0;

  /// Degrees per pixel.
  [[nodiscard]] double scale_deg() const noexcept { return scale_arcsec_px / 3600.0; }
  /// The padded half-diagonal of a width x height field, degrees.
  [[nodiscard]] double field_radius(std::uint32_t width, std::uint32_t height) const noexcept;
};

/// A catalog star on the tangent plane of the hint (standard coordinates, degrees).
struct PlaneStar {
  double x = 0.0;
  double y = 0.0;
  catalog::CatalogStar star;
};

/// The tangent-plane Wcs at (ra, dec): crpix (0, 0), identity cd, no SIP.
[[nodiscard]] wcs::Wcs tangent_plane_wcs(double ra, double dec);

/// Projects catalog stars with `plane`, leaving out those it cannot project; catalog order kept.
[[nodiscard]] std::vector<PlaneStar> project(const std::vector<catalog::CatalogStar>& stars,
                                             const wcs::Wcs& plane);

/// Solves a 3 x 3 system given row by row; none when (near) singular.
[[nodiscard]] std::optional<std::array<double, 3>> solve3(
    const std::array<std::array<double, 3>, 3>& matrix, const std::array<double, 3>& rhs);

/// (x, y) -> (a x + b y + c, d x + e y + f).
struct Affine {
  double a = 0.0, b = 0.0, c = 0.0, d = 0.0, e = 0.0, f = 0.0;

  [[nodiscard]] std::pair<double, double> apply(double x, double y) const noexcept {
    return {a * x + b * y + c, d * x + e * y + f};
  }
  /// Least-squares fit mapping each pair's first point onto its second; none for fewer than 3
  /// pairs or a singular system.
  [[nodiscard]] static std::optional<Affine> fit(
      const std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>>& pairs);
};

/// Spatial hash of plane stars with keys truncated toward zero.
class CatGrid {
 public:
  using Key = std::pair<std::int32_t, std::int32_t>;

  [[nodiscard]] static CatGrid build(const std::vector<PlaneStar>& stars, double cell);

  [[nodiscard]] double cell() const noexcept { return cell_; }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] Key key(double x, double y) const noexcept {
    return {quorb_base::saturating_cast<std::int32_t>(x / cell_),
            quorb_base::saturating_cast<std::int32_t>(y / cell_)};
  }
  /// Calls `visit(index)` for the stars of the 3 x 3 cells around `k` (dx outer, dy inner) until
  /// it returns false.
  template <typename Visit>
  void near(Key k, Visit&& visit) const;
  /// The indices `near` visits, as a list.
  [[nodiscard]] std::vector<std::uint32_t> near(Key k) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // An occupied cell of a wide range: its key and its number in start_.
  struct Slot {
    Key key{};
    std::uint32_t cell = kNone;
  };
  [[nodiscard]] static std::uint64_t hash(const Key& k) noexcept {
    const auto u = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.first)) << 32) |
                   static_cast<std::uint32_t>(k.second);
    return u * 0x9E3779B97F4A7C15ull;
  }
  // The slot of `k`, or the empty slot where it would go.
  [[nodiscard]] std::size_t slot_of(const Key& k, std::uint64_t h) const noexcept {
    std::size_t s = static_cast<std::size_t>(h >> slot_shift_);
    while (slots_[s].cell != kNone && slots_[s].key != k) s = (s + 1) & (slots_.size() - 1);
    return s;
  }
  [[nodiscard]] static bool test(const std::vector<std::uint64_t>& bits, int shift,
                                 std::uint64_t h) noexcept {
    const auto b = static_cast<std::size_t>(h >> shift);
    return (bits[b / 64] >> (b % 64)) & 1u;
  }
  static void set(std::vector<std::uint64_t>& bits, int shift, std::uint64_t h) noexcept {
    const auto b = static_cast<std::size_t>(h >> shift);
    bits[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  // The stars of cell c are items_[start_[c]..start_[c + 1]), in ascending order. Compact key
  // ranges number the cells densely: c = (kx - x0_) * ny_ + (ky - y0_). Wider ranges number
  // the occupied cells only and find them by open addressing (at most half full), behind two
  // bitmaps of hash values whose clear bits mark cells known to be empty (32 values per slot)
  // and cells whose whole 3 x 3 neighbourhood is known to be empty (128 per slot).
  bool dense_ = false;
  std::int64_t x0_ = 0, y0_ = 0, nx_ = 0, ny_ = 0;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> items_;
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> halo_;
  int slot_shift_ = 64;
  int bit_shift_ = 64;
  int halo_shift_ = 64;
  double cell_ = 1.0;
};

template <typename Visit>
void CatGrid::near(Key k, Visit&& visit) const {
  if (dense_) {
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      const std::int64_t cx = std::int64_t{k.first} + dx - x0_;
      if (cx < 0 || cx >= nx_) continue;
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        const std::int64_t cy = std::int64_t{k.second} + dy - y0_;
        if (cy < 0 || cy >= ny_) continue;
        const auto c = static_cast<std::size_t>(cx * ny_ + cy);
        for (std::uint32_t p = start_[c], e = start_[c + 1]; p < e; ++p)
          if (!visit(items_[p])) return;
      }
    }
    return;
  }
  if (slots_.empty() || !test(halo_, halo_shift_, hash(k))) return;
  for (std::int64_t dx = -1; dx <= 1; ++dx) {
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      const std::int64_t kx = k.first + dx, ky = k.second + dy;
      if (kx < INT32_MIN || kx > INT32_MAX || ky < INT32_MIN || ky > INT32_MAX) continue;
      const Key cell{static_cast<std::int32_t>(kx), static_cast<std::int32_t>(ky)};
      const std::uint64_t h = hash(cell);
      if (!test(bits_, bit_shift_, h)) continue;
      const std::uint32_t c = slots_[slot_of(cell, h)].cell;
      if (c == kNone) continue;
      for (std::uint32_t p = start_[c], e = start_[c + 1]; p < e; ++p)
        if (!visit(items_[p])) return;
    }
  }
}

/// How many of `points` land within sqrt(r2) of a plane star under `affine`. With `need`
/// above 0 the count stops early, with a smaller result, once `need` can no longer be reached.
[[nodiscard]] std::size_t count_inliers(const Affine& affine,
                                        const std::vector<std::pair<double, double>>& points,
                                        const CatGrid& grid, const std::vector<PlaneStar>& stars,
                                        double r2, std::size_t need = 0);

/// An accepted match: image position and plane-star index.
struct MatchedPair {
  double x = 0.0;
  double y = 0.0;
  std::uint32_t plane_index = 0;
};

/// Image stars (x, y) matched one-to-one to their nearest plane star within `radius` under
/// `affine`, nearest pairs first.
[[nodiscard]] std::vector<MatchedPair> match_pairs(
    const Affine& affine, const std::vector<std::pair<double, double>>& image,
    const std::vector<PlaneStar>& stars, const CatGrid& grid, double radius);

/// Largest accepted odds, over every hypothesis a search tried, that a solution's matches are
/// chance alignments of unrelated image and catalog stars.
inline constexpr double kMaxChanceOdds = 1e-9;

/// Natural log of P(X >= k) for X binomial(n, p), summed in log space so that tails far below
/// the smallest double stay finite; 0 for k = 0 and minus infinity for k > n or p = 0 < k.
[[nodiscard]] double log_binomial_tail(std::uint64_t k, std::uint64_t n, double p) noexcept;

/// Smallest radius, pixels, within which `log_chance_match` counts image stars as matched.
inline constexpr double kMinChanceRadiusPx = 0.5;

/// Natural log of the chance that as many image stars as the solution brings onto catalog
/// stars would land there by accident. The radius r is three times the solution's residual RMS
/// (widened for the fitted terms), between kMinChanceRadiusPx and the match radius
/// `radius_deg` at the solution's scale (at least 4 pixels with SIP). Against the K catalog
/// stars of `plane_stars` that fall inside the width x height field, an unrelated image star
/// lands within r of one with probability p = K pi r^2 / field area (capped below 1); the
/// result is the binomial tail P(X >= the image stars within r of one | all `stars`, p).
[[nodiscard]] double log_chance_match(const Solution& solution,
                                      std::span<const detect::DetectedStar> stars,
                                      const std::vector<PlaneStar>& plane_stars, double radius_deg,
                                      std::uint32_t width, std::uint32_t height);

/// Whether a solution whose chance-match probability has the natural log `log_chance` is beyond
/// chance when `trials` hypotheses were tried: that probability times `trials` (at least 1) is
/// below kMaxChanceOdds.
[[nodiscard]] bool beyond_chance(double log_chance, double trials) noexcept;

}  // namespace quorb::solve
