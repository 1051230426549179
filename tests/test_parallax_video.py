"""The parallax video bindings: keyword options, image arguments, and writing frames to PNG
folders and to H.264 / HEVC files through the real ffmpeg (checked with ffprobe) and through
small fake ffmpeg scripts for the branches and failures Debian's ffmpeg does not show; then
ParallaxVideo and ParallaxFrames end to end on a synthetic solved picture pair with a catalog
fixture: frames, render, iteration, reconfigure, callbacks, Ctrl-C and threads."""
import contextlib
import gc
import math
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits
from astropy.wcs import WCS
from PIL import Image

from _tools import REPO, join

sys.path.insert(0, str(REPO / "tools"))
from write_star_distances import write_star_distances  # noqa: E402

st = pytest.importorskip("_quorb_selftest")

FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")
needs_ffmpeg = pytest.mark.skipif(not (FFMPEG and FFPROBE), reason="ffmpeg is not installed")

CREDIT = "made with quorb \u00b7 quorb.org"
STOP_KEYS = "a stop takes dolly, zoom, rotate, pan, travel, hold, spin, push, depth and title; got "
SIZE_NAMES = "expected WIDTHxHEIGHT or one of 720p, 1080p, 1440p, 4k, 2160p (with -portrait for tall); got "
LABEL_SHAPE = "a label is (x, y, text) or (x, y, radius, text)"


def stop(**fields):
    base = {"focus": None, "depth": None, "title": None, "dolly": 0.0, "zoom": 1.0, "turn": 0.0,
            "pan": 0.0, "travel": 5.0, "hold": 0.0, "spin": 0.0, "push": 0.0}
    base.update(fields)
    return base


# --- keyword options ----------------------------------------------------------------------------

def test_defaults():
    scene, video = st.parallax_options()
    assert scene == {
        "distance_pc": None, "distance_focus": None, "unmatched_distance_pc": None,
        "objects": None, "object_distances": None, "star_distances": None, "gaia_cache": None,
        "gaia_max_mag": 16.0, "online": True, "max_stars": None, "small_stars": "drop",
        "keep_galaxies": False, "dust": True, "dust_opacity": 3.0}
    assert video["size"] == (1920, 1080) and video["seconds"] == 8.0 and video["fps"] == 30
    assert video["dolly"] == 0.4 and video["easing"] == "in_out"
    assert video["label_color"] == (240, 244, 248)
    assert video["watermark"] is None and video["tour"] == [] and video["auto_tour"] is None
    assert {k: video[k] for k in (
        "focus", "start", "truck", "truck_angle_deg", "pan", "zoom", "zoom_end", "rotate_deg",
        "quality", "growth_limit", "fade_from", "tour_glide", "tour_titles", "tour_loop",
        "overlay", "overlay_density", "labels")} == {
        "focus": None, "start": "focus", "truck": 0.0, "truck_angle_deg": 0.0, "pan": 0.0,
        "zoom": 1.0, "zoom_end": 1.0, "rotate_deg": (0.0, 0.0), "quality": "standard",
        "growth_limit": 4.0, "fade_from": 6.0, "tour_glide": 0.2, "tour_titles": False,
        "tour_loop": False, "overlay": False, "overlay_density": 0.6, "labels": []}


class Path2:
    def __fspath__(self):
        return "/data/objects.bin"


ACCEPTED = [
    # (keywords, scene or video, field, value)
    ({"foo": None}, "video", "zoom", 1.0),
    ({"zoom": None}, "video", "zoom", 1.0),
    ({"dolly": 1}, "video", "dolly", 1.0),
    ({"fps": 24}, "video", "fps", 24),
    ({"distance_pc": 450}, "scene", "distance_pc", 450.0),
    ({"distance_focus": [3, 4.5]}, "scene", "distance_focus", (3.0, 4.5)),
    ({"objects": Path2()}, "scene", "objects", "/data/objects.bin"),
    ({"gaia_max_mag": 16.1}, "scene", "gaia_max_mag", float(np.float32(16.1))),
    ({"dust_opacity": 0.1}, "scene", "dust_opacity", float(np.float32(0.1))),
    ({"online": np.bool_(False)}, "scene", "online", False),
    ({"max_stars": 7}, "scene", "max_stars", 7),
    ({"small_stars": "field"}, "scene", "small_stars", "field"),
    ({"start": "whole"}, "video", "start", "whole"),
    ({"easing": "linear"}, "video", "easing", "linear"),
    ({"quality": "high"}, "video", "quality", "high"),
    ({"rotate_deg": (-10, 5)}, "video", "rotate_deg", (-10.0, 5.0)),
    ({"focus": (100, 200)}, "video", "focus", (100.0, 200.0)),
    ({"label_color": "  #ff8000 "}, "video", "label_color", (255, 128, 0)),
    ({"label_color": "ff8000"}, "video", "label_color", (255, 128, 0)),
    ({"label_color": "##FF8000"}, "video", "label_color", (255, 128, 0)),
    ({"size": (1280, 720)}, "video", "size", (1280, 720)),
    ({"size": [1280, 720]}, "video", "size", (1280, 720)),
    ({"size": "1080p-portrait"}, "video", "size", (1080, 1920)),
    ({"size": (17, 3)}, "video", "size", (17, 3)),  # ranges are the option check's business
    ({"auto_tour": True}, "video", "auto_tour", {"targets": None, "hold": 1.5, "motion": 1.0}),
    ({"auto_tour": {}}, "video", "auto_tour", {"targets": None, "hold": 1.5, "motion": 1.0}),
    ({"auto_tour": False}, "video", "auto_tour", None),
    ({"auto_tour": 5}, "video", "auto_tour", {"targets": 5, "hold": 1.5, "motion": 1.0}),
    ({"auto_tour": 1}, "video", "auto_tour", {"targets": 1, "hold": 1.5, "motion": 1.0}),
    ({"auto_tour": {"targets": None, "hold": 2}}, "video", "auto_tour",
     {"targets": None, "hold": 2.0, "motion": 1.0}),
    ({"watermark": True}, "video", "watermark", CREDIT),
    ({"watermark": False}, "video", "watermark", None),
    ({"watermark": "my text"}, "video", "watermark", "my text"),
    ({"labels": [(10, 20, "A"), [30, 40, 5, "B"]]}, "video", "labels",
     [(10.0, 20.0, 0.0, "A"), (30.0, 40.0, 5.0, "B")]),
    ({"tour": ["whole"]}, "video", "tour", [stop()]),
    ({"tour": ["10,20 zoom=2 zoom=3"]}, "video", "tour", [stop(focus=(10.0, 20.0), zoom=3.0)]),
    ({"tour": [" 1e2,-5 dolly=0.8 rotate=-10 travel=6 hold=1 spin=2 push=.5 pan=0.1 depth=400"]},
     "video", "tour", [stop(focus=(100.0, -5.0), dolly=0.8, turn=-10.0, travel=6.0, hold=1.0,
                           spin=2.0, push=0.5, pan=0.1, depth=400.0)]),
    ({"tour": ['whole title="the \\"great\\" nebula"']}, "video", "tour",
     [stop(title='the "great" nebula')]),
    ({"tour": ['whole title=""']}, "video", "tour", [stop()]),
    ({"tour": ["whole title=A title="]}, "video", "tour", [stop()]),
    ({"tour": ["whole\u3000zoom=nan"]}, "video", "tour", [stop(zoom=math.nan)]),
    ({"tour": [{"name": "M 42", "focus": (100, 200), "dolly": 0.5, "spin_deg": 10, "title": ""}]},
     "video", "tour", [stop(focus=(100.0, 200.0), dolly=0.5, spin=10.0)]),
    ({"tour": [{"focus": None, "rotate_deg": 3, "title": "T", "travel": 2}]}, "video", "tour",
     [stop(turn=3.0, title="T", travel=2.0)]),
    ({"tour": [{"zoom": 2, "pan": 0.3, "hold": 1.5, "push": 0.1}]}, "video", "tour",
     [stop(zoom=2.0, pan=0.3, hold=1.5, push=0.1)]),
]


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


@pytest.mark.parametrize("keywords,record,field,value", ACCEPTED)
def test_accepted_options(keywords, record, field, value):
    scene, video = st.parallax_options(**keywords)
    got = (scene if record == "scene" else video)[field]
    assert same(got, value), got


class Unsized:
    def __getitem__(self, i):
        return 1.0

    def __len__(self):
        raise RuntimeError("no length")


REFUSED = [
    ({"foo": 1}, ValueError, 'unknown parallax video option "foo"'),
    ({"fps": 24.0}, TypeError, None),
    ({"fps": -1}, OverflowError, None),
    ({"fps": 2 ** 32}, OverflowError, None),
    ({"max_stars": -1}, OverflowError, None),
    ({"dolly": "0.4"}, TypeError, None),
    ({"online": 1}, TypeError, None),
    ({"easing": "In_Out"}, ValueError, 'easing must be one of in_out, linear; got "In_Out"'),
    ({"start": "focus "}, ValueError, 'start must be one of focus, whole; got "focus "'),
    ({"quality": "best"}, ValueError, 'quality must be one of standard, high; got "best"'),
    ({"small_stars": "keep"}, ValueError, 'small_stars must be one of drop, field; got "keep"'),
    ({"easing": 1}, TypeError, None),
    ({"label_color": "#ff800"}, ValueError, "expected a colour as #RRGGBB; got #ff800"),
    ({"label_color": "red"}, ValueError, "expected a colour as #RRGGBB; got red"),
    ({"label_color": " #gg8000"}, ValueError, "expected a colour as #RRGGBB; got  #gg8000"),
    ({"size": (1280, 720, 3)}, ValueError, "expected a sequence of length 2 (got 3)"),
    ({"size": 1280}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ({"size": "square"}, ValueError, SIZE_NAMES + "square"),
    ({"size": "1921x1080"}, ValueError, "1921x1080: sides must be even and at least 16"),
    ({"size": (1280, -720)}, OverflowError, None),
    ({"focus": 5}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ({"focus": (1, 2, 3)}, ValueError, "expected a sequence of length 2 (got 3)"),
    ({"focus": Unsized()}, RuntimeError, "no length"),
    ({"auto_tour": {"count": 3}}, ValueError, 'unknown auto_tour field "count"'),
    ({"auto_tour": 2.5}, TypeError, "'float' object cannot be converted to 'PyDict'"),
    ({"auto_tour": -1}, TypeError, "'int' object cannot be converted to 'PyDict'"),
    ({"auto_tour": {"targets": -1}}, OverflowError, None),
    ({"watermark": 3}, TypeError, None),
    ({"tour": 5}, TypeError, "'int' object is not iterable"),
    ({"tour": [5]}, TypeError, "'int' object cannot be converted to 'PyDict'"),
    ({"tour": "whole"}, ValueError, "a stop's place is X,Y or whole; got w"),
    ({"tour": ["10, 20"]}, ValueError, ": cannot parse float from empty string"),
    ({"tour": ["a,1"]}, ValueError, "a: invalid float literal"),
    ({"tour": ['whole title="open']}, ValueError, 'a stop has an unclosed quote: whole title="open'),
    ({"tour": ['whole title="open\\']}, ValueError, 'a stop has an unclosed quote: whole title="open\\'),
    ({"tour": [""]}, ValueError, "a stop needs a place, X,Y or whole"),
    ({"tour": ["   "]}, ValueError, "a stop needs a place, X,Y or whole"),
    ({"tour": ["100;200"]}, ValueError, "a stop's place is X,Y or whole; got 100;200"),
    ({"tour": ["100,200 size=2"]}, ValueError, STOP_KEYS + "size"),
    ({"tour": ["100,200 size=big"]}, ValueError, "size=big: invalid float literal"),
    ({"tour": ["100,200 zoom= 2"]}, ValueError, "zoom=: cannot parse float from empty string"),
    ({"tour": ["100,200 zoom"]}, ValueError, "expected key=value in a stop; got zoom"),
    ({"tour": [{"depth": 3}]}, ValueError, 'unknown tour stop field "depth"'),
    ({"tour": [{"title": 3}]}, TypeError, None),
    ({"tour": [{"focus": 3}]}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ({"labels": ["A"]}, ValueError, LABEL_SHAPE),
    ({"labels": [(1, 2)]}, ValueError, LABEL_SHAPE),
    ({"labels": [(1, 2, 3, 4, 5)]}, ValueError, LABEL_SHAPE),
    ({"labels": [5]}, TypeError, "'int' object is not iterable"),
    ({"labels": [(1, "y", "A")]}, TypeError, None),
    ({"labels": [(1, 2, 3)]}, TypeError, None),
]


@pytest.mark.parametrize("keywords,error,message", REFUSED)
def test_refused_options(keywords, error, message):
    with pytest.raises(error) as info:
        st.parallax_options(**keywords)
    if message is not None:
        assert str(info.value) == message


def test_the_first_refused_keyword_wins():
    with pytest.raises(ValueError, match='unknown parallax video option "b"'):
        st.parallax_options(a=None, b=1, easing="x")
    with pytest.raises(ValueError, match="easing must be"):
        st.parallax_options(easing="x", b=1)


# --- image arguments ----------------------------------------------------------------------------

def test_float_and_uint8_arrays():
    a = np.arange(60, dtype=np.float32).reshape(4, 5, 3) / 10 - 1
    a[1, 2, 0] = np.nan
    a[0, 0, 1] = 7.5
    got = st.parallax_image(a, "starless")
    assert got.shape == (4, 5, 3)
    np.testing.assert_array_equal(got, a)
    t = np.ascontiguousarray(np.transpose(a, (1, 0, 2)))
    view = np.transpose(t, (1, 0, 2))  # not C-contiguous, same logical values as a
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(st.parallax_image(view, "stars"), a)
    u = np.array([[[0, 128, 255]]], dtype=np.uint8)
    np.testing.assert_array_equal(st.parallax_image(u, "stars"),
                                  np.array([[[0, 128, 255]]], dtype=np.float32) / np.float32(255))


@pytest.mark.parametrize("value,message", [
    (np.zeros((4, 5, 3)), "starless must be a path or a numpy array of float32 or uint8"),
    (np.zeros((4, 5, 3), np.uint16), "starless must be a path or a numpy array of float32 or uint8"),
    ([[0.0, 1.0]], "starless must be a path or a numpy array of float32 or uint8"),
    (None, "starless must be a path or a numpy array of float32 or uint8"),
    (b"/tmp/x.png", "starless must be a path or a numpy array of float32 or uint8"),
    (np.zeros((4, 5), np.float32), "starless must have shape (height, width, 3)"),
    (np.zeros((4, 5, 4), np.float32), "starless must have shape (height, width, 3)"),
    (np.zeros((4, 5, 3, 1), np.float32), "starless must have shape (height, width, 3)"),
    (np.zeros((4, 5, 4), np.uint8), "starless must have shape (height, width, 3)"),
])
def test_refused_image_arguments(value, message):
    with pytest.raises(ValueError) as info:
        st.parallax_image(value, "starless")
    assert str(info.value) == message


def write_fits(path, data, **cards):
    hdu = fits.PrimaryHDU(data)
    for k, v in cards.items():
        hdu.header[k] = v
    hdu.writeto(path, overwrite=True)
    return path


def test_picture_files(tmp_path):
    gray = tmp_path / "gray.png"
    Image.fromarray(np.full((3, 4), 51, np.uint8), "L").save(gray)
    np.testing.assert_array_equal(st.parallax_image(str(gray), "stars"),
                                  np.full((3, 4, 3), np.float32(51) / np.float32(255)))
    rgba = np.zeros((2, 2, 4), np.uint8)
    rgba[..., 0], rgba[..., 1], rgba[..., 2], rgba[..., 3] = 255, 102, 0, 10
    Image.fromarray(rgba, "RGBA").save(tmp_path / "c.png")
    got = st.parallax_image(tmp_path / "c.png", "stars")
    np.testing.assert_allclose(got[0, 0], [1.0, 0.4, 0.0], rtol=1e-6)
    tifffile = pytest.importorskip("tifffile")
    t16 = np.zeros((2, 3, 3), np.uint16)
    t16[0, 0] = (65535, 0, 32768)
    tifffile.imwrite(tmp_path / "t.tif", t16, photometric="rgb")
    got = st.parallax_image(str(tmp_path / "t.tif"), "stars")
    assert got[0, 0, 0] == 1.0 and got[0, 0, 1] == 0.0
    assert got[0, 0, 2] == np.float32(32768) / np.float32(65535)


def test_fits_files(tmp_path):
    vals = np.arange(12, dtype=np.float32).reshape(3, 4) / 4
    path = write_fits(tmp_path / "f.FITS", vals)
    got = st.parallax_image(str(path), "starless")
    # FITS rows come in file order; no flip is applied.
    np.testing.assert_array_equal(got, np.repeat(vals[..., None], 3, axis=2))
    b8 = np.array([[0, 51, 255]], np.uint8)
    got = st.parallax_image(str(write_fits(tmp_path / "b.fits", b8)), "starless")
    np.testing.assert_array_equal(got[..., 1], b8 / np.float32(255))
    planes = np.stack([np.full((2, 2), v, np.float32) for v in (0.1, 0.2, 0.3)])
    got = st.parallax_image(str(write_fits(tmp_path / "rgb.fits", planes)), "starless")
    np.testing.assert_array_equal(got[1, 1], np.array([0.1, 0.2, 0.3], np.float32))
    for n in (2, 4):
        path = write_fits(tmp_path / f"p{n}.fits", np.zeros((n, 2, 2), np.float32))
        with pytest.raises(ValueError) as info:
            st.parallax_image(str(path), "starless")
        assert str(info.value) == (f"failed to open {path}: it has {n} planes; gray and RGB "
                                   "images have 1 or 3")


def test_unreadable_files(tmp_path):
    missing = tmp_path / "missing.png"
    with pytest.raises(ValueError) as info:
        st.parallax_image(missing, "starless")
    assert str(info.value).startswith(f"failed to open {missing}: ")
    text = tmp_path / "notes.fits"
    text.write_text("hello, this is not a FITS file at all" * 100)
    with pytest.raises(ValueError) as info:
        st.parallax_image(str(text), "starless")
    assert str(info.value) == f"failed to open {text}: not a FITS file"


# --- writing ------------------------------------------------------------------------------------

W, H = 64, 48


def pattern(index, w=W, h=H):
    return np.frombuffer(st.parallax_pattern_frame(w, h, index), np.uint8).reshape(h, w, 3)


def write(output, frames=6, fps=30, delay=0.0, w=W, h=H, **kw):
    return st.parallax_write(w, h, frames, fps, delay, str(output), **kw)


def test_png_folder_frames_and_cleaning(tmp_path):
    out = tmp_path / "a" / "frames"
    out.mkdir(parents=True)
    (out / "frame-00000.png").write_bytes(b"old")
    (out / "frame-00009.png").write_bytes(b"old")
    (out / "frame-1.png").write_bytes(b"x")
    (out / "notes.txt").write_bytes(b"x")
    heard = []
    assert write(out, frames=3, encoder="png", codec="nonsense", progress=heard.append) is True
    assert sorted(p.name for p in out.iterdir()) == [
        "frame-00000.png", "frame-00001.png", "frame-00002.png", "frame-1.png", "notes.txt"]
    for i in range(3):
        with Image.open(out / f"frame-{i:05}.png") as im:
            assert im.mode == "RGB"
            np.testing.assert_array_equal(np.asarray(im), pattern(i))
    assert heard == [{"kind": "frame", "done": i, "total": 3} for i in (1, 2, 3)]


def test_png_folder_cancelled_before_the_first_frame(tmp_path):
    out = tmp_path / "new" / "frames"
    assert write(out, encoder="png", cancel=lambda: True) is False
    assert out.is_dir() and list(out.iterdir()) == []


def test_argument_errors(tmp_path):
    with pytest.raises(ValueError) as info:
        write(tmp_path / "v.mp4", encoder="PNG")
    assert str(info.value) == 'encoder must be "auto", "ffmpeg" or "png"; got "PNG"'
    with pytest.raises(ValueError) as info:
        write(tmp_path / "v.mp4", codec=" VP9 ")
    assert str(info.value) == "the codec is h264 or hevc; got vp9"
    for name in ("v.avi", "video", ".mp4"):
        with pytest.raises(RuntimeError) as info:
            write(tmp_path / name)
        assert str(info.value) == (f"{tmp_path / name} is not a video file name: end it in .mp4, "
                                   ".m4v, .mov or .mkv")
    with pytest.raises(RuntimeError) as info:
        write(tmp_path / "v.mp4", w=62, h=47)
    assert str(info.value) == "frames for H.264 need even sides; got 62x47"
    with pytest.raises(RuntimeError) as info:
        write(tmp_path / "v.mp4", ffmpeg=tmp_path / "no-such-ffmpeg")
    assert str(info.value) == "ffmpeg could not start: No such file or directory (os error 2)"
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError) as info:
        write(blocker / "frames", encoder="png")
    assert str(info.value) == f"creating {blocker / 'frames'}: Not a directory (os error 20)"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


# Shell commands a fake ffmpeg uses to write a minimal whole MP4 around the raw frames it reads:
# an empty index box, then a data box reaching to the end of the file.
MUXED = "{ printf '\\000\\000\\000\\010moov\\000\\000\\000\\000mdat'; cat; }"


def fake(tmp_path, name, listing, body):
    script = tmp_path / name
    script.write_text(
        "#!/bin/sh\n"
        f'if [ "$2" = -encoders ]; then echo "{listing}"; exit 0; fi\n'
        f'printf "%s\\n" "$@" > "{tmp_path}/{name}.args"\n'
        'for a; do out="$a"; done\nout=${out#file:}\n' + body)
    script.chmod(0o755)
    return script


def test_fake_ffmpeg_branches(tmp_path):
    no265 = fake(tmp_path, "no265", " V..... libx264  H.264", 'cat > "$out"\n')
    with pytest.raises(RuntimeError) as info:
        write(tmp_path / "v.mp4", codec=" H.265 ", ffmpeg=no265)
    assert str(info.value) == "ffmpeg failed: this ffmpeg has no libx265 HEVC encoder; use H.264"
    assert not (tmp_path / "v.mp4").exists()
    none264 = fake(tmp_path, "none264", " V..... libx264rgb", 'cat > "$out"\n')
    with pytest.raises(RuntimeError) as info:
        write(tmp_path / "v.mp4", ffmpeg=none264)
    assert str(info.value) == ("ffmpeg failed: this ffmpeg has neither the libx264 nor the "
                               "libopenh264 H.264 encoder")
    openh264 = fake(tmp_path, "oh", " V..... libopenh264 OpenH264", MUXED + ' > "$out"\n')
    assert write(tmp_path / "v.MP4", frames=2, w=1920, h=1080, ffmpeg=openh264) is True
    args = (tmp_path / "oh.args").read_text().splitlines()
    assert args[args.index("-b:v") + 1] == "31104000"
    assert args[args.index("-c:v") + 1] == "libopenh264"
    assert args[-3:-1] == ["-f", "mp4"] and args[-1].startswith(f"file:{tmp_path}/")
    assert (tmp_path / "v.MP4").stat().st_size == 16 + 2 * 1920 * 1080 * 3
    quiet = fake(tmp_path, "quiet", "libx264", 'cat > "$out"; exit 1\n')
    with pytest.raises(RuntimeError) as info:
        write(tmp_path / "q.mkv", ffmpeg=quiet)
    assert str(info.value) == "ffmpeg failed: "
    dies = fake(tmp_path, "dies", "libx264",
                'head -c 10 > "$out"; echo "codec exploded" >&2; exit 2\n')
    (tmp_path / "d.mov").write_bytes(b"an earlier video")
    with pytest.raises(RuntimeError) as info:
        write(tmp_path / "d.mov", frames=50, ffmpeg=dies)
    assert str(info.value) == ("ffmpeg failed: stopped taking frames (Broken pipe (os error 32)): "
                               "codec exploded")
    assert (tmp_path / "d.mov").read_bytes() == b"an earlier video"
    left = sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(".args"))
    assert left == ["d.mov", "dies", "no265", "none264", "oh", "quiet", "v.MP4"]


COLOUR = ["-vf", "scale=out_color_matrix=bt709:out_range=tv,setparams=colorspace=bt709:"
          "color_primaries=bt709:color_trc=bt709:range=tv", "-colorspace", "bt709",
          "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
          "-pix_fmt", "yuv420p", "-movflags", "+faststart"]


# Codec, the encoders the probe lists, the output name, then the encoder words and the format.
@pytest.mark.parametrize("codec,listing,name,encoder,container", [
    ("hevc", " V..... libx265 HEVC", "v.mkv",
     ["-c:v", "libx265", "-preset", "slow", "-crf", "18", "-tag:v", "hvc1", "-x265-params",
      "log-level=error:colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited"],
     "matroska"),
    ("h264", " V..... libopenh264 OpenH264\n V..... libx264 H.264", "v.mp4",
     ["-c:v", "libx264", "-preset", "slow", "-crf", "16"], "mp4"),
    ("h264", " V..... libopenh264 OpenH264", "v.mov",
     ["-c:v", "libopenh264", "-b:v", "46080", "-allow_skip_frames", "0"], "mov"),
], ids=["libx265", "libx264", "libopenh264"])
def test_the_whole_ffmpeg_command_line(tmp_path, codec, listing, name, encoder, container):
    program = fake(tmp_path, "enc", listing, MUXED + ' > "$out"\n')
    (tmp_path / name).write_bytes(b"an earlier video")
    (tmp_path / name).chmod(0o640)
    assert write(tmp_path / name, frames=2, fps=30, codec=codec, ffmpeg=program) is True
    assert stat.S_IMODE((tmp_path / name).stat().st_mode) == 0o640  # the replaced file's mode
    args = (tmp_path / "enc.args").read_text().splitlines()
    assert args[:-1] == (["-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-s", f"{W}x{H}", "-r", "30", "-i", "-"]
                         + encoder + COLOUR + ["-f", container])
    assert args[-1].startswith(f"file:{tmp_path}/")
    assert (tmp_path / name).stat().st_size == 16 + 2 * W * H * 3


def test_callbacks_during_writing(tmp_path):
    slow = fake(tmp_path, "enc", "libx264", MUXED + ' > "$out"\n')
    # cancel is polled before each frame; a true value ends without a video.
    polls = []
    assert write(tmp_path / "c.mp4", frames=5, ffmpeg=slow,
                 cancel=lambda: polls.append(1) or len(polls) > 2) is False
    assert len(polls) == 3 and not (tmp_path / "c.mp4").exists()
    # Truth values, not identity with True.
    assert write(tmp_path / "t.mp4", frames=2, ffmpeg=slow, cancel=lambda: []) is True
    assert write(tmp_path / "t.mp4", frames=2, ffmpeg=slow, cancel=lambda: "yes") is False

    # A raising progress stops at the next poll and its exception is raised (the first only).
    calls = []

    def progress(event):
        calls.append(event["done"])
        raise ValueError(f"progress {event['done']}")

    with pytest.raises(ValueError, match="progress 1"):
        write(tmp_path / "p.mp4", frames=5, ffmpeg=slow, progress=progress)
    assert calls == [1] and not (tmp_path / "p.mp4").exists()

    # A raising cancel: raised, and not called again.
    cancels = []

    def cancel():
        cancels.append(1)
        raise LookupError("cancel failed")

    with pytest.raises(LookupError, match="cancel failed"):
        write(tmp_path / "k.mp4", frames=5, ffmpeg=slow, cancel=cancel)
    assert cancels == [1]
    with pytest.raises(TypeError):
        write(tmp_path / "k.mp4", frames=5, ffmpeg=slow, cancel=5)


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_from_a_timer_thread(tmp_path):
    slow = fake(tmp_path, "enc", "libx264", 'cat > "$out"\n')
    (tmp_path / "v.mp4").write_bytes(b"keep me")
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            write(tmp_path / "v.mp4", frames=200, delay=0.02, ffmpeg=slow)
    finally:
        timer.cancel()
    assert (tmp_path / "v.mp4").read_bytes() == b"keep me"


def ffprobe(path):
    out = subprocess.run(
        [FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames,pix_fmt,color_space:format=duration",
         "-of", "default=noprint_wrappers=1", str(path)],
        check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def decode(path, w=W, h=H):
    raw = subprocess.run([FFMPEG, "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt",
                          "rgb24", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255 ** 2 / mse)


@needs_ffmpeg
@pytest.mark.parametrize("name,codec,want", [("v.mp4", "h264", "h264"),
                                             ("v.mkv", "hevc", "hevc"),
                                             ("v.mov", "x265", "hevc")])
def test_real_ffmpeg_videos(tmp_path, name, codec, want):
    out = tmp_path / name
    out.write_bytes(b"an earlier video")
    assert write(out, frames=12, fps=24, codec=codec) is True
    info = ffprobe(out)
    assert info["codec_name"] == want
    assert (info["width"], info["height"]) == (str(W), str(H))
    assert info["nb_read_frames"] == "12"
    assert info["pix_fmt"] == "yuv420p" and info["color_space"] == "bt709"
    assert abs(float(info["duration"]) - 0.5) < 0.05
    frames = decode(out)
    assert len(frames) == 12
    for i, f in enumerate(frames):
        assert psnr(f, pattern(i)) >= 40, i
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


@needs_ffmpeg
def test_real_ffmpeg_cancel_keeps_the_earlier_video(tmp_path):
    out = tmp_path / "v.mp4"
    out.write_bytes(b"an earlier video")
    n = []
    assert write(out, frames=12, cancel=lambda: n.append(1) or len(n) > 5) is False
    assert out.read_bytes() == b"an earlier video"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["v.mp4"]


def bounded_ffmpeg(directory, size_blocks=None):
    """The real ffmpeg behind a script that kills it after 60 s and, with `size_blocks`, limits
    the files it writes to that many blocks (SIGXFSZ ignored: a write past the limit fails with
    "File too large")."""
    limit = f"trap '' XFSZ\nulimit -f {size_blocks}\n" if size_blocks else ""
    script = directory / "ffmpeg"
    script.write_text(f'#!/bin/sh\n{limit}exec timeout -s KILL 60 "{FFMPEG}" "$@"\n')
    script.chmod(0o755)
    return script


@contextlib.contextmanager
def small_tmpfs(path, size):
    """A tmpfs of `size` mounted on `path`; skips the test where mounting is not permitted."""
    path.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                                  str(path)], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"cannot mount a tmpfs: {e}")
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        if subprocess.run(["umount", str(path)], capture_output=True, timeout=20).returncode:
            subprocess.run(["umount", "-l", str(path)], capture_output=True, timeout=20)


@needs_ffmpeg
@pytest.mark.parametrize("limit,reason,name", [("full disk", "No space left on device", "v.mp4"),
                                               ("file-size limit", "File too large", "v.mkv")])
def test_real_ffmpeg_out_of_room_keeps_the_earlier_video(tmp_path, limit, reason, name):
    # ffmpeg 5.1 exits 0 when only its trailer cannot be written; that file has no index.
    with contextlib.ExitStack() as stack:
        if limit == "full disk":
            where = stack.enter_context(small_tmpfs(tmp_path / "small", "16k"))
            program = bounded_ffmpeg(tmp_path)
        else:
            where = tmp_path / "out"
            where.mkdir()
            program = bounded_ffmpeg(tmp_path, size_blocks=24)
        out = where / name
        out.write_bytes(b"an earlier video")
        deadline = time.monotonic() + 60
        with pytest.raises(RuntimeError) as info:
            write(out, frames=30, w=640, h=480, ffmpeg=program,
                  cancel=lambda: time.monotonic() > deadline)
        # ffmpeg's own words: "Error writing trailer of file:…: {reason}" (5.1), "[out#0/mp4 @ …]
        # Error writing trailer: {reason}" (7.1).
        text = str(info.value)
        first = text.splitlines()[0]
        assert first.startswith("ffmpeg failed: ") and "Error writing trailer" in first, text
        assert first.endswith(f": {reason}"), text
        # A file ffmpeg names is the output asked for, never the temporary it really wrote.
        assert ".tmp-" not in text and ("trailer of " not in first or f"of {out}:" in first), text
        assert out.read_bytes() == b"an earlier video"
        assert sorted(p.name for p in where.iterdir()) == [name]


def test_png_folder_on_a_full_disk_keeps_only_whole_frames(tmp_path):
    where = small_tmpfs(tmp_path / "small", "64k")
    with where as folder:
        with pytest.raises(RuntimeError) as info:
            write(folder, frames=400, w=64, h=48, encoder="png")
        text = str(info.value)
        assert text.startswith(f"could not write PNG frame {folder}/frame-"), text
        assert "No space left on device" in text, text
        failed = text.split(": ", 1)[0].removeprefix("could not write PNG frame ")
        names = sorted(p.name for p in folder.iterdir())
        assert names and Path(failed).name not in names, (text, names)
        assert names == [f"frame-{i:05}.png" for i in range(len(names))]
        for n in names:
            with Image.open(folder / n) as im:
                im.load()


# --- plan_parallax_tour -------------------------------------------------------------------------

quorb = pytest.importorskip("quorb")
OBJECTS = Path(__file__).resolve().parent / "fixtures" / "objects" / "catalog_v4.bin"


@pytest.fixture(scope="module")
def field():
    """A 400 × 300 field about (150°, 30°) whose footprint holds catalogued objects."""
    cd = [[-0.0005220514559921714, 0.00019001119073648262],
          [0.00019001119073648262, 0.0005220514559921714]]
    return quorb.Wcs.from_header({
        "CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRVAL1": 150.0, "CRVAL2": 30.0,
        "CRPIX1": 200.5, "CRPIX2": 150.5, "CD1_1": cd[0][0], "CD1_2": cd[0][1],
        "CD2_1": cd[1][0], "CD2_2": cd[1][1]})


def plan(wcs, **kw):
    return quorb.plan_parallax_tour(400, 300, wcs, objects=OBJECTS, **kw)


def test_plan_result_shape_and_round_trip(field):
    p = plan(field, size=(256, 192))
    assert list(p) == ["tour", "focus", "focus_name"]
    assert isinstance(p["focus"], tuple) and len(p["focus"]) == 2
    assert isinstance(p["focus_name"], str) and p["focus_name"]
    assert p["tour"]
    for s in p["tour"]:
        assert list(s) == ["name", "focus", "dolly", "zoom", "rotate_deg", "pan", "travel",
                           "hold", "spin_deg", "push", "title"]
        assert s["focus"] is None or isinstance(s["focus"], tuple)
    assert any(s["name"] == p["focus_name"] for s in p["tour"])
    # The planned stops and focus are accepted unchanged by the keyword options.
    _, video = st.parallax_options(tour=p["tour"], distance_focus=p["focus"])
    assert len(video["tour"]) == len(p["tour"])
    for planned, read in zip(p["tour"], video["tour"]):
        assert read["focus"] == planned["focus"] and read["turn"] == planned["rotate_deg"]
        assert read["spin"] == planned["spin_deg"] and read["title"] == (planned["title"] or None)
    assert quorb.plan_parallax_tour.__text_signature__ == (
        "(width, height, wcs, *, objects=None, size=None, targets=None, hold=1.5, motion=1.0)")


def test_plan_defaults(field):
    defaults = plan(field)
    assert defaults == plan(field, size=None, targets=None, hold=1.5, motion=1.0)
    assert defaults != plan(field, hold=1.0) and defaults != plan(field, motion=0.5)


def test_plan_frame_sizes(field):
    assert plan(field) == plan(field, size="1080p") == plan(field, size=(1920, 1080))
    assert plan(field, size="1080p-portrait") == plan(field, size=(1080, 1920))
    assert plan(field, size=(1280, 720)) == plan(field, size="1280x720")
    with pytest.raises(TypeError) as info:
        plan(field, size=[1280, 720])
    assert str(info.value) == "'list' object cannot be converted to 'PyTuple'"
    with pytest.raises(ValueError) as info:
        plan(field, size=(1280, 720, 1))
    assert str(info.value) == "expected tuple of length 2, but got tuple of length 3"
    with pytest.raises(RuntimeError) as info:
        plan(field, size=(1281, 720))
    assert str(info.value) == "the frame's sides must be even and at least 16"
    with pytest.raises(ValueError) as info:
        plan(field, size="1281x720")
    assert str(info.value) == "1281x720: sides must be even and at least 16"
    with pytest.raises(OverflowError):
        plan(field, size=(1280, -720))


def test_plan_argument_and_planner_errors(field, tmp_path):
    with pytest.raises(OverflowError):
        quorb.plan_parallax_tour(-1, 300, None)
    with pytest.raises(OverflowError):
        quorb.plan_parallax_tour(2 ** 32, 300, field)
    with pytest.raises(TypeError, match="^argument 'wcs': "):
        quorb.plan_parallax_tour(400, 300, "wcs")
    with pytest.raises(TypeError, match="^argument 'targets': "):
        plan(field, targets=1.5)
    with pytest.raises(OverflowError):
        plan(field, targets=-1)
    # The frame size is converted after every other argument.
    with pytest.raises(OverflowError):
        plan(field, targets=-1, size=[1280, 720])
    with pytest.raises(TypeError, match="^argument 'motion': "):
        plan(field, motion="x", size=[1280, 720])
    with pytest.raises(RuntimeError) as info:
        plan(field, targets=0)
    assert str(info.value) == "an automatic tour needs a target, and a hold and motion of at least 0"
    with pytest.raises(RuntimeError) as info:
        quorb.plan_parallax_tour(400, 300, field, objects=tmp_path / "objects.bin")
    assert str(info.value).startswith(
        "planning a tour needs the object catalog (fetch it with quorb.fetch_catalogs): ")
    one = plan(field, targets=1)
    assert len([s for s in one["tour"] if s["name"]]) == 1


# --- ParallaxVideo and ParallaxFrames ------------------------------------------------------------

PW, PH = 400, 300
FIELD_CD = [[-0.0005220514559921714, 0.00019001119073648262],
            [0.00019001119073648262, 0.0005220514559921714]]


@pytest.fixture(scope="module")
def picture(tmp_path_factory, field):
    """A starless image with a glow, a stars image of 200 stars, and their offline distances, on
    the catalogued field (so that the overlay labels its objects)."""
    d = tmp_path_factory.mktemp("video")
    sky = WCS(naxis=2)
    sky.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    sky.wcs.crval = [150.0, 30.0]
    sky.wcs.crpix = [200.5, 150.5]
    sky.wcs.cd = FIELD_CD
    yy, xx = np.mgrid[0:PH, 0:PW].astype(np.float64)
    rng = np.random.default_rng(11)
    glow = 0.12 + 0.35 * np.exp(-((xx - 140) ** 2 + (yy - 160) ** 2) / (2 * 40.0 ** 2))
    starless = np.repeat(glow[..., None], 3, axis=2).astype(np.float32)
    starless[..., 2] *= np.float32(1.2)
    n = 200
    sx, sy = rng.uniform(10, PW - 10, n), rng.uniform(10, PH - 10, n)
    peak = rng.uniform(0.2, 0.9, n)
    lit = np.full((PH, PW), 0.02)
    for x, y, p in zip(sx, sy, peak):
        x0, y0 = int(round(x)), int(round(y))
        sl = np.s_[y0 - 4:y0 + 5, x0 - 4:x0 + 5]
        lit[sl] += p * np.exp(-((xx[sl] - x) ** 2 + (yy[sl] - y) ** 2) / 2.0)
    stars = np.repeat(np.clip(lit, 0, 1)[..., None], 3, axis=2).astype(np.float32)
    ra, dec = sky.wcs_pix2world(np.c_[sx, sy], 0).T
    write_star_distances(d / "star-distances.bin", ra, dec, 14 - 4 * peak,
                         rng.uniform(100, 1500, n), np.zeros(n, np.uint8), band_count=90,
                         max_mag=16.0)
    (d / "cache").mkdir()
    return {"dir": d, "starless": starless, "stars": stars, "wcs": field,
            "scene": {"objects": OBJECTS, "star_distances": d / "star-distances.bin",
                      "gaia_cache": d / "cache", "online": False, "distance_pc": 400.0}}


def make_video(picture, **options):
    return quorb.ParallaxVideo(picture["starless"], picture["stars"], picture["wcs"],
                               **{**picture["scene"], **options})


VW, VH, FRAMES = 128, 96, 12


@pytest.fixture(scope="module")
def video(picture):
    return make_video(picture, size=(VW, VH), seconds=1.0, fps=12, dolly=0.3, overlay=True,
                      watermark=True)


def test_video_attributes_summary_and_preparing_notes(picture):
    heard = []
    v = make_video(picture, size=(VW, VH), seconds=1.0, fps=12, overlay=True,
                   progress=heard.append)
    assert v.size == (VW, VH) and v.fps == 12 and v.frame_count == FRAMES and len(v) == FRAMES
    assert heard and all(list(e) == ["kind", "message"] for e in heard)
    assert heard[0] == {"kind": "note", "message": f"{v.summary['detected_stars']} stars found "
                                                    "in the stars image"}
    assert {"kind": "note", "message": "background at 400 pc, given"} in heard
    s = v.summary
    assert list(s) == ["detected_stars", "gaia_stars", "hipparcos_stars", "gaia_matches",
                       "with_distance", "background_distance_pc", "background_basis",
                       "background_focus", "unmatched_distance_pc", "flying_stars",
                       "galaxies_lifted", "dust_transmission", "labelled_objects", "fit"]
    assert s["detected_stars"] > 150 and s["gaia_stars"] == 200 and s["hipparcos_stars"] == 0
    assert s["background_distance_pc"] == 400.0 and s["background_basis"] == "given"
    assert s["background_focus"] == (199.5, 149.5)
    assert 0 < s["flying_stars"] <= s["detected_stars"]
    assert s["labelled_objects"] > 0
    assert list(s["fit"]) == ["zoom", "pan", "lead", "truck", "stops", "inside"]
    assert all(isinstance(s["fit"][k], tuple) and len(s["fit"][k]) == 2
               for k in ("zoom", "pan", "lead", "truck"))
    assert s["fit"]["stops"] == [] and s["fit"]["inside"] is True
    # A new dict on each access.
    s["detected_stars"] = -1
    s["fit"]["stops"].append(1)
    assert v.summary["detected_stars"] > 0 and v.summary["fit"]["stops"] == []


def test_class_docstrings_and_signatures():
    V = quorb.ParallaxVideo
    assert V.frame.__text_signature__ == '($self, index, format="rgb")'
    assert V.render.__text_signature__ == (
        '($self, on_frame, *, format="rgb", progress=None, cancel=None)')
    assert V.write.__text_signature__ == (
        '($self, output, *, encoder="auto", codec="h264", ffmpeg=None, progress=None, '
        'cancel=None)')
    assert V.reconfigure.__text_signature__ == "($self, *, progress=None, cancel=None, **options)"
    assert "Ctrl-C\nraises KeyboardInterrupt" in V.render.__doc__
    assert "Ctrl-C\nraises KeyboardInterrupt" in V.write.__doc__
    assert "A prepared parallax video: the stars of a starless image" in V.__doc__
    assert V.__doc__.endswith("stops preparing; a `progress` that raises stops it too, and its\n"
                              "exception is raised.")
    if sys.version_info >= (3, 10):  # CPython 3.9 drops the signature of a heap type's docstring
        assert V.__doc__.startswith("A prepared parallax video")
        assert V.__text_signature__ == (
            "(starless, stars, wcs, *, progress=None, cancel=None, **options)")
    assert V.frame_count.__doc__ == "The number of frames."
    assert V.size.__doc__ == "(width, height) of a frame."
    assert V.summary.__doc__ == "What preparing the video found, as a dict."
    assert quorb.ParallaxFrames.__doc__ == (
        "The frames of a [`PyParallaxVideo`], in order, as RGB numpy arrays.")
    assert V.__module__ == "quorb" and quorb.ParallaxFrames.__module__ == "quorb"
    with pytest.raises(TypeError) as info:
        quorb.ParallaxFrames()
    assert str(info.value) == "No constructor defined for ParallaxFrames"


def test_frames_in_three_formats(video):
    n = video.frame_count
    last = video.frame(n - 1)
    assert last.shape == (VH, VW, 3) and last.dtype == np.uint8
    assert last.flags.c_contiguous and last.flags.writeable and last.flags.owndata is False
    assert last.strides == (VW * 3, 3, 1)
    rgb = video.frame(2)
    rgba = video.frame(2, "rgba")
    bgra = video.frame(index=2, format="bgra")
    assert rgba.shape == bgra.shape == (VH, VW, 4) and rgba.strides == (VW * 4, 4, 1)
    assert (rgba[..., 3] == 255).all() and (bgra[..., 3] == 255).all()
    np.testing.assert_array_equal(rgba[..., :3], rgb)
    np.testing.assert_array_equal(bgra[..., :3], rgb[..., ::-1])
    assert rgb.std() > 1  # not a flat frame
    # A new array per call: changing one leaves the next call unchanged.
    rgb[:] = 0
    np.testing.assert_array_equal(video.frame(2), rgba[..., :3])
    assert not np.array_equal(video.frame(0), video.frame(n - 1))


@pytest.mark.parametrize("args,error,message", [
    ((FRAMES,), ValueError, f"frame {FRAMES} is past the video's {FRAMES} frames"),
    ((10 ** 9, "RGB"), ValueError, f"frame 1000000000 is past the video's {FRAMES} frames"),
    ((0, "RGB"), ValueError, 'format must be "rgb", "rgba" or "bgra"; got "RGB"'),
    ((0, "rgb "), ValueError, 'format must be "rgb", "rgba" or "bgra"; got "rgb "'),
    ((-1,), OverflowError, None),
    ((1.0,), TypeError, None),
    ((0, 3), TypeError, None),
])
def test_frame_refusals(video, args, error, message):
    with pytest.raises(error) as info:
        video.frame(*args)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError:
        assert str(info.value).startswith("argument '")


def test_iteration(video):
    frames = iter(video)
    assert type(frames) is quorb.ParallaxFrames and iter(frames) is frames
    other = iter(video)
    first = next(frames)
    assert first.shape == (VH, VW, 3)
    every = [first] + list(frames)
    assert len(every) == len(video)
    for i, f in enumerate(every):
        np.testing.assert_array_equal(f, video.frame(i))
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(frames)
    np.testing.assert_array_equal(next(other), first)  # independent of the first iterator
    assert len(list(video)) == len(video)


def test_an_iterator_keeps_its_video_alive(picture):
    v = make_video(picture, size=(64, 48), seconds=0.25, fps=8)
    want = [v.frame(i) for i in range(v.frame_count)]
    frames = iter(v)
    del v
    gc.collect()
    got = list(frames)
    assert len(got) == len(want)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_render_delivery_and_stops(video):
    n = video.frame_count
    seen, heard = [], []

    def keep(array, index):
        seen.append((index, array.shape))
        return 0  # only False itself stops

    assert video.render(keep, progress=heard.append) is True
    assert seen == [(i, (VH, VW, 3)) for i in range(n)]
    assert heard == [{"kind": "frame", "done": i + 1, "total": n} for i in range(n)]
    assert video.render(lambda a, i: None, format="bgra") is True

    # on_frame returning False after frame k: frames 0..k delivered, k's progress sent.
    seen.clear(), heard.clear()
    assert video.render(lambda a, i: seen.append(i) or (False if i == 3 else []),
                        progress=heard.append) is False
    assert seen == [0, 1, 2, 3] and heard[-1] == {"kind": "frame", "done": 4, "total": n}

    # cancel is polled before every frame: a true value ends it within one frame.
    seen.clear()
    assert video.render(lambda a, i: seen.append(i), cancel=lambda: True) is False
    assert seen == []
    polls = []
    assert video.render(lambda a, i: seen.append(i),
                        cancel=lambda: polls.append(1) or len(polls) > 5) is False
    assert seen == [0, 1, 2, 3, 4] and len(polls) == 6
    assert video.render(lambda a, i: None, cancel=lambda: "") is True

    # A bad format is found on frame 0, before on_frame is ever called.
    seen.clear()
    with pytest.raises(ValueError) as info:
        video.render(lambda a, i: seen.append(i), format="x")
    assert str(info.value) == 'format must be "rgb", "rgba" or "bgra"; got "x"' and seen == []
    with pytest.raises(TypeError, match="^argument 'format': "):
        video.render(lambda a, i: None, format=None)


def test_render_callback_exceptions(video):
    seen = []

    def loud(event):
        raise LookupError(f"progress at {event['done']}")

    with pytest.raises(LookupError, match="^progress at 1$"):
        video.render(lambda a, i: seen.append(i), progress=loud)
    assert seen == [0]

    def boom(array, index):
        seen.append(index)
        if index == 2:
            raise ZeroDivisionError("on_frame failed")

    seen.clear()
    with pytest.raises(ZeroDivisionError, match="on_frame failed"):
        video.render(boom, cancel=lambda: False)
    assert seen == [0, 1, 2]

    cancels = []

    def bad_cancel():
        cancels.append(1)
        raise KeyError("cancel failed")

    with pytest.raises(KeyError, match="cancel failed"):
        video.render(lambda a, i: None, cancel=bad_cancel)
    # Frame i's progress is sent after on_frame(array, i) returned: not when it raised.
    heard = []
    seen.clear()
    with pytest.raises(ZeroDivisionError, match="on_frame failed"):
        video.render(boom, progress=heard.append)
    assert [e["done"] for e in heard] == [1, 2]
    # A progress exception parked on a frame wins over on_frame's False for that frame.
    with pytest.raises(LookupError, match="^progress at 1$"):
        video.render(lambda a, i: False, progress=loud)
    assert cancels == [1]
    with pytest.raises(TypeError):
        video.render(lambda a, i: None, cancel=5)
    with pytest.raises(TypeError):
        video.render(None)  # on_frame is only called, never examined first


def test_reconfigure(picture, video):
    again = video.reconfigure(dust=None, zoom=2.0)
    assert again.fps == 30 and again.size == (1920, 1080)  # defaults, not this video's
    assert again.summary["detected_stars"] == video.summary["detected_stars"]
    assert again.summary["fit"]["zoom"][0] == 2.0
    assert video.fps == 12 and video.size == (VW, VH)
    small = video.reconfigure(size=(64, 48), seconds=0.5, fps=60)
    assert small.fps == 60 and small.frame_count == 30
    assert small.reconfigure(zoom=2.0).fps == 30
    for name, value in [("dust", True), ("distance_pc", 300.0), ("online", False),
                        ("unmatched_distance_pc", 10.0), ("distance_focus", (1, 2)),
                        ("objects", OBJECTS), ("max_stars", 5), ("gaia_cache", "cache"),
                        ("small_stars", "field"), ("gaia_max_mag", 12.0), ("dust_opacity", 0.5),
                        ("keep_galaxies", True), ("star_distances", "d.bin"),
                        ("object_distances", "o.bin")]:
        with pytest.raises(ValueError) as info:
            video.reconfigure(zoom=2.0, **{name: value})
        assert str(info.value) == (f"{name} changes the prepared scene; make a new "
                                   "ParallaxVideo for it")
    # The first scene option in the order given is named.
    with pytest.raises(ValueError, match="^max_stars changes"):
        video.reconfigure(objects=None, max_stars=5, dust=False)
    with pytest.raises(ValueError) as info:
        video.reconfigure(dolly=-2.0)
    assert str(info.value).startswith("the dolly")
    with pytest.raises(RuntimeError) as info:
        video.reconfigure(cancel=lambda: True)
    assert str(info.value) == "stopped before finishing"
    with pytest.raises(ValueError, match='^unknown parallax video option "colour"$'):
        video.reconfigure(colour=1)
    # Scene options are refused before the other keywords are read.
    with pytest.raises(ValueError, match="^dust changes the prepared scene"):
        video.reconfigure(colour=1, dust=True)
    with pytest.raises(TypeError):
        video.reconfigure(2.0)
    heard = []
    video.reconfigure(progress=heard.append, size=(64, 48), tour=["100,100", "whole"])
    assert heard and heard[0]["kind"] == "note" and "a tour of 2 stops" in heard[0]["message"]
    # A focus on the image's edge cannot be kept inside: the fit's warning is heard as one.
    heard.clear()
    video.reconfigure(progress=heard.append, size=(64, 48), focus=(0.0, 150.0))
    assert {"kind": "warning", "message": "the camera could not be kept inside the image: some "
            "frames show past its edge; move the focus or stops in from the edge, or ask for "
            "less turn and pan"} in heard
    # A progress that raises is still told the events before the next stop poll (here the tour's
    # note and the fit's), and only its first exception is raised.
    calls = []

    def counted(event):
        calls.append(event)
        raise ValueError(f"refused event {len(calls)}")

    with pytest.raises(ValueError, match="^refused event 1$"):
        video.reconfigure(progress=counted, size=(64, 48), tour=["100,100", "whole"])
    assert len(calls) >= 2


def test_constructor_refusals(picture, tmp_path):
    starless, stars, wcs = picture["starless"], picture["stars"], picture["wcs"]
    with pytest.raises(TypeError, match="^argument 'wcs': "):
        quorb.ParallaxVideo(starless, stars, "wcs")
    with pytest.raises(TypeError):
        quorb.ParallaxVideo(starless, stars)
    # A broken rule ends the call before any image is looked at.
    missing = tmp_path / "missing.png"
    with pytest.raises(ValueError) as info:
        quorb.ParallaxVideo(missing, missing, wcs, dust_opacity=-1.0)
    assert str(info.value) == "the dust opacity must be at least 0"
    # The scene's rules are checked before the video's.
    with pytest.raises(ValueError) as info:
        quorb.ParallaxVideo(missing, missing, wcs, dolly=-2.0, dust_opacity=-1.0)
    assert str(info.value) == "the dust opacity must be at least 0"
    with pytest.raises(ValueError, match='^unknown parallax video option "foo"$'):
        quorb.ParallaxVideo(missing, missing, wcs, foo=1)
    with pytest.raises(ValueError) as info:
        quorb.ParallaxVideo(missing, stars, wcs)
    assert str(info.value).startswith(f"failed to open {missing}: ")
    with pytest.raises(ValueError) as info:
        quorb.ParallaxVideo(starless, np.zeros((4, 4), np.float32), wcs)
    assert str(info.value) == "stars must have shape (height, width, 3)"
    # Both images are converted, starless first, before either file is opened; then the
    # starless image is decoded first.
    flat = np.zeros((4, 4), np.float32)
    for args, message in [((flat, flat), "starless must have shape (height, width, 3)"),
                          ((missing, flat), "stars must have shape (height, width, 3)"),
                          ((missing, tmp_path / "other.png"), f"failed to open {missing}: ")]:
        with pytest.raises(ValueError) as info:
            quorb.ParallaxVideo(*args, wcs)
        assert str(info.value).startswith(message)
    # Places are checked once the image's size is known.
    with pytest.raises(ValueError) as info:
        make_video(picture, focus=(900.0, 10.0))
    assert "outside the 400x300 image" in str(info.value)
    with pytest.raises(RuntimeError) as info:
        make_video(picture, cancel=lambda: True)
    assert str(info.value) == "stopped before finishing"
    heard = []

    def loud(event):
        heard.append(event)
        raise ValueError("first note refused")

    with pytest.raises(ValueError, match="^first note refused$"):
        make_video(picture, progress=loud)
    assert len(heard) >= 1
    # Once progress has raised, cancel is not asked again and only the first exception is
    # raised, whatever progress raises later.
    calls = []

    def counted(event):
        calls.append("progress")
        raise ValueError(f"refused event {len(calls)}")

    with pytest.raises(ValueError, match="^refused event 1$"):
        make_video(picture, progress=counted, cancel=lambda: calls.append("cancel") and False)
    assert "cancel" not in calls[calls.index("progress"):]
    def refuse():
        raise ArithmeticError("cancel refused")

    with pytest.raises(ArithmeticError, match="^cancel refused$"):
        make_video(picture, cancel=refuse)


def test_frames_from_several_threads_at_once(video):
    want = [video.frame(i) for i in range(video.frame_count)]
    got = [None] * video.frame_count
    errors = []

    def draw(start):
        try:
            for i in range(start, video.frame_count, 3):
                got[i] = video.frame(i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=draw, args=(k,)) for k in range(3)]
    done = []
    rendering = threading.Thread(target=lambda: done.append(video.render(lambda a, i: None)))
    for t in threads + [rendering]:
        t.start()
    for t in threads + [rendering]:
        join(t)
    assert errors == [] and done == [True]
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_an_iterator_is_taken_for_the_whole_next(video):
    big = video.reconfigure(size=(1920, 1080), quality="high", seconds=1.0, fps=8)
    frames = iter(big)
    taken = 0
    refused = []
    for _ in range(4):  # a frame takes ~0.1 s; retried in case the thread was late
        inside = threading.Thread(target=lambda: next(frames))
        inside.start()
        time.sleep(0.03)
        try:
            next(frames)
            taken += 1
        except RuntimeError as e:
            refused.append(str(e))
            with pytest.raises(RuntimeError) as info:
                iter(frames)
            refused.append(str(info.value))
        finally:
            join(inside)
        taken += 1
        if refused:
            break
    assert refused == ["Already borrowed", "Already mutably borrowed"]
    assert iter(frames) is frames
    assert len(list(frames)) == big.frame_count - taken


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_from_a_timer_thread_while_rendering(video):
    long = video.reconfigure(size=(640, 480), seconds=30.0, fps=30)
    seen = []
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            long.render(lambda a, i: seen.append(i))
    finally:
        timer.cancel()
    assert 0 < len(seen) < long.frame_count


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_while_preparing(picture):
    def interrupt(event):
        os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        make_video(picture, progress=interrupt)
    with pytest.raises(KeyboardInterrupt):
        make_video(picture, cancel=lambda: os.kill(os.getpid(), signal.SIGINT) or False)


@needs_ffmpeg
def test_end_to_end_video_and_frame_folder(picture, tmp_path):
    # Near-white overlay only: the coloured outlines of catalogued objects lose their colour to
    # the 4:2:0 chroma subsampling of the video, which is below any PSNR bound at these sizes.
    v = make_video(picture, size=(160, 120), seconds=1.0, fps=12, dolly=0.3, watermark=True,
                   labels=[(140, 160, "the glow")])
    n = v.frame_count
    frames = list(iter(v))
    heard = []
    out = tmp_path / "out.mp4"
    assert v.write(out, progress=heard.append) is True
    assert heard == [{"kind": "frame", "done": i + 1, "total": n} for i in range(n)]
    info = ffprobe(out)
    assert info["codec_name"] == "h264"
    assert (info["width"], info["height"]) == ("160", "120")
    assert info["nb_read_frames"] == str(n)
    assert abs(float(info["duration"]) - n / v.fps) < 0.05
    decoded = decode(out, 160, 120)
    assert len(decoded) == n
    for i, (got, want) in enumerate(zip(decoded, frames)):
        assert psnr(got, want) >= 40, i
    folder = tmp_path / "frames"
    assert v.write(folder, encoder="png") is True
    assert sorted(p.name for p in folder.iterdir()) == [f"frame-{i:05}.png" for i in range(n)]
    for i, want in enumerate(frames):
        with Image.open(folder / f"frame-{i:05}.png") as im:
            assert im.mode == "RGB"
            np.testing.assert_array_equal(np.asarray(im), want)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frames", "out.mp4"]


def test_frame_folder_of_a_labelled_video_holds_its_frames(video, tmp_path):
    assert video.write(tmp_path, encoder="png", codec="none") is True
    for i in range(video.frame_count):
        with Image.open(tmp_path / f"frame-{i:05}.png") as im:
            np.testing.assert_array_equal(np.asarray(im), video.frame(i))


@needs_ffmpeg
def test_writing_a_video_honours_cancel_within_one_frame(video, tmp_path):
    out = tmp_path / "v.mp4"
    heard, polls = [], []
    assert video.write(out, progress=heard.append,
                       cancel=lambda: polls.append(1) or len(polls) > 3) is False
    assert len(heard) == 3 and len(polls) == 4
    assert list(tmp_path.iterdir()) == []
