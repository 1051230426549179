// Dark-cloud planes: matching catalogued dark nebulae to found clouds, sorting the Gaia stars
// into clouds and clear sky, the focus object's own dust, and the naming and dating of planes.
#include "quorb_parallax/pipeline/cloud_planes.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quorb_base/float_format.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_parallax::pipeline {
namespace {

// Whole parsecs with no decimals, for report and basis texts.
std::string pc(double v) {
  return quorb_base::format_fixed(v, 0);
}

// Gives texts such as "Gaia star counts, 12 stars in front, 300-450 pc".
std::string counted_basis(const cloud::StarCountDistance& d) {
  return "Gaia star counts, " + std::to_string(d.in_front) + " stars in front, " + pc(d.low_pc) +
         "-" + pc(d.high_pc) + " pc";
}

// Area of a cell box as (index 2 minus index 0) times (index 3 minus index 1).
double rect_area(const std::array<std::size_t, 4>& r) {
  return static_cast<double>(r[2] - r[0]) * static_cast<double>(r[3] - r[1]);
}

/// The union box of two regions, each pixel the larger weight.
plane::Region merged(const plane::Region& a, const plane::Region& b) {
  plane::Region out;
  out.x0 = std::min(a.x0, b.x0);
  out.y0 = std::min(a.y0, b.y0);
  // Ends are exclusive, so the union box runs from the smaller start to the larger end on each
  // axis.
  const std::uint64_t x1 = std::max(a.x0 + a.width, b.x0 + b.width);
  const std::uint64_t y1 = std::max(a.y0 + a.height, b.y0 + b.height);
  out.width = x1 - out.x0;
  out.height = y1 - out.y0;
  out.mask.resize(out.width * out.height);
  for (std::uint64_t y = out.y0; y < y1; ++y) {
    for (std::uint64_t x = out.x0; x < x1; ++x) {
      // Every pixel of the union box reads both regions, including pixels that lie outside one of
      // them.
      out.mask[(y - out.y0) * out.width + (x - out.x0)] = std::max(a.at(x, y), b.at(x, y));
    }
  }
  return out;
}

}  // namespace

// Names are joined as "A", "A and B" or "A, B and C", with no comma before "and".
std::string joined_names(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

std::vector<PlaneToLift> cloud_planes(const cloud::Clouds* clouds,
                                      std::vector<DarkNebula> dark_nebulae,
                                      const std::vector<GaiaPoint>& stars, const Focus& focus,
                                      const Reporter& reporter) {
  std::vector<PlaneToLift> out;
  std::vector<DarkNebula> unmatched;
  std::vector<double> clear_stars;
  double clear_area = 0.0;
  const double F = focus.distance_pc;
  if (clouds != nullptr) {
    const cloud::Clouds& c = *clouds;
    const std::size_t N = c.count;
    const auto W = static_cast<double>(c.width), H = static_cast<double>(c.height);
    // Maps a pixel position to its cell index, clamping to the last row and column so that a
    // partial edge cell still counts.
    const auto cell_at = [&](double x, double y) {
      const std::size_t row =
          std::min(c.rows - 1, quorb_base::saturating_cast<std::size_t>(std::floor(y / c.cell)));
      const std::size_t col =
          std::min(c.columns - 1, quorb_base::saturating_cast<std::size_t>(std::floor(x / c.cell)));
      return row * c.columns + col;
    };
    // 1. Matching the catalogued dark nebulae.
    std::vector<std::vector<DarkNebula>> matched(N);
    // Samples every quarter cell, at least every pixel: a 10 px cell gives a step of 2.
    const auto step = std::max<std::uint64_t>(
        1, quorb_base::saturating_cast<std::uint64_t>(std::floor(0.25 * c.cell)));
    for (DarkNebula& nebula : dark_nebulae) {
      const plane::Region& r = nebula.region;
      double total = 0.0;
      std::vector<double> share(N, 0.0);
      for (std::uint64_t y = r.y0; y < r.y0 + r.height; y += step) {
        for (std::uint64_t x = r.x0; x < r.x0 + r.width; x += step) {
          const auto w = static_cast<double>(r.at(x, y));
          // Zero and NaN weights are skipped.
          if (!(w > 0.0)) continue;
          total += w;
          const double cx = static_cast<double>(x) + 0.5, cy = static_cast<double>(y) + 0.5;
          // Samples whose centre falls outside the image add to the total but to no cloud's share.
          if (cx < W && cy < H) {
            const std::size_t label = c.labels[cell_at(cx, cy)];
            if (label != cloud::Clouds::kNone) share[label] += w;
          }
        }
      }
      std::size_t best = 0;
      for (std::size_t l = 1; l < N; ++l) {
        // Largest share wins, the later label on a tie; with no clouds the share is never read,
        // because N > 0 is tested first below.
        if (!quorb_base::total_less(share[l], share[best])) best = l;
      }
      // A nebula joins a cloud only when that cloud holds at least a quarter of its sampled
      // weight, for example 30 of 100.
      if (N > 0 && total > 0.0 && share[best] >= 0.25 * total) {
        matched[best].push_back(std::move(nebula));
      } else {
        unmatched.push_back(std::move(nebula));
      }
    }
    // 2. and 3. The stars by cloud core and clear sky; the clear-sky area.
    std::vector<std::vector<double>> cloud_stars(N);
    for (const GaiaPoint& s : stars) {
      if (!(s[0] >= 0.0 && s[0] < W && s[1] >= 0.0 && s[1] < H)) continue;
      const std::size_t k = cell_at(s[0], s[1]);
      // Stars in core cells count for their cloud and stars in clear cells for the sky; stars in
      // other cells are not counted.
      if (c.core[k]) {
        cloud_stars[c.labels[k]].push_back(s[2]);
      } else if (c.clear[k]) {
        clear_stars.push_back(s[2]);
      }
    }
    std::vector<double> area(N, 0.0), core_area(N, 0.0);
    for (std::size_t k = 0; k < c.labels.size(); ++k) {
      if (c.clear[k]) clear_area += rect_area(c.cells[k]);
      if (c.labels[k] != cloud::Clouds::kNone) {
        area[c.labels[k]] += rect_area(c.cells[k]);
        if (c.core[k]) core_area[c.labels[k]] += rect_area(c.cells[k]);
      }
    }
    // 4. The cloud under the focus point.
    std::size_t focus_cloud = cloud::Clouds::kNone;
    // The focus cloud is the labelled cell nearest the focus cell within a 5 by 5 block, by
    // squared cell distance; the first found in row order wins ties.
    if (focus.x >= 0.0 && focus.x < W && focus.y >= 0.0 && focus.y < H) {
      const std::size_t k = cell_at(focus.x, focus.y);
      const auto row = static_cast<std::int64_t>(k / c.columns);
      const auto col = static_cast<std::int64_t>(k % c.columns);
      std::int64_t best_d = -1;
      for (std::int64_t r = std::max<std::int64_t>(0, row - 2);
           r <= std::min<std::int64_t>(static_cast<std::int64_t>(c.rows) - 1, row + 2); ++r) {
        for (std::int64_t q = std::max<std::int64_t>(0, col - 2);
             q <= std::min<std::int64_t>(static_cast<std::int64_t>(c.columns) - 1, col + 2); ++q) {
          const std::size_t label =
              c.labels[static_cast<std::size_t>(r) * c.columns + static_cast<std::size_t>(q)];
          if (label == cloud::Clouds::kNone) continue;
          const std::int64_t d = (r - row) * (r - row) + (q - col) * (q - col);
          if (best_d < 0 || d < best_d) {
            best_d = d;
            focus_cloud = label;
          }
        }
      }
    }
    // 5. Largest cloud first.
    std::vector<std::size_t> order(N);
    std::iota(order.begin(), order.end(), 0);
    // Clouds are visited by descending area, equal areas keeping label order, so the numbering of
    // unnamed dust clouds follows size.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return quorb_base::total_less(area[b], area[a]);
    });
    std::size_t dust_clouds = 0;
    for (const std::size_t L : order) {
      std::vector<DarkNebula>& M = matched[L];
      std::vector<double> sums;
      for (const DarkNebula& n : M) sums.push_back(n.region.weight_sum());
      std::vector<std::size_t> idx(M.size());
      std::iota(idx.begin(), idx.end(), 0);
      // Within a cloud the heaviest nebula comes first and gives the plane its name.
      std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        return quorb_base::total_less(sums[b], sums[a]);
      });
      std::vector<DarkNebula> sorted;
      for (const std::size_t i : idx) sorted.push_back(std::move(M[i]));
      // Star-count dating runs only when needed, with the clear-sky area divided by the cloud's
      // core area.
      const auto dated = [&] {
        return cloud::counted_distance(cloud_stars[L], clear_stars, clear_area / core_area[L]);
      };
      // The cloud under the focus, or one holding a nebula that surrounds the focus, is the focus
      // object's own dust: it is only reported and never becomes a plane.
      const bool own =
          L == focus_cloud || std::any_of(sorted.begin(), sorted.end(),
                                          [](const DarkNebula& n) { return n.focus_inside; });
      std::vector<std::string> names;
      for (const DarkNebula& n : sorted) names.push_back(n.name);
      if (own) {
        if (const auto d = dated()) {
          note(reporter, "the Gaia star counts put the nebula's dust at " + pc(d->distance_pc) +
                             " pc (" + pc(d->low_pc) + "-" + pc(d->high_pc) + "), " +
                             std::to_string(d->in_front) + " stars in front of it");
        }
        if (!sorted.empty()) {
          // A single name takes the verb with "s": "X lies ... and stays", but "X and Y lie ...
          // and stay".
          const char* s = sorted.size() == 1 ? "s" : "";
          note(reporter, joined_names(names) + " lie" + s + " in the nebula's own dust and stay" +
                             s + " with it");
        }
        continue;
      }
      double distance = 0.0, upper = 0.0;
      std::string basis;
      // A catalog basis on the heaviest dated nebula beats star counts; a cloud with neither is
      // skipped.
      const auto with_basis = std::find_if(sorted.begin(), sorted.end(),
                                           [](const DarkNebula& n) { return n.basis.has_value(); });
      if (with_basis != sorted.end()) {
        distance = upper = with_basis->distance_pc;
        basis = *with_basis->basis;
      } else if (const auto d = dated()) {
        distance = d->distance_pc;
        upper = d->high_pc;
        basis = counted_basis(*d);
      } else {
        continue;
      }
      // The plane must be clearly in front: with F = 400 the distance must be at most 340 and the
      // upper bound below 400. A catalog basis makes the upper bound equal to the distance.
      if (!(distance <= 0.85 * F && upper < F)) continue;
      std::optional<plane::Region> region = c.region(L);
      if (!region) continue;
      // The matched nebula regions are merged into the cloud's region, so the plane covers both.
      for (const DarkNebula& n : sorted) region = merged(*region, n.region);
      PlaneToLift p;
      if (!sorted.empty()) {
        p.name = sorted[0].name;
        p.object = sorted[0].name;
        if (sorted.size() >= 2) {
          const std::vector<std::string> others(names.begin() + 1, names.end());
          const char* s = others.size() == 1 ? "s" : "";
          note(reporter, joined_names(others) + " lie" + s + " in " + names[0] +
                             "'s dust and move" + s + " with it");
        }
      } else {
        // Unnamed planes are numbered 1, 2 and so on, in the order they are accepted.
        p.name = "dust cloud " + std::to_string(++dust_clouds);
      }
      p.region = std::move(*region);
      p.basis = std::move(basis);
      p.distance_pc = distance;
      p.dark = true;
      out.push_back(std::move(p));
    }
  } else {
    // Without clouds, every catalogued dark nebula goes through the lone path below.
    unmatched = std::move(dark_nebulae);
  }
  // B. The lone catalogued dark nebulae.
  for (DarkNebula& n : unmatched) {
    // Dark nebulae around the focus never become lone planes.
    if (n.focus_inside) continue;
    double distance = n.distance_pc;
    std::string basis;
    if (n.basis) {
      basis = *n.basis;
    } else if (clouds != nullptr) {
      std::vector<double> inside;
      for (const GaiaPoint& s : stars) {
        // Positions from -0.5 up still round to a pixel at or above 0.
        if (!(s[0] >= -0.5 && s[1] >= -0.5)) continue;
        const auto x = quorb_base::saturating_cast<std::uint64_t>(std::round(s[0]));
        const auto y = quorb_base::saturating_cast<std::uint64_t>(std::round(s[1]));
        // Only stars on pixels with a weight of at least 0.5 count as inside the nebula.
        if (n.region.at(x, y) >= 0.5F) inside.push_back(s[2]);
      }
      const auto d =
          cloud::counted_distance(inside, clear_stars, clear_area / n.region.weight_sum());
      // An undated result, or one whose upper bound is not below F, drops the nebula.
      if (!d || !(d->high_pc < F)) continue;
      distance = d->distance_pc;
      basis = counted_basis(*d);
    } else {
      // Without a catalog basis and without clouds, there is nothing to date the nebula by.
      continue;
    }
    // Even a catalog distance must lie at most 0.85 F: for F = 400, that is 340 pc.
    if (!(distance <= 0.85 * F)) continue;
    PlaneToLift p;
    p.name = n.name;
    p.region = std::move(n.region);
    p.basis = std::move(basis);
    p.object = n.name;
    p.distance_pc = distance;
    p.dark = true;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorb_parallax::pipeline
