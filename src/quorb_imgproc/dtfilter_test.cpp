/*
 * Checks the domain-transform filter against a slow direct form, bit for bit, on random images,
 * and checks the large-buffer form against the vector form. reference() runs one horizontal pass
 * and then one vertical pass per iteration, each through line_ref(). The other tests pin
 * hand-traced values and the degenerate inputs.
 */
#include "quorb_imgproc/dtfilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace quorb_imgproc::dtfilter {
namespace {

// Direct form: each window found by scanning the whole line.
void line_ref(std::vector<float>& v, const std::vector<float>& g, double ratio, double r) {
  const std::size_t n = v.size();
  std::vector<float> P(n + 1, 0.0f);
  // Prefix sums are taken before any write, so the in-place writes to v below never feed a later
  // window.
  for (std::size_t k = 0; k < n; ++k) P[k + 1] = P[k] + v[k];
  std::vector<double> c(n, 0.0);
  for (std::size_t k = 1; k < n; ++k) {
    // c is the transformed distance: each step adds 1, plus the guide jump scaled by ss/sc, so a
    // strong edge pushes its neighbours out of reach.
    c[k] = (c[k - 1] + 1.0) + static_cast<double>(std::fabs(g[k] - g[k - 1])) * ratio;
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t lo = 0;
    while (c[k] - r > c[lo]) ++lo;
    std::size_t hi = k;
    while (hi + 1 < n && c[k] + r >= c[hi + 1]) ++hi;
    v[k] = (P[hi + 1] - P[lo]) / static_cast<float>(hi - lo + 1);
  }
}

std::vector<float> reference(const std::vector<float>& guide, const std::vector<float>& src,
                             std::size_t w, std::size_t h, double ss, double sc, int iters) {
  std::vector<float> work = src;
  // d scales the radii so they halve from one iteration to the next. With ss = 6 and 3 iterations,
  // d = sqrt(63) and r is about 9.07, 4.54 and 2.27.
  const double d = std::sqrt(std::pow(4.0, iters) - 1.0);
  for (int i = 1; i <= iters; ++i) {
    const double r =
        ((std::pow(2.0, iters - i) * (ss * 1.7320508075688772)) / d) * 1.7320508075688772;
    for (std::size_t y = 0; y < h; ++y) {
      std::vector<float> v(work.begin() + y * w, work.begin() + (y + 1) * w);
      std::vector<float> g(guide.begin() + y * w, guide.begin() + (y + 1) * w);
      line_ref(v, g, ss / sc, r);
      std::copy(v.begin(), v.end(), work.begin() + y * w);
    }
    for (std::size_t x = 0; x < w; ++x) {
      std::vector<float> v(h), g(h);
      for (std::size_t y = 0; y < h; ++y) {
        v[y] = work[y * w + x];
        g[y] = guide[y * w + x];
      }
      line_ref(v, g, ss / sc, r);
      for (std::size_t y = 0; y < h; ++y) work[y * w + x] = v[y];
    }
  }
  return work;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // memcmp compares bit patterns, so a signed-zero or NaN difference counts as a mismatch.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST(DtFilter, MatchesDirectFormSerialAndPooled) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const auto& [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {1, 9}, {9, 1}, {13, 11}, {150, 120}}) {
    std::vector<float> guide(w * h), src(w * h);
    for (auto& v : guide) v = u(rng);
    for (auto& v : src) v = u(rng) * 100.0f;
    for (int iters : {1, 3}) {
      EXPECT_TRUE(same_bits(dt_filter_nc(guide, src, w, h, 6.0, 0.3, iters),
                            reference(guide, src, w, h, 6.0, 0.3, iters)))
          << w << "x" << h << " " << iters;
    }
  }
}

TEST(DtFilter, BufferFormMatchesTheVectorForm) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // The last size is above the large-buffer threshold (a huge-page mapping).
  for (const auto& [w, h] :
       std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {37, 5}, {1100, 1000}}) {
    std::vector<float> guide(w * h), src(w * h);
    for (auto& v : guide) v = u(rng);
    for (auto& v : src) v = u(rng) * 100.0f;
    for (int iters : {0, 2}) {
      const auto want = dt_filter_nc(guide, src, w, h, 6.0, 0.3, iters);
      const auto got = dt_filter_nc_buffer(guide, src, w, h, 6.0, 0.3, iters);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << w << "x" << h << " " << iters;
    }
  }
}

// With a constant guide c[k] = k, so each window is a plain box.
TEST(DtFilter, ConstantGuideIsABoxAverage) {
  const std::size_t w = 9;
  const std::vector<float> guide(w, 0.5f);
  std::vector<float> src(w, 0.0f);
  src[4] = 9.0f;
  // One iteration, sigma 1.2: r = 1.2 * sqrt(3) ~ 2.08, half-width 2.
  const auto out = dt_filter_nc(guide, src, w, 1, 1.2, 1.0, 1);
  for (std::size_t x = 0; x < w; ++x) {
    EXPECT_EQ(out[x], (x >= 2 && x <= 6) ? 9.0f / 5.0f : 0.0f) << x;
  }
}

TEST(DtFilter, EdgesStopTheWindowAndDegenerateInputs) {
  const std::vector<float> guide{0, 0, 0, 1, 1, 1};
  const std::vector<float> src{1, 2, 3, 10, 20, 30};
  // The ratio is 30, so c = 0, 1, 2, 33, 34, 35 and r is about 5.2. Sample 0 averages 1, 2, 3 to
  // give 2, and sample 5 averages 10, 20, 30 to give 20.
  const auto out = dt_filter_nc(guide, src, 6, 1, 3.0, 0.1, 1);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[5], 20.0f);
  EXPECT_EQ(dt_filter_nc(guide, src, 6, 1, 3.0, 0.1, 0), src);
  EXPECT_EQ(dt_filter_nc(guide, src, 6, 1, 3.0, 0.1, -4), src);
  EXPECT_EQ(dt_filter_nc(std::vector<float>{5.0f}, std::vector<float>{5.0f}, 1, 1, 3.0, 0.1, 2),
            std::vector<float>{5.0f});
  // A width-1 image only changes vertically; huge iteration counts stay finite in the windows.
  const std::vector<float> col{0, 0, 6, 0, 0};
  // Here r is about 1.73, so the column window around row 2 spans rows 1 to 3: (0 + 6 + 0) / 3 =
  // 2.
  const auto v = dt_filter_nc(std::vector<float>(5, 0.0f), col, 1, 5, 1.0, 1.0, 1);
  EXPECT_EQ(v[2], 2.0f);
  EXPECT_EQ(dt_filter_nc(guide, src, 6, 1, 3.0, 0.1, 2000).size(), 6u);
  // Six samples do not match a 5 x 1 image.
  EXPECT_THROW((void)dt_filter_nc(guide, src, 5, 1, 3.0, 0.1, 1), std::logic_error);
}

}  // namespace
}  // namespace quorb_imgproc::dtfilter
