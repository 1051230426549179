"""Colour calibration: aperture photometry against photutils, proper motion against ERFA, the
colour fit against SciPy, the QUORBPH1 photometry tile file (written by
tools/write_photometry_tiles.py) against astropy separations, and calibrate_color end to end on
a synthetic field with known channel gains."""
import math
import struct
import sys
from pathlib import Path

import erfa
import numpy as np
import pytest
from astropy import units as u
from astropy.coordinates import SkyCoord
from astropy.io import fits
from astropy.wcs import WCS

import _quorb_selftest as t
import quorb

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from _http_server import Fault, serve  # noqa: E402
from write_photometry_tiles import decode, encode, index_start, photometry_file_bytes  # noqa: E402

PREFIX = "color composition error: "


# --- aperture photometry and centroids --------------------------------------------------------

def star_image(w, h, stars, sky=(0.1, 0.1, 0.1), noise=0.002, sigma=1.274, seed=1):
    """An RGB float32 image: per-channel sky plus Gaussian noise and Gaussian stars
    (x, y, (fr, fg, fb)) of total flux f."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    img = np.empty((h, w, 3), np.float64)
    for c in range(3):
        img[..., c] = sky[c] + rng.normal(0.0, noise, (h, w))
    for x, y, flux in stars:
        g = np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * sigma * sigma)) / (2 * np.pi * sigma ** 2)
        for c in range(3):
            img[..., c] += flux[c] * g
    return img.astype(np.float32)


def test_aperture_sums_match_photutils_center_method():
    from photutils.aperture import ApertureStats, CircularAnnulus, CircularAperture
    # Centres off the half-pixel grid so no pixel centre sits exactly on a radius.
    stars = [(40.37, 41.61, (30.0, 40.0, 55.0)), (101.13, 60.29, (80.0, 70.0, 20.0)),
             (70.71, 110.43, (12.0, 15.0, 9.0))]
    img = star_image(150, 150, stars, sky=(0.08, 0.1, 0.13))
    img[0, 0, :] = 1000.0   # channel ceilings far above every star
    aperture, inner, outer = 4.3, 7.3, 12.3
    for x, y, _ in stars:
        ours = t.color_measure(img, aperture, inner, outer, 1.274, x, y)
        assert ours is not None
        for c in range(3):
            ch = img[..., c].astype(np.float64)
            ap = CircularAperture((x, y), r=aperture)
            an = CircularAnnulus((x, y), r_in=inner, r_out=outer)
            # The center-method aperture sum (what aperture_photometry computes) from its mask.
            total = float((ap.to_mask(method="center").to_image(ch.shape) * ch).sum())
            median = ApertureStats(img[..., c], an, sum_method="center").median
            n = ap.to_mask(method="center").to_image(ch.shape).sum()
            expected = total - n * np.float32(median)
            assert ours[c] == pytest.approx(expected, rel=1e-6)


def test_centroid_matches_photutils_centroid_com():
    from photutils.centroids import centroid_com
    img = star_image(80, 80, [(39.3, 40.8, (50.0, 50.0, 50.0))], noise=0.0005)
    r = 5.0
    cx, cy = t.color_refine_centroid(img, 40.0, 40.0, r)
    # The same weights: brightness above the median outside r, within r of the first centre,
    # then once more around that centre.
    bright = img.sum(axis=2, dtype=np.float32) / np.float32(3)
    yy, xx = np.mgrid[0:80, 0:80]

    def step(x, y):
        box = (np.abs(xx - x) <= r + 5) & (np.abs(yy - y) <= r + 5)
        x0, y0 = math.floor(x - (r + 4)), math.floor(y - (r + 4))
        x1, y1 = math.ceil(x + r + 4), math.ceil(y + r + 4)
        box = (xx >= x0) & (xx <= x1) & (yy >= y0) & (yy <= y1)
        d = np.hypot(xx - x, yy - y)
        bg = np.median(bright[box & (d > r)])
        wgt = np.where(box & (d <= r), np.maximum(bright - np.float32(bg), 0), 0)
        return centroid_com(wgt)

    first = step(40.0, 40.0)
    second = step(*first)
    assert abs(cx - second[0]) < 0.01 and abs(cy - second[1]) < 0.01
    assert abs(cx - 39.3) < 0.05 and abs(cy - 40.8) < 0.05


def test_measure_refuses_border_flat_top_and_weak_stars():
    img = star_image(60, 60, [(30.2, 30.4, (30.0, 30.0, 30.0))])
    img[0, 0, :] = 1000.0
    assert t.color_measure(img, 4.0, 7.0, 12.0, 1.274, 30.2, 30.4) is not None
    assert t.color_measure(img, 4.0, 7.0, 12.0, 1.274, 11.5, 30.4) is None   # floor(x - outer) < 0
    assert t.color_measure(img, 4.0, 7.0, 12.0, 1.274, 47.5, 30.4) is None   # past the right edge
    weak = star_image(60, 60, [(30.2, 30.4, (0.05, 0.05, 0.05))])
    assert t.color_measure(weak, 4.0, 7.0, 12.0, 1.274, 30.2, 30.4) is None
    flat = img.copy()
    flat[27:34, 27:34, :] = 2.0          # a clipped core: many pixels at the peak
    flat[0, 0, :] = 10.0                 # keeps the ceiling far above the core
    assert t.color_measure(flat, 4.0, 7.0, 12.0, 1.274, 30.2, 30.4) is None
    nan = img.copy()
    nan[30, 31, 1] = np.nan
    assert t.color_measure(nan, 4.0, 7.0, 12.0, 1.274, 30.2, 30.4) is None
    # The sky annulus needs 20 samples: the pixels at d^2 = 25 and 26 are 20, at 25 alone 12.
    centred = star_image(60, 60, [(30.0, 30.0, (30.0, 30.0, 30.0))])
    centred[0, 0, :] = 1000.0
    assert t.color_measure(centred, 2.0, 5.0, 5.2, 1.274, 30.0, 30.0) is not None
    assert t.color_measure(centred, 2.0, 5.0, 5.05, 1.274, 30.0, 30.0) is None
    # A flat top: at most max(0.57 sigma^2, 4) = 4 aperture samples within 97 % of the peak.
    four = star_image(60, 60, [(30.5, 30.5, (30.0, 30.0, 30.0))], noise=0.0005)
    four[0, 0, :] = 1000.0
    peak = four[30:32, 30:32].max(axis=(0, 1))
    assert t.color_measure(four, 4.0, 7.0, 12.0, 1.274, 30.5, 30.5) is not None
    near = four.copy()
    near[30, 29] = np.float32(0.1) + np.float32(0.95) * (peak - np.float32(0.1))
    assert t.color_measure(near, 4.0, 7.0, 12.0, 1.274, 30.5, 30.5) is not None
    five = four.copy()
    five[30, 29] = peak
    assert t.color_measure(five, 4.0, 7.0, 12.0, 1.274, 30.5, 30.5) is None
    # In every channel the signal must exceed 20 sigma of the sky times the root of the
    # aperture's sample count; the faintest channel here is the blue one.
    yy, xx = np.mgrid[0:60, 0:60]
    d = np.hypot(xx - 30.2, yy - 30.4)
    for flux, measured in [(0.38, True), (0.32, False)]:
        faint = star_image(60, 60, [(30.2, 30.4, (flux, flux, flux))])
        faint[0, 0, :] = 1000.0
        ratios = []
        for c in range(3):
            ring = faint[..., c][(d >= 7.0) & (d <= 12.0)]
            b = np.median(ring)
            ratios.append((faint[..., c][d <= 4.0] - b).sum() / (
                math.sqrt((d <= 4.0).sum()) * 1.4826 * np.median(np.abs(ring - b))))
        assert 17 < min(ratios) < 23 and (min(ratios) > 20) == measured, ratios
        got = t.color_measure(faint, 4.0, 7.0, 12.0, 1.274, 30.2, 30.4)
        assert (got is not None) == measured, ratios


# --- proper motion ------------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore::erfa.ErfaWarning")  # no parallax: distance overridden
@pytest.mark.parametrize("ra, dec, pmra, pmdec, years", [
    (150.0, 20.0, 0.0, 100.0, 10.0),
    (10.0, -60.0, 250.0, -80.0, 9.5),
    (359.9999, 45.0, 1000.0, 300.0, 12.0),
    (83.8, 89.5, -400.0, 50.0, -16.0),
])
def test_proper_motion_matches_erfa_pmsafe(ra, dec, pmra, pmdec, years):
    ours = t.color_move(ra, dec, pmra, pmdec, years)
    mas = math.radians(1.0 / 3.6e6)
    # pmsafe takes dRA/dt (not times cos dec), no parallax or radial velocity.
    ra2, dec2, *_ , status = erfa.pmsafe(math.radians(ra), math.radians(dec),
                                         pmra * mas / math.cos(math.radians(dec)), pmdec * mas,
                                         0.0, 0.0, 2457388.5, 0.0, 2457388.5 + years * 365.25, 0.0)
    sep = SkyCoord(ours[0] * u.deg, ours[1] * u.deg).separation(
        SkyCoord(math.degrees(ra2) * u.deg, math.degrees(dec2) * u.deg))
    assert sep.to(u.mas).value < 0.1
    assert 0.0 <= ours[0] < 360.0


def test_ten_years_at_100_mas_per_year_is_one_arcsecond():
    ra, dec = t.color_move(150.0, 20.0, 0.0, 100.0, 10.0)
    assert (dec - 20.0) * 3600 == pytest.approx(1.0, abs=1e-7)
    assert t.color_move(150.0, 20.0, 50.0, 100.0, 0.0) == pytest.approx((150.0, 20.0), abs=1e-12)


# --- colour fit ---------------------------------------------------------------------------------

def test_colour_fit_matches_linregress_on_the_surviving_set():
    from scipy.stats import linregress
    rng = np.random.default_rng(3)
    n = 80
    bp_rp = rng.uniform(-0.2, 2.0, n)
    y = 0.15 - 0.4 * bp_rp + rng.normal(0, 0.01, n)
    y[[5, 17, 40]] += [0.3, -0.5, 0.4]   # outliers
    rows = [(c, 1000 * 10 ** (-0.4 * v), 1000.0, 1000 * 10 ** (-0.4 * v)) for c, v in zip(bp_rp, y)]
    intercept, slope, scatter, stars, used = t.color_fit(rows, 0)
    used = np.array(used)
    bp32 = np.float32(bp_rp).astype(np.float64)
    assert not used[[5, 17, 40]].any()
    assert not used[(bp32 < 0) | (bp32 > 1.8)].any()
    assert stars == used.sum()
    xs = bp32[used]
    ys = -2.5 * np.log10(np.array([r[1] / r[2] for r in rows])[used])
    ref = linregress(xs, ys)
    assert slope == pytest.approx(ref.slope, rel=1e-12)
    assert intercept == pytest.approx(ref.intercept, rel=1e-12)
    assert 0.005 < scatter < 0.02


def test_colour_fit_failures_name_their_counts():
    rows = [(2.0 + 0.01 * i, 1.0, 1.0, 1.0) for i in range(30)]
    assert t.color_fit(rows, 0) == PREFIX + "only 0 catalogue stars measured cleanly; a colour fit needs more"
    rows = [(0.1 + 0.05 * i, 10 ** (-0.04 * i), 1.0, 1.0) for i in range(19)]
    assert t.color_fit(rows, 2) == PREFIX + "only 19 stars survived the blue colour fit; at least 20 are needed"
    rows.append((0.3, 1.0, 0.0, 1.0))    # an infinite colour is dropped, not counted as a star
    assert t.color_fit(rows, 0) == PREFIX + "only 19 stars survived the red colour fit; at least 20 are needed"


# --- the photometry tile file ------------------------------------------------------------------

def cone(path, *args, **kw):
    return quorb.gaia_photometry_catalog_cone(path, *args, **kw)


def write(tmp_path, data, name="p.bin"):
    p = tmp_path / name
    p.write_bytes(data)
    return p


def sample_file(bands=4, header_text=b"abc"):
    ra = np.array([10.0, 10.5, 11.0, 200.0])
    dec = np.array([5.0, 5.2, 4.9, -30.0])
    g = np.array([9.0, 10.0, 10.001, 12.0])
    bp = np.array([0.5, np.nan, 1.2, 0.8])
    flags = np.array([0, 0, 1, 0])
    return photometry_file_bytes(ra, dec, g, bp, flags, band_count=bands, header_text=header_text)


def test_mutations_of_header_and_index_give_their_messages(tmp_path):
    good = sample_file(bands=4, header_text=b"abc")
    at = index_start(b"abc")
    assert at == 40 and index_start(b"ab") == 32
    n_tiles = (len(good) - at) // 12  # an upper bound; the real count is read from the grid
    data_at = struct.unpack_from("<Q", good, at)[0]
    n_tiles = (data_at - at) // 12

    def patch(offset, fmt, value):
        b = bytearray(good)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)

    def tile_with_stars():
        for k in range(n_tiles):
            off, cnt = struct.unpack_from("<QI", good, at + 12 * k)
            if cnt:
                return k, off, cnt

    k, off, cnt = tile_with_stars()
    cases = [
        (good[:29], "not a QUORBPH1 photometry catalog"),
        (b"QUORBPH2" + good[8:], "not a QUORBPH1 photometry catalog"),
        (b"", "not a QUORBPH1 photometry catalog"),
        (patch(8, "<I", 0), "photometry catalog has an invalid band count"),
        (patch(8, "<I", 10001), "photometry catalog has an invalid band count"),
        (patch(8, "<I", 0xFFFFFFFF), "photometry catalog has an invalid band count"),
        (good[:30 + 2], "photometry catalog header is truncated"),
        (patch(28, "<H", 0xFFFF), "photometry catalog header is truncated"),
        (good[:data_at - 1], "photometry catalog index is truncated"),
        (patch(8, "<I", 10000), "photometry catalog index is truncated"),
        (patch(at + 12 * k, "<Q", at + 12), "photometry catalog tile lies outside the file"),
        (patch(at + 12 * k, "<Q", data_at - 1), "photometry catalog tile lies outside the file"),
        (patch(at + 12 * k + 8, "<I", cnt + 1000), "photometry catalog tile lies outside the file"),
        (patch(at + 12 * k, "<Q", len(good)), "photometry catalog tile lies outside the file"),
        (good[:-1], "photometry catalog tile lies outside the file"),
        (patch(at + 12 * k, "<Q", 2 ** 64 - 13), "photometry catalog tile overflows"),
    ]
    for i, (data, message) in enumerate(cases):
        with pytest.raises(ValueError) as e:
            cone(write(tmp_path, data, f"m{i}.bin"), 10.0, 5.0, 1.0)
        assert str(e.value) == message, i
    assert cone(write(tmp_path, good), 10.0, 5.0, 1.0, max_mag=20.0)


def test_band_count_one_opens(tmp_path):
    # 10000 bands pass the band check and need their whole index (the mutation table).
    for bands in (1,):
        p = write(tmp_path, photometry_file_bytes([10.0], [5.0], [9.0], [0.4], band_count=bands),
                  f"b{bands}.bin")
        rows = cone(p, 10.0, 5.0, 0.1)
        assert [r["g"] for r in rows] == [pytest.approx(9.0)]


def test_missing_file_and_bad_arguments(tmp_path):
    with pytest.raises(ValueError, match="No such file"):
        cone(tmp_path / "absent.bin", 0.0, 0.0, 1.0)
    p = write(tmp_path, sample_file())
    with pytest.raises(TypeError, match="argument 'radius_deg'"):
        cone(p, 0.0, 0.0, "wide")
    with pytest.raises(TypeError, match="argument 'path'"):
        cone(3, 0.0, 0.0, 1.0)


def test_cone_rows_colours_and_the_magnitude_stop(tmp_path):
    p = write(tmp_path, sample_file(bands=4))
    rows = cone(p, 10.5, 5.0, 2.0, max_mag=20.0)
    assert [list(r) for r in rows] == [["ra", "dec", "pmra", "pmdec", "g", "bp_rp"]] * 3
    assert [r["g"] for r in rows] == [np.float32(9.0), np.float32(10.0), np.float32(10.001)]
    assert rows[0]["bp_rp"] == np.float32(0.5)
    assert rows[1]["bp_rp"] is None          # code -32768
    assert rows[2]["bp_rp"] is None          # flag bit 0: astrometry unreliable
    assert all(r["pmra"] is None and r["pmdec"] is None for r in rows)
    # The third star of the tile is fainter than 10: the walk stops there.
    assert [r["g"] for r in cone(p, 10.5, 5.0, 2.0, max_mag=10.0)] == [9.0, np.float32(10.0)]
    assert cone(p, 10.5, 5.0, 2.0, max_mag=8.0) == []
    # max_mag may come by position, as the text signature shows.
    assert cone(p, 10.5, 5.0, 2.0, 10.0) == cone(p, 10.5, 5.0, 2.0, max_mag=10.0)
    with pytest.raises(TypeError, match="argument 'max_mag'"):
        cone(p, 10.5, 5.0, 2.0, "faint")


def test_decoding_extremes(tmp_path):
    b = bytearray(photometry_file_bytes([0.0, 1.0], [0.0, 0.0], [5.0, 6.0], band_count=1))
    at = index_start(b"written by tools/write_photometry_tiles.py")
    off, cnt = struct.unpack_from("<QI", b, at)
    assert cnt == 2
    struct.pack_into("<I", b, off, 4294967295)           # ra code: 360 degrees
    struct.pack_into("<HH", b, off + 8 * cnt, 0, 65535)  # magnitudes -3.0 and 62.535
    rows = cone(write(tmp_path, bytes(b)), 0.0, 0.0, 2.0, max_mag=100.0)
    assert rows[0]["ra"] == 360.0 and rows[0]["g"] == -3.0
    assert rows[1]["g"] == pytest.approx(62.535, abs=1e-5)


def test_cone_membership_matches_astropy_separation(tmp_path):
    rng = np.random.default_rng(7)
    n = 20000
    ra = rng.uniform(0, 360, n)
    dec = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    g = rng.uniform(3, 16, n)
    bp = rng.uniform(-0.5, 3.0, n)
    p = write(tmp_path, photometry_file_bytes(ra, dec, g, bp, band_count=90))
    codes = encode(ra, dec, g, bp)
    dra, ddec, dg, _ = decode(*codes)
    stars = SkyCoord(dra * u.deg, ddec * u.deg)
    for ra0, dec0, r, limit in [(10.0, 5.0, 8.0, 15.0), (359.5, -20.0, 6.0, 12.0),
                                (120.0, 88.0, 5.0, 16.0), (250.0, -89.5, 3.0, 16.0),
                                (45.0, 30.0, 0.7, 16.0)]:
        rows = cone(p, ra0, dec0, r, max_mag=limit)
        sep = stars.separation(SkyCoord(ra0 * u.deg, dec0 * u.deg)).deg
        bright = dg <= np.float32(limit)
        key = [(round(a, 9), round(b, 9)) for a, b in zip(dra, ddec)]
        # Stars within 1e-9 degrees of the edge may fall either way in the two computations.
        edge = {key[i] for i in np.flatnonzero(bright & (np.abs(sep - r) <= 1e-9))}
        want = {key[i] for i in np.flatnonzero(bright & (sep <= r))} - edge
        got = [(round(x["ra"], 9), round(x["dec"], 9)) for x in rows]
        assert len(set(got)) == len(got)
        assert set(got) - edge == want
        assert len(want) > 0


def test_star_exactly_on_the_edge_belongs(tmp_path):
    p = write(tmp_path, photometry_file_bytes([10.0], [5.0], [9.0], [0.4], band_count=4))
    (r0,) = cone(p, 10.0, 5.0, 1.0)
    ra_s, dec_s = r0["ra"], r0["dec"]
    ra0, dec0 = 10.3, 5.2
    d2r = math.pi / 180.0
    c = (math.cos(dec_s * d2r) * math.cos(dec0 * d2r) * math.cos((ra_s - ra0) * d2r)
         + math.sin(dec_s * d2r) * math.sin(dec0 * d2r))
    # The smallest radius whose cosine is not above the star's: the star is on the edge.
    r = math.degrees(math.acos(c))
    while math.cos(r * d2r) > c:
        r = math.nextafter(r, 90.0)
    while math.cos(math.nextafter(r, 0.0) * d2r) <= c:
        r = math.nextafter(r, 0.0)
    assert len(cone(p, ra0, dec0, r)) == 1
    assert cone(p, ra0, dec0, math.nextafter(r, 0.0)) == []


# --- calibrate_color end to end -----------------------------------------------------------------

GAINS = (0.8, 1.0, 1.3)          # what the camera did to R, G, B
SKY = (0.05, 0.1, 0.08)          # sky per channel before the camera gains
SLOPES = (-0.5, 0.0, 0.6)        # -2.5 log10(F_c / F_G) = slope × (BP-RP - 0.82): white at 0.82


def synthetic_field(seed=11, w=1200, h=900, n=260):
    """An RGB field with FWHM-3 Gaussian stars placed by an astropy TAN WCS, and its catalogue."""
    rng = np.random.default_rng(seed)
    header = {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRVAL1": 150.2, "CRVAL2": 21.7,
              "CRPIX1": w / 2 + 0.5, "CRPIX2": h / 2 + 0.5, "CD1_1": -1.2 / 3600,
              "CD1_2": 0.1 / 3600, "CD2_1": 0.1 / 3600, "CD2_2": 1.2 / 3600}
    aw = WCS(fits.Header(header))
    x = rng.uniform(40, w - 40, n)
    y = rng.uniform(40, h - 40, n)
    g = rng.uniform(8.0, 13.0, n)
    bp_rp = rng.uniform(-0.2, 2.2, n)
    ra, dec = aw.wcs_pix2world(x, y, 0)
    sigma = 3.0 / (2 * math.sqrt(2 * math.log(2)))
    yy, xx = np.mgrid[0:h, 0:w]
    img = np.empty((h, w, 3), np.float64)
    for c in range(3):
        img[..., c] = GAINS[c] * SKY[c] + rng.normal(0.0, 0.001, (h, w))
    for i in range(n):
        x0, x1 = int(x[i]) - 12, int(x[i]) + 13
        y0, y1 = int(y[i]) - 12, int(y[i]) + 13
        px, py = xx[y0:y1, x0:x1], yy[y0:y1, x0:x1]
        prof = np.exp(-((px - x[i]) ** 2 + (py - y[i]) ** 2) / (2 * sigma ** 2)) / (2 * np.pi * sigma ** 2)
        flux_g = 5.0 * 10 ** (-0.4 * (g[i] - 13.0))
        for c in range(3):
            flux = flux_g * 10 ** (-0.4 * SLOPES[c] * (bp_rp[i] - 0.82))
            img[y0:y1, x0:x1, c] += GAINS[c] * flux * prof
    return img.astype(np.float32), quorb.Wcs.from_header(header), ra, dec, g, bp_rp, x, y


@pytest.fixture(scope="module")
def field():
    return synthetic_field()


@pytest.fixture(scope="module")
def catalog_rows(field, tmp_path_factory):
    img, wcs, ra, dec, g, bp_rp, *_ = field
    path = tmp_path_factory.mktemp("phot") / "stars-gaia-photometry.bin"
    path.write_bytes(photometry_file_bytes(ra, dec, g, bp_rp, band_count=180))
    return quorb.gaia_photometry_catalog_cone(str(path), 150.2, 21.7, 0.5, max_mag=20.0)


def check_calibration(cal, img):
    assert cal.gains[0] == pytest.approx(1 / GAINS[0], rel=0.01)
    assert cal.gains[1] == 1.0
    assert cal.gains[2] == pytest.approx(1 / GAINS[2], rel=0.01)
    out = cal.apply(img)
    # The sky of every channel, measured away from the stars, lands on green's level.
    sky = np.ones(img.shape[:2], bool)
    bright = img[..., 1] > GAINS[1] * SKY[1] + 0.004
    yy, xx = np.nonzero(bright)
    for y, x in zip(yy, xx):
        sky[max(y - 15, 0):y + 16, max(x - 15, 0):x + 16] = False
    med = [float(np.median(out[..., c][sky])) for c in range(3)]
    for c in (0, 2):
        assert abs(med[c] - med[1]) < 1e-4, (c, med)
    assert cal.background[1] == pytest.approx(GAINS[1] * SKY[1], abs=3e-4)
    assert cal.background[0] == pytest.approx(GAINS[0] * SKY[0], abs=3e-4)
    # The measured sky pixel itself becomes neutral grey.
    pixel = np.array([[cal.background]], np.float32)
    np.testing.assert_allclose(cal.apply(pixel)[0, 0], [cal.background[1]] * 3, atol=1e-7)


def test_calibration_from_the_tile_file_recovers_gains_and_sky(field, catalog_rows):
    img, wcs, *_ = field
    assert len(catalog_rows) == 260
    cal = quorb.calibrate_color(img, wcs, catalog_rows)
    check_calibration(cal, img)
    assert cal.stars_offered == 260
    assert 40 <= cal.stars_measured < 260
    assert cal.aperture_radius == pytest.approx(6.0, rel=0.03)
    fit = cal.red_fit
    assert list(fit) == ["intercept", "slope", "scatter", "stars"]
    assert fit["slope"] == pytest.approx(SLOPES[0], abs=0.01)
    assert cal.blue_fit["slope"] == pytest.approx(SLOPES[2], abs=0.01)
    assert fit["stars"] >= 20 and isinstance(fit["stars"], int)
    assert cal.aperture_correction[1] == 1.0
    assert cal.aperture_correction[0] == pytest.approx(1.0, abs=0.01)
    stars = min(cal.red_fit["stars"], cal.blue_fit["stars"])
    g = cal.gains
    assert repr(cal) == (f"ColorCalibration(gains=({g[0]:.4f}, {g[1]:.4f}, {g[2]:.4f}), "
                         f"stars={stars}, white_bp_rp=0.82)")
    assert cal.white_bp_rp == quorb.SOLAR_BP_RP == 0.8199999928474426


def test_fwhm_of_the_field(field):
    img, _, _, _, g, _, x, y = field
    stars = [(float(a), float(b), float(m)) for a, b, m in zip(x, y, g)]
    assert t.color_measure_fwhm(img, stars) == pytest.approx(3.0, rel=0.03)
    assert t.color_measure_fwhm(img, stars[:9]) is None   # fewer than 10 clean stars
    assert t.color_measure_fwhm(img, stars[:10]) is not None


def test_options_and_inputs_change_only_what_they_name(field, catalog_rows):
    img, wcs, *_ = field
    base = quorb.calibrate_color(img, wcs, catalog_rows)
    same = quorb.calibrate_color(img, wcs, tuple(catalog_rows), epoch=2016.0,
                                 white_bp_rp=quorb.SOLAR_BP_RP)
    assert same.gains == base.gains and same.offsets == base.offsets
    plain = quorb.calibrate_color(img, wcs, catalog_rows, neutralize_background=False)
    assert plain.offsets == (0.0, 0.0, 0.0)
    assert plain.background == base.background
    fixed = quorb.calibrate_color(img, wcs, catalog_rows, aperture_radius=5.0)
    assert fixed.aperture_radius == 5.0
    assert fixed.gains[0] == pytest.approx(1 / GAINS[0], rel=0.01)
    assert quorb.calibrate_color(img, wcs, catalog_rows, aperture_radius=1.5).aperture_radius == 2.0
    # Stars are measured down to 2 magnitudes above the faintest placed star, here a row
    # without colour on top of the first star.
    for offset, fitted in [(2.0, True), (1.9, False)]:
        rows = [dict(r, g=10.0) for r in catalog_rows]
        rows.append(dict(catalog_rows[0], g=10.0 + offset, bp_rp=None))
        if fitted:
            assert quorb.calibrate_color(img, wcs, rows).stars_measured > 20
        else:
            with pytest.raises(ValueError, match="^" + PREFIX + "only 0 catalogue stars"):
                quorb.calibrate_color(img, wcs, rows)
    # The fit takes colours from 0.0 to 1.8 inclusive: rows of one colour inside give a fit,
    # just outside none.
    for colour, fitted in [(0.0, True), (1.8, True), (-0.01, False), (1.81, False)]:
        rows = [dict(r, bp_rp=colour) for r in catalog_rows]
        if fitted:
            assert quorb.calibrate_color(img, wcs, rows).red_fit["slope"] == 0.0
        else:
            with pytest.raises(ValueError, match="^" + PREFIX + "only 0 catalogue stars"):
                quorb.calibrate_color(img, wcs, rows)
    # Online-style rows: bp and rp in place of bp_rp, with zero motions.
    online = [{"ra": r["ra"], "dec": r["dec"], "pmra": 0.0, "pmdec": 0.0, "g": r["g"],
               "bp": 15.0 + r["bp_rp"], "rp": 15.0, "ruwe": 1.0} for r in catalog_rows]
    assert quorb.calibrate_color(img, wcs, online).gains == pytest.approx(base.gains, rel=1e-5)
    # An explicit None colour wins over bp and rp: no colours, no fit.
    for r in online:
        r["bp_rp"] = None
    with pytest.raises(ValueError) as e:
        quorb.calibrate_color(img, wcs, online)
    assert str(e.value) == PREFIX + "only 0 catalogue stars measured cleanly; a colour fit needs more"
    d = base.red_fit
    d["slope"] = 99.0
    assert base.red_fit["slope"] != 99.0


def test_apply_returns_a_new_array_and_keeps_non_finite_samples(field, catalog_rows):
    img, wcs, *_ = field
    cal = quorb.calibrate_color(img, wcs, catalog_rows)
    small = img[:4, :5].copy()
    small[1, 2, 0] = np.nan
    small[2, 3, 2] = np.inf
    before = small.copy()
    out = cal.apply(small)
    np.testing.assert_array_equal(small, before)
    assert out.shape == (4, 5, 3) and out.dtype == np.float32
    assert np.isnan(out[1, 2, 0]) and out[2, 3, 2] == np.inf
    np.testing.assert_array_equal(out[..., 1], small[..., 1])
    expect = (small[..., 0].astype(np.float64) * np.float32(cal.gains[0]) + np.float32(cal.offsets[0]))
    ok = np.isfinite(small[..., 0])
    np.testing.assert_allclose(out[..., 0][ok], expect[ok].astype(np.float32), rtol=1e-6)
    with pytest.raises(ValueError) as e:
        cal.apply(small[..., 0].copy())
    assert str(e.value) == PREFIX + "colour calibration needs a three-channel image"


def test_argument_errors(field, catalog_rows):
    img, wcs, *_ = field
    rows = catalog_rows[:3]
    with pytest.raises(ValueError) as e:
        quorb.calibrate_color(img[..., 0].copy(), wcs, rows)
    assert str(e.value) == PREFIX + "colour calibration needs a three-channel image"
    with pytest.raises(TypeError, match="argument 'image'"):
        quorb.calibrate_color(img[:10, :10].astype(np.float64), wcs, rows)
    with pytest.raises(TypeError, match="argument 'wcs'"):
        quorb.calibrate_color(img, "wcs", rows)
    with pytest.raises(TypeError, match="argument 'gaia'"):
        quorb.calibrate_color(img, wcs, "rows")
    with pytest.raises(TypeError, match="argument 'gaia'"):
        quorb.calibrate_color(img, wcs, (r for r in rows))
    with pytest.raises(TypeError, match="argument 'gaia'"):
        quorb.calibrate_color(img, wcs, [1, 2])
    with pytest.raises(TypeError, match="argument 'white_bp_rp'"):
        quorb.calibrate_color(img, wcs, rows, white_bp_rp=None)
    for key in ("ra", "dec", "g"):
        bad = [dict(rows[0])]
        del bad[0][key]
        with pytest.raises(ValueError) as e:
            quorb.calibrate_color(img, wcs, bad)
        assert str(e.value) == f"every Gaia row needs a {key} value"
    with pytest.raises(TypeError, match="must be real number"):
        quorb.calibrate_color(img, wcs, [dict(rows[0], g="bright")])
    for kw in ({"white_bp_rp": float("nan")}, {"white_bp_rp": float("inf")},
               {"aperture_radius": 0.5}):
        with pytest.raises(ValueError) as e:
            quorb.calibrate_color(img, wcs, rows, **kw)
        assert str(e.value) == PREFIX + "invalid colour calibration options"
    with pytest.raises(ValueError) as e:
        quorb.calibrate_color(img, wcs, [])
    assert str(e.value) == PREFIX + "too few clean catalogue stars to measure the image's FWHM"


def test_class_surface():
    with pytest.raises(TypeError, match="No constructor defined for ColorCalibration"):
        quorb.ColorCalibration()
    assert quorb.ColorCalibration.__doc__ == "Photometric colour calibration fitted by :func:`calibrate_color`."
    assert quorb.ColorCalibration.gains.__doc__ == "Multipliers for R, G, B; green's is 1."
    assert quorb.calibrate_color.__text_signature__ == (
        "(image, wcs, gaia, *, epoch=None, white_bp_rp=..., aperture_radius=None, "
        "neutralize_background=True)")
    assert quorb.calibrate_color.__doc__.startswith(
        "Fit photometric colour calibration for a linear `(height, width, 3)`\n"
        "image against Gaia DR3 star colours.\n\n")
    assert quorb.gaia_photometry_catalog_cone.__doc__.startswith(
        "Read Gaia DR3 photometry within `radius_deg` of `(ra, dec)` (degrees)")
    assert type(quorb.SOLAR_BP_RP) is float


# --- the online cone, from a fake TAP service ---------------------------------------------------

def test_online_cone_rows_feed_the_calibration(field, tmp_path):
    from test_sources import ESA_ASYNC, GAIA_PHOT_HEADER, GAVO_ASYNC, script_job
    img, wcs, ra, dec, g, bp_rp, *_ = field
    # Catalogue positions at J2016.0 that the motion carries onto the image by 2026.0.
    pmra, pmdec = 30.0, -45.0
    back = [t.color_move(a, d, pmra, pmdec, -10.0) for a, d in zip(ra, dec)]
    order = np.argsort(g, kind="stable")
    lines = [GAIA_PHOT_HEADER]
    for i in order:
        lines.append(f"{back[i][0]!r},{back[i][1]!r},{pmra},{pmdec},{float(g[i])!r},"
                     f"{15.0 + float(bp_rp[i])!r},15.0,1.01")
    lines.append("150.2,21.7,,,16.0,,,")       # no colour, no motion, no RUWE
    with serve(tmp_path) as tap:
        script_job(tap, ESA_ASYNC, job="/jobs/esa", result=("\n".join(lines) + "\n").encode())
        tap.faults[GAVO_ASYNC] = Fault(status=502)
        rows = t.gaia_photometry_cone_at(tap.url, tap.url, 150.2, 21.7, 0.5, 20.0, 20)
    assert len(rows) == 261
    assert list(rows[0]) == ["ra", "dec", "pmra", "pmdec", "g", "bp", "rp", "ruwe"]
    assert rows[-1] == {"ra": 150.2, "dec": 21.7, "pmra": None, "pmdec": None, "g": 16.0,
                        "bp": None, "rp": None, "ruwe": None}
    assert rows[0]["pmdec"] == pmdec and rows[0]["ruwe"] == float(np.float32(1.01))
    cal = quorb.calibrate_color(img, wcs, rows, epoch=2026.0)
    check_calibration(cal, img)
    assert cal.stars_offered == 261
    # Without the epoch every star sits half an arcsecond off: still measured, re-centred.
    assert quorb.calibrate_color(img, wcs, rows).stars_measured > 0


def test_online_cone_failures_raise_runtime_error(tmp_path):
    from test_sources import ESA_ASYNC, GAVO_ASYNC, INVALID_CONE, script_job
    for args in ((1.0, 2.0, 0.0), (1.0, 2.0, 90.5), (float("nan"), 2.0, 1.0)):
        with pytest.raises(RuntimeError) as e:
            quorb.gaia_photometry_cone(*args)
        assert str(e.value) == INVALID_CONE
    # max_mag by position or by keyword: the same limit reaches the same check (before any
    # request is made).
    for args, kw in (((1.0, 2.0, 1.0), {"max_mag": float("inf")}),
                     ((1.0, 2.0, 1.0, float("inf")), {})):
        with pytest.raises(RuntimeError) as e:
            quorb.gaia_photometry_cone(*args, **kw)
        assert str(e.value) == INVALID_CONE
    with pytest.raises(TypeError, match="argument 'max_mag'"):
        quorb.gaia_photometry_cone(1.0, 2.0, 1.0, "faint")
    with pytest.raises(TypeError, match="argument 'radius_deg'"):
        quorb.gaia_photometry_cone(1.0, 2.0, None)
    with serve(tmp_path) as tap:
        script_job(tap, ESA_ASYNC, job="/jobs/esa", phases=[b"ERROR"], error=b"esa broke")
        tap.faults[GAVO_ASYNC] = Fault(status=502)
        with pytest.raises(RuntimeError) as e:
            t.gaia_photometry_cone_at(tap.url, tap.url, 1.0, 2.0, 0.1, 15.0, 20)
    assert str(e.value) == "Gaia archive query failed: esa broke"
    assert quorb.gaia_photometry_cone.__doc__.startswith(
        "Fetch Gaia DR3 photometry within `radius_deg` of `(ra, dec)` (degrees)")
