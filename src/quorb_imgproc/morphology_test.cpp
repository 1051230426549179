/*
 * Checks grey erosion and dilation against a per-pixel reference that applies each member of the
 * element directly and maps outside positions through the border rule. Random images, all three
 * shapes, even and odd sizes, all four border modes and both operations go through
 * `internal::morph_with` with the kernel table of every SIMD level the machine supports, so each
 * vector path is compared, not only the dispatched one. Other tests cover the row min/max kernels,
 * the buffer and caller-output forms, element shapes and hand-worked edge cases.
 */
#include "quorb_imgproc/morphology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "quorb_imgproc/border.hpp"
#include "quorb_imgproc/internal/kernels.hpp"
#include "quorb_imgproc/internal/morphology.hpp"

namespace quorb_imgproc::morphology {
namespace {

// Counts the member cells n of each mask row and returns the half-width (n - 1) / 2, so a centred
// row of 5 cells gives 2; every expected row below has at least one member.
std::vector<std::size_t> ellipse_dx(std::size_t ksize) {
  const auto e = StructuringElement::create(ElementShape::kEllipse, ksize);
  std::vector<std::size_t> dx;
  for (std::size_t r = 0; r < ksize; ++r) {
    std::size_t n = 0;
    for (std::size_t c = 0; c < ksize; ++c) n += e.mask[r * ksize + c];
    dx.push_back((n - 1) / 2);
  }
  return dx;
}

// Expected half-widths per row; rows grow toward the middle and the top and bottom rows always
// hold the single centre cell.
TEST(StructuringElement, EllipseRows) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(ellipse_dx(1), (V{0}));
  EXPECT_EQ(ellipse_dx(3), (V{0, 1, 0}));
  EXPECT_EQ(ellipse_dx(5), (V{0, 2, 2, 2, 0}));
  EXPECT_EQ(ellipse_dx(7), (V{0, 2, 3, 3, 3, 2, 0}));
  // ksize 9: row 0 holds 1 cell (dx 0), rows 3 to 5 hold all 9 cells (dx 4).
  EXPECT_EQ(ellipse_dx(9), (V{0, 3, 3, 4, 4, 4, 3, 3, 0}));
  EXPECT_EQ(ellipse_dx(11), (V{0, 3, 4, 5, 5, 5, 5, 5, 4, 3, 0}));
  // At ksize 3 the ellipse rows give 1, 3, 1 cells, which is exactly the 3 x 3 cross.
  EXPECT_EQ(StructuringElement::create(ElementShape::kEllipse, 3).mask,
            StructuringElement::create(ElementShape::kCross, 3).mask);
  // Code 7 is no enumerator; create falls through to the cross for any unknown code.
  EXPECT_EQ(StructuringElement::create(static_cast<ElementShape>(7), 3).mask,
            StructuringElement::create(ElementShape::kCross, 3).mask);
  // ksize 0 must throw std::invalid_argument with this exact message; FAIL fires if create returns
  // instead.
  try {
    (void)StructuringElement::create(ElementShape::kRect, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "assertion failed: ksize >= 1");
  }
}

// Per-pixel definition without the interior fast path.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& in, std::size_t w,
                                    std::size_t h, const StructuringElement& e, BorderMode b,
                                    bool dil) {
  // Sized w * h; every pixel is written below.
  std::vector<std::uint8_t> out(w * h);
  // The morphology enum has no ignore rule in border::BorderMode, so kIgnore falls back to
  // kReflect here; under kIgnore that rule only ever sees in-range positions, since outside ones
  // are skipped before mapping.
  const border::BorderMode rule = b == BorderMode::kReplicate    ? border::BorderMode::kReplicate
                                  : b == BorderMode::kReflect101 ? border::BorderMode::kReflect101
                                                                 : border::BorderMode::kReflect;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // -1 means no sample seen yet; the first member sample sets best and later ones take min or
      // max.
      int best = -1;
      for (std::size_t r = 0; r < e.kh; ++r) {
        for (std::size_t c = 0; c < e.kw; ++c) {
          if (!e.mask[r * e.kw + c]) continue;
          // Anchor at (kh / 2, kw / 2): a 2 x 2 element has anchor 1, so r = 0 reads the row above
          // y.
          auto yy = static_cast<std::int64_t>(y + r) - static_cast<std::int64_t>(e.kh / 2);
          auto xx = static_cast<std::int64_t>(x + c) - static_cast<std::int64_t>(e.kw / 2);
          const bool out_side = yy < 0 || xx < 0 || yy >= static_cast<std::int64_t>(h) ||
                                xx >= static_cast<std::int64_t>(w);
          // Under kIgnore, outside members are simply left out of the minimum or maximum.
          if (out_side && b == BorderMode::kIgnore) continue;
          yy = border::map_index(yy, static_cast<std::int64_t>(h), rule);
          xx = border::map_index(xx, static_cast<std::int64_t>(w), rule);
          const int v = in[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)];
          best = best < 0 ? v : (dil ? std::max(best, v) : std::min(best, v));
        }
      }
      // If every member fell outside under kIgnore, the pixel keeps its input value.
      out[y * w + x] = static_cast<std::uint8_t>(best < 0 ? in[y * w + x] : best);
    }
  }
  return out;
}

// Fixed seeds make failures reproducible; the sizes include 1 x 1, single rows and columns, and
// images smaller than a 7-wide element.
TEST(Morphology, EveryLevelMatchesDefinition) {
  std::mt19937 rng(5);
  for (const auto& [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {1, 8}, {8, 1}, {3, 3}, {19, 7}, {40, 33}}) {
    std::vector<std::uint8_t> img(w * h);
    for (auto& v : img) v = static_cast<std::uint8_t>(rng() & 255);
    for (auto shape : {ElementShape::kRect, ElementShape::kEllipse, ElementShape::kCross}) {
      for (std::size_t k : {1, 2, 3, 4, 5, 7}) {
        const auto e = StructuringElement::create(shape, k);
        for (auto b : {BorderMode::kIgnore, BorderMode::kReplicate, BorderMode::kReflect,
                       BorderMode::kReflect101}) {
          for (bool dil : {false, true}) {
            const auto want = reference(img, w, h, e, b, dil);
            // Each supported level gets its own kernel table, so a fault in one vector path cannot
            // hide behind the dispatched one.
            for (auto level : quorb_base::supported_simd_levels()) {
              EXPECT_EQ(internal::morph_with(internal::kernels_at(level), img, w, h, e, b, dil),
                        want)
                  << w << "x" << h << " k" << k << " b" << int(b) << " " << dil;
            }
          }
        }
      }
    }
  }
}

// min_rows_u8 and max_rows_u8 take the element-wise extreme across `count` row pointers over n
// columns; min_run_u8 and max_run_u8 take the extreme of each window of `count` consecutive bytes
// starting at x. n values straddle 32-byte steps.
TEST(Morphology, RowKernelsOfEveryLevelMatchTheDefinition) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> src(400);
  for (auto& v : src) v = static_cast<std::uint8_t>(rng() & 255);
  for (std::size_t n : {0, 1, 31, 32, 33, 64, 95, 200}) {
    for (std::size_t count : {1, 2, 3, 5, 13}) {
      std::vector<const std::uint8_t*> rows;
      // Rows start 17 bytes apart, so they overlap and sit at unaligned addresses.
      for (std::size_t r = 0; r < count; ++r) rows.push_back(src.data() + 17 * r);
      std::vector<std::uint8_t> lo(n), hi(n), run_lo(n), run_hi(n);
      for (std::size_t x = 0; x < n; ++x) {
        lo[x] = hi[x] = rows[0][x];
        for (const auto* row : rows) {
          lo[x] = std::min(lo[x], row[x]);
          hi[x] = std::max(hi[x], row[x]);
        }
        // The window for x is [x, x + count).
        run_lo[x] = *std::min_element(src.begin() + x, src.begin() + x + count);
        run_hi[x] = *std::max_element(src.begin() + x, src.begin() + x + count);
      }
      for (auto level : quorb_base::supported_simd_levels()) {
        const auto& k = internal::kernels_at(level);
        // The guard byte, set to 7, must survive all four kernels, proving none writes past n
        // bytes.
        std::vector<std::uint8_t> got(n + 1, 7);  // one guard byte past the end
        const auto check = [&](const std::vector<std::uint8_t>& want, const char* what) {
          EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
              << what << " n " << n << " count " << count << " level " << int(level);
          EXPECT_EQ(got[n], 7) << what;
        };
        k.min_rows_u8(got.data(), rows.data(), count, n);
        check(lo, "min rows");
        k.max_rows_u8(got.data(), rows.data(), count, n);
        check(hi, "max rows");
        k.min_run_u8(got.data(), src.data(), count, n);
        check(run_lo, "min run");
        k.max_run_u8(got.data(), src.data(), count, n);
        check(run_hi, "max run");
      }
    }
  }
}

// Wide images put whole 32-byte steps and their tails into the interior spans.
TEST(Morphology, WideImagesAndTheBufferFormMatchTheDefinition) {
  std::mt19937 rng(9);
  for (const auto& [w, h] :
       std::vector<std::pair<std::size_t, std::size_t>>{{77, 9}, {130, 12}, {300, 5}}) {
    std::vector<std::uint8_t> img(w * h);
    // About one sample in four is 0, which gives ties and runs of the extreme value.
    for (auto& v : img) v = static_cast<std::uint8_t>((rng() & 3) == 0 ? 0 : rng() & 255);
    for (auto shape : {ElementShape::kRect, ElementShape::kEllipse, ElementShape::kCross}) {
      for (std::size_t k : {3, 5, 9, 11}) {
        const auto e = StructuringElement::create(shape, k);
        // Only two border modes here; the earlier test covers all four on small images.
        for (auto b : {BorderMode::kIgnore, BorderMode::kReflect101}) {
          for (bool dil : {false, true}) {
            const auto want = reference(img, w, h, e, b, dil);
            for (auto level : quorb_base::supported_simd_levels()) {
              EXPECT_EQ(internal::morph_with(internal::kernels_at(level), img, w, h, e, b, dil),
                        want)
                  << w << "x" << h << " k" << k << " b" << int(b) << " " << dil;
            }
            // Compared with both begin and end iterators, so a buffer of the wrong length also
            // fails.
            const auto buffer = morph_buffer(img, w, h, e, b, dil);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin(), buffer.end()))
                << w << "x" << h << " k" << k;
            // Pre-filled with 7 so any byte morph_into leaves unwritten shows up as a mismatch.
            std::vector<std::uint8_t> into(w * h, 7);
            morph_into(img, w, h, e, b, dil, into);
            EXPECT_EQ(into, want) << w << "x" << h << " k" << k;
          }
        }
      }
    }
  }
  // An image above the large-buffer threshold gets a huge-page mapping; same samples.
  const std::size_t w = 3000, h = 1500;
  // 3000 x 1500 = 4,500,000 samples; the vector form `dilate` serves as the expected result here.
  std::vector<std::uint8_t> big(w * h);
  for (auto& v : big) v = static_cast<std::uint8_t>(rng() & 255);
  const auto rect5 = StructuringElement::create(ElementShape::kRect, 5);
  const auto want = dilate(big, w, h, rect5, BorderMode::kIgnore);
  const auto got = morph_buffer(big, w, h, rect5, BorderMode::kIgnore, true);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  // A width of 0 makes w * h zero, so the buffer form returns an empty buffer.
  EXPECT_TRUE(morph_buffer({}, 0, 4, rect5, BorderMode::kIgnore, true).empty());
  // The caller's output must hold the image.
  std::vector<std::uint8_t> short_out(w * h - 1);
  // short_out holds one byte less than w * h, so morph_into must throw std::logic_error.
  EXPECT_THROW(morph_into(big, w, h, rect5, BorderMode::kIgnore, true, short_out),
               std::logic_error);
}

TEST(Morphology, EdgeCases) {
  // A single 255 at index 12, the centre (2, 2) of a 5 x 5 image.
  std::vector<std::uint8_t> dot(25, 0);
  dot[12] = 255;
  const auto cross = StructuringElement::create(ElementShape::kCross, 3);
  std::vector<std::uint8_t> plus(25, 0);
  // Indices 7, 11, 13 and 17 are the pixels above, left, right and below the centre.
  for (std::size_t i : {7, 11, 12, 13, 17}) plus[i] = 255;
  EXPECT_EQ(dilate(dot, 5, 5, cross, BorderMode::kIgnore), plus);
  // Every 3 x 3 cross neighbourhood contains a 0, so erosion clears the dot.
  EXPECT_EQ(erode(dot, 5, 5, cross, BorderMode::kIgnore), std::vector<std::uint8_t>(25, 0));
  // A 2 x 2 rect: the anchor is the lower-right cell, so (0, 0) looks up and left.
  const std::vector<std::uint8_t> img{0, 255, 255, 255};
  // Image {0, 255 / 255, 255}; the element covers rows and columns -1 and 0 around (0, 0).
  const auto rect2 = StructuringElement::create(ElementShape::kRect, 2);
  EXPECT_EQ(dilate(img, 2, 2, rect2, BorderMode::kIgnore)[0], 0);
  // Replicate maps -1 to 0, so only the 0 at (0, 0) is seen.
  EXPECT_EQ(dilate(img, 2, 2, rect2, BorderMode::kReplicate)[0], 0);
  // Reflect also maps -1 to 0 (the edge pixel is repeated), giving 0 again.
  EXPECT_EQ(dilate(img, 2, 2, rect2, BorderMode::kReflect)[0], 0);
  // Reflect101 maps -1 to 1, bringing in (1, 1) = 255, so the maximum is 255.
  EXPECT_EQ(dilate(img, 2, 2, rect2, BorderMode::kReflect101)[0], 255);
  // Zero width with height 5 yields an empty result, not an error.
  EXPECT_TRUE(erode({}, 0, 5, cross, BorderMode::kIgnore).empty());
  // Row 0 under reflect with the 3 x 3 ellipse: the missing row above stands for the pixel itself.
  const std::vector<std::uint8_t> mask{255, 255, 255, 255, 255, 255, 0, 255, 255};
  const auto e3 = StructuringElement::create(ElementShape::kEllipse, 3);
  EXPECT_EQ(erode(mask, 3, 3, e3, BorderMode::kReflect),
            (std::vector<std::uint8_t>{255, 255, 255, 0, 255, 255, 0, 0, 255}));
}

}  // namespace
}  // namespace quorb_imgproc::morphology
