// Dark-cloud planes: names joined for notes, lone catalogued nebulae by distance, the focus
// object's own dust, merged nebula names and numbered dust clouds.
#include "quorb_parallax/pipeline/cloud_planes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorb_parallax::pipeline {
namespace {

plane::Region box(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h) {
  return {std::vector<float>(w * h, 1.0F), x0, y0, w, h};
}

DarkNebula nebula(std::string name, plane::Region r, std::optional<double> d = std::nullopt,
                  bool focus_inside = false) {
  DarkNebula n{std::move(name), std::move(r), d.value_or(0.0), std::nullopt, focus_inside};
  if (d) n.basis = "measured";
  return n;
}

TEST(CloudPlanes, JoinsNames) {
  EXPECT_EQ(joined_names({"A"}), "A");
  EXPECT_EQ(joined_names({"A", "B"}), "A and B");
  EXPECT_EQ(joined_names({"A", "B", "C"}), "A, B and C");
}

TEST(CloudPlanes, LoneNebulaeWithoutClouds) {
  std::vector<DarkNebula> list;
  list.push_back(nebula("near", box(0, 0, 4, 4), 425.0));        // exactly 0.85 F
  list.push_back(nebula("far", box(0, 0, 4, 4), 430.0));         // beyond
  list.push_back(nebula("undated", box(0, 0, 4, 4)));            // no clouds to date it
  list.push_back(nebula("mine", box(0, 0, 4, 4), 100.0, true));  // around the focus
  const auto planes = cloud_planes(nullptr, std::move(list), {}, {5, 5, 500}, {});
  ASSERT_EQ(planes.size(), 1U);
  EXPECT_EQ(planes[0].name, "near");
  EXPECT_EQ(planes[0].object, "near");
  EXPECT_EQ(planes[0].basis, "measured");
  EXPECT_TRUE(planes[0].dark);
}

// A grid of clear cells of 10 px.
scene::Dust clear_grid(std::uint64_t columns, std::uint64_t rows) {
  scene::Dust d;
  d.columns = columns;
  d.rows = rows;
  d.cell = 10;
  d.width = 10 * columns;
  d.height = 10 * rows;
  d.values.assign(columns * rows, 1.0F);
  return d;
}

scene::Dust grid_with_two_clouds() {
  // 10 x 4 cells of 10 px: a large cloud on the left (columns 0-2), a small one at column 8.
  scene::Dust d = clear_grid(10, 4);
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 3; ++c) d.values[r * 10 + c] = 0.2F;
  }
  d.values[1 * 10 + 8] = 0.3F;
  return d;
}

TEST(CloudPlanes, NamesAndNotesOfMatchedClouds) {
  const cloud::Clouds clouds = cloud::Clouds::find(grid_with_two_clouds());
  ASSERT_EQ(clouds.count, 2U);
  std::vector<DarkNebula> list;
  list.push_back(nebula("B", box(2, 2, 10, 10), 200.0));
  list.push_back(nebula("A", box(0, 0, 25, 40)));
  list.push_back(nebula("C", box(5, 20, 8, 8)));
  std::vector<std::string> notes;
  const Reporter r = [&](const Event& e) { notes.push_back(e.text); };
  // Focus far from both clouds: A (largest) names the big cloud at B's distance.
  auto planes = cloud_planes(&clouds, list, {}, {60, 35, 1000}, r);
  ASSERT_EQ(planes.size(), 1U);  // the small cloud has no stars to date it
  EXPECT_EQ(planes[0].name, "A");
  EXPECT_EQ(planes[0].object, "A");
  EXPECT_EQ(planes[0].distance_pc, 200.0);
  EXPECT_EQ(planes[0].basis, "measured");
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0], "B and C lie in A's dust and move with it");
  // Focus on the big cloud: its dust stays with the object.
  notes.clear();
  planes = cloud_planes(&clouds, list, {}, {15, 15, 1000}, r);
  EXPECT_TRUE(planes.empty());
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0], "A, B and C lie in the nebula's own dust and stay with it");
}

TEST(CloudPlanes, UnnamedCloudsAreNumberedAndDatedByStarCounts) {
  const cloud::Clouds clouds = cloud::Clouds::find(grid_with_two_clouds());
  std::vector<GaiaPoint> stars;
  // Clear sky (columns 4-6): stars every 10 pc to 1000 pc; the big cloud's core: only to 300 pc.
  for (int i = 1; i <= 100; ++i) stars.push_back({45.0 + (i % 20), 5.0 + (i % 30), 10.0 * i});
  for (int i = 1; i <= 30; ++i) stars.push_back({5.0 + (i % 20), 5.0 + (i % 30), 10.0 * i});
  const auto planes = cloud_planes(&clouds, {}, stars, {95, 35, 1000}, {});
  ASSERT_EQ(planes.size(), 1U);
  EXPECT_EQ(planes[0].name, "dust cloud 1");
  EXPECT_FALSE(planes[0].object);
  EXPECT_EQ(planes[0].basis.rfind("Gaia star counts, 30 stars in front, ", 0), 0U)
      << planes[0].basis;
  EXPECT_GE(planes[0].distance_pc, 300.0);
  EXPECT_LE(planes[0].distance_pc, 320.0);
}

TEST(CloudPlanes, ACloudsSoftRegionDropsWhatFallsUnderOnePercent) {
  // A diagonal cloud across 6 x 6 cells of 10 px, named by a dated nebula on its first cell:
  // its box spans the whole grid, and the far corners, where the smoothed indicator is only a
  // faint tail, are cut to nothing.
  scene::Dust d = clear_grid(6, 6);
  for (std::size_t k = 0; k < 6; ++k) d.values[k * 6 + k] = 0.2F;
  const cloud::Clouds clouds = cloud::Clouds::find(d);
  ASSERT_EQ(clouds.count, 1U);
  std::vector<DarkNebula> list;
  list.push_back(nebula("D", box(0, 0, 10, 10), 200.0));
  const auto planes = cloud_planes(&clouds, std::move(list), {}, {55, 5, 1000}, {});
  ASSERT_EQ(planes.size(), 1U);
  const plane::Region& r = planes[0].region;
  EXPECT_EQ(r.at(59, 0), 0.0F);
  EXPECT_EQ(r.at(0, 59), 0.0F);
  EXPECT_GT(r.at(35, 35), 0.3F);
  EXPECT_TRUE(
      std::none_of(r.mask.begin(), r.mask.end(), [](float v) { return v > 0.0F && v < 0.01F; }));
}

TEST(CloudPlanes, ANebulaJoinsTheCloudHoldingAQuarterOfItsSampledWeight) {
  // A one-row nebula across the big cloud's right edge (x = 30), sampled every 2 px (a quarter
  // of the 10-px cell). Joined, its plane takes the cloud's region from x = 0; alone, its own box.
  const cloud::Clouds clouds = cloud::Clouds::find(grid_with_two_clouds());
  struct Case {
    std::uint64_t x0, width;
    bool joins;
  };
  const Case cases[] = {
      {26, 16, true},   // samples at 26..40: 2 of 8 on the cloud, exactly a quarter
      {24, 16, true},   // 3 of 8
      {28, 20, false},  // 1 of 10 (sampled every 5 px it would be 1 of 4)
  };
  for (const Case& c : cases) {
    std::vector<DarkNebula> list;
    list.push_back(nebula("N", box(c.x0, 2, c.width, 1), 200.0));
    const auto planes = cloud_planes(&clouds, std::move(list), {}, {95, 35, 1000}, {});
    ASSERT_EQ(planes.size(), 1U) << c.x0;
    EXPECT_EQ(planes[0].name, "N");
    EXPECT_EQ(planes[0].region.x0, c.joins ? 0U : c.x0) << c.x0 << " " << c.width;
  }
}

TEST(CloudPlanes, DistanceLimitsOfCloudPlanesAreInclusiveAndStrict) {
  const cloud::Clouds clouds = cloud::Clouds::find(grid_with_two_clouds());
  // A dated nebula on the big cloud: a plane up to 0.85 F inclusive.
  for (const double d : {850.0, 851.0}) {
    std::vector<DarkNebula> list;
    list.push_back(nebula("N", box(2, 2, 10, 10), d));
    EXPECT_EQ(cloud_planes(&clouds, std::move(list), {}, {95, 35, 1000}, {}).size(),
              d == 850.0 ? 1U : 0U)
        << d;
  }
  // The unnamed big cloud dated by star counts: the top of its range must stay short of F.
  std::vector<GaiaPoint> stars;
  std::vector<double> core, clear;
  for (int i = 1; i <= 100; ++i) {
    stars.push_back({45.0 + (i % 20), 5.0 + (i % 30), 10.0 * i});
    clear.push_back(10.0 * i);
  }
  for (int i = 1; i <= 10; ++i) {
    stars.push_back({5.0 + i, 5.0 + i, 10.0 * i});
    core.push_back(10.0 * i);
  }
  // 27 clear cells over the 12 core cells of the big cloud.
  const auto d = cloud::counted_distance(core, clear, 2700.0 / 1200.0);
  ASSERT_TRUE(d);
  ASSERT_LE(d->distance_pc, 0.85 * d->high_pc);
  EXPECT_TRUE(cloud_planes(&clouds, {}, stars, {95, 35, d->high_pc}, {}).empty());
  EXPECT_EQ(cloud_planes(&clouds, {}, stars, {95, 35, std::nextafter(d->high_pc, 1e9)}, {}).size(),
            1U);
}

TEST(CloudPlanes, ALoneNebulaIsDatedByTheStarsOnItsDenserHalf) {
  // An undated nebula on clear sky (matching no cloud), its pixel (45, 9) at weight one half:
  // ten stars 10-100 pc at whole pixels on it (one of them at that pixel) against clear sky to
  // 1000 pc.
  const cloud::Clouds clouds = cloud::Clouds::find(grid_with_two_clouds());
  plane::Region r = box(40, 0, 20, 40);
  r.mask[9 * 20 + 5] = 0.5F;
  std::vector<GaiaPoint> stars;
  std::vector<double> inside, clear;
  for (int i = 1; i <= 10; ++i) {
    stars.push_back({i == 1 ? 45.0 : 40.0 + static_cast<double>(i), i == 1 ? 9.0 : 20.0, 10.0 * i});
    inside.push_back(10.0 * i);
  }
  for (int i = 1; i <= 100; ++i) {
    stars.push_back({65.0 + (i % 10), 5.0 + (i % 30), 10.0 * i});
    clear.push_back(10.0 * i);
  }
  clear.insert(clear.end(), inside.begin(), inside.end());
  const auto d = cloud::counted_distance(inside, clear, 2700.0 / r.weight_sum());
  ASSERT_TRUE(d);
  ASSERT_LE(d->distance_pc, 0.85 * d->high_pc);
  const auto planes_at = [&](double F) {
    std::vector<DarkNebula> list;
    list.push_back(nebula("L", r));
    return cloud_planes(&clouds, std::move(list), stars, {95, 35, F}, {});
  };
  // Without the star on the half-weight pixel only nine are inside: too few to date it.
  const auto planes = planes_at(1000.0);
  ASSERT_EQ(planes.size(), 1U);
  EXPECT_EQ(planes[0].name, "L");
  EXPECT_EQ(planes[0].distance_pc, d->distance_pc);
  EXPECT_EQ(planes[0].basis.rfind("Gaia star counts, 10 stars in front, ", 0), 0U)
      << planes[0].basis;
  // The top of the range must stay short of F.
  EXPECT_TRUE(planes_at(d->high_pc).empty());
  EXPECT_EQ(planes_at(std::nextafter(d->high_pc, 1e9)).size(), 1U);
}

}  // namespace
}  // namespace quorb_parallax::pipeline
