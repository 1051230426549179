"""FITS reader and writer checked against astropy and fitsverify through the test-only tool."""
import functools
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

import _tools

TOOL = _tools.FITS_TOOL

pytestmark = _tools.requires(TOOL)

run_tool = functools.partial(_tools.run_tool, TOOL)
dump = _tools.fits_dump


def expected_card(value):
    """A card value as this reader classifies what astropy wrote."""
    if isinstance(value, bool):
        return ["logical", value]
    if isinstance(value, int):
        if -(2**63) <= value < 2**63:
            return ["integer", value]
        return ["float", float(value)]
    if isinstance(value, float):
        return ["float", value]
    return ["string", value.rstrip()]


def normalise(cards):
    out = []
    for keyword, (kind, value) in cards:
        out.append((keyword, kind, float(value) if kind == "float" else value))
    return out


def keyed_cards(header):
    skip = {"HISTORY", "COMMENT", "", "CONTINUE"}
    return [(c.keyword, *expected_card(c.value)) for c in header.cards if c.keyword not in skip]


def physical_oracle(path, bitpix):
    """Physical values from astropy's stored values: stored × BSCALE + BZERO in double, BLANK as NaN."""
    with fits.open(path, do_not_scale_image_data=True) as hdul:
        hdu = next(h for h in hdul if h.data is not None)
        raw = np.asarray(hdu.data).ravel()
        header = hdul[0].header.copy()
        header.update(hdu.header)
        bscale = float(hdu.header.get("BSCALE", 1.0))
        bzero = float(hdu.header.get("BZERO", 0.0))
        blank = hdu.header.get("BLANK") if bitpix > 0 else None
    if bitpix == 64 and bzero == 2.0**63 and bscale == 1.0:
        values = (raw.astype(np.int64).view(np.uint64) ^ np.uint64(2**63)).astype(np.float64)
    elif bitpix < 0 and bscale == 1.0 and bzero == 0.0:
        values = raw.astype(np.float64)
    else:
        values = raw.astype(np.float64) * bscale + bzero
    values = values.astype(np.float32)
    if isinstance(blank, int):
        values[raw == blank] = np.nan
    return values


def write_image(path, raw, cards=(), extension=False):
    hdu = fits.ImageHDU(data=raw) if extension else fits.PrimaryHDU(data=raw)
    for keyword, value in cards:
        hdu.header[keyword] = value
    if extension:
        primary = fits.PrimaryHDU()
        primary.header["OBJECT"] = "M 31"
        primary.header["TELESCOP"] = "primary scope"
        primary.header["BZERO"] = 5
        primary.header.add_history("primary history")
        fits.HDUList([primary, hdu]).writeto(path)
    else:
        hdu.writeto(path)


RNG = np.random.default_rng(11)
SCALINGS = {
    8: [[], [("BSCALE", 2), ("BZERO", -1)], [("BLANK", 0)]],
    16: [[("BZERO", 32768), ("BSCALE", 1)], [("BZERO", 32768), ("BLANK", -32768)], [],
         [("BLANK", -5)], [("BSCALE", 2.0), ("BZERO", 0.5), ("BLANK", 3)]],
    32: [[], [("BZERO", 2147483648)], [("BSCALE", 0.25), ("BLANK", 9)]],
    64: [[], [("BZERO", 9223372036854775808)], [("BSCALE", 0.001), ("BZERO", 1.5), ("BLANK", 4)]],
    -32: [[], [("BSCALE", 0.5), ("BZERO", 3.0)]],
    -64: [[], [("BSCALE", 3.0)]],
}
DTYPES = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}


def stored_samples(bitpix, shape, non_negative):
    dtype = np.dtype(DTYPES[bitpix])
    if bitpix < 0:
        data = RNG.normal(0, 1e4, shape).astype(dtype)
        data.flat[:4] = [np.nan, np.inf, -0.0, -np.inf]
        return data
    info = np.iinfo(dtype)
    data = RNG.integers(0 if non_negative else info.min, info.max, shape, dtype=np.int64, endpoint=True)
    data = data.astype(dtype)
    data.flat[:6] = [0, 3, 4, 9, info.max, 0 if non_negative else info.min][:6]
    return data


@pytest.mark.parametrize("bitpix,scaling", [(b, s) for b, ss in SCALINGS.items() for s in ss])
def test_every_bitpix_and_scaling_reads_like_astropy(tmp_path, bitpix, scaling):
    path = tmp_path / "image.fits"
    non_negative = bitpix == 16 and not scaling
    raw = stored_samples(bitpix, (3, 37, 41), non_negative)
    write_image(path, raw, scaling)
    result = dump(path)
    assert result["ok"], result
    assert (result["width"], result["height"], result["planes"]) == (41, 37, 3)
    expected = physical_oracle(path, bitpix)
    got = result["values"]
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    finite = ~np.isnan(expected)
    assert np.array_equal(got[finite].view(np.uint32), expected[finite].view(np.uint32))
    with fits.open(path) as hdul:
        assert normalise(result["cards"]) == normalise(
            [(k, [kind, v]) for k, kind, v in keyed_cards(hdul[0].header)])
        if not scaling or scaling == [("BZERO", 32768), ("BSCALE", 1)]:
            # No BLANK involved: astropy's own scaled values agree bit for bit.
            assert np.array_equal(got.view(np.uint32),
                                  np.asarray(hdul[0].data, dtype=np.float32).ravel().view(np.uint32))
    if bitpix == 16 and scaling[:1] == [("BZERO", 32768)]:
        assert result["storage"] == "U16"


def physical_dump(path):
    """What the FITS tool's direct reader gives for `path`: the dump, planes interleaved, with
    "direct" telling whether the pool read it straight to floats."""
    values_path = Path(str(path) + ".physical.f32")
    result = run_tool("dump-physical", path, values_path)
    if result["ok"]:
        result["values"] = np.fromfile(values_path, dtype="<f4")
    return result


@pytest.mark.parametrize("planes", [1, 3])
@pytest.mark.parametrize("bitpix,scaling", [(b, s) for b, ss in SCALINGS.items() for s in ss])
def test_direct_read_across_blocks_matches_astropy_and_the_plain_reader(tmp_path, bitpix,
                                                                         scaling, planes):
    # More pixels per plane than two of the reader's blocks (2^18), and not a multiple of one.
    shape = (1031, 521) if planes == 1 else (3, 701, 397)
    path = tmp_path / "image.fits"
    raw = stored_samples(bitpix, shape, bitpix == 16 and not scaling)
    blank = dict(scaling).get("BLANK")
    if blank is not None:
        raw.flat[[262143, 262144, raw.size - 1]] = blank
    write_image(path, raw, scaling)
    result = physical_dump(path)
    assert result["ok"] and result["direct"], result
    assert (result["width"], result["height"], result["planes"]) == (shape[-1], shape[-2], planes)
    plain = dump(path)
    expected = physical_oracle(path, bitpix)
    if planes == 3:
        plain["values"] = plain["values"].reshape(3, -1).T.ravel()
        expected = expected.reshape(3, -1).T.ravel()
    assert result["cards"] == plain["cards"]
    assert np.array_equal(result["values"].view(np.uint32), plain["values"].view(np.uint32))
    got = result["values"]
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    finite = ~np.isnan(expected)
    assert np.array_equal(got[finite].view(np.uint32), expected[finite].view(np.uint32))


def test_direct_reader_leaves_compressed_and_two_plane_images_to_the_plain_one(tmp_path):
    compressed = tmp_path / "compressed.fits"
    data = np.arange(64 * 64, dtype=np.int16).reshape(64, 64)
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(data)]).writeto(compressed)
    two = tmp_path / "two.fits"
    write_image(two, stored_samples(-32, (2, 20, 30), False))
    for path in (compressed, two):
        result = physical_dump(path)
        assert result["ok"] and not result["direct"], result
        assert np.array_equal(result["values"].view(np.uint32), dump(path)["values"].view(np.uint32))


def test_direct_read_holds_one_float_image(tmp_path):
    # 16 Mi samples of 8 bytes: the direct reader converts them through small staging buffers
    # into the float image, never holding the doubles.
    shape = (4096, 4096)
    path = tmp_path / "f64.fits"
    write_image(path, np.random.default_rng(5).normal(0, 1, shape).astype(">f8"))
    float_bytes = shape[0] * shape[1] * 4
    direct_peak = peak_rss_bytes("time-physical", path, 1)
    assert direct_peak < float_bytes + float_bytes // 4, (direct_peak, float_bytes)


def test_long_strings_hierarch_and_commentary(tmp_path):
    path = tmp_path / "cards.fits"
    hdu = fits.PrimaryHDU(data=np.arange(12, dtype=">i2").reshape(3, 4))
    hdu.header["LONGSTR"] = "a long value, " * 20
    hdu.header["QUOTED"] = "it's 'here'"
    hdu.header["HIERARCH ESO DET DIT"] = 1.5
    hdu.header["HIERARCH ESO OBS NAME"] = "run 42"
    hdu.header["DATE-OBS"] = "2024-05-01T12:00:00"
    hdu.header["EXPTIME"] = 1.25e-3
    hdu.header["FLAG"] = False
    hdu.header.add_history("first step")
    hdu.header.add_history("second step")
    hdu.header.add_comment("a comment")
    hdu.writeto(path)
    result = dump(path)
    assert result["ok"], result
    cards = dict((k, v) for k, v in result["cards"])
    assert cards["LONGSTR"] == ["string", ("a long value, " * 20).rstrip()]
    assert cards["QUOTED"] == ["string", "it's 'here'"]
    assert cards["ESO DET DIT"] == ["float", "1.5"]
    assert cards["ESO OBS NAME"] == ["string", "run 42"]
    assert result["history"] == ["first step", "second step"]
    assert result["comments"] == ["a comment"]
    with fits.open(path) as hdul:
        assert normalise(result["cards"]) == normalise(
            [(k, [kind, v]) for k, kind, v in keyed_cards(hdul[0].header)])


@pytest.mark.parametrize("inherit", [None, True, False])
def test_extension_with_inherit(tmp_path, inherit):
    path = tmp_path / "ext.fits"
    cards = [("TELESCOP", "extension scope"), ("EXTNAME", "SCI")]
    if inherit is not None:
        cards.append(("INHERIT", inherit))
    raw = stored_samples(-32, (20, 30), False)
    write_image(path, raw, cards, extension=True)
    result = dump(path)
    assert result["ok"], result
    with fits.open(path) as hdul:
        ext = [c for c in keyed_cards(hdul[1].header) if c[0] not in ("XTENSION", "PCOUNT", "GCOUNT")]
        expected = list(ext)
        if inherit is not False:
            own = {c[0] for c in ext}
            never = {"SIMPLE", "EXTEND", "BITPIX", "PCOUNT", "GCOUNT", "GROUPS", "BSCALE", "BZERO",
                     "BLANK", "DATASUM", "CHECKSUM"}
            expected += [c for c in keyed_cards(hdul[0].header)
                         if not c[0].startswith("NAXIS") and c[0] not in never and c[0] not in own]
        assert normalise(result["cards"]) == normalise([(k, [kind, v]) for k, kind, v in expected])
        assert result["history"] == ([] if inherit is False else ["primary history"])
        assert np.array_equal(result["values"].view(np.uint32),
                              np.asarray(hdul[1].data, dtype=np.float32).ravel().view(np.uint32))


def test_tile_compressed_image_reads_like_the_plain_one(tmp_path):
    path = tmp_path / "compressed.fits"
    data = np.arange(64 * 64, dtype=np.int16).reshape(64, 64)
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(data)]).writeto(path)
    result = dump(path)
    assert result["ok"], result
    assert (result["width"], result["height"]) == (64, 64)
    assert np.array_equal(result["values"], data.astype(np.float32).ravel())


def write_with_quorb(tmp_path, name, width, height, layout, samples, cards):
    spec = tmp_path / f"{name}.json"
    spec.write_text(json.dumps({"width": width, "height": height, "layout": layout, "cards": cards}))
    samples_path = tmp_path / f"{name}.f32"
    np.asarray(samples, dtype="<f4").tofile(samples_path)
    out = tmp_path / f"{name}.fits"
    result = run_tool("write", spec, samples_path, out)
    return result, out


WRITER_CARDS = [
    {"keyword": "OBJECT", "kind": "string", "value": "O'Brien's field", "comment": "target"},
    {"keyword": "EXPTIME", "kind": "float", "value": "300.5", "comment": "seconds"},
    {"keyword": "GAIN", "kind": "float", "value": "0.000123"},
    {"keyword": "NCOMBINE", "kind": "integer", "value": -9223372036854775808},
    {"keyword": "CALSTAT", "kind": "logical", "value": True},
    {"keyword": "DATE-OBS", "kind": "string", "value": "2024-05-01T12:00:00.123"},
    {"keyword": "NOTES", "kind": "string", "value": "n" * 150 + "'" + "m" * 60, "comment": "long"},
    {"keyword": "ESO DET DIT", "kind": "float", "value": "1.5"},
    {"keyword": "ROWORDER", "kind": "string", "value": "TOP-DOWN"},
    {"keyword": "HISTORY", "kind": "string", "value": "calibrated with master dark"},
    {"keyword": "HISTORY", "kind": "string", "value": "registered; stacked 12 frames"},
    {"keyword": "COMMENT", "kind": "string", "value": "written by the stacker"},
    {"keyword": "COMMENT", "kind": "raw", "value": "a second comment"},
]


@pytest.mark.parametrize("layout", ["mono", "interleaved", "planar"])
def test_written_files_verify_and_read_back_bit_identically(tmp_path, layout):
    width, height = 53, 29
    channels = 1 if layout == "mono" else 3
    samples = RNG.normal(0, 1000, width * height * channels).astype(np.float32)
    samples[:5] = [np.nan, np.inf, -np.inf, -0.0, np.float32(1e-42)]
    result, path = write_with_quorb(tmp_path, layout, width, height, layout, samples, WRITER_CARDS)
    assert result == {"ok": True}

    if shutil.which("fitsverify"):
        check = subprocess.run(["fitsverify", str(path)], capture_output=True, text=True)
        summary = re.search(r"found (\d+) warning\(s\) and (\d+) error\(s\)", check.stdout)
        assert summary, check.stdout + check.stderr
        warnings, errors = map(int, summary.groups())
        assert errors == 0, check.stdout
        # The only warning allowed: continued strings without a LONGSTRN card, which the writer
        # never adds.
        assert warnings == check.stdout.count("without the\n             recommended LONGSTRN"), check.stdout
    with fits.open(path) as hdul:
        hdul.verify("exception")
        header = hdul[0].header
        data = np.asarray(hdul[0].data)
        assert data.dtype == np.dtype(">f4")
        if layout == "interleaved":
            planes = samples.reshape(height, width, 3).transpose(2, 0, 1)
        else:
            planes = samples.reshape((channels, height, width) if channels == 3 else (height, width))
        assert np.array_equal(data.astype("<f4").view(np.uint32), planes.view(np.uint32))
        assert header["OBJECT"] == "O'Brien's field"
        assert header.comments["OBJECT"] == "target"
        assert header["EXPTIME"] == 300.5
        assert header["NCOMBINE"] == -9223372036854775808
        assert header["CALSTAT"] is True
        assert header["NOTES"] == "n" * 150 + "'" + "m" * 60
        assert header["ESO DET DIT"] == 1.5
        assert list(header["HISTORY"]) == ["calibrated with master dark", "registered; stacked 12 frames"]
        assert list(header["COMMENT"]) == ["written by the stacker", "a second comment"]
    ours = dump(path)
    assert ours["history"] == ["calibrated with master dark", "registered; stacked 12 frames"]
    assert ours["comments"] == ["written by the stacker", "a second comment"]
    assert np.array_equal(ours["values"].view(np.uint32), planes.ravel().view(np.uint32))


def test_writer_refusals_write_nothing(tmp_path):
    bad = [{"keyword": "OBJECT", "kind": "string", "value": "a"},
           {"keyword": "OBJECT", "kind": "string", "value": "b"}]
    result, path = write_with_quorb(tmp_path, "dup", 2, 2, "mono", np.zeros(4), bad)
    assert result["message"] == "malformed FITS: duplicate FITS header OBJECT"
    assert path.stat().st_size == 0


def peak_rss_bytes(*args):
    """Peak resident memory of one run of the tool, measured from a fresh parent process."""
    code = ("import resource, subprocess, sys\n"
            "subprocess.run(sys.argv[1:], check=True, capture_output=True)\n"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code, str(TOOL), *map(str, args)], check=True,
                         capture_output=True, text=True)
    return int(out.stdout) * 1024


def test_bitpix_32_converts_within_the_memory_of_a_float_image(tmp_path):
    # 16 Mi samples (64 MiB as 4-byte values): physical floats of BITPIX 32 take the place of
    # their samples like BITPIX -32 floats do, instead of a second image-sized buffer.
    shape = (4096, 4096)
    raw = np.random.default_rng(3).integers(-2**31, 2**31, shape, dtype=np.int64).astype(">i4")
    raw.flat[[0, 1048575, 1048576, 2 * 1048576 + 7, raw.size - 1]] = 77
    ints = tmp_path / "i32.fits"
    write_image(ints, raw, [("BZERO", 2147483648), ("BSCALE", 0.5), ("BLANK", 77)])
    floats = tmp_path / "f32.fits"
    write_image(floats, raw.astype(">f4"))
    image_bytes = raw.size * 4
    int_peak = peak_rss_bytes("time", ints, 1)
    float_peak = peak_rss_bytes("time", floats, 1)
    assert int_peak < float_peak + image_bytes // 4, (int_peak, float_peak)

    # Blocks and their boundaries convert bit for bit.
    result = dump(ints)
    assert result["ok"], result
    expected = physical_oracle(ints, 32)
    assert np.isnan(result["values"]).sum() == 5
    assert np.array_equal(np.isnan(result["values"]), np.isnan(expected))
    assert np.array_equal(np.nan_to_num(result["values"]).view(np.uint32),
                          np.nan_to_num(expected).view(np.uint32))
