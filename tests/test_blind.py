"""quorb.BlindIndex and quorb.solve_blind: synthetic fields projected through a known astropy WCS
are solved against pattern indexes written by tools/build_blind_index.py from the same catalog.
Any valid solution is accepted: the winner among hypotheses verified in parallel may differ."""
import importlib.util
import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
from astropy.wcs import WCS

import quorb

_tool = os.path.join(os.path.dirname(__file__), "..", "tools", "build_blind_index.py")
_spec = importlib.util.spec_from_file_location("build_blind_index", _tool)
bbi = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bbi)

WIDTH, HEIGHT = 1500, 1000


def truth_wcs(ra, dec, scale, rotation, flipped, sip=0.0):
    w = WCS(naxis=2)
    s = scale / 3600.0
    t = s if flipped else -s
    th = np.radians(rotation)
    w.wcs.ctype = ["RA---TAN-SIP", "DEC--TAN-SIP"] if sip else ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = [ra, dec]
    w.wcs.crpix = [WIDTH / 2.0 + 0.5, HEIGHT / 2.0 + 0.5]
    w.wcs.cd = [[t * np.cos(th), s * np.sin(th)], [t * np.sin(th), -s * np.cos(th)]]
    if sip:
        from astropy.wcs import Sip
        a = np.zeros((3, 3))
        b = np.zeros((3, 3))
        a[2, 0] = sip / (WIDTH / 2.0) ** 2
        b[0, 2] = sip / (WIDTH / 2.0) ** 2
        w.sip = Sip(a, b, None, None, w.wcs.crpix)
    return w


def sky(seed, ra, dec, radius, n):
    rng = np.random.default_rng(seed)
    d = radius * np.sqrt(rng.uniform(0, 1, n))
    b = rng.uniform(0, 2 * np.pi, n)
    sdec = dec + d * np.cos(b)
    sra = (ra + d * np.sin(b) / np.cos(np.radians(sdec))) % 360.0
    mag = 6 + 8 * rng.uniform(0, 1, n) ** 0.3
    return [(float(r), float(q), float(m)) for r, q, m in zip(sra, sdec, mag)]


def image_stars(cat, w, seed, jitter=0.3, dropped=0.1, false_stars=5):
    rng = np.random.default_rng(seed)
    ra, dec, mag = (np.array(c) for c in zip(*cat))
    x, y = w.all_world2pix(ra, dec, 0, tolerance=1e-10, maxiter=200, quiet=True)
    keep = ((x >= 0) & (y >= 0) & (x <= WIDTH - 1) & (y <= HEIGHT - 1) &
            (rng.uniform(0, 1, len(cat)) >= dropped))
    x = x[keep] + rng.normal(0, jitter / np.sqrt(2), keep.sum())
    y = y[keep] + rng.normal(0, jitter / np.sqrt(2), keep.sum())
    flux = 10 ** (-0.4 * mag[keep])
    stars = list(zip(x.tolist(), y.tolist(), flux.tolist()))
    stars += [(float(rng.uniform(0, WIDTH)), float(rng.uniform(0, HEIGHT)), float(f))
              for f in rng.choice(flux, false_stars)]
    return sorted(stars, key=lambda s: -s[2])


class Sky:
    """A catalog around (ra, dec) sized for fields of `field_deg`, and its index."""

    def __init__(self, tmp, field_deg, ra=123.4, dec=-35.0, seed=1):
        self.field_deg, self.ra, self.dec = field_deg, ra, dec
        radius = 1.2 * field_deg
        density = 200.0 / (field_deg * field_deg * HEIGHT / WIDTH)
        self.stars = sky(seed, ra, dec, radius, int(density * np.pi * radius ** 2))
        self.catalog = quorb.StarCatalog.from_stars(self.stars)
        path = os.path.join(tmp, f"sky-{field_deg}-{ra}.idx")
        with open(path, "wb") as f:
            f.write(bbi.build_index(self.stars, min_radius_deg=0.025 * field_deg,
                                    max_radius_deg=0.5 * field_deg))
        self.path = path
        self.index = quorb.BlindIndex.open(path)

    def field(self, seed, rotation, flipped, sip=0.0):
        scale = self.field_deg * 3600.0 / WIDTH
        w = truth_wcs(self.ra + 0.15 * self.field_deg, self.dec - 0.1 * self.field_deg, scale,
                      rotation, flipped, sip)
        return image_stars(self.stars, w, seed), w, scale


_skies = {}


@pytest.fixture(scope="module")
def skies(tmp_path_factory):
    tmp = str(tmp_path_factory.mktemp("blind"))

    def get(field_deg, ra=123.4, dec=-35.0):
        key = (field_deg, ra, dec)
        if key not in _skies:
            _skies[key] = Sky(tmp, field_deg, ra, dec)
        return _skies[key]

    yield get
    _skies.clear()


def separation_arcsec(ra1, dec1, ra2, dec2):
    r1, d1, r2, d2 = map(np.radians, (ra1, dec1, ra2, dec2))
    c = np.sin(d1) * np.sin(d2) + np.cos(d1) * np.cos(d2) * np.cos(r2 - r1)
    return np.degrees(np.arccos(min(1.0, c))) * 3600.0


def check(sol, truth, scale, flipped):
    cx, cy = (WIDTH - 1) / 2.0, (HEIGHT - 1) / 2.0
    (tra, tdec), = truth.all_pix2world([[cx, cy]], 0)
    sra, sdec = sol.wcs.pixel_to_world(cx, cy)
    assert separation_arcsec(tra, tdec, sra, sdec) < 2.0
    assert abs(sol.wcs.scale_arcsec_px / scale - 1) < 0.005
    assert sol.wcs.flipped == flipped
    assert sol.matched_stars >= 12


@pytest.mark.parametrize("field_deg,rotation,flipped", [
    (0.3, 0.0, False), (0.3, 211.0, True), (1.0, 63.0, True), (1.0, 300.0, False),
    (2.5, 145.0, False), (5.0, 25.0, True), (5.0, 250.0, False)])
def test_fields_solve_blind(skies, field_deg, rotation, flipped):
    s = skies(field_deg)
    stars, truth, scale = s.field(int(rotation) + flipped, rotation, flipped)
    sol = quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT)
    check(sol, truth, scale, flipped)


def test_field_across_zero_right_ascension(skies):
    s = skies(1.0, ra=0.05, dec=0.1)
    stars, truth, scale = s.field(3, 120.0, False)
    sol = quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT,
                            min_scale_arcsec_px=0.1, max_scale_arcsec_px=20.0)
    check(sol, truth, scale, False)


def test_star_objects_and_sip_refinement(skies):
    s = skies(1.0)
    stars, truth, scale = s.field(5, 40.0, False, sip=2.0)
    star_objects = [quorb.Star(x, y, f) for x, y, f in stars]
    lin = quorb.solve_blind(star_objects, s.catalog, s.index, WIDTH, HEIGHT)
    assert lin.wcs.sip_order is None
    sol = quorb.solve_blind(star_objects, s.catalog, s.index, WIDTH, HEIGHT, sip_order=2)
    assert sol.wcs.sip_order == 2
    assert sol.matched_stars >= lin.matched_stars
    check(sol, truth, scale, False)

def test_no_counterpart_fails(skies):
    s = skies(1.0)
    rng = np.random.default_rng(7)
    stars = [(float(x), float(y), float(f)) for x, y, f in
             zip(rng.uniform(0, WIDTH, 150), rng.uniform(0, HEIGHT, 150), rng.uniform(1, 9, 150))]
    with pytest.raises(quorb.SolveError, match=r"^solve failed: no hypothesis verified \(tried "):
        quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT)
#The right stars with a scale window that excludes the true scale.
    stars, _, scale = s.field(2, 10.0, False)
    with pytest.raises(quorb.SolveError, match="no hypothesis verified"):
        quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT, max_scale_arcsec_px=scale / 2)


@pytest.mark.parametrize("seed,n", [(0, 50), (1, 300), (2, 1000)])
def test_random_stars_give_no_solution(skies, seed, n):
    """Uniformly random stars against a catalog of the sky the index covers: no chance match is
    taken for a solution, whatever the search finds to verify."""
    s = skies(1.0)
    rng = np.random.default_rng(seed)
    stars = [(float(rng.uniform(0, WIDTH)), float(rng.uniform(0, HEIGHT)), float(n - i))
             for i in range(n)]
    with pytest.raises(quorb.SolveError, match=r"^solve failed: no hypothesis verified \(tried \d+\)$"):
        quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT)


def test_arguments(skies):
    s = skies(1.0)
    stars = [(1.0, 2.0, 3.0)] * 5
    with pytest.raises(quorb.SolveError) as e:
        quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT)
    assert str(e.value) == "solve failed: only 5 stars detected; need at least 6"
    with pytest.raises(ValueError, match="^sip_order must be between 0 and 5$"):
        quorb.solve_blind("not stars", s.catalog, s.index, WIDTH, HEIGHT, sip_order=6)
    with pytest.raises(TypeError, match="^argument 'catalog'"):
        quorb.solve_blind(stars, None, s.index, WIDTH, HEIGHT)
    with pytest.raises(TypeError, match="^argument 'index'"):
        quorb.solve_blind(stars, s.catalog, s.catalog, WIDTH, HEIGHT)
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        quorb.solve_blind(stars, s.catalog, s.index, -1, HEIGHT)
    with pytest.raises(TypeError,
                       match=r"^solve_blind\(\) takes 5 positional arguments but 6 were given$"):
        quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT, 0.1)
    assert quorb.solve_blind.__text_signature__ is not None or quorb.solve_blind.__doc__


@pytest.mark.parametrize("options,message", [
    (dict(min_scale_arcsec_px=float("nan")), "min_scale_arcsec_px must be finite"),
    (dict(min_scale_arcsec_px=float("-inf")), "min_scale_arcsec_px must be finite"),
    (dict(max_scale_arcsec_px=float("nan")), "max_scale_arcsec_px must be finite"),
    (dict(max_scale_arcsec_px=float("inf")), "max_scale_arcsec_px must be finite"),
    (dict(width=2**32 - 1, height=2**32 - 1),
     "image is too large: width * height must be below 2**32"),
    (dict(width=65536, height=65536), "image is too large: width * height must be below 2**32"),
])
def test_refused_arguments(skies, options, message):
    s = skies(1.0)
    stars, _, _ = s.field(2, 10.0, False)
    size = dict(width=WIDTH, height=HEIGHT)
    size.update((k, options.pop(k)) for k in ("width", "height") if k in options)
    with pytest.raises(ValueError) as e:
        quorb.solve_blind(stars, s.catalog, s.index, size["width"], size["height"], **options)
    assert str(e.value) == message
    # Checked before the star list is looked at.
    with pytest.raises(ValueError) as e:
        quorb.solve_blind("not stars", s.catalog, s.index, size["width"], size["height"],
                          **options)
    assert str(e.value) == message


def test_debug_lines(skies, capfd, monkeypatch):
    s = skies(1.0)
    stars, truth, _ = s.field(11, 77.0, True)
    (tra, tdec), = truth.all_pix2world([[(WIDTH - 1) / 2.0, (HEIGHT - 1) / 2.0]], 0)
    tra, tdec = float(tra), float(tdec)
    monkeypatch.setenv("QUORB_DEBUG", "")
    monkeypatch.setenv("QUORB_DEBUG_TRUTH", f"{tra!r},{tdec!r}")
    quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT)
    err = capfd.readouterr().err
    assert re.search(r"^blind-funnel: \d+ image quads, \d+ candidates, \d+ scale-ok$", err, re.M)
    m = re.search(r"^blind-debug: (\d+) hypotheses; nearest-to-truth rank "
                  r"Some\(\((\d+), (\d+), (\d+), \(([-\d.e]+), ([-\d.e]+)\), ([-\d.e]+)\)\)$", err,
                  re.M)
    assert m, err
    assert int(m.group(2)) < int(m.group(1))
    assert separation_arcsec(tra, tdec, float(m.group(5)), float(m.group(6))) < 600
#A space after the comma : no truth line.
    monkeypatch.setenv("QUORB_DEBUG_TRUTH", f"{tra!r}, {tdec!r}")
    monkeypatch.delenv("QUORB_DEBUG")
    quorb.solve_blind(stars, s.catalog, s.index, WIDTH, HEIGHT)
    assert capfd.readouterr().err == ""


def index_bytes(n_keys=0, n_candidates=0, n_patterns=0, body=b"\0\0\0\0"):
    return (b"QUORBBI1" + struct.pack("<QQQffIIQ8x", n_keys, n_candidates, n_patterns, 1.0, 1.0,
                                      128, 1, 0) + body)


def test_blind_index_open(tmp_path):
    empty = tmp_path / "empty.idx"
    empty.write_bytes(index_bytes())
    assert len(empty.read_bytes()) == 68
    assert quorb.BlindIndex.open(empty).pattern_count() == 0
    assert quorb.BlindIndex.open(str(empty)).pattern_count() == 0

    short = tmp_path / "short.idx"
    short.write_bytes(b"QUORBBI1xx")
    with pytest.raises(OSError) as e:
        quorb.BlindIndex.open(short)
    assert str(e.value) == f"catalog error: invalid blind index {short}: not a QUORBBI1 blind index"
    long = tmp_path / "long.idx"
    long.write_bytes(index_bytes() + b"x")
    with pytest.raises(OSError, match="file length is 69, expected 68$"):
        quorb.BlindIndex.open(long)

#A directory : the default name wins, else the first ".idx" file in name order.
    one = index_bytes(1, 1, 1, struct.pack("<QII I", 5, 0, 1, 0) + bytes(44))
    d = tmp_path / "dir"
    d.mkdir()
    (d / "a.idx").write_bytes(index_bytes())
    (d / "b.idx").write_bytes(one)
    assert quorb.BlindIndex.open(d).pattern_count() == 0
    (d / "blind-gaia16.idx").write_bytes(one)
    assert quorb.BlindIndex.open(d).pattern_count() == 1
    bare = tmp_path / "bare"
    bare.mkdir()
    (bare / "notes.txt").write_text("x")
    with pytest.raises(FileNotFoundError, match="^" + re.escape(
            f"no blind index found in {bare} (expected one of: blind-gaia16.idx)") + "$"):
        quorb.BlindIndex.open(bare)
    with pytest.raises(FileNotFoundError, match="^" + re.escape(
            f"blind index {tmp_path / 'missing.idx'} does not exist") + "$"):
        quorb.BlindIndex.open(tmp_path / "missing.idx")
    with pytest.raises(TypeError, match="^argument 'path'"):
        quorb.BlindIndex.open(3.5)
    with pytest.raises(TypeError, match="No constructor defined for BlindIndex"):
        quorb.BlindIndex()
    with pytest.raises(TypeError, match=r"^descriptor 'pattern_count' for 'quorb\.BlindIndex' "
                                        r"objects doesn't apply to a 'object' object$"):
        quorb.BlindIndex.pattern_count(object())


def test_blind_index_open_without_path_searches(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORB_")}
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(quorb.__file__))
    env.update(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
               QUORB_CATALOG_DIR=str(tmp_path / "catalogs"))
    code = ("import quorb\n"
            "try:\n    quorb.BlindIndex.open()\nexcept FileNotFoundError as e:\n    print('missing')\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == "missing"
    (tmp_path / "mine.idx").write_bytes(index_bytes())
    env["QUORB_BLIND_INDEX"] = str(tmp_path / "mine.idx")
    code = "import quorb\nprint(quorb.BlindIndex.open().pattern_count())\n"
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == "0"


def test_builder_patterns_match_astropy(skies):
    """The index builder's stored quads against astropy's TAN projection at their tangent point."""
    s = skies(1.0)
    data = open(s.path, "rb").read()
    n_keys, n_cand, n_pat = struct.unpack_from("<QQQ", data, 8)
    at = 68 + 12 * n_keys + 4 * n_cand
    assert len(data) == at + 44 * n_pat and n_pat == s.index.pattern_count()
    records = np.frombuffer(data, dtype="<f4", offset=at).reshape(n_pat, 11)
    ra, dec, _ = (np.array(c) for c in zip(*s.stars))
    for rec in records[:: max(1, n_pat // 50)]:
        w = WCS(naxis=2)
        w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
        w.wcs.crval = [float(rec[8]), float(rec[9])]
        w.wcs.crpix = [0.0, 0.0]
        w.wcs.cd = [[1.0, 0.0], [0.0, 1.0]]
        pts = rec[:8].reshape(4, 2).astype(np.float64)
        sky_pts = w.wcs_pix2world(pts - 1.0, 0)
        for r, d in sky_pts:
            sep = np.min(np.hypot((ra - r) * np.cos(np.radians(d)), dec - d))
            assert sep * 3600 < 0.5
        dists = [np.hypot(*(pts[i] - pts[j])) for i, j in bbi.PAIRS]
        assert abs(max(dists) - rec[10]) <= 1e-6 * rec[10]
