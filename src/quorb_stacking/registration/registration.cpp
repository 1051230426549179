// Star registration: detection plane, spatial index, triangles, votes, fits and the registrar.
#include "quorb_stacking/registration/registration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_stacking::registration {
namespace {

// Lower bound on the spread and scale accepted in fit_similarity.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Fixed chunks keep the reduction order independent of the thread count.
constexpr std::size_t kChunk = 1 << 16;

Error registration_error(std::string text) {
  return Error::with_message(Error::Kind::kRegistration, std::move(text));
}

// Packs the cell x into the high 32 bits and the cell y into the low 32 bits. Negative cells keep
// their two's-complement bits, so −1 and 1 get different keys.
std::uint64_t cell_key(std::int64_t cx, std::int64_t cy) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) |
         static_cast<std::uint32_t>(cy);
}

// Floors the coordinate divided by the cell side: with cell 1.5, x = 4.0 lands in cell 2.
// Saturation keeps huge coordinates within 32 bits.
std::int32_t cell_of(double v, double cell) {
  return quorb_base::saturating_cast<std::int32_t>(std::floor(v / cell));
}

// Nearest integer with halves away from zero, saturated to 32 bits (NaN to 0).
std::int32_t vote_bin(double v) {
  return quorb_base::saturating_cast<std::int32_t>(std::round(v));
}

// Squared distance between where the transform sends the frame star and its reference partner.
double squared_residual(const SimilarityTransform& t, const DetectedStar& f,
                        const DetectedStar& r) {
  const auto [x, y] = t.apply(f.x, f.y);
  const double dx = x - r.x;
  const double dy = y - r.y;
  return dx * dx + dy * dy;
}

// How far the transform moves the given point. A pure translation by (3, 4) drifts every point by
// 5.
double centre_drift(const SimilarityTransform& t, double cx, double cy) {
  const auto [x, y] = t.apply(cx, cy);
  return std::hypot(x - cx, y - cy);
}

// The detection plane, row by row: the luminance of the image (the samples themselves for one
// channel), its finite values mapped to [0, 1] by their range and everything else to 0. The
// range comes first, from one pass on the pool; the rows are then made where detection asks.
class DetectionRows {
 public:
  // Colour images are read as three samples per pixel. Chunk ranges are found in parallel and then
  // merged in chunk order.
  explicit DetectionRows(const quorb_raster::LinearImage& image)
      : samples_(image.samples()), mono_(image.channels() == 1), width_(image.width()) {
    const std::size_t n = mono_ ? samples_.size() : samples_.size() / 3;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    // Each chunk starts empty (+∞, −∞), so a chunk without finite values changes nothing in the
    // merge.
    std::vector<std::pair<double, double>> ranges(chunks, {INFINITY, -INFINITY});
    quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) {
        auto& [mn, mx] = ranges[c];
        const std::size_t end = std::min(n, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) {
          const double v = luminance(i);
          if (!std::isfinite(v)) continue;
          if (v < mn) mn = v;
          if (v > mx) mx = v;
        }
      }
    });
    for (const auto& [lo, hi] : ranges) {
      if (lo < mn_) mn_ = lo;
      if (hi > mx_) mx_ = hi;
    }
    // Flat when no finite value was seen (mn_ stays +∞) or all values are equal; every row is then
    // all zeros.
    flat_ = !std::isfinite(mn_) || mn_ >= mx_;
    range_ = mx_ - mn_;
  }

  void row(std::uint32_t y, float* out) const {
    const std::size_t first = std::size_t{y} * width_;
    for (std::size_t x = 0; x < width_; ++x) {
      const double v = luminance(first + x);
      // With mn 100 and mx 300, a value of 150 becomes 0.25.
      out[x] = flat_ || !std::isfinite(v) ? 0.0F : static_cast<float>((v - mn_) / range_);
    }
  }

 private:
  // Colour pixels use the Rec. 709 luma weights, nested through fma.
  float luminance(std::size_t i) const noexcept {
    if (mono_) return samples_[i];
    return std::fma(samples_[3 * i], 0.2126F,
                    std::fma(samples_[3 * i + 1], 0.7152F, samples_[3 * i + 2] * 0.0722F));
  }

  std::span<const float> samples_;
  bool mono_;
  std::size_t width_;
  double mn_ = INFINITY;
  double mx_ = -INFINITY;
  bool flat_ = true;
  double range_ = 0.0;
};

}  // namespace

// Rotates and scales about the origin, then translates. With scale 1, rotation 0 and translation
// (2, −3), the point (10, 10) maps to (12, 7).
std::pair<double, double> SimilarityTransform::apply(double x, double y) const noexcept {
  const double c = scale * std::cos(rotation);
  const double s = scale * std::sin(rotation);
  return {c * x - s * y + translation_x, s * x + c * y + translation_y};
}

// Holds the cosine and sine of the rotation divided by the scale, with the forward translation
// unchanged.
SimilarityInverse SimilarityTransform::inverse_map() const noexcept {
  return {std::cos(rotation) / scale, std::sin(rotation) / scale, translation_x, translation_y};
}

// Stores indices into `stars`, so nearest_within must be given the same span.
StarSpatialIndex::StarSpatialIndex(std::span<const DetectedStar> stars, double cell) : cell_(cell) {
  for (std::size_t i = 0; i < stars.size(); ++i)
    cells_[cell_key(cell_of(stars[i].x, cell), cell_of(stars[i].y, cell))].push_back(i);
}

// Searches the 3 × 3 cells around the query point, which covers the whole radius only when the
// radius is at most the cell side. Returns the index and squared distance of the nearest star
// within the radius; equal distances go to the lower index.
std::optional<std::pair<std::size_t, double>> StarSpatialIndex::nearest_within(
    std::span<const DetectedStar> stars, double x, double y, double radius) const {
  const std::int64_t cx = cell_of(x, cell_);
  const std::int64_t cy = cell_of(y, cell_);
  const double limit = radius * radius;
  std::optional<std::pair<std::size_t, double>> best;
  for (std::int64_t dy = -1; dy <= 1; ++dy) {
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      // Cells beyond the saturated range hold no stars.
      const std::int64_t kx = cx + dx;
      const std::int64_t ky = cy + dy;
      if (kx < std::numeric_limits<std::int32_t>::min() ||
          kx > std::numeric_limits<std::int32_t>::max() ||
          ky < std::numeric_limits<std::int32_t>::min() ||
          ky > std::numeric_limits<std::int32_t>::max())
        continue;
      const auto it = cells_.find(cell_key(kx, ky));
      if (it == cells_.end()) continue;
      for (const std::size_t i : it->second) {
        const double ex = x - stars[i].x;
        const double ey = y - stars[i].y;
        const double d2 = ex * ex + ey * ey;
        // The negated test also skips NaN distances.
        if (!(d2 <= limit)) continue;
        if (!best || d2 < best->second || (d2 == best->second && i < best->first)) best = {i, d2};
      }
    }
  }
  return best;
}

// Returns no stars for an empty image, for more than 2³² − 1 pixels, or for sides that do not fit
// 32 bits.
std::vector<DetectedStar> detect(const quorb_raster::LinearImage& image, std::uint64_t limit,
                                 float sigma) {
  const auto width = static_cast<std::uint32_t>(image.width());
  const auto height = static_cast<std::uint32_t>(image.height());
  const std::uint64_t count = std::uint64_t{width} * height;
  if (width == 0 || height == 0 || count > std::numeric_limits<std::uint32_t>::max() ||
      image.width() != width || image.height() != height)
    return {};
  // The range pass runs here, before any row is requested.
  const DetectionRows rows(image);
  const quorb::detect::DetectOptions options{
      .max_stars = limit,
      .tile_size = 64,
      .sigma = sigma,
      .min_area = 3,
      .max_area = 20000,
      .max_elongation = 2.5F,
      .ignore_border = 0,
      .input = quorb::detect::DetectInput::kLuma32F,
  };
  // Made a band at a time: no full-size detection plane is held.
  return quorb::detect::detect_stars_luma_rows(
      [&rows](std::uint32_t y, float* out) { rows.row(y, out); }, width, height, options);
}

// Uses every triple of the first m stars, where m = min(n, the star count, triangle_stars): m = 20
// gives 1140 triples. Each triangle keeps two side ratios as its shape descriptor. Its vertices
// are listed opposite the shortest, middle and longest sides, so matching triangles pair vertices
// by role.
std::vector<Triangle> triangles(std::span<const DetectedStar> stars, std::size_t n,
                                std::uint64_t triangle_stars) {
  const std::size_t m =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::min(n, stars.size()), triangle_stars));
  std::vector<Triangle> out;
  auto dist = [&](std::size_t p, std::size_t q) {
    return std::hypot(stars[p].x - stars[q].x, stars[p].y - stars[q].y);
  };
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j)
      for (std::size_t k = j + 1; k < m; ++k) {
        std::pair<double, std::size_t> sides[3] = {
            {dist(j, k), i}, {dist(i, k), j}, {dist(i, j), k}};
        // Each side goes with the vertex opposite it. The stable total order keeps equal sides in
        // i, j, k order, so vertex roles are deterministic.
        std::stable_sort(std::begin(sides), std::end(sides), [](const auto& l, const auto& r) {
          return quorb_base::total_less(l.first, r.first);
        });
        const double longest = sides[2].first;
        // Triangles whose longest side is under 8 pixels, or NaN, are skipped.
        if (!(longest >= 8.0)) continue;
        const double short_ratio = sides[0].first / longest;
        // Very thin triangles, with shortest side under 0.12 of the longest, are skipped.
        if (!(short_ratio >= 0.12)) continue;
        out.push_back({short_ratio, sides[1].first / longest, sides[0].second, sides[1].second,
                       sides[2].second});
      }
  return out;
}

// Least-squares similarity through the centroids. a and b are the dot and cross sums over the
// frame spread s, giving scale hypot(a, b) and rotation atan2(b, a). For frame (0,0), (1,0)
// against reference (5,5), (5,6): a = 0, b = 1, so scale 1, rotation π/2, translation (5, 5).
std::expected<SimilarityTransform, Error> fit_similarity(std::span<const StarPair> pairs,
                                                         std::span<const DetectedStar> frame,
                                                         std::span<const DetectedStar> reference) {
  if (pairs.size() < 2) return std::unexpected(registration_error("need at least two point pairs"));
  double fx = 0, fy = 0, rx = 0, ry = 0;
  for (const auto& [i, j] : pairs) {
    fx += frame[i].x;
    fy += frame[i].y;
    rx += reference[j].x;
    ry += reference[j].y;
  }
  const auto n = static_cast<double>(pairs.size());
  fx /= n;
  fy /= n;
  rx /= n;
  ry /= n;
  double a = 0, b = 0, s = 0;
  for (const auto& [i, j] : pairs) {
    const double mx = frame[i].x - fx;
    const double my = frame[i].y - fy;
    const double ux = reference[j].x - rx;
    const double uy = reference[j].y - ry;
    a += mx * ux + my * uy;
    b += mx * uy - my * ux;
    s += mx * mx + my * my;
  }
  // A zero spread means all frame stars of the pairs coincide.
  if (s <= kEpsilon) return std::unexpected(registration_error("degenerate matched star geometry"));
  a /= s;
  b /= s;
  const double scale = std::hypot(a, b);
  if (scale <= kEpsilon || !std::isfinite(scale))
    return std::unexpected(registration_error("invalid similarity scale"));
  // The translation sends the frame centroid onto the reference centroid.
  return SimilarityTransform{scale, std::atan2(b, a), rx - a * fx + b * fy, ry - b * fx - a * fy};
}

// Each frame star is mapped and paired with its nearest reference star within the radius.
// Candidates are then accepted from the closest up, so each star on either side is used at most
// once.
std::vector<StarPair> matched_pairs(const SimilarityTransform& transform,
                                    std::span<const DetectedStar> frame,
                                    std::span<const DetectedStar> reference, double radius,
                                    const StarSpatialIndex& index) {
  struct Candidate {
    double d2;
    std::size_t i;
    std::size_t j;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const auto [x, y] = transform.apply(frame[i].x, frame[i].y);
    if (const auto hit = index.nearest_within(reference, x, y, radius))
      candidates.push_back({hit->second, i, hit->first});
  }
  // The stable sort lets equal distances keep frame order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& l, const auto& r) { return quorb_base::total_less(l.d2, r.d2); });
  std::vector<bool> frame_taken(frame.size(), false);
  std::vector<bool> reference_taken(reference.size(), false);
  std::vector<StarPair> out;
  for (const auto& c : candidates) {
    if (frame_taken[c.i] || reference_taken[c.j]) continue;
    frame_taken[c.i] = true;
    reference_taken[c.j] = true;
    out.emplace_back(c.i, c.j);
  }
  return out;
}

// Keeps the transform with the most one-to-one matches, then the lower sum of squared residuals.
// Strict comparisons let the earlier transform win an exact tie, and fewer than `minimum` matches
// never replace `best`. The pairs are kept for refinement.
void retain_scored_transform(std::optional<ScoredTransform>& best,
                             const SimilarityTransform& transform,
                             std::span<const DetectedStar> frame,
                             std::span<const DetectedStar> reference, double radius,
                             const StarSpatialIndex& index, std::uint64_t minimum) {
  auto pairs = matched_pairs(transform, frame, reference, radius, index);
  if (pairs.size() < minimum) return;
  double ssr = 0;
  for (const auto& [i, j] : pairs) ssr += squared_residual(transform, frame[i], reference[j]);
  const std::uint64_t matched = pairs.size();
  if (!best || matched > best->matched ||
      (matched == best->matched && ssr < best->squared_residuals))
    best = ScoredTransform{transform, matched, ssr, std::move(pairs)};
}

// Every frame–reference pair within the drift limit votes its offset into bins of 2 × tolerance.
// With tolerance 1.5, the offset (7.2, −1.4) falls in bin (2, 0). Bins with at least
// minimum_matches votes are ordered by count, then key. At most min(maximum_candidates, 64) become
// pure translations at their mean offset.
std::vector<SimilarityTransform> translation_candidates(std::span<const DetectedStar> frame,
                                                        std::span<const DetectedStar> reference,
                                                        const RegistrationOptions& options,
                                                        double drift_limit) {
  struct Vote {
    std::uint64_t count = 0;
    double sum_dx = 0;
    double sum_dy = 0;
  };
  const double bin = 2.0 * options.match_tolerance_pixels;
  // Ordered by key, so the result does not depend on a hash.
  std::map<std::pair<std::int32_t, std::int32_t>, Vote> votes;
  for (const auto& f : frame)
    for (const auto& r : reference) {
      const double dx = r.x - f.x;
      const double dy = r.y - f.y;
      if (std::hypot(dx, dy) > drift_limit) continue;
      Vote& v = votes[{vote_bin(dx / bin), vote_bin(dy / bin)}];
      ++v.count;
      v.sum_dx += dx;
      v.sum_dy += dy;
    }
  std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, Vote>> kept;
  for (const auto& kv : votes)
    if (kv.second.count >= options.minimum_matches) kept.push_back(kv);
  std::sort(kept.begin(), kept.end(), [](const auto& l, const auto& r) {
    if (l.second.count != r.second.count) return l.second.count > r.second.count;
    return l.first < r.first;
  });
  const std::size_t take = static_cast<std::size_t>(
      std::min<std::uint64_t>({kept.size(), options.maximum_candidates, 64}));
  std::vector<SimilarityTransform> out;
  for (std::size_t k = 0; k < take; ++k) {
    const auto& v = kept[k].second;
    const auto count = static_cast<double>(v.count);
    out.push_back({1.0, 0.0, v.sum_dx / count, v.sum_dy / count});
  }
  return out;
}

// The drift limit is the larger of the pixel limit and the fraction of the longer side: 20 px and
// 0.05 on 4000 × 3000 give 200 px. The main index uses the match tolerance as its cell side and
// the warp index uses 2.0, matching the radii they are queried with.
Registrar::Registrar(RegistrationOptions options, std::vector<DetectedStar> stars,
                     std::vector<DetectedStar> warp_stars, std::uint64_t width,
                     std::uint64_t height)
    : options_(options),
      reference_stars_(std::move(stars)),
      warp_stars_(std::move(warp_stars)),
      star_index_(reference_stars_, options.match_tolerance_pixels),
      warp_star_index_(warp_stars_, 2.0),
      reference_width_(width),
      reference_height_(height),
      drift_limit_(std::max(
          options.maximum_drift_pixels,
          options.maximum_drift_fraction * static_cast<double>(std::max(width, height)))) {}

// Same limit as create() uses for detection: at least 2000 stars for the warp models.
std::uint64_t Registrar::star_limit() const noexcept {
  return options_.model == RegistrationModel::kSimilarity
             ? options_.maximum_stars
             : std::max<std::uint64_t>(options_.maximum_stars, 2000);
}

// Warp models detect at the larger limit and keep the full list for warp fitting. The similarity
// stars are trimmed to the first maximum_stars of that list.
std::expected<Registrar, Error> Registrar::create(const quorb_raster::LinearImage& image,
                                                  const RegistrationOptions& options) {
  QUORB_TRY(options.validate());
  const bool warp_model = options.model != RegistrationModel::kSimilarity;
  const std::uint64_t limit =
      warp_model ? std::max<std::uint64_t>(options.maximum_stars, 2000) : options.maximum_stars;
  std::vector<DetectedStar> stars = detect(image, limit, options.detection_sigma);
  std::vector<DetectedStar> warp_stars;
  if (warp_model) {
    warp_stars = stars;
    if (stars.size() > options.maximum_stars)
      stars.resize(static_cast<std::size_t>(options.maximum_stars));
  }
  // At least 3 stars, the minimum for a triangle, whatever minimum_matches says.
  const std::uint64_t needed = std::max<std::uint64_t>(3, options.minimum_matches);
  if (stars.size() < needed)
    return std::unexpected(
        registration_error("reference frame has only " + std::to_string(stars.size()) +
                           " usable stars; need at least " + std::to_string(needed)));
  Registrar r(options, std::move(stars), std::move(warp_stars), image.width(), image.height());
  r.reference_triangles_ =
      triangles(r.reference_stars_, r.reference_stars_.size(), options.triangle_stars);
  if (r.reference_triangles_.empty())
    return std::unexpected(
        registration_error("reference stars do not form a usable nondegenerate triangle"));
  return r;
}

// Uses only the first maximum_stars frame stars. Translation votes are scored first, then
// triangle-match hypotheses. The best result is refined by two rounds of fit and rematch and
// checked again against the match and drift limits. A warp fit over all frame stars may then
// replace the figures.
std::expected<RegistrationResult, Error> Registrar::register_frame(
    std::span<const DetectedStar> frame_stars) const {
  const auto& o = options_;
  const double tol = o.match_tolerance_pixels;
  const std::uint64_t needed = std::max<std::uint64_t>(3, o.minimum_matches);
  const auto frame = frame_stars.first(
      static_cast<std::size_t>(std::min<std::uint64_t>(frame_stars.size(), o.maximum_stars)));
  if (frame.size() < needed)
    return std::unexpected(
        registration_error("source frame has only " + std::to_string(frame.size()) +
                           " usable stars; need at least " + std::to_string(needed)));
  const std::span<const DetectedStar> reference = reference_stars_;
  const double cx = static_cast<double>(reference_width_) / 2.0;
  const double cy = static_cast<double>(reference_height_) / 2.0;

  std::optional<ScoredTransform> best;
  for (const auto& t : translation_candidates(frame, reference, o, drift_limit_))
    retain_scored_transform(best, t, frame, reference, tol, star_index_, o.minimum_matches);

  std::vector<std::pair<double, SimilarityTransform>> hypotheses;
  const double descriptor_limit = 2.0 * o.descriptor_tolerance;
  for (const auto& ft : triangles(frame, frame.size(), o.triangle_stars)) {
    for (const auto& rt : reference_triangles_) {
      // L1 distance between the two shape ratios; the limit is twice the descriptor tolerance.
      const double d =
          std::abs(ft.short_ratio - rt.short_ratio) + std::abs(ft.middle_ratio - rt.middle_ratio);
      if (!(d <= descriptor_limit)) continue;
      const StarPair pairs[3] = {{ft.a, rt.a}, {ft.b, rt.b}, {ft.c, rt.c}};
      const auto fit = fit_similarity(pairs, frame, reference);
      if (!fit) continue;
      // Only hypotheses near unit scale whose centre drift is within the limit are kept.
      if (std::abs(fit->scale - 1.0) <= o.scale_tolerance &&
          centre_drift(*fit, cx, cy) <= drift_limit_)
        hypotheses.emplace_back(d, *fit);
    }
  }
  // The closest shapes are tried first, up to maximum_candidates.
  std::stable_sort(hypotheses.begin(), hypotheses.end(), [](const auto& l, const auto& r) {
    return quorb_base::total_less(l.first, r.first);
  });
  const std::size_t tried =
      static_cast<std::size_t>(std::min<std::uint64_t>(hypotheses.size(), o.maximum_candidates));
  for (std::size_t h = 0; h < tried; ++h)
    retain_scored_transform(best, hypotheses[h].second, frame, reference, tol, star_index_,
                            o.minimum_matches);

  if (!best)
    return std::unexpected(registration_error("no registration transform within the configured " +
                                              quorb_base::format_fixed(drift_limit_, 1) +
                                              "px drift reached the match threshold"));

  // Refits on the best pairs, rematches, then repeats, so p2 reflects the final transform t2.
  QUORB_ASSIGN_OR_RETURN(const SimilarityTransform t1,
                         fit_similarity(best->pairs, frame, reference));
  const auto p1 = matched_pairs(t1, frame, reference, tol, star_index_);
  QUORB_ASSIGN_OR_RETURN(const SimilarityTransform t2, fit_similarity(p1, frame, reference));
  const auto p2 = matched_pairs(t2, frame, reference, tol, star_index_);
  if (p2.size() < o.minimum_matches)
    return std::unexpected(registration_error("refined transform lost too many matches"));
  // Drift is checked again because refitting can move the transform past the limit.
  const double drift = centre_drift(t2, cx, cy);
  if (drift > drift_limit_)
    return std::unexpected(registration_error(
        "refined transform drift " + quorb_base::format_fixed(drift, 3) +
        "px exceeds the configured " + quorb_base::format_fixed(drift_limit_, 3) + "px maximum"));
  double ssr = 0;
  for (const auto& [i, j] : p2) ssr += squared_residual(t2, frame[i], reference[j]);
  // With 4 pairs and ssr 1.0, rms is sqrt(0.25) = 0.5.
  RegistrationResult result{.warp = std::nullopt,
                            .transform = t2,
                            .matched_stars = p2.size(),
                            .rms_pixels = std::sqrt(ssr / static_cast<double>(p2.size())),
                            .drift_pixels = drift};
  // A failed warp fit, or the similarity model, keeps the similarity figures.
  if (auto fitted = fit_warp(t2, frame_stars)) {
    result.matched_stars = fitted->pairs;
    result.rms_pixels = fitted->rms_pixels;
    result.warp = std::move(fitted->warp);
  }
  return result;
}

// Order 1 for the affine model, 2 otherwise. Each pair stores reference then frame coordinates;
// outliers are handled in fit_warp_with_rejection.
std::optional<WarpFit> Registrar::fit_warp(const SimilarityTransform& transform,
                                           std::span<const DetectedStar> frame_stars) const {
  if (options_.model == RegistrationModel::kSimilarity) return std::nullopt;
  const std::uint8_t order = options_.model == RegistrationModel::kAffine ? 1 : 2;
  std::vector<WarpStarPair> pairs;
  for (const auto& f : frame_stars) {
    const auto [x, y] = transform.apply(f.x, f.y);
    // Not one-to-one: a reference star may pair with several frame stars.
    if (const auto hit = warp_star_index_.nearest_within(warp_stars_, x, y, 2.0)) {
      const DetectedStar& r = warp_stars_[hit->first];
      pairs.push_back({r.x, r.y, f.x, f.y});
    }
  }
  return fit_warp_with_rejection(order, reference_width_, reference_height_, std::move(pairs));
}

}  // namespace quorb_stacking::registration
