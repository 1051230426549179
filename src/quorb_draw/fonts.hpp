// The two embedded label typefaces: loading, measuring strings and drawing them into masks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quorb_draw/mask.hpp"

namespace quorb_draw {

/// Which of the two faces.
enum class Face { kRegular, kSemibold };

/// Font-unit metrics shared by both faces (the layout relies on them).
inline constexpr double kAscender = 1984.0;
inline constexpr double kDescender = -494.0;
inline constexpr double kLineHeight = kAscender - kDescender;  // 2478 units

namespace internal {
struct FontsState;
}

/// The two parsed faces, regular then semibold, read in place from the module's read-only data.
/// Read-only after loading; any number of threads may measure and draw at once.
class Fonts {
 public:
  /// Parses both embedded faces; nothing when either does not parse.
  [[nodiscard]] static std::optional<Fonts> load();

  Fonts(Fonts&&) noexcept;
  Fonts& operator=(Fonts&&) noexcept;
  ~Fonts();

  /// Glyph of a character in a face, 0 when the face has none.
  [[nodiscard]] std::uint32_t glyph(Face face, char32_t c) const;
  /// Advance of a glyph in font units (0 for a glyph without one).
  [[nodiscard]] std::int32_t advance(Face face, std::uint32_t glyph) const;
  /// Pair kerning between two glyphs in font units.
  [[nodiscard]] std::int32_t kerning(Face face, std::uint32_t left, std::uint32_t right) const;
  /// Glyph count and units per em of a face.
  [[nodiscard]] std::uint32_t glyph_count(Face face) const;
  [[nodiscard]] std::uint32_t units_per_em(Face face) const;
  /// Ascender and descender of a face in font units, from its horizontal header.
  [[nodiscard]] std::int32_t ascender(Face face) const;
  [[nodiscard]] std::int32_t descender(Face face) const;

  /// Pen travel of a UTF-8 text in pixels at `size` (descender-to-ascender pixels), with
  /// `tracking` pixels added between consecutive characters.
  [[nodiscard]] double measure(Face face, std::string_view text, double size,
                               double tracking) const;

  /// Adds the coverage of a UTF-8 text into `mask` (maximum, never a sum); (x, y) is the left
  /// end of the pen line and the top of the line, the baseline lying 1984 · s below y.
  void draw_text(Mask& mask, Face face, std::string_view text, double size, double tracking,
                 double x, double y) const;

 private:
  explicit Fonts(std::unique_ptr<internal::FontsState> state);
  std::unique_ptr<internal::FontsState> state_;
};

/// Pixels per font unit at `size`: size / 2478 in single precision.
[[nodiscard]] float font_scale(double size) noexcept;

/// Bytes of the embedded faces (for tests and tools).
[[nodiscard]] std::string_view embedded_face_bytes(Face face) noexcept;

}  // namespace quorb_draw
