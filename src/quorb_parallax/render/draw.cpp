// Drawing the depth layers of a frame and composing the finished frame.
#include "quorb_parallax/render/draw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_parallax/render/internal/display_row.hpp"
#include "quorb_parallax/render/internal/plane_row.hpp"
#include "quorb_parallax/render/sprites.hpp"
#include "quorb_parallax/video_options.hpp"

namespace quorb_parallax::render {
namespace {

// Sigmas up to this value count as 1 in choose_levels: level 0 and no coarse blend.
constexpr double kOneUlpAboveOne = 1.0000000596046448;  // 1 + 2^-24

// Maps image point q of a plane at `depth` to frame coordinates. It scales about the image centre
// by scale·depth/(focal·e), where e is the plane's distance in front of the camera. It subtracts
// the camera shift, which is divided by e and so smaller for farther planes, and the pan offset.
// It then rotates by the roll about the frame centre. For a fixed depth the map is affine.
Vec2 to_frame(const View& v, double depth, Vec2 q) {
  const double e = depth - v.camera_depth;
  const double s = v.scale * depth / (v.focal * e);
  const double px = s * (q.x - v.image_centre.x) - (v.scale / e) * v.shift.x - v.pan_offset.x;
  const double py = s * (q.y - v.image_centre.y) - (v.scale / e) * v.shift.y - v.pan_offset.y;
  return {v.frame_centre.x + v.cos_roll * px + v.sin_roll * py,
          v.frame_centre.y - v.sin_roll * px + v.cos_roll * py};
}

// Tells shades_for which absorbers a layer only dims by.
enum class LayerKind { kFar, kSecond, kPlane };

// Collects every absorber strictly in front of `depth`; the negated test also skips NaN depths.
// For the far field every shade is dims-only and for the second layer none is. For a plane, only
// the shades of planes earlier in the plane list (smaller index) are dims-only.
std::vector<Shade> shades_for(const std::vector<Absorber>& absorbers, double depth, LayerKind kind,
                              std::size_t index) {
  std::vector<Shade> out;
  for (const Absorber& a : absorbers) {
    if (!(a.depth < depth)) continue;
    bool dims = kind == LayerKind::kFar;
    if (kind == LayerKind::kPlane) dims = a.index < index;
    out.push_back({a, dims});
  }
  return out;
}

// The canvas of the last standard-quality frame composed on this thread, kept for the next one:
// a fresh canvas is filled with zeros by the calling thread alone, a kept one by the pool. A
// compose call nested in another on the same thread (a pool task run while waiting) draws on a
// fresh canvas.
struct KeptCanvas {
  LightImage image;
  // Set while a compose on this thread draws on `image`, so a nested compose leaves it alone.
  bool in_use = false;

  class Use {
   public:
    // Marks the canvas busy for the guard's lifetime; the destructor clears the flag even when
    // compose leaves by an exception.
    explicit Use(KeptCanvas& k) noexcept : k_(k) { k_.in_use = true; }
    ~Use() { k_.in_use = false; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    KeptCanvas& k_;
  };
};
// One per thread, so composes on different threads never share a canvas.
thread_local KeptCanvas kept_canvas;

// `canvas` as a width x height canvas of +0.
void clear_canvas(LightImage& canvas, std::uint64_t width, std::uint64_t height) {
  canvas.width = width;
  canvas.height = height;
  // Only the pixel count decides reuse: a kept 64 x 48 canvas serves a 48 x 64 frame, with its
  // sides updated above.
  if (canvas.pixels.size() != width * height) {
    // Asks for the old buffer to be released before the new one is allocated, so the two need not
    // be held at once.
    canvas.pixels.clear();
    canvas.pixels.shrink_to_fit();
    canvas.pixels.assign(width * height, Rgb{0.0F, 0.0F, 0.0F});
    return;
  }
  quorb_base::pool::parallel_for(0, height, 16, [&](std::size_t lo, std::size_t hi) {
    std::fill(canvas.pixels.begin() + static_cast<std::ptrdiff_t>(lo * width),
              canvas.pixels.begin() + static_cast<std::ptrdiff_t>(hi * width),
              Rgb{0.0F, 0.0F, 0.0F});
  });
}

}  // namespace

// Width, height, far depth and focal, in Geometry's member order.
Geometry geometry_of(const scene::Scene& scene) {
  return {static_cast<double>(scene.width()), static_cast<double>(scene.height()), scene.far_depth,
          scene.focal};
}

// With fade_from 6: ratio 6 gives 1, ratio 9 gives 2 − 1.5 = 0.5, and 12 or more gives 0. A NaN
// ratio fails the first test, and std::max(0.0, NaN) returns 0.0.
float fade_for(double ratio, double fade_from) noexcept {
  if (ratio <= fade_from) return 1.0F;
  return static_cast<float>(std::max(0.0, 2.0 - ratio / fade_from));
}

// Every plane with a transmission gets an entry, active or not, so `index` is its position in the
// full plane list, the number shades_for compares with a plane's own position. A plane is active
// only if it lies more than 0.1% of its depth in front of the camera, has a fade above 0, and has
// a plane map. For example, at depth 300 the camera depth must be below 299.7.
std::vector<Absorber> absorbers(const scene::Scene& scene, const View& view, double fade_from) {
  std::vector<Absorber> out;
  const auto& planes = scene.plane_list();
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const scene::Plane& p = planes[i];
    if (!p.transmission) continue;
    Absorber a;
    a.transmission = &*p.transmission;
    a.depth = p.depth;
    a.index = i;
    const double e = p.depth - view.camera_depth;
    if (e > 0.001 * p.depth) {
      a.fade = fade_for(p.depth / e, fade_from);
      if (a.fade > 0.0F) {
        if (auto m = view.plane_map(p.depth)) {
          a.active = true;
          a.map = *m;
        }
      }
    }
    out.push_back(a);
  }
  return out;
}

// The level is floor(log2 sigma), capped at the last level. Sigma 3 gives log2 ≈ 1.585, so level 1
// and fine_scale 2. Sigma 100 gives about 6.64, capped at 2 on a three-level pyramid. The pyramid
// needs at least one level, since level 0 is read for any sigma.
LevelBlend choose_levels(const Pyramid& pyramid, double sigma, bool high_quality) {
  const std::size_t levels = pyramid.levels.size();
  std::size_t level = 0;
  const float log_sigma = std::log2(static_cast<float>(sigma));
  if (sigma > kOneUlpAboveOne) {
    level = std::min(quorb_base::saturating_cast<std::size_t>(std::floor(log_sigma)), levels - 1);
  }
  LevelBlend b;
  b.fine = &pyramid.levels[level];
  b.fine_scale = std::ldexp(1.0F, static_cast<int>(level));
  // High quality only: the next level is blended in by the fractional part of log2 sigma, for
  // example weight 0.585 at sigma 3. An exact power of two gives t = 0 and no coarse level, and so
  // does the last level.
  if (high_quality && sigma > kOneUlpAboveOne && level + 1 < levels) {
    const float t = std::clamp(log_sigma - static_cast<float>(level), 0.0F, 1.0F);
    if (t > 0.0F) {
      b.coarse = &pyramid.levels[level + 1];
      b.coarse_scale = 2.0F * b.fine_scale;
      b.weight = t;
    }
  }
  return b;
}

void draw_plane(LightImage& canvas, const Layer& layer, const View& view, const scene::Dust* dust,
                double far_depth, const std::vector<Shade>& shades, bool high_quality) {
  const auto map = view.plane_map(layer.depth);
  // No plane map at this depth: the layer adds nothing.
  if (!map) return;
  std::optional<PlaneMap> dust_map;
  // Dust is sampled through the far field's map whatever the layer's depth.
  if (dust != nullptr) dust_map = view.plane_map(far_depth);
  // The length of the du step gives source pixels per frame pixel, which picks the pyramid levels.
  const double sigma = std::hypot(map->du.x, map->du.y);
  const LevelBlend blend = choose_levels(*layer.pyramid, sigma, high_quality);
  const LightImage& level0 = layer.pyramid->levels.at(0);
  // The layer's box in image coordinates, widened by 1.5 pixels before it and 0.5 after. Because
  // to_frame is affine at a fixed depth, the bound of the four mapped corners covers the whole
  // widened box.
  const double bx0 = static_cast<double>(layer.box_x) - 1.5;
  const double by0 = static_cast<double>(layer.box_y) - 1.5;
  const double bx1 = static_cast<double>(layer.box_x + level0.width) + 0.5;
  const double by1 = static_cast<double>(layer.box_y + level0.height) + 0.5;
  double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x;
  double hi_x = -lo_x, hi_y = -lo_x;
  for (const Vec2 q : {Vec2{bx0, by0}, Vec2{bx1, by0}, Vec2{bx0, by1}, Vec2{bx1, by1}}) {
    const Vec2 p = to_frame(view, layer.depth, q);
    lo_x = std::min(lo_x, p.x);
    lo_y = std::min(lo_y, p.y);
    hi_x = std::max(hi_x, p.x);
    hi_y = std::max(hi_y, p.y);
  }
  // Negative values become 0 and values past the canvas become its side; the max ends are
  // exclusive, one past the ceiling.
  const auto clamp_to = [](double v, std::uint64_t limit) {
    return std::min(quorb_base::saturating_cast<std::uint64_t>(std::max(v, 0.0)), limit);
  };
  const std::uint64_t x_min = clamp_to(std::floor(lo_x), canvas.width);
  const std::uint64_t x_max = clamp_to(std::ceil(hi_x) + 1.0, canvas.width);
  const std::uint64_t y_min = clamp_to(std::floor(lo_y), canvas.height);
  const std::uint64_t y_max = clamp_to(std::ceil(hi_y) + 1.0, canvas.height);
  if (x_max <= x_min || y_max <= y_min) return;
  // Picked on the first call and kept for the process; the static is initialised once even when
  // threads race.
  static const internal::PlaneRowFn row_kernel = internal::plane_row_levels().best();
  internal::PlaneRowInput in;
  in.map = &*map;
  in.box_x = layer.box_x;
  in.box_y = layer.box_y;
  in.opacity = layer.opacity;
  in.blend = &blend;
  in.dust_map = dust_map ? &*dust_map : nullptr;
  in.dust = dust;
  in.shades = shades;
  in.dust_unsigned = dust != nullptr && internal::dust_values_unsigned(*dust);
  // Each task writes only its own rows, so no two tasks touch the same pixel.
  quorb_base::pool::parallel_for(y_min, y_max, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      row_kernel(canvas.pixels.data() + y * canvas.width, y, x_min, x_max, in);
    }
  });
}

namespace {

// Draws the frame's layers and sprites onto `canvas` (the shot's size, every pixel +0); `done`
// is called on each band of rows once it is finished.
void draw_into(LightImage& canvas, const Shot& shot, const scene::Scene& scene, std::uint64_t frame,
               bool high_quality, const BandDone& done = {}) {
  // Draws the far field, then the second layer, then each plane in list order, then the sprites,
  // each adding to what is already on the canvas.
  const Geometry g = geometry_of(scene);
  const View view = shot.view(g, frame);
  const std::vector<Absorber> abs = absorbers(scene, view, shot.fade_from);
  const scene::Dust* dust = scene.dust ? &*scene.dust : nullptr;
  // The far field takes no dust. The second layer takes it only when far_depth < star_depth, and a
  // plane only when it is deeper than far_depth.
  draw_plane(canvas, {&scene.far_field, 0, 0, scene.far_depth, 1.0F}, view, nullptr,
             scene.far_depth, shades_for(abs, scene.far_depth, LayerKind::kFar, 0), high_quality);
  draw_plane(canvas, {&scene.second_layer, 0, 0, scene.star_depth, 1.0F}, view,
             scene.far_depth < scene.star_depth ? dust : nullptr, scene.far_depth,
             shades_for(abs, scene.star_depth, LayerKind::kSecond, 0), high_quality);
  const auto& planes = scene.plane_list();
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const scene::Plane& p = planes[i];
    const double e = p.depth - view.camera_depth;
    // Skips planes not more than 0.1% of their depth in front of the camera and planes without
    // light; the next test also skips a fade of 0 or NaN.
    if (!(e > 0.001 * p.depth) || !p.carries_light) continue;
    const float fade = fade_for(p.depth / e, shot.fade_from);
    if (!(fade > 0.0F)) continue;
    draw_plane(canvas, {&p.light, p.box_x, p.box_y, p.depth, fade}, view,
               p.depth > scene.far_depth ? dust : nullptr, scene.far_depth,
               shades_for(abs, p.depth, LayerKind::kPlane, i), high_quality);
  }
  draw_sprites(canvas, scene, view, shot, abs, draw_band_table().best(), done);
}

}  // namespace

LightImage draw(const Shot& shot, const scene::Scene& scene, std::uint64_t frame,
                bool high_quality) {
  LightImage canvas;
  canvas.width = shot.width;
  canvas.height = shot.height;
  // Every pixel starts at +0, so the result never depends on an earlier frame.
  canvas.pixels.assign(shot.width * shot.height, Rgb{0.0F, 0.0F, 0.0F});
  draw_into(canvas, shot, scene, frame, high_quality);
  return canvas;
}

std::expected<Rgb8Image, Error> compose(const Shot& shot, const scene::Scene& scene,
                                        std::uint64_t frame) {
  // The frame (and the doubled canvas of quality "high") must be representable and small
  // enough to allocate before any pool task runs.
  if (shot.width == 0 || shot.height == 0 || shot.width > pipeline::kMaxFrameSide ||
      shot.height > pipeline::kMaxFrameSide) {
    return std::unexpected(Error::options("the frame's sides must be at most 16384"));
  }
  try {
    // Draws at twice each side, at most 32768 after the check above, then halves back to the
    // shot's size; the kept canvas is not used.
    if (shot.high_quality) {
      Shot doubled = shot;
      doubled.width *= 2;
      doubled.height *= 2;
      return draw(doubled, scene, frame, true).halved().to_display_rgb8();
    }
    // Nested compose on this thread while the kept canvas is busy: it draws on its own canvas and
    // converts it whole.
    if (kept_canvas.in_use) return draw(shot, scene, frame, false).to_display_rgb8();
    // Holds the kept canvas until return; the flag is cleared on every way out.
    const KeptCanvas::Use use(kept_canvas);
    LightImage& canvas = kept_canvas.image;
    clear_canvas(canvas, shot.width, shot.height);
    // Each band of rows is converted to bytes as soon as its sprites are drawn, while it is
    // still in the cache.
    static const internal::DisplayRowFn to_bytes = internal::display_row_levels().best();
    Rgb8Image out;
    out.width = static_cast<std::uint32_t>(shot.width);
    out.height = static_cast<std::uint32_t>(shot.height);
    // Zeroed bytes; each band's bytes are written by the callback below.
    out.bytes.assign(shot.width * shot.height * 3, 0);
    const std::uint64_t w = shot.width;
    // `first` and `rows` count rows: the band's pixels start at first·w and its bytes at
    // 3·first·w.
    draw_into(canvas, shot, scene, frame, false, [&](std::uint64_t first, std::uint64_t rows) {
      to_bytes(canvas.pixels.data() + first * w, rows * w, out.bytes.data() + 3 * first * w);
    });
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::options("not enough memory to draw a " +
                                          std::to_string(shot.width) + "x" +
                                          std::to_string(shot.height) + " frame"));
  }
}

}  // namespace quorb_parallax::render
