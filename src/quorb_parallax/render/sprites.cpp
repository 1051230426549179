// Placing the star sprites of a frame, binning them into bands and drawing the bands.
#include "quorb_parallax/render/sprites.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_parallax::render {
namespace internal {
// The three band kernels share the DrawBandFn signature; they are declared here so draw_band_table
// can take their addresses.
void draw_band_portable(std::span<Rgb>, std::uint64_t, std::uint64_t,
                        std::span<const SpritePlacement>, std::span<const std::uint32_t>);
void draw_band_sse41(std::span<Rgb>, std::uint64_t, std::uint64_t, std::span<const SpritePlacement>,
                     std::span<const std::uint32_t>);
void draw_band_avx2(std::span<Rgb>, std::uint64_t, std::uint64_t, std::span<const SpritePlacement>,
                    std::span<const std::uint32_t>);
}  // namespace internal

namespace {

// Canvas rows per band, the unit of parallel work and of the done callback; a 100-row canvas gives
// 7 bands, the last of 4 rows.
constexpr std::uint64_t kBandRows = 16;

// Ratio of a to b, capped at 1.5; a NaN ratio such as 0/0 gives 1.5, and a positive a over 0
// reaches the cap through infinity, so quotient(0.3, 0.6) is 0.5 and quotient(1, 0) is 1.5.
float quotient(float a, float b) {
  const float q = std::min(a / b, 1.5F);
  return std::isnan(q) ? 1.5F : q;
}

// Affine map of a frame point: origin plus x times du plus y times dv, per axis.
Vec2 apply(const PlaneMap& m, double x, double y) {
  return {m.origin.x + x * m.du.x + y * m.dv.x, m.origin.y + x * m.du.y + y * m.dv.y};
}

}  // namespace

const quorb_base::KernelTable<DrawBandFn, 3>& draw_band_table() {
  using quorb_base::SimdLevel;
  // Built on the first call and shared by later calls; each entry pairs a SIMD level with its
  // kernel.
  static const auto table = quorb_base::kernel_table<DrawBandFn>({
      {SimdLevel::kPortable, &internal::draw_band_portable},
      {SimdLevel::kSse41, &internal::draw_band_sse41},
      {SimdLevel::kAvx2, &internal::draw_band_avx2},
  });
  return table;
}

// A star beyond the far depth over dust of 0.05 or less moves to the obscured depth; then each
// plane nearer than the current depth with no channel above 0.05 pulls it to 0.9 of that plane's
// depth. Depth only shrinks, so 100 behind an opaque plane at 50 becomes 45, and an opaque plane
// at 48 listed later is skipped.
double sprite_depth(const scene::Scene& scene, const scene::Sprite& s) {
  if (s.keep_distance) return s.distance;
  double depth = s.distance;
  if (scene.dust && scene.dust->hides_stars && depth > scene.far_depth &&
      scene.dust->at(s.x, s.y) <= 0.05F) {
    depth = scene.obscured_depth;
  }
  for (const scene::Plane& p : scene.plane_list()) {
    if (!p.transmission || !(p.depth < depth)) continue;
    const Rgb t = p.transmission->at(s.x, s.y);
    if (std::max({t[0], t[1], t[2]}) <= 0.05F) depth = 0.9 * p.depth;
  }
  return depth;
}

std::vector<SpritePlacement> place_sprites(const scene::Scene& scene, const View& view,
                                           const Shot& shot,
                                           const std::vector<Absorber>& absorbers) {
  std::vector<SpritePlacement> out;
  const auto fw = static_cast<double>(shot.width);
  const auto fh = static_cast<double>(shot.height);
  const auto far_map = view.plane_map(scene.far_depth);
  for (const scene::Sprite& s : scene.sprite_list()) {
    const double b = sprite_depth(scene, s);
    // When e is at most 0.1% of the sprite depth the camera has reached or passed the sprite, so
    // it is skipped, which also keeps the divisions below away from zero.
    const double e = b - view.camera_depth;
    if (0.001 * b >= e) continue;
    const double sc = view.scale * b / (view.focal * e);
    const double ratio = b / e;
    const float fade = fade_for(ratio, shot.fade_from);
    // Written with ! so a NaN fade also drops the sprite.
    if (!(fade > 0.0F)) continue;
    const double p =
        (s.x - view.image_centre.x) * sc - (view.scale / e) * view.shift.x - view.pan_offset.x;
    const double q =
        (s.y - view.image_centre.y) * sc - (view.scale / e) * view.shift.y - view.pan_offset.y;
    const double c = view.cos_roll, sn = view.sin_roll;
    SpritePlacement pl;
    pl.sprite = &s;
    pl.x = view.frame_centre.x + c * p + sn * q;
    pl.y = view.frame_centre.y - sn * p + c * q;
    // ratio grows as the camera nears, depth 100 with the camera at 50 giving 2; clamped to [1,
    // growth_limit], size follows its square root and brightness its sprite_power, so ratio 4 with
    // limit 3 scales by about 1.73.
    const double grown = std::clamp(ratio, 1.0, shot.growth_limit);
    pl.scale = std::sqrt(grown) * (view.scale / view.focal);
    pl.cos = c;
    pl.sin = sn;
    float m = 1.0F;
    // Dust factor: dust where the frame point lands on the far plane over dust at the sprite's own
    // position, capped at 1.5.
    if (scene.dust && b > scene.far_depth && far_map) {
      const Vec2 far = apply(*far_map, pl.x, pl.y);
      m = quotient(scene.dust->at(far.x, far.y), scene.dust->at(s.x, s.y));
    }
    // Each absorber nearer than the sprite multiplies m by the channel mean of seen over own
    // transmission; seen is the faded transmission at the mapped frame point, or 1 when inactive,
    // so seen 0.5 and own 1 halve m.
    for (const Absorber& a : absorbers) {
      if (!(a.depth < b)) continue;
      Rgb t_now{1.0F, 1.0F, 1.0F};
      if (a.active) {
        const Vec2 at = apply(a.map, pl.x, pl.y);
        const Rgb t = a.transmission->at(at.x, at.y);
        for (int k = 0; k < 3; ++k) t_now[k] = 1.0F - a.fade * (1.0F - t[k]);
      }
      const Rgb t_own = a.transmission->at(s.x, s.y);
      const float f = quotient(t_now[0], t_own[0]) + quotient(t_now[1], t_own[1]) +
                      quotient(t_now[2], t_own[2]);
      m = m * f / 3.0F;
    }
    const auto sw = static_cast<double>(s.light.width);
    const auto shh = static_cast<double>(s.light.height);
    // Cut-out extent around the star centre with one spare pixel per side, in frame pixels;
    // summing per-term minima and maxima gives the axis-aligned box of the rotated cut-out.
    const double dx[2] = {(static_cast<double>(s.left) - 1.0 - s.x) * pl.scale,
                          (static_cast<double>(s.left) + sw + 1.0 - s.x) * pl.scale};
    const double dy[2] = {(static_cast<double>(s.top) - 1.0 - s.y) * pl.scale,
                          (static_cast<double>(s.top) + shh + 1.0 - s.y) * pl.scale};
    const auto span = [](double k, const double(&v)[2]) {
      return std::pair{std::min(k * v[0], k * v[1]), std::max(k * v[0], k * v[1])};
    };
    const auto [ax0, ax1] = span(c, dx);
    const auto [bx0, bx1] = span(sn, dy);
    const auto [ay0, ay1] = span(-sn, dx);
    const auto [by0, by1] = span(c, dy);
    pl.x_lo = pl.x + ax0 + bx0;
    pl.x_hi = pl.x + ax1 + bx1;
    pl.y_lo = pl.y + ay0 + by0;
    pl.y_hi = pl.y + ay1 + by1;
    // Only placements wholly off the frame are dropped; one touching an edge stays.
    if (pl.x_hi < 0.0 || pl.y_hi < 0.0 || pl.x_lo > fw || pl.y_lo > fh) continue;
    pl.brightness = m * (fade * static_cast<float>(std::pow(grown, shot.sprite_power)));
    out.push_back(pl);
  }
  return out;
}

void draw_sprites(LightImage& canvas, const scene::Scene& scene, const View& view, const Shot& shot,
                  const std::vector<Absorber>& absorbers, DrawBandFn band_fn,
                  const BandDone& done) {
  if (canvas.width == 0 || canvas.height == 0) return;
  const std::vector<SpritePlacement> placements = place_sprites(scene, view, shot, absorbers);
  // With no placements the bands still run when done is set, so every band gets its callback.
  if (placements.empty() && !done) return;
  // Reduced copies are made here, once, rather than inside the parallel bands.
  for (const SpritePlacement& p : placements) {
    if (p.scale < 1.0) (void)p.sprite->level();
  }
  const std::uint64_t bands = (canvas.height + kBandRows - 1) / kBandRows;
  std::vector<std::vector<std::uint32_t>> lists(bands);
  for (std::size_t i = 0; i < placements.size(); ++i) {
    // Rows above the top clamp to band 0 and rows past the bottom to the last band, so each
    // placement is listed, in ascending index order, in every band its y range meets: y from 30.2
    // to 50.9 gives bands 1 to 3.
    const auto band_of = [&](double y) {
      const auto row = quorb_base::saturating_cast<std::uint64_t>(std::floor(std::max(0.0, y)));
      return std::min(bands - 1, row / kBandRows);
    };
    const std::uint64_t first = band_of(placements[i].y_lo);
    const std::uint64_t last = band_of(placements[i].y_hi);
    for (std::uint64_t k = first; k <= last; ++k) lists[k].push_back(static_cast<std::uint32_t>(i));
  }
  const std::uint64_t w = canvas.width;
  // Each task writes only its own bands' rows, while lists and placements are only read.
  quorb_base::pool::parallel_for(0, bands, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::uint64_t row0 = k * kBandRows;
      const std::uint64_t rows = std::min(kBandRows, canvas.height - row0);
      // The kernel is skipped for an empty band, but done still runs for it.
      if (!lists[k].empty()) {
        std::span<Rgb> band(canvas.pixels.data() + row0 * w, rows * w);
        band_fn(band, w, row0, placements, lists[k]);
      }
      if (done) done(row0, rows);
    }
  });
}

}  // namespace quorb_parallax::render
