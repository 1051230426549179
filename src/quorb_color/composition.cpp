// The shared composer steps (declarations in composition.hpp).
#include "quorb_color/composition.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_stats/select.hpp"

namespace quorb_color {

Error composition_error(std::string message) {
  return Error::color_composition(std::move(message));
}

std::expected<void, Error> validate_options(const CompositionOptions& o) {
  // Only percentile normalisation is checked. With kNone, every other field, including
  // display_referred, passes unchecked.
  if (o.normalization != ChannelNormalization::kPercentile) return {};
  // NaN fails every comparison, so a NaN percentile is rejected by the ordering tests even before
  // isfinite. A negative or infinite black fails black >= 0.
  const bool ok = std::isfinite(o.black_percentile) && o.normalization_samples > 0 &&
                  o.black_percentile < o.white_percentile && o.white_percentile <= 1.0f &&
                  o.black_percentile >= 0.0f && std::isfinite(o.white_percentile);
  if (!ok)
    return std::unexpected(composition_error(
        "normalization percentiles must satisfy 0 <= black < white <= 1 and max_samples > 0"));
  // The range rule is tested before this one, so options that break both report the range message.
  if (o.display_referred)
    return std::unexpected(
        composition_error("display-referred inputs must disable color normalization"));
  return {};
}

std::expected<void, Error> check_channels(std::span<const NamedChannel> channels) {
  // An empty list passes here. For each channel, the one-channel test comes before the size test,
  // so the first failing channel in list order decides the message.
  if (channels.empty()) return {};
  const LinearImage& first = *channels[0].image;
  for (const NamedChannel& c : channels) {
    if (c.image->channels() != 1)
      return std::unexpected(composition_error(std::string(c.name) + " input must be one-channel"));
    if (c.image->width() != first.width() || c.image->height() != first.height())
      return std::unexpected(composition_error(
          std::string(c.name) + " dimensions " + std::to_string(c.image->width()) + "x" +
          std::to_string(c.image->height()) + " do not match " + std::to_string(first.width()) +
          "x" + std::to_string(first.height())));
  }
  return {};
}

std::expected<CompositionGrid, Error> CompositionGrid::of(std::span<const NamedChannel> channels,
                                                          CropMode mode) {
  // The list must be non-empty, because channels[0] is dereferenced without a check.
  const LinearImage& first = *channels[0].image;
  // kNone skips crop_report entirely, so coverage is never measured and the grid carries no
  // report.
  if (mode == CropMode::kNone)
    return CompositionGrid(std::nullopt,
                           {first.width(), 0, 0, first.width(), first.height(), true});
  std::vector<crop::ChannelSamples> views;
  views.reserve(channels.size());
  for (const NamedChannel& c : channels) views.push_back({c.name, c.image->view()});
  // crop_report runs its own validation and coverage pass on these views. Its errors are returned
  // unchanged.
  auto report = crop::crop_report(views, mode);
  if (!report) return std::unexpected(std::move(report.error()));
  const crop::Rect r = report->region;
  // A bounds crop that happens to span the full grid is still marked whole, which lets grid_index
  // return i directly.
  const bool whole = r.x == 0 && r.y == 0 && r.width == first.width() && r.height == first.height();
  return CompositionGrid(std::move(*report), {first.width(), r.x, r.y, r.width, r.height, whole});
}

std::expected<ColorComposition, Error> CompositionGrid::compose(std::vector<float> buffer,
                                                                bool display_referred) && {
  // The error from LinearImage::create is converted with Error::from_raster, not
  // composition_error.
  auto image = LinearImage::create(region_.width, region_.height, 3, std::move(buffer));
  if (!image) return std::unexpected(Error::from_raster(image.error()));
  return ColorComposition{std::move(*image), std::move(report_), region_.x,       region_.y,
                          region_.width,     region_.height,     display_referred};
}

std::vector<float> PreparedChannel::samples(std::size_t budget) const {
  const std::size_t n = region_.pixels();
  const std::size_t m = std::max<std::size_t>(budget, 1);
  // The stride is ceil(n / m). For example, n = 100 and budget 30 give stride 4 and 25 visits. A
  // budget of 0 counts as 1, which gives stride n and one visit. An empty region gives stride 1
  // and no visits.
  const std::size_t stride = std::max<std::size_t>(n / m + (n % m != 0 ? 1 : 0), 1);
  // ceil(n / stride) indices are visited: never more than the pixels or the budget.
  std::vector<float> out;
  // The reserve comes from the stride, not the budget, so a huge budget gives stride 1 and
  // reserves only n entries.
  out.reserve(n / stride + (n % stride != 0 ? 1 : 0));
  for (std::size_t i = 0; i < n; i += stride) {
    // Non-finite samples are skipped, so the result can be shorter than the number of pixels
    // visited, or empty.
    if (auto v = value(region_.grid_index(i))) out.push_back(*v);
  }
  return out;
}

std::size_t percentile_index(float p, std::size_t n) noexcept {
  // n must be at least 1, because n - 1 would wrap at zero. prepare_channel only calls this after
  // rejecting an empty sample. For example, p = 0.995 and n = 10 give 8.955, which rounds to 9.
  const float product = p * static_cast<float>(n - 1);
  const std::size_t index = quorb_base::saturating_cast<std::size_t>(std::round(product));
  // A fraction above 1 is clipped. For example, 7 * 4 = 28 with n = 5 gives 4.
  return std::min(index, n - 1);
}

std::expected<PreparedChannel, Error> prepare_channel(std::span<const float> samples,
                                                      const CompositionOptions& options,
                                                      const CompositionRegion& region) {
  // raw is also used to draw the percentile sample, because it already has the region and the
  // borrowed span.
  PreparedChannel raw(region, samples, std::nullopt);
  if (options.normalization != ChannelNormalization::kPercentile) return raw;
  std::vector<float> values = raw.samples(options.normalization_samples);
  if (values.empty())
    return std::unexpected(composition_error("channel contains no finite samples"));
  const std::size_t n = values.size();
  const std::size_t bi = percentile_index(options.black_percentile, n);
  const std::size_t wi = percentile_index(options.white_percentile, n);
  // Two selections give the values a full ascending sort would hold at both indices.
  const std::size_t hi = std::max(bi, wi);
  const std::size_t lo = std::min(bi, wi);
  // Once element hi is selected, values[hi] is in its sorted place and nothing before it is
  // larger. So the second selection only has to search the first hi entries for lo. The min and
  // max keep this correct whatever the order of bi and wi.
  quorb_stats::select_nth(values, hi);
  const float at_hi = values[hi];
  if (lo < hi) quorb_stats::select_nth(std::span<float>(values).first(hi), lo);
  const float at_lo = values[lo];
  const float black = bi == lo ? at_lo : at_hi;
  const float white = wi == hi ? at_hi : at_lo;
  // This fails when both points land on equal values. For example, a flat channel, or a single
  // finite sample where n = 1 puts both indices at 0.
  if (!(black < white))
    return std::unexpected(
        composition_error("channel has no usable range between normalization percentiles"));
  // For example, sampled values 0 to 9 give black 0, white 9 and scale 1/9, so 4.5 normalises to
  // 0.5.
  const float scale = 1.0f / (white - black);
  return PreparedChannel(region, samples, Normalization{black, scale});
}

}  // namespace quorb_color
