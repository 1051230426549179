// RGB and LRGB composition (declarations in rgb.hpp).
#include "quorb_color/rgb.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_color/internal/pixels.hpp"

namespace quorb_color {
namespace {

using internal::fill_pixels;
using internal::write_uncovered;

// Prepares each channel against the same region, in list order, so index i of the result belongs
// to `channels[i]`; the first failing channel returns its error and no later channel is prepared.
std::expected<std::vector<PreparedChannel>, Error> prepare_all(
    std::span<const NamedChannel> channels, const CompositionOptions& options,
    const CompositionRegion& region) {
  std::vector<PreparedChannel> out;
  out.reserve(channels.size());
  for (const NamedChannel& c : channels) {
    QUORB_ASSIGN_OR_RETURN(PreparedChannel p, prepare_channel(c.image->samples(), options, region));
    out.push_back(p);
  }
  return out;
}

}  // namespace

std::expected<ColorComposition, Error> combine_rgb(const LinearImage& red, const LinearImage& green,
                                                   const LinearImage& blue,
                                                   const CompositionOptions& options) {
  // Checks run in a fixed order: options, then channel shapes, then the grid, then preparation.
  // The tests rely on this, for example a bad option is reported even when red is also
  // three-channel.
  QUORB_TRY(validate_options(options));
  const NamedChannel list[] = {{"red", &red}, {"green", &green}, {"blue", &blue}};
  QUORB_TRY(check_channels(list));
  // The grid is built from all the listed channels and the optional crop; every later per-pixel
  // index `gi` refers to its region.
  QUORB_ASSIGN_OR_RETURN(CompositionGrid grid, CompositionGrid::of(list, options.crop));
  QUORB_ASSIGN_OR_RETURN(std::vector<PreparedChannel> p, prepare_all(list, options, grid.region()));
  const PreparedChannel& r = p[0];
  const PreparedChannel& g = p[1];
  const PreparedChannel& b = p[2];
  // Each call receives one grid index and a slot of three floats to fill, written as R, G, B.
  std::vector<float> buffer = fill_pixels(grid.region(), [&](std::size_t gi, float* out) {
    const float rv = r.raw(gi), gv = g.raw(gi), bv = b.raw(gi);
    // A non-finite sample in any one channel makes the whole pixel uncovered, so partial colour
    // never leaks through from the other channels.
    if (!std::isfinite(rv) || !std::isfinite(gv) || !std::isfinite(bv)) {
      write_uncovered(out);
      return;
    }
    out[0] = r.normalized(rv);
    out[1] = g.normalized(gv);
    out[2] = b.normalized(bv);
  });
  // Grid and buffer are both moved into the result, so neither is used after this line.
  return std::move(grid).compose(std::move(buffer), options.display_referred);
}

std::expected<ColorComposition, Error> combine_lrgb_with_target(
    const LinearImage* luminance, const LinearImage& red, const LinearImage& green,
    const LinearImage& blue, LuminanceTarget target, float weight,
    const CompositionOptions& options) {
  // Only kReplace reads the weight, and it is checked before the options. Other targets accept any
  // weight, even NaN or 1.5.
  if (target == LuminanceTarget::kReplace &&
      (!std::isfinite(weight) || weight < 0.0f || weight > 1.0f))
    return std::unexpected(
        composition_error("luminance weight must be finite and between 0 and 1"));
  QUORB_TRY(validate_options(options));
  std::vector<NamedChannel> list;
  // The luminance comes first when present, so red sits at index 1 in the list; otherwise red is
  // at index 0.
  if (luminance) list.push_back({"luminance", luminance});
  list.insert(list.end(), {{"red", &red}, {"green", &green}, {"blue", &blue}});
  QUORB_TRY(check_channels(list));
  // `-0.0f == 0.0f` also takes this branch. Channel checks have already run, so a wrongly sized
  // luminance still fails. Its samples are never read, so a NaN in it uncovers nothing.
  if (target == LuminanceTarget::kReplace && weight == 0.0f)
    return combine_rgb(red, green, blue, options);
  QUORB_ASSIGN_OR_RETURN(CompositionGrid grid, CompositionGrid::of(list, options.crop));
  QUORB_ASSIGN_OR_RETURN(std::vector<PreparedChannel> p, prepare_all(list, options, grid.region()));
  // The offset of red in `p`, shifted by one when a luminance channel leads the list.
  const std::size_t first = luminance ? 1 : 0;
  const PreparedChannel* l = luminance ? &p[0] : nullptr;
  const PreparedChannel& r = p[first];
  const PreparedChannel& g = p[first + 1];
  const PreparedChannel& b = p[first + 2];
  const float w = weight;
  std::vector<float> buffer = fill_pixels(grid.region(), [&](std::size_t gi, float* out) {
    // Without a luminance channel `lv` stays 0 for every target.
    float lv = 0.0f;
    if (l) {
      lv = l->raw(gi);
      if (!std::isfinite(lv)) return write_uncovered(out);
      lv = l->normalized(lv);
    }
    float rv = r.raw(gi), gv = g.raw(gi), bv = b.raw(gi);
    if (!std::isfinite(rv) || !std::isfinite(gv) || !std::isfinite(bv)) return write_uncovered(out);
    rv = r.normalized(rv);
    gv = g.normalized(gv);
    bv = b.normalized(bv);
    // BT.709 luma, evaluated as a nested fma in a fixed order so the tests can rebuild it bit for
    // bit. For (0.6, 0.3, 0.1) it is about 0.12756 + 0.21456 + 0.00722 = 0.34934.
    const float y = std::fma(rv, 0.2126f, std::fma(gv, 0.7152f, bv * 0.0722f));
    float t = 0.0f;
    switch (target) {
      case LuminanceTarget::kReplace:
        // (1 - w)·Y + w·L. With w = 0.75, Y ≈ 0.34934 and L = 0.3, t ≈ 0.08734 + 0.225 = 0.31234.
        // With w = 1 the target is exactly L.
        t = std::fma(1.0f - w, y, lv * w);
        break;
      case LuminanceTarget::kSuperLrgb:
        // Summed left to right in this fixed order.
        t = ((lv + rv) + gv) + bv;
        break;
      case LuminanceTarget::kSuperRgb:
        t = (rv + gv) + bv;
        break;
    }
    // A luma at or below 1e-8 would give an unstable ratio, so the pixel becomes grey at t
    // instead. A black pixel with L = 0.8 under kSuperLrgb gives (0.8, 0.8, 0.8). A non-finite t
    // is copied into all three samples.
    if (y > 1e-8f && std::isfinite(t)) {
      // The ratio keeps the colour's proportions while moving its luma to t. For the example
      // above, k ≈ 0.31234 / 0.34934 ≈ 0.894.
      const float k = t / y;
      out[0] = rv * k;
      out[1] = gv * k;
      out[2] = bv * k;
    } else {
      out[0] = out[1] = out[2] = t;
    }
  });
  return std::move(grid).compose(std::move(buffer), options.display_referred);
}

}  // namespace quorb_color
