// The overlay of a parallax video: per-frame visibility of labels, inside captions and tour
// titles planned once, then drawn over each finished 8-bit frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/image_view.hpp"
#include "quorb_draw/fonts.hpp"
#include "quorb_draw/mask.hpp"
#include "quorb_parallax/overlay/marks.hpp"
#include "quorb_parallax/render/shot.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::overlay {

/// A mark's anchor seen on a frame: its frame point and scale (frame pixels per image pixel).
struct Projected {
  double x = 0.0, y = 0.0;
  double scale = 0.0;
  double e = 0.0;  ///< depth minus the camera depth
};

/// The frame point of image point (x, y) at `depth`, or none when it is behind the camera.
[[nodiscard]] std::optional<Projected> project(const render::View& view, double x, double y,
                                               double depth) noexcept;

/// A label's centre x and baseline y on a frame of `width` x `height`.
[[nodiscard]] std::pair<double, double> place_label(const Mark& mark, const Projected& p,
                                                    const render::View& view, double label_size,
                                                    double text_width, double width,
                                                    double height) noexcept;

/// Per-frame lists of per-mark values box-averaged over 2r + 1 frames, ends repeated.
[[nodiscard]] std::vector<std::vector<float>> smoothed(const std::vector<std::vector<float>>& in,
                                                       std::uint64_t r);

/// Labels, markers, captions, titles and watermark of one filmed video.
class Overlay {
 public:
  quorb_draw::Fonts fonts;
  std::vector<Mark> marks;                         ///< the caller's labels, then the catalogue's
  std::vector<std::optional<std::string>> titles;  ///< one per tour stop, or empty
  std::vector<double> widths;                      ///< per mark, its text's width at `label_size`
  std::vector<std::vector<float>> label_alpha;
  std::vector<std::vector<float>> inside_alpha;
  std::vector<std::vector<std::pair<std::size_t, float>>> title_alpha;
  std::optional<std::string> watermark;
  double density = 1.0;
  double arcsec_per_pixel = 1.0;
  double label_size = 14.0;
  double line_width = 1.2;

  explicit Overlay(quorb_draw::Fonts loaded) : fonts(std::move(loaded)) {}

  /// Label and inside-caption visibility of every mark on one frame, before smoothing.
  [[nodiscard]] std::pair<std::vector<float>, std::vector<float>> wanted(
      const render::Shot& shot, const render::View& view) const;

  /// Fills the per-frame lists; false (nothing filled) when the stop check asked to stop.
  [[nodiscard]] bool plan(const render::Shot& shot, const scene::Scene& scene,
                          const std::function<bool()>& stop, double fps);

  /// Draws the marks, inside captions, titles and watermark of frame `index` into `frame`.
  /// The frame is 8-bit RGB.
  void draw(std::uint64_t index, const render::View& view,
            quorb_base::ImageView<std::uint8_t> frame) const;

  /// A haloed one-line text with its baseline at y.
  void caption(quorb_base::ImageView<std::uint8_t> frame, std::string_view text,
               quorb_draw::Colour colour, double x, double y, double size, float opacity) const;

  /// The distinct characters of the caller's texts that the regular face lacks.
  [[nodiscard]] std::vector<char32_t> missing_glyphs() const;
};

}  // namespace quorb_parallax::overlay
