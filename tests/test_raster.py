"""Raster pictures (open_raster, read_rgb_f32) and the 16-bit picture encoders, checked against
Pillow, tifffile and astropy through the test-only picture tool."""

import json
import os
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest
import tifffile
from astropy.io import fits
from PIL import Image, ImageOps

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import write_xisf_units as units  # noqa: E402

BUILD = Path(os.environ.get("QUORB_BUILD_DIR", Path(__file__).resolve().parent.parent / "build"))
TOOL = BUILD / "src" / "quorb_picture" / "quorb_picture_tool"
LAYOUTS = [np.uint8] * 4 + [np.uint16] * 4 + [np.float32] * 2
CHANNELS = [1, 2, 3, 4, 1, 2, 3, 4, 3, 4]
CAUSE_FITS, CAUSE_CORE, CAUSE_MESSAGE = 0, 3, 4


def run(*args):
    result = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
    assert result.returncode in (0, 1), result.stderr
    return json.loads(result.stdout)


def decode(path, tmp_path):
    out = tmp_path / "samples.raw"
    info = run("decode", path, out)
    if "error" in info:
        return info, None
    layout = info["layout"]
    pixels = np.fromfile(out, LAYOUTS[layout]).reshape(info["height"], info["width"],
                                                       CHANNELS[layout])
    return info, pixels


def read_rgb(path, tmp_path):
    out = tmp_path / "rgb.raw"
    info = run("rgb", path, out)
    if "error" in info:
        return info, None
    return info, np.fromfile(out, np.float32).reshape(info["height"], info["width"], 3)


def gradient(w, h, channels=3):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([(x * 37 + y * 11 + c * 70) % 256 for c in range(channels)], -1).astype(
        np.uint8)


@pytest.mark.parametrize("orientation", range(1, 9))
def test_every_orientation_matches_pillow_exif_transpose(orientation, tmp_path):
    img = Image.fromarray(gradient(5, 3))
    exif = Image.Exif()
    exif[0x0112] = orientation
    path = tmp_path / "o.png"
    img.save(path, exif=exif)
    info, pixels = decode(path, tmp_path)
    expected = np.asarray(ImageOps.exif_transpose(Image.open(path)))
    np.testing.assert_array_equal(pixels, expected)
    assert (info["stored_width"], info["stored_height"]) == (5, 3)
    assert (info["width"], info["height"]) == ((3, 5) if orientation >= 5 else (5, 3))
    assert info["exif_orientation"] == orientation
    assert info["convention"] == "zero-based pixel centers in the EXIF-oriented image"


def test_jpeg_orientation_and_kind_from_content(tmp_path):
    exif = Image.Exif()
    exif[0x0112] = 6
    src = tmp_path / "shot.jpg"
    Image.fromarray(gradient(40, 30)).save(src, exif=exif, quality=95)
    expected = np.asarray(ImageOps.exif_transpose(Image.open(src)))
    for name in ("shot.jpg", "shot.png", "shot"):
        path = tmp_path / name
        if name != "shot.jpg":
            path.write_bytes(src.read_bytes())
        info, pixels = decode(path, tmp_path)
        assert (info["width"], info["height"], info["stored_width"]) == (30, 40, 40)
        assert info["layout"] == 2  # Rgb8
        assert np.abs(pixels.astype(int) - expected).max() <= 1
    # The stored top-left pixel ends at the top right.
    stored = np.asarray(Image.open(src))
    np.testing.assert_allclose(pixels[0, -1], stored[0, 0], atol=1)


def test_no_exif_and_pixel_layouts(tmp_path):
    cases = [
        ("L", gradient(4, 3, 1)[..., 0], 0),
        ("LA", gradient(4, 3, 2), 1),
        ("RGBA", gradient(4, 3, 4), 3),
    ]
    for mode, data, layout in cases:
        path = tmp_path / f"{mode}.png"
        Image.fromarray(data, mode).save(path)
        info, pixels = decode(path, tmp_path)
        assert info["layout"] == layout and info["exif_orientation"] == 1
        np.testing.assert_array_equal(pixels.reshape(data.shape), data)
    gray16 = (np.arange(12, dtype=np.uint16) * 5461).reshape(3, 4)
    tifffile.imwrite(tmp_path / "g16.tif", gray16)
    rgb16 = (np.arange(36, dtype=np.uint16) * 1800).reshape(3, 4, 3)
    tifffile.imwrite(tmp_path / "c16.tiff", rgb16, photometric="rgb")
    tifffile.imwrite(tmp_path / "planar.tif", np.moveaxis(rgb16, -1, 0), photometric="rgb",
                     planarconfig="separate")
    tifffile.imwrite(tmp_path / "tiled.tif", np.zeros((40, 40, 3), np.uint16) + rgb16[0, 0],
                     photometric="rgb", tile=(16, 16))
    for name, data, layout in (("g16.tif", gray16[..., None], 4), ("c16.tiff", rgb16, 6),
                               ("planar.tif", rgb16, 6)):
        info, pixels = decode(tmp_path / name, tmp_path)
        assert info["layout"] == layout, name
        np.testing.assert_array_equal(pixels, data)
    info, pixels = decode(tmp_path / "tiled.tif", tmp_path)
    assert (info["width"], info["height"]) == (40, 40)
    np.testing.assert_array_equal(pixels, np.zeros((40, 40, 3), np.uint16) + rgb16[0, 0])


def test_refusals_and_codec_errors(tmp_path):
    png = tmp_path / "m31.fits"
    Image.fromarray(gradient(4, 4)).save(png, format="PNG")
    info, _ = decode(png, tmp_path)
    assert info == {"error": "it is a FITS or XISF file, not a PNG, JPEG or TIFF",
                    "cause": CAUSE_MESSAGE}
    info, _ = read_rgb(png, tmp_path)
    assert info["cause"] == CAUSE_FITS and info["error"] == "not a FITS file"
    named_xisf = tmp_path / "m31.xish"
    named_xisf.write_bytes(png.read_bytes())
    assert decode(named_xisf, tmp_path)[0] == {
        "error": "it is a FITS or XISF file, not a PNG, JPEG or TIFF", "cause": CAUSE_MESSAGE}

    frame = tmp_path / "frame.dat"
    fits.PrimaryHDU(np.zeros((2, 2), np.float32)).writeto(frame)
    info, _ = read_rgb(frame, tmp_path)
    assert info == {"error": "image error: the image format could not be determined",
                    "cause": CAUSE_CORE}
    gif = tmp_path / "anim.png"
    Image.fromarray(gradient(4, 4)).save(gif, format="GIF")
    webp = tmp_path / "pic.jpg"
    Image.fromarray(gradient(4, 4)).save(webp, format="WEBP")
    assert decode(gif, tmp_path)[0]["error"] == "image error: the image format GIF is not supported"
    assert decode(webp, tmp_path)[0]["error"] == (
        "image error: the image format WebP is not supported")
    info, _ = decode(tmp_path / "missing.png", tmp_path)
    assert info == {"error": "image error: No such file or directory", "cause": CAUSE_CORE}
    broken = tmp_path / "broken.png"
    broken.write_bytes(png.read_bytes()[:60])
    assert decode(broken, tmp_path)[0]["error"].startswith("image error: PNG: ")


def test_read_rgb_f32_pictures(tmp_path):
    gray16 = (np.arange(12, dtype=np.uint16) * 5461).reshape(3, 4)
    Image.fromarray(gray16).save(tmp_path / "g.png")
    _, rgb = read_rgb(tmp_path / "g.png", tmp_path)
    expected = gray16.astype(np.float32) / np.float32(65535)
    for c in range(3):
        np.testing.assert_array_equal(rgb[..., c], expected)
    rgba = gradient(4, 3, 4)
    Image.fromarray(rgba, "RGBA").save(tmp_path / "a.png")
    _, rgb = read_rgb(tmp_path / "a.png", tmp_path)
    np.testing.assert_array_equal(rgb, rgba[..., :3].astype(np.float32) / np.float32(255))


def test_read_rgb_f32_xisf(tmp_path):
    """8- and 16-bit XISF samples are scaled by their type's range, planes interleaved."""
    gray = np.array([[0, 51, 255]], np.uint8)
    units.monolithic(tmp_path / "g.xisf", 'geometry="3:1:1" sampleFormat="UInt8" location="{px}"',
                     {"px": gray.tobytes()})
    _, rgb = read_rgb(tmp_path / "g.xisf", tmp_path)
    for c in range(3):
        np.testing.assert_array_equal(rgb[..., c], gray / np.float32(255))
    planes = np.array([[[1, 2]], [[300, 400]], [[65535, 0]]], "<u2")
    units.monolithic(tmp_path / "c.xisf", 'geometry="2:1:3" sampleFormat="UInt16" colorSpace="RGB" '
                     'location="{px}"', {"px": planes.tobytes()})
    _, rgb = read_rgb(tmp_path / "c.xisf", tmp_path)
    np.testing.assert_array_equal(rgb, np.moveaxis(planes, 0, -1) / np.float32(65535))


def test_read_rgb_f32_fits(tmp_path):
    def write(name, data, **cards):
        hdu = fits.PrimaryHDU(data)
        for k, v in cards.items():
            hdu.header[k] = v
        hdu.writeto(tmp_path / name)
        return tmp_path / name

    u8 = np.array([[0, 51], [102, 255]], np.uint8)
    path = write("b8.fits", u8)
    with fits.open(path, mode="update") as f:
        f[0].header["BSCALE"] = 2.0
    _, rgb = read_rgb(path, tmp_path)
    np.testing.assert_array_equal(rgb[..., 1], u8 / np.float32(255))

    f32 = np.array([[0.5, 3.0], [-1.0, 100.0]], np.float32)
    _, rgb = read_rgb(write("f.fits", f32), tmp_path)
    np.testing.assert_array_equal(rgb[..., 2], f32)

    planes = np.arange(12, dtype=np.float32).reshape(3, 2, 2)
    _, rgb = read_rgb(write("rgb.fit", planes), tmp_path)
    np.testing.assert_array_equal(rgb[0, 0], [0, 4, 8])
    np.testing.assert_array_equal(rgb, np.moveaxis(planes, 0, -1))

    info, _ = read_rgb(write("cube.fits", np.zeros((2, 2, 2), np.float32)), tmp_path)
    assert info == {"error": "it has 2 planes; gray and RGB images have 1 or 3",
                    "cause": CAUSE_MESSAGE}

    # One negative sample does not change the scale of a 16-bit image; BLANK becomes NaN.
    i16 = np.array([[1000, 2000], [30000, 400]], np.int16)
    _, plain = read_rgb(write("p16.fits", i16), tmp_path)
    with_negative = i16.copy()
    with_negative[1, 1] = -5
    _, negative = read_rgb(write("n16.fits", with_negative), tmp_path)
    np.testing.assert_array_equal(plain[0], negative[0])
    assert negative[1, 1, 0] == np.float32(-5) / np.float32(65535)
    _, blank = read_rgb(write("blank16.fits", i16, BLANK=400), tmp_path)
    assert np.isnan(blank[1, 1]).all() and blank[0, 0, 0] == np.float32(1000) / np.float32(65535)
    unsigned = (i16.astype(np.int32) + 32768 - 1000).astype(np.uint16)
    hdu = fits.PrimaryHDU(unsigned)  # astropy stores it with BZERO 32768
    hdu.header["BLANK"] = int(unsigned[0, 1]) - 32768
    hdu.writeto(tmp_path / "u16.fits")
    _, u = read_rgb(tmp_path / "u16.fits", tmp_path)
    assert u[0, 0, 0] == np.float32(unsigned[0, 0]) / np.float32(65535)
    assert np.isnan(u[0, 1]).all()


@pytest.mark.parametrize("kind", ["png", "tiff"])
@pytest.mark.parametrize("channels", [1, 3])
def test_sixteen_bit_encoders_read_back_exactly(kind, channels, tmp_path):
    rng = np.random.default_rng(channels)
    data = rng.integers(0, 65536, size=(7, 5, channels), dtype=np.uint16)
    raw = tmp_path / "in.raw"
    data.tofile(raw)
    out = tmp_path / f"out.{kind}"
    assert run("encode", kind, 5, 7, channels, raw, out) == {}
    if kind == "tiff":
        back = tifffile.imread(out)
    elif channels == 1:
        img = Image.open(out)
        assert img.mode == "I;16"
        back = np.asarray(img)
    else:
        # Pillow reduces 16-bit RGB PNGs to 8 bits; OpenCV keeps them (in BGR order).
        back = cv2.imread(str(out), cv2.IMREAD_UNCHANGED)[..., ::-1]
    np.testing.assert_array_equal(np.asarray(back).reshape(7, 5, channels), data)



HOSTILE = Path(__file__).resolve().parent / "fixtures" / "pictures"


@pytest.mark.parametrize("name, error", [
    ("jpeg_truncated.jpg", "JPEG: Premature end of JPEG file"),
    ("jpeg_arith_truncated.jpg", "JPEG: Premature end of JPEG file"),
    ("jpeg_huge_header.jpg", "JPEG: the declared picture size is larger than the file can hold"),
    ("jpeg_huge_progressive.jpg",
     "JPEG: the declared picture size is larger than the file can hold"),
    ("png_huge_header.png", "PNG: the declared picture size is larger than the file can hold"),
    ("png_huge_chunk.png", "PNG: Read Error"),
    ("tiff_huge_tile.tif", "TIFF: the declared picture size is larger than the file can hold"),
    ("tiff_huge_deflate.tif", "TIFF: the declared picture size is larger than the file can hold"),
    ("tiff_huge_strip.tif", "TIFF: strip 0 runs past the end of the file"),
    ("tiff_missing_strip.tif", "TIFF: missing strip 2"),
    ("tiff_missing_strip_rgba.tif", "TIFF: missing strip 2"),
    ("tiff_rgba_truncated.tif", "TIFF: ZIPDecode: Decoding error at scanline 0"),
])
def test_hostile_pictures_fail_with_the_decoder_error(name, error, tmp_path):
    info, _ = decode(HOSTILE / name, tmp_path)
    assert info == {"error": "image error: " + error, "cause": CAUSE_CORE}


def test_damaged_pictures_of_every_kind_fail(tmp_path):
    data = gradient(64, 48)

    def zero_strip_tail(path):
        with tifffile.TiffFile(path) as t:
            end = t.pages[0].dataoffsets[0] + t.pages[0].databytecounts[0]
        whole = path.read_bytes()
        return whole[:end - 50] + bytes(50) + whole[end:]

    def cut_after_restart(path):
        whole = path.read_bytes()
        at = [i for i in range(len(whole) - 1) if whole[i] == 0xFF and 0xD0 <= whole[i + 1] <= 0xD7]
        return whole[:at[1] + 2]  # ends on a restart boundary, the later rows all missing

    cases = [
        ("r.jpg", lambda p: Image.fromarray(data).save(p, quality=90, restart_marker_rows=1),
         cut_after_restart, "JPEG: "),
        ("t.jpg", lambda p: Image.fromarray(data).save(p, quality=90),
         lambda p: p.read_bytes()[:p.stat().st_size * 3 // 4], "JPEG: "),
        ("p.jpg", lambda p: Image.fromarray(data).save(p, progressive=True),
         lambda p: p.read_bytes()[:p.stat().st_size * 3 // 4], "JPEG: "),
        ("t.png", lambda p: Image.fromarray(data).save(p),
         lambda p: p.read_bytes()[:-40], "PNG: "),
        ("d.tif", lambda p: tifffile.imwrite(p, data, photometric="rgb", compression="zlib",
                                             rowsperstrip=48),
         zero_strip_tail, "TIFF: "),
    ]
    # Only the end marker missing: every row is there and the picture decodes.
    path = tmp_path / "no_eoi.jpg"
    Image.fromarray(data).save(path, quality=90)
    expected = decode(path, tmp_path)[1]
    path.write_bytes(path.read_bytes()[:-2])
    np.testing.assert_array_equal(decode(path, tmp_path)[1], expected)
    for name, save, damage, prefix in cases:
        path = tmp_path / name
        save(path)
        assert "error" not in decode(path, tmp_path)[0], name
        path.write_bytes(damage(path))
        info, _ = decode(path, tmp_path)
        assert info["error"].startswith("image error: " + prefix), (name, info)


def test_empty_exif_field_keeps_the_orientation(tmp_path):
    for name, layout in (("exif_empty_field.jpg", 2), ("exif_empty_field.png", 2),
                         ("exif_empty_field.tif", 0)):
        info, pixels = decode(HOSTILE / name, tmp_path)
        assert (info["exif_orientation"], info["width"], info["height"]) == (6, 2, 4), name
        assert info["layout"] == layout


def test_highly_compressed_large_pictures_still_decode(tmp_path):
    # Blank pictures come near each codec's largest expansion and must stay readable.
    blank = np.zeros((3000, 3000), np.uint16)
    tifffile.imwrite(tmp_path / "one_strip.tif", blank, compression="zlib",
                     compressionargs={"level": 9}, rowsperstrip=3000)
    tifffile.imwrite(tmp_path / "tiles.tif", blank, compression="zlib",
                     compressionargs={"level": 9}, tile=(512, 512))
    Image.fromarray(np.zeros((3000, 4000), np.uint8)).save(tmp_path / "blank.png",
                                                           compress_level=9)
    Image.fromarray(np.zeros((3000, 4000), np.uint8)).save(tmp_path / "blank.jpg",
                                                           optimize=True, quality=50)
    Image.fromarray(np.zeros((3000, 4000), np.uint8)).save(tmp_path / "blank_p.jpg",
                                                           optimize=True, progressive=True)
    for name, shape in (("one_strip.tif", (3000, 3000)), ("tiles.tif", (3000, 3000)),
                        ("blank.png", (3000, 4000)), ("blank.jpg", (3000, 4000)),
                        ("blank_p.jpg", (3000, 4000))):
        info, pixels = decode(tmp_path / name, tmp_path)
        assert "error" not in info, (name, info)
        assert pixels.shape[:2] == shape and not pixels.any(), name
    # Arithmetic coding has no floor on the coded size: 12 megapixels in 128 bytes.
    info, pixels = decode(HOSTILE / "jpeg_arith_blank.jpg", tmp_path)
    assert pixels.shape == (3000, 4000, 1) and not pixels.any()
