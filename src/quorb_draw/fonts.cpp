// The embedded typefaces through FreeType: unhinted outlines in font units, laid out with an
// unrounded single-precision pen and rasterised at sub-pixel positions.
#include "quorb_draw/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include "quorb_base/utf8.hpp"

namespace quorb_draw {
namespace internal {

// Raw face bytes and their lengths, wrapped by embedded_face_bytes; FreeType memory faces read
// these bytes in place, so they must stay alive as long as the faces do.
extern const unsigned char kInter_regular[];
extern const std::size_t kInter_regular_size;
extern const unsigned char kInter_semibold[];
extern const std::size_t kInter_semibold_size;

// Per-face state built once in open_face: the FreeType handle, whether it has a kerning table, a
// character-to-glyph map so glyph lookups need no FreeType call, and unscaled advances indexed by
// glyph id.
struct FaceData {
  FT_Face face = nullptr;
  bool has_kerning = false;
  std::unordered_map<char32_t, std::uint32_t> cmap;
  std::vector<std::int32_t> advances;
};

// Owns the library and both faces; faces[0] is regular and faces[1] semibold, matching
// static_cast<int>(Face) used by every accessor.
struct FontsState {
  FT_Library library = nullptr;
  FaceData faces[2];
  // FreeType objects are not safe for concurrent use; every call into them holds this lock.
  mutable std::mutex lock;

  // Faces are released before the library that created them; the null checks cover a load that
  // stopped partway.
  ~FontsState() {
    for (FaceData& f : faces) {
      if (f.face != nullptr) FT_Done_Face(f.face);
    }
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

}  // namespace internal

namespace {

using internal::FaceData;
using internal::FontsState;

bool open_face(FT_Library library, std::string_view bytes, FaceData& out) {
  // On failure the handle is reset to null so the destructor does not release a face that never
  // opened.
  if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &out.face) != 0) {
    out.face = nullptr;
    return false;
  }
  out.has_kerning = FT_HAS_KERNING(out.face);
  FT_UInt glyph = 0;
  // Walks the face's charmap; FreeType reports glyph 0 once there are no more characters, which
  // ends the loop, and emplace keeps the first glyph seen for a repeated code.
  FT_ULong c = FT_Get_First_Char(out.face, &glyph);
  while (glyph != 0) {
    out.cmap.emplace(static_cast<char32_t>(c), glyph);
    c = FT_Get_Next_Char(out.face, c, &glyph);
  }
  const auto count = static_cast<std::size_t>(out.face->num_glyphs);
  out.advances.assign(count, 0);
  for (std::size_t g = 0; g < count; ++g) {
    FT_Fixed a = 0;
    // FT_LOAD_NO_SCALE makes the advance come back in font units; a glyph whose advance cannot be
    // read keeps 0.
    if (FT_Get_Advance(out.face, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE, &a) == 0) {
      out.advances[g] = static_cast<std::int32_t>(a);
    }
  }
  return true;
}

// Characters of a UTF-8 text; ill-formed sequences read as U+FFFD.
template <typename Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const quorb_base::Utf8Char ch = quorb_base::decode_utf8(text, i);
    fn(ch.code);
    i += ch.length;
  }
}

}  // namespace

float font_scale(double size) noexcept {
  // Computed in double and narrowed once, so measure and draw_text use the same float; size 24
  // gives 24 / 2478, about 0.009685 px per unit.
  return static_cast<float>(size / static_cast<double>(kLineHeight));
}

std::string_view embedded_face_bytes(Face face) noexcept {
  // Any value other than kRegular yields the semibold bytes.
  if (face == Face::kRegular) {
    return {reinterpret_cast<const char*>(internal::kInter_regular), internal::kInter_regular_size};
  }
  return {reinterpret_cast<const char*>(internal::kInter_semibold), internal::kInter_semibold_size};
}

Fonts::Fonts(std::unique_ptr<internal::FontsState> state) : state_(std::move(state)) {}
Fonts::Fonts(Fonts&&) noexcept = default;
Fonts& Fonts::operator=(Fonts&&) noexcept = default;
Fonts::~Fonts() = default;

std::optional<Fonts> Fonts::load() {
  // The state lives behind a unique_ptr so the FreeType pointers inside it stay put when Fonts is
  // moved; each early return destroys it, closing whatever had already opened.
  auto state = std::make_unique<internal::FontsState>();
  if (FT_Init_FreeType(&state->library) != 0) {
    state->library = nullptr;
    return std::nullopt;
  }
  if (!open_face(state->library, embedded_face_bytes(Face::kRegular), state->faces[0]) ||
      !open_face(state->library, embedded_face_bytes(Face::kSemibold), state->faces[1])) {
    return std::nullopt;
  }
  return Fonts(std::move(state));
}

std::uint32_t Fonts::glyph(Face face, char32_t c) const {
  // Reads only the prebuilt map, so no lock is taken; a character missing from the map gives glyph
  // 0.
  const auto& cmap = state_->faces[static_cast<int>(face)].cmap;
  const auto it = cmap.find(c);
  return it == cmap.end() ? 0 : it->second;
}

std::int32_t Fonts::advance(Face face, std::uint32_t g) const {
  const auto& adv = state_->faces[static_cast<int>(face)].advances;
  // Glyph ids at or beyond the table size give 0 rather than indexing out of range.
  return g < adv.size() ? adv[g] : 0;
}

std::int32_t Fonts::kerning(Face face, std::uint32_t left, std::uint32_t right) const {
  const FaceData& f = state_->faces[static_cast<int>(face)];
  // Faces without a kerning table skip both the lock and the FreeType call.
  if (!f.has_kerning) return 0;
  // Of the per-glyph queries only this one calls into FreeType, so only this one locks; a failed
  // lookup reads as no kerning.
  std::lock_guard guard(state_->lock);
  FT_Vector k{0, 0};
  if (FT_Get_Kerning(f.face, left, right, FT_KERNING_UNSCALED, &k) != 0) return 0;
  return static_cast<std::int32_t>(k.x);
}

std::uint32_t Fonts::glyph_count(Face face) const {
  // These read face fields that are fixed after loading, so they take no lock.
  return static_cast<std::uint32_t>(state_->faces[static_cast<int>(face)].face->num_glyphs);
}
std::uint32_t Fonts::units_per_em(Face face) const {
  return state_->faces[static_cast<int>(face)].face->units_per_EM;
}
std::int32_t Fonts::ascender(Face face) const {
  return state_->faces[static_cast<int>(face)].face->ascender;
}
std::int32_t Fonts::descender(Face face) const {
  return state_->faces[static_cast<int>(face)].face->descender;
}

double Fonts::measure(Face face, std::string_view text, double size, double tracking) const {
  // Travel is summed in double, but the scale is float, so it can differ slightly from draw_text's
  // float pen. Example: "AV" gives adv(A)·s + kern(A,V)·s + tracking + adv(V)·s, with the kerning
  // and tracking added only before the second character.
  const double s = font_scale(size);
  double width = 0.0;
  bool first = true;
  std::uint32_t previous = 0;
  for_each_char(text, [&](char32_t c) {
    const std::uint32_t g = glyph(face, c);
    if (!first) width += static_cast<double>(kerning(face, previous, g)) * s + tracking;
    width += static_cast<double>(advance(face, g)) * s;
    first = false;
    previous = g;
  });
  return width;
}

namespace {

// Rasterises glyph `g` of `face` with its origin at frame point (ox, oy) at scale s and raises
// the mask's samples to the coverage. The caller holds the FreeType lock.
void raster_glyph(FT_Library library, FT_Face face, std::uint32_t g, float s, float ox, float oy,
                  Mask& mask) {
  // Loads the outline in font units, unhinted; on failure the glyph draws nothing, but the caller
  // still advances the pen.
  if (FT_Load_Glyph(face, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
    return;
  }
  const FT_Outline& src = face->glyph->outline;
  // Glyphs with an empty outline, such as a space, return here.
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || src.n_points == 0) return;
  // Points in 26.6 pixels of a y-up plane whose y is minus the frame row.
  std::vector<FT_Vector> points(static_cast<std::size_t>(src.n_points));
  for (std::size_t k = 0; k < points.size(); ++k) {
    // Maps each font-unit point to frame x = ox + x·s and frame row = oy − y·s, then negates the
    // row for FreeType's upward y. Example: s = 0.02, oy = 49.68 and y = 1984 give row 10, so
    // plane y is −10, or −640 in 26.6.
    const float fx = ox + static_cast<float>(src.points[k].x) * s;
    const float fy = -(oy - static_cast<float>(src.points[k].y) * s);
    points[k].x = static_cast<FT_Pos>(std::lround(static_cast<double>(fx) * 64.0));
    points[k].y = static_cast<FT_Pos>(std::lround(static_cast<double>(fy) * 64.0));
  }
  FT_Outline outline = src;
  outline.points = points.data();
  FT_BBox box;
  FT_Outline_Get_CBox(&outline, &box);
  // Shifting by 6 turns 26.6 into whole pixels, rounding down (for example, −65 >> 6 is −2);
  // adding 63 first rounds up instead, so the box covers every partly inked pixel.
  const FT_Pos left = box.xMin >> 6;          // floor
  const FT_Pos bottom = box.yMin >> 6;        // floor
  const FT_Pos right = (box.xMax + 63) >> 6;  // ceil
  const FT_Pos top = (box.yMax + 63) >> 6;    // ceil
  const FT_Pos w = right - left;
  const FT_Pos h = top - bottom;
  // Skips empty boxes and caps the buffer size when the scale is extreme.
  if (w <= 0 || h <= 0 || w > 65536 || h > 65536) return;
  // Moves the box's bottom-left pixel corner to the origin, so the outline fits the w × h bitmap
  // exactly.
  FT_Outline_Translate(&outline, -left * 64, -bottom * 64);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(w * h), 0);
  FT_Bitmap bitmap{};
  bitmap.rows = static_cast<unsigned>(h);
  bitmap.width = static_cast<unsigned>(w);
  bitmap.pitch = static_cast<int>(w);
  bitmap.buffer = buffer.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Outline_Get_Bitmap(library, &outline, &bitmap) != 0) return;
  // Bitmap row 0 is the top row, frame row -top.
  for (FT_Pos r = 0; r < h; ++r) {
    for (FT_Pos c = 0; c < w; ++c) {
      const unsigned char v = buffer[static_cast<std::size_t>(r * w + c)];
      if (v == 0) continue;
      // Bitmap row r, column c is frame pixel (left + c, r − top); raise clips to the mask and
      // keeps the larger value, so overlapping glyphs never add up.
      mask.raise(left + c, -top + r, static_cast<float>(v) / 255.0f);
    }
  }
}

}  // namespace

void Fonts::draw_text(Mask& mask, Face face, std::string_view text, double size, double tracking,
                      double x, double y) const {
  // The baseline lies 1984·s below y, and the pen starts at x and moves in float steps.
  if (text.empty()) return;
  const float s = font_scale(size);
  const float baseline = static_cast<float>(y + static_cast<double>(kAscender * s));
  float pen = static_cast<float>(x);
  const FaceData& f = state_->faces[static_cast<int>(face)];
  bool first = true;
  std::uint32_t previous = 0;
  for_each_char(text, [&](char32_t c) {
    const std::uint32_t g = glyph(face, c);
    if (!first) {
      // Kerning takes the lock itself and std::mutex is not recursive, so this step must stay
      // outside the guarded block below.
      pen += static_cast<float>(kerning(face, previous, g)) * s + static_cast<float>(tracking);
    }
    {
      std::lock_guard guard(state_->lock);
      raster_glyph(state_->library, f.face, g, s, pen, baseline, mask);
    }
    // The glyph is drawn at the pen position before its own advance is added.
    pen += static_cast<float>(advance(face, g)) * s;
    first = false;
    previous = g;
  });
}

}  // namespace quorb_draw
