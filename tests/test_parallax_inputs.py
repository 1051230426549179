"""Parallax scene inputs through the test-only parallax tool: light images against NumPy
renderings, star-distance files written by tools/write_star_distances.py, and the Hipparcos
proper-motion step against erfa."""
import os
import subprocess
import sys
import warnings

import erfa
import numpy as np
import pytest
from astropy import units as u
from astropy.coordinates import SkyCoord

from _tools import REPO, requires, run_tool, tool_path

sys.path.insert(0, str(REPO / "tools"))
from write_star_distances import decode_distance, star_distance_bytes  # noqa: E402
from write_star_tiles import band_tiles, decode  # noqa: E402

TOOL = tool_path("quorb_parallax")
pytestmark = requires(TOOL)

F32 = np.float32


# --- NumPy renderings of the light-image rules, in float32 ---

def np_from_display(display):
    c = np.nan_to_num(display.astype(F32), nan=0.0)
    c = np.clip(c, F32(0), F32(1))
    m = c.max(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        k = -np.log(F32(1) - np.minimum(m, F32(0.9999847412109375))) / m
    return np.where(m > 0, c * k, F32(0)).astype(F32)


def np_to_rgb8(light):
    c = np.maximum(np.nan_to_num(light, nan=0.0), F32(0)).astype(F32)
    m = c.max(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        f = ((F32(1) - np.exp(-m)) / m).astype(F32)
    v = np.clip(c * f * F32(255) + F32(0.5), F32(0), F32(255))
    return np.where(m > 0, np.trunc(v), 0).astype(np.uint8)


def np_halved(img):
    h, w, _ = img.shape
    oh, ow = h - h // 2, w - w // 2
    out = np.zeros((oh, ow, 3), F32)
    for y in range(oh):
        for x in range(ow):
            s = np.zeros(3, F32)
            n = F32(0)
            for sy in (2 * y, 2 * y + 1):
                for sx in (2 * x, 2 * x + 1):
                    if sy < h and sx < w:
                        s = (s + img[sy, sx]).astype(F32)
                        n = F32(n + 1)
            out[y, x] = s / n
    return out


def np_sample(img, x, y):
    h, w, _ = img.shape
    x, y = F32(x), F32(y)
    x0, y0 = int(np.floor(x)), int(np.floor(y))
    fx, fy = F32(x - F32(x0)), F32(y - F32(y0))
    if x0 >= 0 and y0 >= 0 and x0 + 1 < w and y0 + 1 < h:
        p00, p10, p01, p11 = img[y0, x0], img[y0, x0 + 1], img[y0 + 1, x0], img[y0 + 1, x0 + 1]
        top = p00 + (p10 - p00) * fx
        bottom = p01 + (p11 - p01) * fx
        return (top + (bottom - top) * fy).astype(F32)
    out = np.zeros(3, F32)
    for px, py, wt in ((x0, y0, (F32(1) - fx) * (F32(1) - fy)), (x0 + 1, y0, fx * (F32(1) - fy)),
                       (x0, y0 + 1, (F32(1) - fx) * fy), (x0 + 1, y0 + 1, fx * fy)):
        if 0 <= px < w and 0 <= py < h:
            out = (out + img[py, px] * F32(wt)).astype(F32)
    return out


def run_light(tmp_path, display, points, threads=None, name="img"):
    h, w, _ = display.shape
    src = tmp_path / f"{name}.f32"
    display.astype("<f4").tofile(src)
    pts = tmp_path / f"{name}.pts"
    np.asarray(points, dtype="<f4").tofile(pts)
    prefix = tmp_path / name
    env = dict(os.environ)
    if threads is not None:
        env["QUORB_NUM_THREADS"] = str(threads)
    out = subprocess.run([str(a) for a in (TOOL, "light", src, w, h, pts, prefix)], env=env, check=True,
                         capture_output=True, text=True)
    import json
    result = json.loads(out.stdout)
    read = lambda ext, dt: np.fromfile(f"{prefix}.{ext}", dtype=dt)  # noqa: E731
    hh, hw = result["halved"][1], result["halved"][0]
    return {
        "light": read("light.f32", "<f4").reshape(h, w, 3),
        "rgb8": read("rgb8.u8", np.uint8).reshape(h, w, 3),
        "halved": read("halved.f32", "<f4").reshape(hh, hw, 3),
        "samples": read("samples.f32", "<f4").reshape(-1, 3),
        "pyramid": result["pyramid"],
    }


def test_light_image_transforms_match_numpy_and_do_not_depend_on_threads(tmp_path):
    rng = np.random.default_rng(7)
    h, w = 37, 53  # odd sides: halving averages two pixels on the last column and row
    display = rng.uniform(-0.1, 1.1, (h, w, 3)).astype(F32)
    display[0, 0] = [np.nan, np.nan, np.nan]
    display[0, 1] = [1.0, 0.5, 0.0]
    display[0, 2] = [0.99999, 0.99999, 0.99999]
    display[0, 3] = [1.0, 1.0, 1.0]
    points = [(x, y) for x, y in [(0, 0), (5.25, 7.75), (w - 1, 3), (-0.5, 4), (-1, 2),
                                  (w - 0.5, h - 0.5), (10.5, -0.25), (w + 3, 1), (20.125, 30.5)]]
    r1 = run_light(tmp_path, display, points, threads=1, name="one")
    r8 = run_light(tmp_path, display, points, threads=8, name="eight")
    for key in ("light", "rgb8", "halved", "samples"):
        assert np.array_equal(r1[key], r8[key], equal_nan=True), key

    light = np_from_display(display)
    np.testing.assert_allclose(r1["light"], light, rtol=3e-7, atol=0)
    assert np.array_equal(r1["light"][0, 2], r1["light"][0, 3])
    np.testing.assert_allclose(r1["light"][0, 1], [11.0903549, 5.5451775, 0.0], rtol=1e-6)
    # Bytes from the engine's own light values, rendered by NumPy.
    assert np.abs(r1["rgb8"].astype(int) - np_to_rgb8(r1["light"]).astype(int)).max() <= 1
    assert list(r1["rgb8"][0, 1]) == [255, 127, 0]
    assert list(r1["rgb8"][0, 0]) == [0, 0, 0]
    # Round trip within one step of 8 bits.
    expect = np.round(np.clip(np.nan_to_num(display, nan=0.0), 0, 1) * 255)
    assert np.abs(r1["rgb8"].astype(int) - expect).max() <= 1
    assert np.array_equal(r1["halved"], np_halved(r1["light"]))
    expected_samples = np.array([np_sample(r1["light"], x, y) for x, y in points])
    assert np.array_equal(r1["samples"], expected_samples)
    assert np.array_equal(r1["samples"][0], r1["light"][0, 0])
    np.testing.assert_array_equal(r1["samples"][3], r1["light"][4, 0] * F32(0.5))
    assert not r1["samples"][4].any() and not r1["samples"][7].any()
    assert r1["pyramid"] == [[w, h]]


def test_display_multiples_of_one_255th_come_back_as_the_same_bytes(tmp_path):
    v = np.arange(256, dtype=F32)
    grid = np.stack(np.meshgrid(v, v, indexing="ij"), axis=-1).reshape(-1, 2)
    third = np.roll(v, 17)[np.arange(len(grid)) % 256]
    display = (np.column_stack([grid, third]) / F32(255)).astype(F32).reshape(256, 256, 3)
    r = run_light(tmp_path, display, [(0, 0)])
    assert np.array_equal(r["rgb8"].reshape(-1, 3), np.column_stack([grid, third]).astype(np.uint8))
    assert r["pyramid"] == [[256, 256], [128, 128], [64, 64]]


def test_display_with_the_wrong_sample_count_is_refused(tmp_path):
    src = tmp_path / "short.f32"
    np.zeros(3 * 4 * 3 - 1, dtype="<f4").tofile(src)
    pts = tmp_path / "p.f32"
    np.zeros(2, dtype="<f4").tofile(pts)
    out = run_tool(TOOL, "light", src, 4, 3, pts, tmp_path / "short")
    assert out == {"ok": False, "error": "the display image has 35 samples for 4\u00d73 pixels"}


# --- star-distance files ---

def random_codes(rng, n):
    ra = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
    dec = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
    mag = rng.integers(0, 65536, n).astype(np.uint16)
    dist = rng.integers(0, 65536, n).astype(np.uint16)
    dist[:5] = [0, 1, 65535, 32768, 0]
    flags = rng.integers(0, 256, n).astype(np.uint8)
    return ra, dec, mag, dist, flags


def test_star_distance_file_reads_back_exactly_and_cones_match_astropy(tmp_path):
    rng = np.random.default_rng(3)
    n = 4000
    ra_c, dec_c, mag_c, dist_c, flags = random_codes(rng, n)
    path = tmp_path / "star-distances.bin"
    path.write_bytes(star_distance_bytes(ra_c, dec_c, mag_c, dist_c, flags, band_count=18,
                                         max_mag=17.5, header_text="caf\xe9 stars"))
    ra, dec, mag = decode(ra_c, dec_c, mag_c)
    dist = decode_distance(dist_c)
    stars = SkyCoord(ra * u.deg, dec * u.deg)
    for (cra, cdec, radius, limit) in [(83.6, 22.0, 12.0, 99.0), (359.0, -80.0, 15.0, 99.0),
                                       (10.0, 5.0, 30.0, 30.0)]:
        out = run_tool(TOOL, "stardist", path, cra, cdec, radius, limit)
        assert out["ok"] and out["max_mag"] == 17.5 and out["header_text"] == "caf\xe9 stars"
        sep = stars.separation(SkyCoord(cra * u.deg, cdec * u.deg)).deg
        inside = (sep <= radius) & (mag <= F32(limit))
        got = {(s[0], s[1]) for s in out["stars"]}
        assert len(got) == len(out["stars"])
        want = {(ra[i], dec[i]) for i in np.nonzero(inside)[0]}
        borderline = {(ra[i], dec[i]) for i in np.nonzero(np.abs(sep - radius) < 1e-9)[0]}
        assert got - borderline == want - borderline
        by_pos = {(ra[i], dec[i]): i for i in range(n)}
        for s_ra, s_dec, s_mag, s_dist, s_hip in out["stars"]:
            i = by_pos[(s_ra, s_dec)]
            assert s_mag == float(mag[i])
            assert s_hip == bool(flags[i] & 1)
            assert (s_dist is None) == (dist_c[i] == 0)
            if s_dist is not None:
                assert s_dist == pytest.approx(dist[i], rel=1e-15)
    # Distance code 1 is 1 pc and 65535 is 100000 pc; magnitude codes 0 and 65535 span the range.
    assert decode_distance(np.array([1, 65535])).tolist() == [1.0, 100000.0]


def header(n_bands=1, text=b"", max_mag=16.0):
    import struct
    return (b"QUORBDI1" + struct.pack("<I", n_bands) + b"\0" * 16 + struct.pack("<f", max_mag)
            + struct.pack("<H", len(text)) + text)


def one_tile_file(count=1):
    """One band (two tiles), `count` stars in the first."""
    ra, dec, mag, dist, flags = (np.zeros(count, np.uint32), np.full(count, 2**31, np.uint32),
                                 np.arange(count, dtype=np.uint16), np.ones(count, np.uint16),
                                 np.zeros(count, np.uint8))
    return bytearray(star_distance_bytes(ra, dec, mag, dist, flags, band_count=1))


def put(data, offset, fmt, *values):
    import struct
    struct.pack_into(fmt, data, offset, *values)
    return data


@pytest.mark.parametrize("build, message", [
    (lambda: b"", "not a QUORBDI1 star distance catalog"),
    (lambda: header()[:33], "not a QUORBDI1 star distance catalog"),
    (lambda: b"QUORBDI2" + header()[8:], "not a QUORBDI1 star distance catalog"),
    (lambda: header(n_bands=0), "star distance catalog has an invalid band count"),
    (lambda: header(n_bands=10001), "star distance catalog has an invalid band count"),
    (lambda: header(text=b"abc")[:36], "star distance catalog header is truncated"),
    (lambda: header(), "star distance catalog index is truncated"),
    (lambda: header(n_bands=10000) + b"\0" * 6, "star distance catalog index is truncated"),
    (lambda: put(one_tile_file(), 40, "<Q", 2**64 - 5), "star distance catalog tile overflows"),
    (lambda: put(one_tile_file(), 40, "<Q", 44), "star distance catalog tile lies outside the file"),
    (lambda: one_tile_file()[:-1], "star distance catalog tile lies outside the file"),
    (lambda: put(one_tile_file(), 48, "<I", 2), "star distance catalog tile lies outside the file"),
])
def test_star_distance_file_mutations(tmp_path, build, message):
    path = tmp_path / "bad.bin"
    path.write_bytes(bytes(build()))
    assert run_tool(TOOL, "stardist", path, 0, 0, 1, 99) == {"ok": False, "error": message}


@pytest.mark.parametrize("data", [
    lambda: one_tile_file(3),
    lambda: put(one_tile_file(0), 40, "<Q", len(one_tile_file(0))),  # count 0 at the file's end
    lambda: header(n_bands=10000)[:34],  # checked below: too short for its index
])
def test_star_distance_file_edges_that_open(tmp_path, data):
    d = bytes(data())
    path = tmp_path / "ok.bin"
    path.write_bytes(d)
    out = run_tool(TOOL, "stardist", path, 0, 0, 1, 99)
    if len(d) == 34:
        assert out["error"] == "star distance catalog index is truncated"
    else:
        assert out["ok"]


def test_the_magnitude_limit_keeps_a_star_at_it(tmp_path):
    # Magnitude code 0 reads as -3.0 exactly: a limit of -3 keeps that star and leaves the tile
    # at the next one (-2.999).
    path = tmp_path / "three.bin"
    path.write_bytes(bytes(one_tile_file(3)))
    out = run_tool(TOOL, "stardist", path, 0, 0, 1, -3)
    assert out["ok"] and [s[2] for s in out["stars"]] == [-3.0]


def test_index_position_follows_the_header_text_padding(tmp_path):
    assert band_tiles(1) == [2]
    for text_len, index_at in [(0, 40), (6, 40), (7, 48), (14, 48)]:
        ra, dec = np.zeros(1, np.uint32), np.full(1, 2**31, np.uint32)
        data = star_distance_bytes(ra, dec, np.zeros(1, np.uint16), np.ones(1, np.uint16),
                                   np.ones(1, np.uint8), band_count=1, header_text="x" * text_len)
        assert int.from_bytes(data[index_at:index_at + 8], "little") == index_at + 12 * 2
        path = tmp_path / f"t{text_len}.bin"
        path.write_bytes(data)
        out = run_tool(TOOL, "stardist", path, 0, 0, 1, 99)
        assert out["stars"] == [[0.0, pytest.approx(0.0, abs=1e-7), -3.0, 1.0, True]]


# --- proper motion of Hipparcos stars ---

@pytest.mark.parametrize("ra, dec, pmra, pmde", [
    (83.6331, 22.0145, 120.0, -45.0), (10.0, -60.0, -800.0, 300.0), (250.0, 5.0, 3.0, 2.5),
    (359.99999, 10.0, 50.0, 0.0),
])
def test_hipparcos_proper_motion_against_erfa(ra, dec, pmra, pmde):
    out = run_tool(TOOL, "pm", ra, dec, pmra, pmde)
    mas = np.pi / 180.0 / 3600000.0
    ep1a, ep1b = erfa.epj2jd(1991.25)
    ep2a, ep2b = erfa.epj2jd(2016.0)
    with warnings.catch_warnings():  # a zero parallax is overridden, as intended here
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        ra2, dec2, *_ = erfa.pmsafe(np.radians(ra), np.radians(dec),
                                    pmra * mas / np.cos(np.radians(dec)), pmde * mas, 0.0,
                                    0.0, ep1a, ep1b, ep2a, ep2b)
    a = SkyCoord(out["ra"] * u.deg, out["dec"] * u.deg)
    b = SkyCoord(ra2 * u.rad, dec2 * u.rad)
    # The step moves linearly; the rigorous motion differs by second-order terms only.
    motion = np.hypot(pmra, pmde) * 24.75
    assert a.separation(b).to(u.mas).value < max(0.5, 2e-4 * motion)
    assert 0.0 <= out["ra"] < 360.0
