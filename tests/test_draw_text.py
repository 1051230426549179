"""The embedded label typefaces: string widths against fonttools' horizontal metrics and rendered
coverage against FreeType's own rendering through freetype-py."""
import subprocess

import numpy as np
import pytest

import _tools

freetype = pytest.importorskip("freetype")
ttLib = pytest.importorskip("fontTools.ttLib")

TOOL = _tools.tool_path("quorb_draw")
FONTS = _tools.REPO / "src" / "quorb_draw" / "fonts"
FACE_FILES = {"regular": FONTS / "inter-regular.ttf", "semibold": FONTS / "inter-semibold.ttf"}
pytestmark = _tools.requires(TOOL)


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], check=True, capture_output=True, text=True)
    return out.stdout


def expected_width(face, text, size, tracking):
    font = ttLib.TTFont(FACE_FILES[face])
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    scale = float(np.float32(size / 2478.0))
    width = 0.0
    for i, ch in enumerate(text):
        glyph = cmap.get(ord(ch), ".notdef")
        if i > 0:
            width += tracking
        width += hmtx[glyph][0] * scale
    return width


def test_faces_are_the_subset_the_layout_relies_on():
    for path in FACE_FILES.values():
        font = ttLib.TTFont(path)
        assert round(font["head"].fontRevision, 3) == 4.001
        assert len(font.getGlyphOrder()) == 445
        assert font["head"].unitsPerEm == 2048
        assert (font["hhea"].ascent, font["hhea"].descent, font["hhea"].lineGap) == (1984, -494, 0)
        assert "kern" not in font and "GPOS" not in font
        assert len(font.getBestCmap()) == 404
    weights = {face: ttLib.TTFont(p)["OS/2"].usWeightClass for face, p in FACE_FILES.items()}
    assert weights == {"regular": 400, "semibold": 600}


@pytest.mark.parametrize("face,text,size,tracking", [
    ("regular", "M31 · Andromeda Galaxy", 25.7, 0.0),
    ("regular", "NGC 7000 (North America Nebula)", 14.0, 0.0),
    ("semibold", "Σ Orionis — ζ Ori", 54.0, 0.54),
    ("semibold", "IC 434 ← → ≠ 中", 20.0, 1.5),
    ("regular", "", 30.0, 1.0),
])
def test_widths_follow_the_horizontal_metrics(face, text, size, tracking):
    got = float(tool("measure", face, size, tracking, text))
    assert got == pytest.approx(expected_width(face, text, size, tracking), rel=1e-12, abs=1e-12)


def freetype_coverage(face_name, text, em_px, x, baseline, width, height):
    """Coverage of `text` rendered by FreeType itself (unhinted, anti-aliased) at em size
    `em_px`, pen from x on an integer baseline, combined as a maximum."""
    face = freetype.Face(str(FACE_FILES[face_name]))
    face.set_char_size(int(round(em_px * 64)))
    out = np.zeros((height, width), np.float32)
    scale = em_px / 2048.0
    pen = float(x)
    flags = freetype.FT_LOAD_RENDER | freetype.FT_LOAD_NO_HINTING
    for ch in text:
        frac = pen - np.floor(pen)
        face.set_transform(freetype.Matrix(0x10000, 0, 0, 0x10000),
                           freetype.Vector(int(round(frac * 64)), 0))
        face.load_char(ch, flags)
        g = face.glyph
        bm = g.bitmap
        if bm.width and bm.rows:
            cov = np.array(bm.buffer, np.float32).reshape(bm.rows, bm.pitch)[:, :bm.width] / 255.0
            left = int(np.floor(pen)) + g.bitmap_left
            top = baseline - g.bitmap_top
            for r in range(bm.rows):
                for c in range(bm.width):
                    yy, xx = top + r, left + c
                    if 0 <= yy < height and 0 <= xx < width:
                        out[yy, xx] = max(out[yy, xx], cov[r, c])
        pen += face.get_advance(face.get_char_index(ch), freetype.FT_LOAD_NO_SCALE) * scale
    return out


@pytest.mark.parametrize("face,text,em_px", [
    ("regular", "M42 Orion", 20.0),
    ("semibold", "Ωμέγα Centauri", 32.0),
    ("regular", "Sh2-155 · Cave", 12.0),
])
def test_coverage_matches_freetype_rendering(tmp_path, face, text, em_px):
    width, height = 400, 60
    size = 2478.0 * em_px / 2048.0  # scale em_px / 2048, exact in single precision
    baseline = 40
    y = baseline - 1984.0 * em_px / 2048.0
    out = tmp_path / "mask.f32"
    tool("text", face, repr(size), 0, 3.0, repr(y), width, height, text, out)
    ours = np.fromfile(out, "<f4").reshape(height, width)
    theirs = freetype_coverage(face, text, em_px, 3.0, baseline, width, height)
    assert ours.max() <= 1.0 and ours.min() >= 0.0
    assert theirs.sum() > 50
    # Same ink in the same places, within small anti-aliasing differences.
    assert abs(ours.sum() - theirs.sum()) / theirs.sum() < 0.02
    diff = np.abs(ours - theirs)
    assert diff.mean() < 0.01
    assert np.percentile(diff[theirs > 0], 99) < 0.2


def test_missing_characters_are_reported_by_code_point():
    assert tool("missing", "regular", "Mel 111 · Ⅳ 中x").split() == [str(0x2163), str(0x4E2D)]
