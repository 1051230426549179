"""Saving float images (FITS, XISF, 16-bit PNG and TIFF) checked against the xisf package,
astropy, Pillow, tifffile and OpenCV through the test-only picture tool."""

import json
import re
import resource
import signal
import subprocess
import tempfile
from pathlib import Path

import cv2
import numpy as np
import pytest
import tifffile
from astropy.io import fits
from PIL import Image
from xisf import XISF

import _tools

TOOL = _tools.tool_path("quorb_picture")
RAW_DIR = tempfile.TemporaryDirectory()
CAUSE_FITS, CAUSE_XISF, CAUSE_IMAGE, CAUSE_MESSAGE = 0, 1, 2, 4


def save(path, width, height, samples, layout="mono", limit_bytes=None, **options):
    raw = Path(RAW_DIR.name) / "samples.raw"
    np.asarray(samples, np.float32).tofile(raw)

    def limit():
        # A failure injected mid-write: the file-size limit makes write() fail with EFBIG.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))

    result = subprocess.run(
        [str(TOOL), "save", str(path), str(width), str(height), layout, str(raw),
         json.dumps(options)], capture_output=True, text=True,
        preexec_fn=limit if limit_bytes else None)
    assert result.returncode in (0, 1), result.stderr
    return json.loads(result.stdout)


def expected_u16(samples):
    v = np.nan_to_num(np.clip(np.asarray(samples, np.float32), 0, 1), nan=0.0)
    return np.floor(v * np.float32(65535) + np.float32(0.5)).astype(np.uint16)


def test_size_and_kind_refusals(tmp_path):
    assert save(tmp_path / "a.fits", 3, 2, np.zeros(5)) == {
        "error": "5 samples do not fill a 3×2 image of 1 channel", "cause": CAUSE_MESSAGE}
    assert save(tmp_path / "a.fits", 3, 2, np.zeros(6), "interleaved")["error"] == (
        "6 samples do not fill a 3×2 image of 3 channels")
    assert save(tmp_path / "a.fits", 0, 5, [])["error"] == "the image is empty"
    for name in ("out.jpg", "out.jpeg", "out"):
        assert save(tmp_path / name, 1, 1, [0.5]) == {
            "error": "name it .png, .tif, .fits or .xisf", "cause": CAUSE_MESSAGE}
    assert save(tmp_path / "m31.XISH", 1, 1, [0.5]) == {
        "error": "unsupported XISF: .xish names a distributed unit's header file; write a .xisf "
                 "file", "cause": CAUSE_XISF}
    missing = save(tmp_path / "no" / "dir" / "a.fits", 1, 1, [0.5])
    assert missing["cause"] == CAUSE_FITS and missing["error"].startswith("io error: ")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["out.png", "out.TIFF", "out.tif"])
def test_pictures_hold_the_rounded_values(name, tmp_path):
    gray = np.array([-0.5, 0.5, 1.5, np.nan, 0.25, 1.0, -np.inf, np.inf], np.float32)
    path = tmp_path / name
    assert save(path, 4, 2, gray) == {}
    back = np.asarray(Image.open(path)) if name.endswith("png") else tifffile.imread(path)
    np.testing.assert_array_equal(back.reshape(-1), expected_u16(gray))
    assert list(back.reshape(-1)[:4]) == [0, 32768, 65535, 0]

    planar = np.array([1, 0, 0, 1, 0.5, 0.5], np.float32)  # R, G, B planes of two pixels
    assert save(path, 2, 1, planar, "planar") == {}
    if name.endswith("png"):
        back = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)[..., ::-1]
    else:
        back = tifffile.imread(path)
    np.testing.assert_array_equal(back.reshape(2, 3), [[65535, 0, 32768], [0, 65535, 32768]])


def test_explicit_kind_wins_and_fits_roworder(tmp_path):
    data = np.arange(6, dtype=np.float32)
    path = tmp_path / "stack.png"
    assert save(path, 3, 2, data, format="fits", add_roworder=True) == {}
    with fits.open(path) as f:
        np.testing.assert_array_equal(f[0].data, data.reshape(2, 3))
        assert list(f[0].header)[-1] == "ROWORDER"
        assert f[0].header["ROWORDER"] == "TOP-DOWN"
        assert f[0].header.comments["ROWORDER"] == "first row is the top of the image"
    card = {"keyword": "ROWORDER", "type": "string", "value": "BOTTOM-UP"}
    assert save(tmp_path / "b.FIT", 3, 2, data, add_roworder=True, cards=[card]) == {}
    with fits.open(tmp_path / "b.FIT") as f:
        assert list(f[0].header).count("ROWORDER") == 1 and f[0].header["ROWORDER"] == "BOTTOM-UP"
    assert save(tmp_path / "c.xisf", 3, 2, data, add_roworder=True) == {}
    assert "ROWORDER" not in XISF(str(tmp_path / "c.xisf")).get_images_metadata()[0][
        "FITSKeywords"]


def header_of(path):
    blob = Path(path).read_bytes()
    length = int.from_bytes(blob[8:12], "little")
    return blob, blob[16:16 + length].decode()


def test_xisf_layout_reads_back_in_the_xisf_package(tmp_path):
    path = tmp_path / "g.xisf"
    assert save(path, 2, 2, [0.25, 0.75, 0.5, 0.5]) == {}
    blob, header = header_of(path)
    assert len(blob) == 4112 and blob[:8] == b"XISF0100"
    assert int.from_bytes(blob[8:12], "little") == 4080 and blob[12:16] == b"\0\0\0\0"
    xml = header.rstrip(" ")
    assert header[len(xml):] == " " * (4080 - len(xml))
    assert xml.endswith("</Metadata></xisf>")
    assert '<Property id="XISF:CreatorApplication" type="String">quorb-xisf 0.4.0</Property>' in xml
    image = XISF(str(path))
    np.testing.assert_array_equal(image.read_image(0)[..., 0], [[0.25, 0.75], [0.5, 0.5]])
    meta = image.get_images_metadata()[0]
    assert meta["bounds"] == "0:1" and meta["location"] == ("attachment", 4096, 16)
    assert (meta["sampleFormat"], meta["colorSpace"], meta["pixelStorage"]) == (
        "Float32", "Gray", "Planar")
    props = image.get_file_metadata()
    created = props.pop("XISF:CreationTime")
    assert created["type"] == "TimePoint"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", created["value"])
    assert {k: (v["type"], v["value"]) for k, v in props.items()} == {
        "XISF:CreatorApplication": ("String", "quorb-xisf 0.4.0"),
        "XISF:CreatorOS": ("String", "Linux"),
        "XISF:BlockAlignmentSize": ("UInt16", 4096)}

    rgb = tmp_path / "c.xisf"
    assert save(rgb, 2, 1, [1, 2, 3, 4, 5, 6], "interleaved") == {}
    blob, _ = header_of(rgb)
    np.testing.assert_array_equal(np.frombuffer(blob[4096:], "<f4"), [1, 4, 2, 5, 3, 6])
    meta = XISF(str(rgb)).get_images_metadata()[0]
    assert meta["geometry"] == (2, 1, 3) and meta["colorSpace"] == "RGB"
    np.testing.assert_array_equal(XISF.read(str(rgb)), [[[1, 2, 3], [4, 5, 6]]])


def test_xisf_bounds(tmp_path):
    cases = [
        ([0.25, 0.75], {}, "0:1"),
        ([0.0, 0.5], {}, "0:1"),
        ([0.25, 1.5], {}, "0.25:1.5"),
        ([5, 5], {}, "5:6"),
        ([3e7, 3e7], {}, "30000000:30000001"),  # single precision would give 3e7:3e7
        ([np.nan, np.nan], {}, "0:1"),
        ([0.2, 0.3], {"bounds": [0, 65535]}, "0:65535"),
    ]
    for i, (samples, options, bounds) in enumerate(cases):
        path = tmp_path / f"b{i}.xisf"
        assert save(path, 2, 1, samples, **options) == {}
        assert XISF(str(path)).get_images_metadata()[0]["bounds"] == bounds, samples
    assert save(tmp_path / "bad.xisf", 1, 1, [0.5], bounds=[1, 1]) == {
        "error": "malformed XISF: bounds 1:1 do not describe a range", "cause": CAUSE_XISF}


def test_xisf_keywords_are_escaped_and_checked(tmp_path):
    cards = [
        {"keyword": "OBJECT", "type": "string", "value": "O'Brien & Co", "comment": "a\nb"},
        {"keyword": "NOTE", "type": "string", "value": "bell\x07 esc\x1b tab\t"},
        {"keyword": "HISTORY", "type": "string", "value": "one"},
        {"keyword": "HISTORY", "type": "string", "value": "two"},
        {"keyword": "XTENSION", "type": "string", "value": "IMAGE"},
        {"keyword": "DATE-OBS", "type": "string", "value": "2024-01-01"},
        {"keyword": "EXPTIME", "type": "float", "value": 1.5},
        {"keyword": "GAIN", "type": "integer", "value": 100},
        {"keyword": "COOLED", "type": "logical", "value": True},
    ]
    path = tmp_path / "k.xisf"
    assert save(path, 1, 1, [0.5], cards=cards) == {}
    _, header = header_of(path)
    assert ('<FITSKeyword name="OBJECT" value="&apos;O&apos;&apos;Brien &amp; Co&apos;" '
            'comment="a&#10;b"/>') in header
    keywords = XISF(str(path)).get_images_metadata()[0]["FITSKeywords"]
    # The xisf package takes string values out of their quotes.
    assert keywords["NOTE"][0]["value"].rstrip() == "bell\ufffd esc\ufffd tab"
    assert [k["value"] for k in keywords["HISTORY"]] == ["one", "two"]
    assert keywords["EXPTIME"][0]["value"] == "1.500000000000E0"
    assert keywords["GAIN"][0]["value"] == "100" and keywords["COOLED"][0]["value"] == "T"

    refusals = [
        ({"keyword": "TOOLONGKEY", "type": "integer", "value": 1},
         'invalid FITS keyword "TOOLONGKEY"'),
        ({"keyword": "NAXIS2", "type": "integer", "value": 1},
         "NAXIS2 is managed by the XISF writer"),
        ({"keyword": "BZERO", "type": "integer", "value": 1}, "BZERO is managed by the XISF writer"),
    ]
    for card, text in refusals:
        assert save(tmp_path / "r.xisf", 1, 1, [0.5], cards=[card])["error"] == (
            "malformed XISF: " + text)
    dup = [{"keyword": "GAIN", "type": "integer", "value": 1}] * 2
    assert save(tmp_path / "r.xisf", 1, 1, [0.5], cards=dup)["error"] == (
        "malformed XISF: duplicate FITS header GAIN")
    assert not (tmp_path / "r.xisf").exists()


@pytest.mark.parametrize("name", ["old.png", "old.tif", "old.fits", "old.xisf"])
def test_a_failed_save_leaves_the_old_file(name, tmp_path):
    path = tmp_path / name
    path.write_bytes(b"old content")
    rng = np.random.default_rng(1)
    big = rng.random(256 * 256 * 3, dtype=np.float32)
    result = save(path, 256, 256, big, "interleaved", limit_bytes=64 * 1024)
    assert result.get("error"), result
    assert path.read_bytes() == b"old content"
    assert [p.name for p in tmp_path.iterdir()] == [name]
    path.chmod(0o640)
    assert save(path, 256, 256, big, "interleaved") == {}
    assert path.stat().st_size > 64 * 1024
    assert path.stat().st_mode & 0o7777 == 0o640  # the replaced file keeps its mode bits
