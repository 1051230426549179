// Dust report: statistics over the cells, an area-weighted opaque share for a map, and the
// stars moved in front of opaque dust and planes.
#include "quorb_parallax/pipeline/dust_report.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quorb_base/float_format.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_parallax/dust/dust.hpp"

namespace quorb_parallax::pipeline {
namespace {

// Formats a value with no decimal places, for the percentages in the note.
std::string whole(float v) {
  return quorb_base::format_fixed(static_cast<double>(v), 0);
}

}  // namespace

// Records the median and thickest transmission and sends one note. It returns early, recording
// nothing, when the scene has no dust or the dust has no cells.
void describe_dust(const scene::Scene& scene, Summary& summary, const Reporter& reporter) {
  if (!scene.dust) return;
  const scene::Dust& dust = *scene.dust;
  if (dust.values.empty()) return;
  std::vector<float> sorted = dust.values;
  // TotalLess gives even NaN cells a fixed place. The median is the element at size / 2, the upper
  // middle for an even count: with 4 cells it is index 2. The front is the lowest transmission,
  // the thickest dust.
  std::sort(sorted.begin(), sorted.end(), quorb_base::TotalLess{});
  const float median = sorted[sorted.size() / 2];
  const float thickest = sorted.front();
  summary.dust_transmission = std::pair{median, thickest};
  // Dust from star counts gets only its statistics noted. The opaque share and the count of moved
  // stars are worked out only for a given map.
  if (!dust.hides_stars) {
    if (reporter) {
      note(reporter, "dust from the star counts: median transmission " + whole(median * 100.0F) +
                         "%, thickest " + whole(thickest * 100.0F) + "%");
    }
    return;
  }
  // The opaque share weighs each cell by its area: the last column and row may be wider.
  double opaque_area = 0.0, total_area = 0.0;
  for (std::uint64_t j = 0; j < dust.rows; ++j) {
    for (std::uint64_t i = 0; i < dust.columns; ++i) {
      const dust::CellBox b =
          dust::cell_box(dust.cell, dust.columns, dust.rows, dust.width, dust.height, i, j);
      const double area = static_cast<double>(b.x1 - b.x0) * static_cast<double>(b.y1 - b.y0);
      total_area += area;
      // A cell counts as opaque at a transmission of 0.05 or below. The same limit is used for the
      // stars below.
      if (dust.values[j * dust.columns + i] <= 0.05F) opaque_area += area;
    }
  }
  // Zero total area (no rows or columns) reports 0% rather than dividing by zero.
  const float opaque =
      total_area > 0.0 ? static_cast<float>(opaque_area * 100.0 / total_area) : 0.0F;
  std::uint64_t count = 0;
  // Repeats the depth rule for each sprite and counts those whose depth it changes. A sprite
  // beyond the far depth on opaque dust moves to the obscured depth. Then each plane it still lies
  // behind, where the plane's brightest channel is 0.05 or less, pulls it to 0.9 of that plane's
  // depth. Later planes are tested against the depth already moved.
  for (const scene::Sprite& s : scene.sprite_list()) {
    if (s.keep_distance) continue;
    double d = s.distance;
    if (d > scene.far_depth && dust.at(s.x, s.y) <= 0.05F) d = scene.obscured_depth;
    for (const scene::Plane& p : scene.plane_list()) {
      if (!p.transmission || !(d > p.depth)) continue;
      const Rgb t = p.transmission->at(s.x, s.y);
      const float top = std::fmax(std::fmax(t[0], t[1]), t[2]);
      if (top <= 0.05F) d = 0.9 * p.depth;
    }
    if (d != s.distance) ++count;
  }
  if (reporter) {
    // Singular and plural agree in both places: "1 star ... flies", "2 stars ... fly".
    note(reporter, "dust from the given map: median transmission " + whole(median * 100.0F) +
                       "%, thickest " + whole(thickest * 100.0F) + "%, opaque over " +
                       whole(opaque) + "% of the image; " + std::to_string(count) + " star" +
                       (count == 1 ? "" : "s") + " seen where it is opaque fl" +
                       (count == 1 ? "ies" : "y") + " in front of the nebula");
  }
}

}  // namespace quorb_parallax::pipeline
