// Scene building: star threshold, footprints, suppression, the overlapping light model, sprites,
// star field, halos, far-field merge and the distances the renderer reads.
#include "quorb_parallax/scene_build.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_parallax::scene {
namespace {

// Light sum of a pixel, the brightness measure used for thresholds, rings and peaks.
float sum_of(const Rgb& p) noexcept {
  return p[0] + p[1] + p[2];
}

/// Upper median by total order (index count / 2); 0 for no values.
float median(std::vector<float>& values) {
  return quorb_stats::upper_median_in_place(values).value_or(0.0F);
}

// std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t round_away(double v) noexcept {
  return quorb_base::saturating_cast<std::int64_t>(std::round(v));
}

struct Footprint {
  double x = 0, y = 0, core = 0, radius = 0;
  float background = 0;
};

/// A star's box: [x0, x1) x [y0, y1), clamped to the image.
struct Box {
  std::uint64_t x0, x1, y0, y1;
};

// Truncates into [0, limit]; negatives and NaN give 0.
std::uint64_t clamp_to(double v, std::uint64_t limit) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint64_t>(v);
}

// The exclusive end adds 1 past the ceiling so the ceiling pixel is inside: x 10.3 with reach 2
// gives columns 8 to 13.
Box box_of(double x, double y, double reach, std::uint64_t w, std::uint64_t h) noexcept {
  return {clamp_to(std::floor(x - reach), w), clamp_to(std::ceil(x + reach) + 1.0, w),
          clamp_to(std::floor(y - reach), h), clamp_to(std::ceil(y + reach) + 1.0, h)};
}

/// The smooth weight at distance d: 1 inside `inner`, falling to 0 at `outer`; none beyond.
std::optional<float> weight_at(double d, double inner, double outer) noexcept {
  // Smoothstep falloff with t the fraction of the way from inner to outer, so t 0.5 gives 0.5; a
  // zero weight counts as none.
  if (d <= inner) return 1.0F;
  if (d < outer) {
    const double t = (d - inner) / (outer - inner);
    const auto a = static_cast<float>(1.0 - (3.0 - 2.0 * t) * t * t);
    if (a > 0.0F) return a;
  }
  return std::nullopt;
}

/// Visits the weighted pixels of a footprint: fn(pixel index, a, q^2 * peak).
template <typename Fn>
void each_weighted(const Footprint& f, float peak, std::uint64_t w, std::uint64_t h, Fn&& fn) {
  const Box b = box_of(f.x, f.y, f.radius, w, h);
  // Profile width is a third of the core, at least 1 pixel; the model is (1/(d²/s²+1))² times the
  // peak, so at d = s it is a quarter of the peak.
  const double s = std::max(f.core / 3.0, 1.0);
  for (std::uint64_t py = b.y0; py < b.y1; ++py) {
    for (std::uint64_t px = b.x0; px < b.x1; ++px) {
      const double dx = static_cast<double>(px) - f.x, dy = static_cast<double>(py) - f.y;
      const double d2 = dx * dx + dy * dy;
      const auto a = weight_at(std::sqrt(d2), f.core, f.radius);
      if (!a) continue;
      const double q = 1.0 / (d2 / (s * s) + 1.0);
      fn(py * w + px, px, py, *a, static_cast<float>(q * q) * peak);
    }
  }
}

// The light sum a star's rings must stay above, and the median sum it is measured from: the
// median plus four robust sigmas of the sampled sums (at least the floor).
struct Threshold {
  float median = 0.0F;
  float value = 0.0F;
};

// Samples every step-th pixel, at most about 200000 of them, so 1000000 pixels give step 5. The
// median absolute deviation times 1.4826 estimates a sigma; the threshold is the median plus the
// larger of the floor and four sigmas, or plus the floor when that is NaN. An empty image gives
// median 0 and a threshold of the larger of the floor and 0.
Threshold star_threshold(const LightImage& stars, const SpriteOptions& options) {
  const std::uint64_t N = stars.width * stars.height;
  float med = 0.0F, sigma4 = 0.0F;
  if (N > 0) {
    const std::uint64_t step = std::max<std::uint64_t>(1, N / 200000);
    std::vector<float> samples;
    for (std::uint64_t i = 0; i < N; i += step) samples.push_back(sum_of(stars.pixels[i]));
    std::vector<float> work = samples;
    med = median(work);
    for (float& v : samples) v = std::abs(v - med);
    const float mad = median(samples);
    sigma4 = mad * 1.4826F * 4.0F;
  }
  const float threshold =
      (std::isnan(sigma4) ? options.threshold_floor : std::max(options.threshold_floor, sigma4)) +
      med;
  return {med, threshold};
}

// Each star's footprint: the first ring radius whose light falls below the local threshold.
std::vector<Footprint> footprints(const LightImage& stars, std::span<const Star> list,
                                  const SpriteOptions& options, const Threshold& threshold) {
  const std::uint64_t W = stars.width, H = stars.height;
  std::vector<Footprint> prints(list.size());
  // Stars are independent: each task fills only its own entries of prints and reuses one sums
  // buffer across its stars.
  quorb_base::pool::parallel_for(0, list.size(), 1, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> sums;
    for (std::size_t i = lo; i < hi; ++i) {
      const Star& s = list[i];
      sums.clear();
      const auto rmax = static_cast<double>(options.max_radius);
      // 256 samples on the circle of max_radius, skipping those off the image, measure the
      // surroundings; their median raises the local threshold by however far it exceeds the global
      // median.
      for (int k = 0; k < 256; ++k) {
        const double theta = static_cast<double>(k) / 256.0 * 2.0 * std::numbers::pi;
        const std::int64_t px = round_away(s.x + rmax * std::cos(theta));
        const std::int64_t py = round_away(s.y + rmax * std::sin(theta));
        if (px < 0 || py < 0 || px >= static_cast<std::int64_t>(W) ||
            py >= static_cast<std::int64_t>(H)) {
          continue;
        }
        sums.push_back(
            sum_of(stars.pixels[static_cast<std::size_t>(py) * W + static_cast<std::size_t>(px)]));
      }
      const float m256 = median(sums);
      const float local = threshold.value + std::max(0.0F, m256 - threshold.median);
      // The end ring is the first from min_radius whose light falls below the local threshold, or
      // max_radius when none does; when min_radius is not below max_radius no ring is tested.
      std::uint64_t end = options.min_radius;
      if (options.min_radius < options.max_radius) {
        end = options.max_radius;
        for (std::uint64_t r = options.min_radius; r < options.max_radius; ++r) {
          if (ring_light(stars, r, s.x, s.y) < local) {
            end = r;
            break;
          }
        }
      }
      // End ring 4 gives radius 5.5 and core 3.3.
      const double radius = static_cast<double>(end) + 1.5;
      prints[i] = {s.x, s.y, radius * 0.6, radius, ring_light(stars, end + 2, s.x, s.y)};
    }
  });
  return prints;
}

// The stars kept, in order: a star inside the core of one kept before it is dropped, and so is a
// large star without a distance within twice a kept one's radius.
std::vector<std::size_t> unsuppressed(std::span<const Star> list,
                                      const std::vector<Footprint>& prints) {
  // Kept stars are hashed into 64-pixel cells so each star is tested only against kept stars in
  // nearby cells; earlier stars in the list win.
  struct KeyHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& k) const noexcept {
      return std::hash<std::int64_t>{}(k.first) * 0x9E3779B97F4A7C15ULL ^
             std::hash<std::int64_t>{}(k.second);
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>, KeyHash>
      cells;
  std::vector<std::size_t> kept;
  double largest = 0.0;
  const auto cell_of = [](double v) {
    return quorb_base::saturating_cast<std::int64_t>(std::floor(v / 64.0));
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Footprint& f = prints[i];
    // The searched cells cover twice the largest radius kept so far, which bounds both suppression
    // tests, since a third of a core is smaller than any kept radius doubled.
    const auto reach = quorb_base::saturating_cast<std::int64_t>(std::ceil(2.0 * largest / 64.0));
    // A star counts as unmatched when flagged so or when it has no distance; such a star of radius
    // 30 or more is big.
    const bool unmatched = list[i].unmatched || !list[i].distance_pc;
    const bool big = unmatched && f.radius >= 30.0;
    const std::int64_t cx = cell_of(f.x), cy = cell_of(f.y);
    bool suppressed = false;
    for (std::int64_t dy = -reach; dy <= reach && !suppressed; ++dy) {
      for (std::int64_t dx = -reach; dx <= reach && !suppressed; ++dx) {
        const auto it = cells.find({cx + dx, cy + dy});
        if (it == cells.end()) continue;
        for (const std::size_t j : it->second) {
          const Footprint& g = prints[j];
          const double d = std::hypot(g.x - f.x, g.y - f.y);
          // A kept star with core 6 suppresses any star within 2 pixels, and one of radius 10
          // suppresses a big star within 20.
          if (d < std::max(g.core / 3.0, 1.0) || (big && d < 2.0 * g.radius)) {
            suppressed = true;
            break;
          }
        }
      }
    }
    if (suppressed) continue;
    largest = std::max(largest, f.radius);
    cells[{cx, cy}].push_back(i);
    kept.push_back(i);
  }
  return kept;
}

// The overlapping light model of the kept stars: each one's peak, and per pixel the summed
// weights and weighted profiles, which share a pixel's light among the stars over it.
class LightModel {
 public:
  // Holds references to its inputs, which must outlive it. Each peak is the light sum at the pixel
  // nearest the star centre, clamped into the image and at least 1e-6.
  LightModel(const LightImage& stars, const std::vector<Footprint>& prints,
             const std::vector<std::size_t>& kept)
      : stars_(stars),
        prints_(prints),
        kept_(kept),
        peaks_(kept.size()),
        coverage_(stars.width * stars.height, 0.0F),
        profile_(stars.width * stars.height, 0.0F) {
    const std::uint64_t W = stars.width, H = stars.height;
    for (std::size_t n = 0; n < kept.size(); ++n) {
      const Footprint& f = prints[kept[n]];
      const auto px = std::min<std::uint64_t>(
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, round_away(f.x))), W - 1);
      const auto py = std::min<std::uint64_t>(
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, round_away(f.y))), H - 1);
      peaks_[n] = std::max(1e-6F, sum_of(stars.pixels[py * W + px]));
      // Coverage sums every kept star's weight at a pixel and profile sums weight times model,
      // which cut then uses to share the pixel.
      each_weighted(f, peaks_[n], W, H,
                    [&](std::uint64_t p, std::uint64_t, std::uint64_t, float a, float model) {
                      coverage_[p] += a;
                      profile_[p] += a * model;
                    });
    }
  }

  // The cut of the n-th kept star: fn(pixel index, px, py, light taken).
  template <typename Fn>
  void cut(std::size_t n, Fn&& fn) const {
    const Footprint& f = prints_[kept_[n]];
    each_weighted(
        f, peaks_[n], stars_.width, stars_.height,
        [&](std::uint64_t p, std::uint64_t px, std::uint64_t py, float a, float model) {
          // A star's share is its weighted model over all stars' weighted models, scaled by
          // coverage capped at 1: two full-weight stars with models 3 and 1 take 0.75 and 0.25,
          // and a lone star takes its weight.
          const float share =
              profile_[p] > 0.0F ? std::min(coverage_[p], 1.0F) * a * model / profile_[p] : 0.0F;
          const Rgb& sp = stars_.pixels[p];
          const float L = sum_of(sp);
          // Only the part above the star's background is taken: sum 10 over background 4 takes 0.6
          // of each channel.
          const float frac = L > 0.0F ? std::max(0.0F, (L - f.background) / L) : 0.0F;
          fn(p, px, py, Rgb{sp[0] * share * frac, sp[1] * share * frac, sp[2] * share * frac});
        });
  }

 private:
  const LightImage& stars_;
  const std::vector<Footprint>& prints_;
  const std::vector<std::size_t>& kept_;
  std::vector<float> peaks_;
  std::vector<float> coverage_;
  std::vector<float> profile_;
};

// The sprites of the first `flying` kept stars: their cut light in their footprint's box, at
// their distance (the background's for a star without one).
std::vector<Sprite> cut_sprites(const LightModel& model, std::span<const Star> list,
                                const std::vector<Footprint>& prints,
                                const std::vector<std::size_t>& kept, std::size_t flying,
                                std::uint64_t W, std::uint64_t H, double background_pc) {
  // Kept indices are in list order, so max_stars keeps the earliest kept stars; the sprite box is
  // the one each_weighted walks, so every cut pixel lands inside the sprite's light.
  std::vector<Sprite> sprites(flying);
  quorb_base::pool::parallel_for(0, flying, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t n = lo; n < hi; ++n) {
      const Footprint& f = prints[kept[n]];
      const Box b = box_of(f.x, f.y, f.radius, W, H);
      Sprite& s = sprites[n];
      s.left = b.x0;
      s.top = b.y0;
      s.light = LightImage{std::vector<Rgb>((b.x1 - b.x0) * (b.y1 - b.y0), Rgb{0, 0, 0}),
                           b.x1 - b.x0, b.y1 - b.y0};
      model.cut(n, [&](std::uint64_t, std::uint64_t px, std::uint64_t py, const Rgb& v) {
        s.light.pixels[(py - b.y0) * s.light.width + (px - b.x0)] = v;
      });
      s.x = f.x;
      s.y = f.y;
      const auto& d = list[kept[n]].distance_pc;
      s.distance = d ? *d : background_pc;
      s.keep_distance = false;
    }
  });
  return sprites;
}

// The star field: the stars image less the sprites (and less the cuts of the stars that do not
// fly when small stars are dropped), with no negative light left.
LightImage star_field(const LightImage& stars, const LightModel& model,
                      const std::vector<Sprite>& sprites, std::size_t kept_count,
                      bool drop_small_stars) {
  const std::uint64_t W = stars.width;
  LightImage field = stars;
  // Sprite boxes are in star-image coordinates, so their light is subtracted at the same pixels.
  for (const Sprite& s : sprites) {
    for (std::uint64_t r = 0; r < s.light.height; ++r) {
      for (std::uint64_t c = 0; c < s.light.width; ++c) {
        Rgb& p = field.pixels[(s.top + r) * W + s.left + c];
        const Rgb& v = s.light.pixels[r * s.light.width + c];
        for (int k = 0; k < 3; ++k) p[k] -= v[k];
      }
    }
  }
  if (drop_small_stars) {
    for (std::size_t n = sprites.size(); n < kept_count; ++n) {
      model.cut(n, [&](std::uint64_t p, std::uint64_t, std::uint64_t, const Rgb& v) {
        for (int k = 0; k < 3; ++k) field.pixels[p][k] -= v[k];
      });
    }
  }
  // Written with ! so NaN channels are zeroed too.
  quorb_base::pool::parallel_for(0, field.pixels.size(), 65536,
                                 [&](std::size_t lo, std::size_t hi) {
                                   for (std::size_t i = lo; i < hi; ++i) {
                                     for (float& v : field.pixels[i]) {
                                       if (!(v >= 0.0F)) v = 0.0F;
                                     }
                                   }
                                 });
  return field;
}

// A sprite at least 60 pixels across grows to three times its half size, taking the field's
// light around it with the smooth weight.
void grow_halos(std::vector<Sprite>& sprites, LightImage& field) {
  // Halos grow one sprite at a time, each taking from the field as the earlier ones left it.
  const std::uint64_t W = field.width, H = field.height;
  for (Sprite& s : sprites) {
    const double half = 0.5 * static_cast<double>(std::max(s.light.width, s.light.height));
    if (!(half >= 30.0)) continue;
    const Box b = box_of(s.x, s.y, 3.0 * half, W, H);
    LightImage grown{std::vector<Rgb>((b.x1 - b.x0) * (b.y1 - b.y0), Rgb{0, 0, 0}), b.x1 - b.x0,
                     b.y1 - b.y0};
    for (std::uint64_t r = 0; r < s.light.height; ++r) {
      for (std::uint64_t c = 0; c < s.light.width; ++c) {
        // The old light is copied to the same image position inside the wider box.
        grown.pixels[(s.top + r - b.y0) * grown.width + (s.left + c - b.x0)] =
            s.light.pixels[r * s.light.width + c];
      }
    }
    for (std::uint64_t py = b.y0; py < b.y1; ++py) {
      for (std::uint64_t px = b.x0; px < b.x1; ++px) {
        const double d = std::hypot(static_cast<double>(px) - s.x, static_cast<double>(py) - s.y);
        // Light is moved, not copied, so field plus sprite keeps its sum: with half 30, a pixel 60
        // away has t 0.5 and gives up half its field light.
        const auto a = weight_at(d, half, 3.0 * half);
        if (!a) continue;
        Rgb& fp = field.pixels[py * W + px];
        Rgb& sp = grown.pixels[(py - b.y0) * grown.width + (px - b.x0)];
        for (int k = 0; k < 3; ++k) {
          const float moved = *a * fp[k];
          sp[k] += moved;
          fp[k] -= moved;
        }
      }
    }
    s.light = std::move(grown);
    s.left = b.x0;
    s.top = b.y0;
  }
}

// Adds the sprites at the background distance (within the tolerance) to the far field; the
// others, which fly.
std::vector<Sprite> merge_background_sprites(std::vector<Sprite>& sprites, LightImage& far,
                                             double background_pc, double far_tolerance) {
  const std::uint64_t W = far.width;
  std::vector<Sprite> flying_sprites;
  for (Sprite& s : sprites) {
    // The tolerance is relative: background 1000 with tolerance 0.05 merges distances from 950 to
    // 1050.
    if (std::abs(s.distance - background_pc) > background_pc * far_tolerance) {
      flying_sprites.push_back(std::move(s));
      continue;
    }
    for (std::uint64_t r = 0; r < s.light.height; ++r) {
      for (std::uint64_t c = 0; c < s.light.width; ++c) {
        Rgb& p = far.pixels[(s.top + r) * W + s.left + c];
        const Rgb& v = s.light.pixels[r * s.light.width + c];
        for (int k = 0; k < 3; ++k) p[k] += v[k];
      }
    }
  }
  return flying_sprites;
}

// The distances the renderer reads: the far star depth (the 90th percentile of the flying
// sprites, at least the background) and the obscured depth (the median of the nearer ones when
// ten or more, else 0.9 of the background).
void set_depths(Scene& scene, const std::vector<Sprite>& flying_sprites, double background_pc,
                double unmatched_pc, double pixels_per_radian) {
  scene.far_depth = background_pc;
  scene.star_depth = unmatched_pc;
  scene.focal = pixels_per_radian;
  scene.far_star_depth = background_pc;
  // p90 is the sorted distance at index size*9/10, index 22 of 25; when either value is NaN, p90
  // is used.
  if (!flying_sprites.empty()) {
    std::vector<double> d;
    for (const Sprite& s : flying_sprites) d.push_back(s.distance);
    std::sort(d.begin(), d.end(), quorb_base::TotalLess{});
    const double p90 = d[d.size() * 9 / 10];
    const double m = std::max(p90, background_pc);
    scene.far_star_depth = std::isnan(m) || std::isnan(p90) ? p90 : m;
  }
  std::vector<double> nearer;
  for (const Sprite& s : flying_sprites) {
    // Only sprites without keep_distance that are nearer than the background count; the median is
    // the upper one, at index size/2.
    if (!s.keep_distance && s.distance < background_pc) nearer.push_back(s.distance);
  }
  if (nearer.size() >= 10) {
    std::sort(nearer.begin(), nearer.end(), quorb_base::TotalLess{});
    scene.obscured_depth = nearer[nearer.size() / 2];
  } else {
    scene.obscured_depth = 0.9 * background_pc;
  }
}

}  // namespace

// Takes 8 samples per pixel of radius, at least 8, so radius 0 samples the centre 8 times;
// off-image samples are skipped and the median light sum of the rest is returned, 0 when none
// remain.
float ring_light(const LightImage& image, std::uint64_t r, double x, double y) {
  std::uint64_t n = 8 * r;
  if (n < 9) n = 8;
  std::vector<float> sums;
  sums.reserve(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const double theta = static_cast<double>(j) / static_cast<double>(n) * 2.0 * std::numbers::pi;
    const std::int64_t px = round_away(x + static_cast<double>(r) * std::cos(theta));
    const std::int64_t py = round_away(y + static_cast<double>(r) * std::sin(theta));
    if (px < 0 || py < 0 || px >= static_cast<std::int64_t>(image.width) ||
        py >= static_cast<std::int64_t>(image.height)) {
      continue;
    }
    sums.push_back(sum_of(
        image.pixels[static_cast<std::size_t>(py) * image.width + static_cast<std::size_t>(px)]));
  }
  return median(sums);
}

Scene new_scene(const LightImage& starless, const LightImage& stars, std::span<const Star> list,
                const SpriteOptions& options, double background_pc, double unmatched_pc,
                double pixels_per_radian) {
  // The two images are indexed alike throughout, so their sizes must match.
  if (starless.width != stars.width || starless.height != stars.height) {
    throw std::logic_error("the starless and star images must be the same size");
  }
  const std::uint64_t W = stars.width, H = stars.height;
  const Threshold threshold = star_threshold(stars, options);
  const std::vector<Footprint> prints = footprints(stars, list, options, threshold);
  const std::vector<std::size_t> kept = unsuppressed(list, prints);
  const LightModel model(stars, prints, kept);
  const std::size_t flying =
      options.max_stars ? std::min<std::size_t>(kept.size(), *options.max_stars) : kept.size();
  std::vector<Sprite> sprites = cut_sprites(model, list, prints, kept, flying, W, H, background_pc);
  LightImage field = star_field(stars, model, sprites, kept.size(), options.drop_small_stars);
  // Halos grow after the field is cut, so they take light left in the field, and merging comes
  // after, so merged sprites carry their halos.
  grow_halos(sprites, field);
  // The far field starts as the starless image and gains the merged sprites.
  LightImage far = starless;
  std::vector<Sprite> flying_sprites =
      merge_background_sprites(sprites, far, background_pc, options.far_tolerance);
  Scene scene;
  set_depths(scene, flying_sprites, background_pc, unmatched_pc, pixels_per_radian);
  scene.far_field = Pyramid::create(std::move(far));
  scene.second_layer = Pyramid::create(std::move(field));
  scene.sprites = std::make_shared<const std::vector<Sprite>>(std::move(flying_sprites));
  scene.planes = std::make_shared<const std::vector<Plane>>();
  return scene;
}

// Each sprite without keep_distance whose centre rounds to non-negative pixels goes to the first
// plane within 2% of its distance whose mask covers that pixel, so depth 500 takes distances 490
// to 510; the -0.5 bound keeps the rounding non-negative.
Scene with_planes(Scene scene, std::vector<Plane> planes) {
  std::vector<Sprite> staying;
  std::vector<std::vector<const Sprite*>> taken(planes.size());
  const std::vector<Sprite>& all = scene.sprite_list();
  // planes.size() marks a sprite that stays a sprite.
  std::vector<std::size_t> owner(all.size(), planes.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Sprite& s = all[i];
    if (s.keep_distance || !(s.x >= -0.5 && s.y >= -0.5)) continue;
    const auto px = static_cast<std::uint64_t>(round_away(s.x));
    const auto py = static_cast<std::uint64_t>(round_away(s.y));
    for (std::size_t p = 0; p < planes.size(); ++p) {
      if (0.02 * planes[p].depth >= std::abs(s.distance - planes[p].depth) &&
          planes[p].mask.covers(px, py)) {
        owner[i] = p;
        taken[p].push_back(&s);
        break;
      }
    }
  }
  for (std::size_t p = 0; p < planes.size(); ++p) {
    if (taken[p].empty()) continue;
    Plane& plane = planes[p];
    const LightImage& base = plane.light.levels.at(0);
    // The plane's light box widens to the union of its own box and its taken sprites' boxes.
    std::uint64_t x0 = plane.box_x, y0 = plane.box_y;
    std::uint64_t x1 = plane.box_x + base.width, y1 = plane.box_y + base.height;
    for (const Sprite* s : taken[p]) {
      x0 = std::min(x0, s->left);
      y0 = std::min(y0, s->top);
      x1 = std::max(x1, s->left + s->light.width);
      y1 = std::max(y1, s->top + s->light.height);
    }
    LightImage merged{std::vector<Rgb>((x1 - x0) * (y1 - y0), Rgb{0, 0, 0}), x1 - x0, y1 - y0};
    const auto add = [&](const LightImage& img, std::uint64_t left, std::uint64_t top) {
      for (std::uint64_t r = 0; r < img.height; ++r) {
        for (std::uint64_t c = 0; c < img.width; ++c) {
          Rgb& d = merged.pixels[(top + r - y0) * merged.width + (left + c - x0)];
          const Rgb& v = img.pixels[r * img.width + c];
          for (int k = 0; k < 3; ++k) d[k] += v[k];
        }
      }
    };
    add(base, plane.box_x, plane.box_y);
    for (const Sprite* s : taken[p]) add(s->light, s->left, s->top);
    plane.box_x = x0;
    plane.box_y = y0;
    // The summed light is rebuilt as a pyramid from the widened box.
    plane.light = Pyramid::down_to_a_pixel(std::move(merged));
    plane.carries_light = true;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (owner[i] == planes.size()) staying.push_back(all[i]);
  }
  // Replaced only now because taken points into the old sprite list.
  scene.sprites = std::make_shared<const std::vector<Sprite>>(std::move(staying));
  scene.planes = std::make_shared<const std::vector<Plane>>(std::move(planes));
  return scene;
}

}  // namespace quorb_parallax::scene
