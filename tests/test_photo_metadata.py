"""read_photo_metadata on JPEG, PNG, WebP, TIFF and HEIF files written by Pillow, exiftool,
heif-enc and the box writer in tools/, checked against exifread."""

import json
import math
import shutil
import struct
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import exifread
import pytest
from PIL import Image
from PIL import TiffImagePlugin

import quorb

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from write_exif_containers import heif_with_exif  # noqa: E402

R = TiffImagePlugin.IFDRational
EXIF_IFD, GPS_IFD = 0x8769, 0x8825

KEYS = [
    "capture_time_source", "capture_time_utc", "date_time_original", "exif_orientation",
    "exposure_seconds", "focal_length_35mm", "focal_length_mm", "gps_altitude_m",
    "gps_altitude_ref", "gps_image_direction_deg", "gps_image_direction_ref",
    "gps_latitude_deg", "gps_longitude_deg", "make", "model", "offset_time_original",
    "sub_sec_time_original", "warnings",
]


def make_exif(primary=None, exif=None, gps=None) -> Image.Exif:
    e = Image.Exif()
    for k, v in (primary or {}).items():
        e[k] = v
    if exif:
        e.get_ifd(EXIF_IFD).update(exif)
    if gps:
        e.get_ifd(GPS_IFD).update(gps)
    return e


def full_exif() -> Image.Exif:
    return make_exif(
        {0x010F: "Canon", 0x0110: "EOS R6", 0x0112: 6},
        {0x9003: "2023:07:14 23:05:33", 0x9011: "+02:00", 0x9291: "12", 0x829A: R(1, 250),
         0x920A: R(425, 100), 0xA405: 26},
        {1: "N", 2: (R(48, 1), R(30, 1), R(0, 1)), 3: "W", 4: (R(2, 1), R(15, 1), R(36, 1)),
         5: b"\x00", 6: R(35, 1), 16: "T", 17: R(1805, 10)},
    )


EXPECTED = {
    "make": "Canon", "model": "EOS R6", "exif_orientation": 6,
    "date_time_original": "2023:07:14 23:05:33", "offset_time_original": "+02:00",
    "sub_sec_time_original": "12", "capture_time_utc": "2023-07-14T21:05:33.120Z",
    "capture_time_source": "date_time_original", "exposure_seconds": 0.004,
    "focal_length_mm": 4.25, "focal_length_35mm": 26.0, "gps_latitude_deg": 48.5,
    "gps_longitude_deg": -(2 + 15 / 60 + 36 / 3600), "gps_altitude_m": 35.0,
    "gps_altitude_ref": 0, "gps_image_direction_deg": 180.5, "gps_image_direction_ref": "T",
    "warnings": [],
}


def picture(path: Path, fmt: str, exif) -> Path:
    Image.new("RGB", (8, 6), (10, 20, 30)).save(path, format=fmt, exif=exif)
    return path


def exiftool_copy(src: Path, dst: Path) -> None:
    if not shutil.which("exiftool"):
        pytest.skip("exiftool is not installed")
    subprocess.run(["exiftool", "-q", "-n", "-overwrite_original", "-TagsFromFile", str(src),
                    "-all:all", str(dst)], check=True)


def container(kind: str, tmp_path: Path) -> Path:
    exif = full_exif()
    if kind == "jpeg":
        return picture(tmp_path / "a.jpg", "JPEG", exif)
    if kind == "png":
        return picture(tmp_path / "a.png", "PNG", exif)
    if kind == "webp":
        return picture(tmp_path / "a.webp", "WEBP", exif.tobytes()[6:])
    if kind == "tiff":
        path = tmp_path / "a.tif"
        Image.new("RGB", (8, 6)).save(path)
        exiftool_copy(picture(tmp_path / "src.jpg", "JPEG", exif), path)
        return path
    if kind.startswith("heif-box"):
        path = tmp_path / "a.heic"
        block = exif.tobytes()[6:]  # without the "Exif\0\0" of the JPEG segment
        path.write_bytes(heif_with_exif(block, 1 if kind.endswith("v1") else 0, pad=6))
        return path
    assert kind == "heif-enc"
    if not shutil.which("heif-enc"):
        pytest.skip("heif-enc is not installed")
    src = picture(tmp_path / "src.jpg", "JPEG", exif)
    path = tmp_path / "a.heic"
    subprocess.run(["heif-enc", "-q", "50", "-o", str(path), str(src)], check=True,
                   capture_output=True)
    return path


def exiftool_view(path: Path) -> dict:
    """The same facts through exiftool, for files exifread does not take."""
    out = subprocess.run(["exiftool", "-j", "-n", "-Make", "-Model", "-Orientation",
                          "-DateTimeOriginal", "-ExposureTime", "-FocalLength",
                          "-FocalLengthIn35mmFormat", "-GPSLatitude", "-GPSLongitude", str(path)],
                         check=True, capture_output=True, text=True).stdout
    t = json.loads(out)[0]
    return {
        "make": t["Make"], "model": t["Model"], "exif_orientation": t["Orientation"],
        "date_time_original": t["DateTimeOriginal"], "exposure_seconds": t["ExposureTime"],
        "focal_length_mm": t["FocalLength"], "focal_length_35mm": t["FocalLengthIn35mmFormat"],
        "gps_latitude_deg": t["GPSLatitude"], "gps_longitude_deg": t["GPSLongitude"],
    }


def exifread_view(path: Path) -> dict:
    """The same facts through exifread, for comparison."""
    with open(path, "rb") as f:
        tags = exifread.process_file(f, details=False)

    def ratio(tag, i=0):
        v = tags[tag].values[i]
        return float(Fraction(v.num, v.den)) if hasattr(v, "num") else float(v)

    def dms(tag):
        return ratio(tag, 0) + ratio(tag, 1) / 60 + ratio(tag, 2) / 3600

    return {
        "make": str(tags["Image Make"]), "model": str(tags["Image Model"]),
        "exif_orientation": tags["Image Orientation"].values[0],
        "date_time_original": str(tags["EXIF DateTimeOriginal"]),
        "exposure_seconds": ratio("EXIF ExposureTime"),
        "focal_length_mm": ratio("EXIF FocalLength"),
        "focal_length_35mm": ratio("EXIF FocalLengthIn35mmFilm"),
        "gps_latitude_deg": dms("GPS GPSLatitude"),
        "gps_longitude_deg": -dms("GPS GPSLongitude"),
    }


@pytest.mark.parametrize("kind", ["jpeg", "png", "webp", "tiff", "heif-box", "heif-box-v1",
                                  "heif-enc"])
def test_every_container_agrees_with_exifread(kind, tmp_path):
    path = container(kind, tmp_path)
    got = quorb.read_photo_metadata(path)
    assert list(got) == KEYS
    for key, value in EXPECTED.items():
        assert got[key] == pytest.approx(value) if isinstance(value, float) else got[key] == value, key
    # exifread wants "Exif\0\0" before the TIFF header of a HEIF item (libheif writes none)
    # and misses the EXIF chunk of an extended WebP file; exiftool reads both.
    oracle = exiftool_view(path) if kind in ("heif-enc", "webp") else exifread_view(path)
    for key, value in oracle.items():
        assert got[key] == pytest.approx(value, rel=1e-12), key
    assert isinstance(got["focal_length_35mm"], float)
    assert isinstance(got["exif_orientation"], int)


def test_gps_stamps_supply_the_time_and_drop_the_pending_warning(tmp_path):
    exif = make_exif(
        exif={0x9003: "2023:07:14 23:05:33"},
        gps={29: "2023:07:14", 7: (R(21, 1), R(5, 1), R(3312, 100))})
    got = quorb.read_photo_metadata(picture(tmp_path / "g.jpg", "JPEG", exif))
    assert got["capture_time_utc"] == "2023-07-14T21:05:33.120Z"
    assert got["capture_time_source"] == "gps"
    assert got["warnings"] == []

    exif = make_exif(exif={0x9003: "2023:07:14 23:05:33"})
    got = quorb.read_photo_metadata(picture(tmp_path / "n.jpg", "JPEG", exif))
    assert got["capture_time_utc"] is None
    assert got["warnings"] == [
        "EXIF DateTimeOriginal has no OffsetTimeOriginal and there is no GPS time; UTC time is "
        "unknown"]


def test_warnings_come_in_order(tmp_path):
    exif = make_exif(exif={0x9003: "2023:07:14 23:05:33", 0x9011: "+02:00", 0x9291: "12a"},
                     gps={1: "n", 2: (R(48, 1), R(30, 1), R(0, 1)), 3: "E",
                          4: (R(2, 1), R(0, 1), R(0, 1))})
    got = quorb.read_photo_metadata(picture(tmp_path / "w.jpg", "JPEG", exif))
    assert got["warnings"] == [
        "invalid EXIF SubSecTimeOriginal",
        "GPS position is incomplete or invalid; latitude/longitude and hemisphere references "
        "are required"]
    assert got["gps_latitude_deg"] is None and got["gps_longitude_deg"] is None


def test_scale_hint_and_ranges(tmp_path):
    path = container("jpeg", tmp_path)
    for w, h in ((4032, 3024), (3024, 4032)):
        got = quorb.read_photo_metadata(path, w, h)
        assert list(got) == KEYS[:16] + ["scale_hint", "scale_ranges"] + KEYS[16:]
        hint = got["scale_hint"]
        assert list(hint) == ["max_arcsec_per_pixel", "min_arcsec_per_pixel",
                              "nominal_arcsec_per_pixel"]
        scale = math.atan(1 / (26 * math.hypot(w, h) / math.hypot(36, 24))) * 57.29577951308232 * 3600
        assert hint["nominal_arcsec_per_pixel"] == scale
        assert hint["nominal_arcsec_per_pixel"] == pytest.approx(68.10, abs=0.005)
        assert got["scale_ranges"] == [[scale * 0.5, scale * 2], [0.1, scale * 2]]
    got = quorb.read_photo_metadata(path, width=0, height=3000)
    assert got["scale_hint"] is None and got["scale_ranges"] == [[0.1, 20.0]]
    only_width = quorb.read_photo_metadata(path, width=4032)
    assert "scale_hint" not in only_width and "scale_ranges" not in only_width


def test_files_without_exif_give_empty_fields(tmp_path):
    from astropy.io import fits
    import numpy as np
    fits.PrimaryHDU(np.zeros((4, 4), np.float32)).writeto(tmp_path / "f.fits")
    (tmp_path / "t.txt").write_text("hello")
    (tmp_path / "e.jpg").write_bytes(b"")
    Image.new("L", (4, 4)).save(tmp_path / "plain.png")
    for name in ("f.fits", "t.txt", "e.jpg", "plain.png"):
        got = quorb.read_photo_metadata(str(tmp_path / name))
        assert got == {**{k: None for k in KEYS}, "warnings": []}, name
    missing = quorb.read_photo_metadata(tmp_path / "nope.jpg")
    assert missing["warnings"] == ["EXIF metadata unavailable: No such file or directory"]


def test_damaged_exif_gives_partial_fields_and_warnings(tmp_path):
    # IFD0 with Make and an entry whose value lies past the end of the block.
    entries = [(0x010F, 2, 4, b"ABC\0"), (0x0110, 2, 10, struct.pack("<I", 5000))]
    block = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        block += struct.pack("<HHI", tag, typ, count) + value
    block += struct.pack("<I", 0)
    path = picture(tmp_path / "d.jpg", "JPEG", b"Exif\0\0" + block)
    got = quorb.read_photo_metadata(path)
    assert got["make"] == "ABC" and got["model"] is None
    assert got["warnings"] == ["EXIF: value of field 0x110 is out of range"]

    broken = picture(tmp_path / "b.jpg", "JPEG", b"Exif\0\0XX*\0\0\0\0\0")
    assert quorb.read_photo_metadata(broken)["warnings"] == [
        "EXIF metadata unavailable: invalid TIFF byte order"]


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'path'"):
        quorb.read_photo_metadata(3)
    with pytest.raises((TypeError, OverflowError), match="^can't convert negative int to unsigned$"):
        quorb.read_photo_metadata("x.jpg", -1, 10)
    with pytest.raises((TypeError, OverflowError),
                       match="^out of range integral type conversion attempted$"):
        quorb.read_photo_metadata("x.jpg", 10, 2**32)
    assert quorb.read_photo_metadata.__text_signature__ == "(path, width=None, height=None)"
    assert quorb.read_photo_metadata.__doc__.splitlines() == [
        "Read the EXIF fields of a JPEG, TIFF, HEIF, PNG or WebP file that help a",
        "plate solve: capture time (UTC, from the original time and its offset or",
        "from the GPS stamps), GPS position, and the 35 mm-equivalent focal",
        "length. Missing or damaged EXIF gives empty fields and `warnings`, never",
        "an error.",
        "",
        "Pass the decoded image's `width` and `height` (after applying its EXIF",
        "orientation, as `PIL.ImageOps.exif_transpose` does) to also get",
        "`scale_hint` and `scale_ranges`: the pixel-scale ranges, in arcseconds",
        "per pixel, to try in order with :func:`solve_blind`."]


@pytest.mark.parametrize("name", ["exif_empty_field.jpg", "exif_empty_field.png",
                                  "exif_empty_field.webp", "exif_empty_field.tif",
                                  "exif_empty_field.heic"])
def test_field_of_no_values_in_every_container(name):
    # Make is an ASCII field of count 0 (once copied from a null pointer); Orientation is 6.
    path = Path(__file__).resolve().parent / "fixtures" / "pictures" / name
    got = quorb.read_photo_metadata(path)
    assert got["make"] is None and got["exif_orientation"] == 6
    assert got["warnings"] == []
