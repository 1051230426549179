// Test fixture: a small live stack of star fields written as FITS files, one with a trail.
#pragma once

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorb_stacking/test_support/star_field.hpp"

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::replay::testing {

inline constexpr std::size_t kW = 96, kH = 80;

/// Stars shifted by (dx, dy) over noise; `trail` adds a bright diagonal line.
inline quorb_raster::LinearImage star_field(double dx, double dy, unsigned seed,
                                            bool trail = false) {
  std::vector<float> px =
      quorb_stacking::test_support::star_field_samples({kW, kH, 40, 0.05, 0.03}, dx, dy, seed);
  if (trail) {
    for (std::size_t x = 5; x < kW - 5; x += 6) px[(10 + x / 2) * kW + x] += 60.0f;
  }
  return *quorb_raster::LinearImage::create(kW, kH, 1, std::move(px));
}

/// A stack of `frames` admitted frames (the reference first) from files in `dir`; frame 3 has
/// a trail. `retain_first` turns retention on right after the reference; `bayer` writes every
/// file as an RGGB mosaic, each frame shifted by whole periods of the mosaic.
inline stack::LiveStacker stack_of(const std::filesystem::path& dir, int frames,
                                   stack::StackOptions options = {}, bool retain_first = false,
                                   bool bayer = false) {
  std::vector<fits::WriteHeaderCard> cards;
  if (bayer) cards.emplace_back("BAYERPAT", quorb_fits::HeaderValue::string("RGGB"));
  const std::filesystem::path ref = dir / "ref.fits";
  EXPECT_OK(fits::write_linear_fits_f32(ref, star_field(0, 0, 1), cards));
  auto s = stack::LiveStacker::create(
      quorb_base::test_support::take_value(fits::FitsFrame::open(ref)), {}, options);
  quorb_base::test_support::require(s);
  if (retain_first) {
    EXPECT_OK(s->retain_frames(dir));
  }
  for (int i = 1; i < frames; ++i) {
    const std::filesystem::path p = dir / ("f" + std::to_string(i) + ".fits");
    const quorb_raster::LinearImage frame = bayer ? star_field(2.0 * i, -2.0 * i, 10 + i, i == 3)
                                                  : star_field(0.7 * i, -0.4 * i, 10 + i, i == 3);
    EXPECT_OK(fits::write_linear_fits_f32(p, frame, cards));
    auto d = s->push(quorb_base::test_support::take_value(fits::FitsFrame::open(p)));
    EXPECT_TRUE(d.has_value() && d->index() == 0)
        << i << ": " << (d ? std::get<1>(*d).message() : d.error().message());
  }
  return std::move(*s);
}

/// The bits of a float plane.
inline std::vector<std::uint32_t> bits_of(std::span<const float> v) {
  std::vector<std::uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * 4);
  return out;
}

}  // namespace quorb_stacking::replay::testing
