// Every version of the plane row kernel gives the bits of the portable one.
#include "quorb_parallax/render/internal/plane_row.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quorb_parallax::render {
namespace {

// Quiet not-a-number and infinity, planted in levels and in the starting row so that every version
// meets the same special values.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Fills a w x h image from an mt19937 with the given seed, so equal seeds give equal images.
// Values lie in [-0.2, 1.0), so negative channels are tested too. Pixels are pushed in index
// order, i from 0 to w * h - 1.
LightImage noise(std::uint64_t w, std::uint64_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.2F, 1.0F);
  LightImage img;
  img.width = w;
  img.height = h;
  for (std::uint64_t i = 0; i < w * h; ++i) img.pixels.push_back({u(rng), u(rng), u(rng)});
  return img;
}

// The first float whose bits differ, or -1. Two not-a-numbers count as the same: when both
// operands of an addition are not numbers, which one the sum keeps depends on the order the
// compiler gives them, in every version alike.
long first_difference(const std::vector<Rgb>& want, const std::vector<Rgb>& got) {
  // Walks want's length and indexes got alike, so got must hold at least as many pixels. The
  // returned index is the flat float index: the blue float of pixel 2 gives 3 * 2 + 2 = 8.
  for (std::size_t i = 0; i < want.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      // Only a pair of not-a-numbers is skipped. A not-a-number against a number still reaches
      // memcmp and counts as a difference.
      if (std::isnan(want[i][k]) && std::isnan(got[i][k])) continue;
      // Compares bits rather than values, so +0 against -0 is caught where == would call them
      // equal.
      if (std::memcmp(&want[i][k], &got[i][k], sizeof(float)) != 0) {
        return static_cast<long>(3 * i + k);
      }
    }
  }
  return -1;
}

// name labels failure messages. box_x and box_y default to 0 and are copied into the kernel input
// unchanged.
struct MapCase {
  const char* name;
  PlaneMap map;
  std::uint64_t box_x = 0, box_y = 0;
};

// Each PlaneMap is {origin, du, dv}. Only "boxed sweep" sets the box offsets.
std::vector<MapCase> map_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      // Crosses the levels' edges and half-pixel borders in both directions.
      {"sweep", {{-4.3, -3.1}, {0.37, 0.05}, {-0.04, 0.41}}},
      {"boxed sweep", {{9.6, 14.2}, {0.61, -0.02}, {0.03, 0.58}}, 11, 13},
      // Whole-number points: every fraction is zero.
      {"centres", {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}},
      {"reversed", {{39.5, 29.25}, {-1.25, 0.0}, {0.0, -0.75}}},
      {"far out", {{-200.0, 5.0}, {9.5, 0.0}, {0.0, 1.0}}},
      {"huge", {{1e30, -1e30}, {1e29, 0.0}, {0.0, 1.0}}},
      {"beyond f32", {{1e300, 2.0}, {0.0, 0.0}, {0.0, 1.0}}},
      {"not a number", {{nan, 2.0}, {0.5, 0.0}, {0.0, 0.5}}},
      {"negative zero", {{-0.0, -0.0}, {0.0, 0.0}, {0.0, 0.0}}},
      {"fine steps", {{2.0, 3.0}, {1.0 / 64.0, 0.0}, {0.0, 1.0 / 64.0}}},
  };
}

// Runs every supported version against the portable kernel across 10 maps, 8 blends, 13 factor
// cases, 10 column ranges and 4 rows: 41600 row comparisons per version.
TEST(PlaneRowKernel, EveryLevelMatchesPortable) {
  // Levels with a not-a-number, an infinite and a zero pixel; a one-column level.
  LightImage big = noise(40, 30, 1);
  // Flat index 5 * 40 + 7 = 207 takes a not-a-number and an infinity. Index 247 takes a mix of +0
  // and -0.
  big.pixels[5 * 40 + 7] = {kNan, 0.5F, kInf};
  big.pixels[6 * 40 + 8] = {0.0F, -0.0F, 0.0F};
  // Half-size levels built from the full ones by halved(), used as the second level in the blends.
  const LightImage big_half = big.halved();
  const LightImage small = noise(13, 7, 2);
  const LightImage small_half = small.halved();
  const LightImage column = noise(1, 9, 3);
  const LightImage dot = noise(1, 1, 4);
  // Dark but for a few pixels, as the layers in front of the far field mostly are.
  LightImage dark{std::vector<Rgb>(40 * 30, Rgb{0.0F, 0.0F, 0.0F}), 40, 30};
  dark.pixels[3 * 40 + 4] = {0.5F, 0.25F, 0.0F};
  dark.pixels[17 * 40 + 20] = {0.0F, -0.0F, 1.0F};
  struct BlendCase {
    const char* name;
    LevelBlend blend;
  };
  // Single-level cases pass nullptr for the second level. Blended cases vary the last field from 0
  // to 1, including the odd 0.585.
  const std::vector<BlendCase> blends = {
      {"level 0", {&big, 1.0F, nullptr, 2.0F, 0.0F}},
      {"small level 0", {&small, 1.0F, nullptr, 2.0F, 0.0F}},
      {"levels 1 and 2", {&big_half, 2.0F, &big_half, 4.0F, 0.3F}},
      {"levels 0 and 1", {&big, 1.0F, &big_half, 2.0F, 0.585F}},
      {"small blend", {&small, 1.0F, &small_half, 2.0F, 1.0F}},
      {"column", {&column, 1.0F, nullptr, 2.0F, 0.0F}},
      {"dot blend", {&big, 1.0F, &dot, 2.0F, 0.5F}},
      {"dark", {&dark, 1.0F, nullptr, 2.0F, 0.0F}},
  };

  // The grid is 5 columns by 4 rows, so the list below holds exactly 5 * 4 = 20 values.
  scene::Dust dust;
  dust.cell = 6.0;
  dust.columns = 5;
  dust.rows = 4;
  dust.values = {0.9F, 0.5F, 0.0F,  1.0F, 0.7F, 0.2F, 0.4F, 0.8F, 1.0F, 0.0F,
                 0.6F, 0.3F, 0.95F, 0.1F, 0.5F, 0.7F, 0.0F, 0.2F, 0.9F, 1.0F};
  const PlaneMap dust_map{{1.0, -2.0}, {0.8, 0.1}, {-0.1, 0.9}};
  // The origin is a not-a-number and -1e300, so the dust lookup sees coordinates that cannot be
  // represented as finite floats.
  const PlaneMap wild_dust_map{
      {std::numeric_limits<double>::quiet_NaN(), -1e300}, {0.8, 0.1}, {-0.1, 0.9}};
  scene::Dust one_cell;
  one_cell.cell = 3.0;
  one_cell.columns = 1;
  one_cell.rows = 1;
  one_cell.values = {0.25F};
  // A default-constructed grid, to cover dust with no cells set.
  const scene::Dust no_grid;
  // Cells of a power of two: the lanes multiply by the reciprocal.
  scene::Dust pow2_dust = dust;
  pow2_dust.cell = 4.0;
  scene::Dust quarter_dust = dust;
  quarter_dust.cell = 0.25;
  scene::Dust signed_dust = dust;
  signed_dust.values[6] = -0.0F;
  signed_dust.values[8] = -0.5F;
  // A 6 x 5 window starting at (3, 2). The loop below pushes exactly 6 * 5 = 30 values, and value
  // 7 is zeroed so that one cell fully blocks.
  scene::Transmission cloud;
  cloud.x0 = 3;
  cloud.y0 = 2;
  cloud.width = 6;
  cloud.height = 5;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> t(0.0F, 1.0F);
  for (int i = 0; i < 30; ++i) cloud.values.push_back({t(rng), t(rng), t(rng)});
  cloud.values[7] = {0.0F, 0.0F, 0.0F};
  Absorber active{true, {{-1.0, 0.5}, {0.45, 0.0}, {0.0, 0.45}}, &cloud, 10.0, 0, 0.8F};
  Absorber idle{false, {}, &cloud, 20.0, 1, 0.0F};
  // Four shades: each absorber, the active one and the idle one, paired with both values of the
  // flag.
  const std::vector<Shade> shades = {{active, true}, {active, false}, {idle, false}, {idle, true}};
  struct FactorCase {
    const char* name;
    float opacity;
    const scene::Dust* dust;
    const PlaneMap* dust_map;
    std::span<const Shade> shades;
  };
  // "dust without its map" passes a grid with a null map. "dust and shades" takes subspan(1, 2),
  // which is shades[1] and shades[2].
  const std::vector<FactorCase> factors = {
      {"opacity", 0.7F, nullptr, nullptr, {}},
      {"dust", 1.0F, &dust, &dust_map, {}},
      {"dust without its map", 0.5F, &dust, nullptr, {}},
      {"dust map far out", 0.8F, &dust, &wild_dust_map, {}},
      {"one dust cell", 0.75F, &one_cell, &dust_map, {}},
      {"dust, cell 4", 1.0F, &pow2_dust, &dust_map, {}},
      {"dust, cell 1/4", 0.9F, &quarter_dust, &dust_map, {}},
      {"dust, cell 1/4, map far out", 0.8F, &quarter_dust, &wild_dust_map, {}},
      {"no dust grid", 0.5F, &no_grid, &dust_map, {}},
      {"signed dust", 1.0F, &signed_dust, &dust_map, {}},
      {"dust, opacity -0", -0.0F, &dust, &dust_map, {}},
      {"shades", 0.9F, nullptr, nullptr, shades},
      {"dust and shades", 0.6F, &dust, &dust_map, std::span(shades).subspan(1, 2)},
  };
  // Column ranges around every vector step, from an even and an odd start.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
      {0, 0}, {0, 1}, {0, 7}, {0, 8}, {0, 9}, {3, 18}, {3, 19}, {3, 20}, {5, 45}, {0, 64}};
  // 64 equals the widest x_max, so every range fits the row.
  constexpr std::uint64_t kWidth = 64;
  // Both rows start from this same data, and the whole 64-pixel row is compared. Writes outside
  // [x_min, x_max) therefore count too, wherever they differ between the two versions.
  std::vector<Rgb> start = noise(kWidth, 1, 5).pixels;
  start[11] = {kNan, 1.0F, -kInf};
  start[20] = {-0.0F, 0.5F, -0.0F};

  for (const auto& version : internal::plane_row_levels().supported()) {
    for (const MapCase& mc : map_cases()) {
      for (const BlendCase& bc : blends) {
        for (const FactorCase& fc : factors) {
          internal::PlaneRowInput in;
          in.map = &mc.map;
          in.box_x = mc.box_x;
          in.box_y = mc.box_y;
          in.opacity = fc.opacity;
          in.blend = &bc.blend;
          in.dust = fc.dust;
          in.dust_map = fc.dust_map;
          in.shades = fc.shades;
          // Computed identically for both kernels. It is false whenever there is no dust.
          in.dust_unsigned = fc.dust != nullptr && internal::dust_values_unsigned(*fc.dust);
          for (const auto& [x_min, x_max] : ranges) {
            for (const std::uint64_t y : {0U, 4U, 13U, 31U}) {
              // Fresh copies for every call, so no result carries over into the next comparison.
              std::vector<Rgb> want = start, got = start;
              internal::plane_row_portable(want.data(), y, x_min, x_max, in);
              version.fn(got.data(), y, x_min, x_max, in);
              EXPECT_EQ(first_difference(want, got), -1)
                  << quorb_base::simd_level_name(version.level) << ", " << mc.name << ", "
                  << bc.name << ", " << fc.name << ", columns " << x_min << " to " << x_max
                  << ", row " << y;
            }
          }
        }
      }
    }
  }
}

// Checks dust_cell_inverse_exact against the table. For each exact cell it then checks that x * (1
// / cell) has the same bits as x / cell. Only powers of two from 2^-1022 to 2^1022 are listed as
// true; 2^1023 and 2^-1023, just outside that span, are false.
TEST(PlaneRowKernel, DustCellsOfAPowerOfTwoAreMultipliedByTheirReciprocal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double cell;
    bool exact;
  } cases[] = {{16.0, true},
               {1.0, true},
               {4.0, true},
               {0.25, true},
               {0x1p-1022, true},
               {0x1p1022, true},
               {0x1p1023, false},
               {0x1p-1023, false},
               {6.0, false},
               {3.0, false},
               {16.000000000000004, false},
               {0.0, false},
               {-4.0, false},
               {inf, false},
               {nan, false}};
  std::mt19937_64 rng(12);
  for (const auto& c : cases) {
    EXPECT_EQ(internal::dust_cell_inverse_exact(c.cell), c.exact) << c.cell;
    if (!c.exact) continue;
    // Doubles of every kind: the product's bits are the quotient's.
    const double inverse = 1.0 / c.cell;
    std::vector<double> xs = {0.0, -0.0, inf, -inf, nan, 0x1p-1074, 0x1p-1060, 1e308, -1e308};
    // Random 64-bit patterns reinterpreted as doubles, which cover subnormals, infinities and
    // not-a-numbers along with normal values.
    for (int i = 0; i < 100000; ++i) xs.push_back(std::bit_cast<double>(rng()));
    for (const double x : xs) {
      const double q = x / c.cell, p = x * inverse;
      // Two not-a-numbers may carry different payloads, so they are skipped as in
      // first_difference.
      if (std::isnan(q) && std::isnan(p)) continue;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(q), std::bit_cast<std::uint64_t>(p))
          << x << " / " << c.cell;
    }
  }
}

TEST(PlaneRowKernel, ZerosKeepTheirSign) {
  // Every pixel maps to (-0, -0); the level's top-left pixels and the canvas hold -0, so only
  // fractions of -0 (x minus its floor taken through an integer) keep the sums at -0.
  LightImage level = noise(16, 16, 6);
  level.pixels[0] = {-0.0F, -0.0F, 0.5F};
  level.pixels[16] = {-0.0F, 0.5F, -0.0F};
  const LevelBlend blend{&level, 1.0F, nullptr, 2.0F, 0.0F};
  const PlaneMap map{{-0.0, -0.0}, {-0.0, -0.0}, {-0.0, -0.0}};
  internal::PlaneRowInput in;
  in.map = &map;
  in.opacity = 0.5F;
  in.blend = &blend;
  const std::vector<Rgb> start(24, Rgb{-0.0F, -0.0F, -0.0F});
  std::vector<Rgb> want = start;
  internal::plane_row_portable(want.data(), 0, 0, 24, in);
  // Checks that the portable result itself keeps -0 before it is used as the reference.
  EXPECT_TRUE(std::signbit(want[0][0]));
  for (const auto& version : internal::plane_row_levels().supported()) {
    std::vector<Rgb> got = start;
    version.fn(got.data(), 0, 0, 24, in);
    EXPECT_EQ(first_difference(want, got), -1) << quorb_base::simd_level_name(version.level);
  }
}

TEST(PlaneRowKernel, AddsTheSampleTimesTheFactor) {
  // Whole-number points of a 2 x 2 level: every pixel adds its level pixel times the opacity.
  const LightImage level{
      {{1.0F, 2.0F, 3.0F}, {4.0F, 5.0F, 6.0F}, {7.0F, 8.0F, 9.0F}, {10.0F, 11.0F, 12.0F}}, 2, 2};
  const LevelBlend blend{&level, 1.0F, nullptr, 2.0F, 0.0F};
  const PlaneMap map{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}};
  internal::PlaneRowInput in;
  in.map = &map;
  in.opacity = 0.5F;
  in.blend = &blend;
  for (const auto& version : internal::plane_row_levels().supported()) {
    // The canvas starts at 1, so row[0] = 1 + 0.5 * (7, 8, 9) = (4.5, 5.0, 5.5), which comes from
    // level row 1, column 0.
    std::vector<Rgb> row(12, Rgb{1.0F, 1.0F, 1.0F});
    version.fn(row.data(), 1, 0, 12, in);
    EXPECT_EQ(row[0], (Rgb{4.5F, 5.0F, 5.5F})) << quorb_base::simd_level_name(version.level);
    EXPECT_EQ(row[1], (Rgb{6.0F, 6.5F, 7.0F}));
    // Beyond the half-pixel border the bilinear weights fade the edge out; far out adds nothing.
    EXPECT_EQ(row[11], (Rgb{1.0F, 1.0F, 1.0F}));
  }
}

}  // namespace
}  // namespace quorb_parallax::render
