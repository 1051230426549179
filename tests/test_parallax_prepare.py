"""Scene preparation end to end through the parallax tool, on a synthetic solved picture: a
starless image with an emission nebula, a dark nebula and a galaxy, a stars image, an object
catalog and distance file written by the tools/ writers, and offline star distances."""
import hashlib
import json
import sys

import numpy as np
import pytest
from astropy.wcs import WCS

from _tools import REPO, requires, run_tool, tool_path

sys.path.insert(0, str(REPO / "tools"))
import write_object_distances as distances  # noqa: E402
import write_object_v3 as v3  # noqa: E402
import write_object_v4 as v4  # noqa: E402
from write_star_distances import write_star_distances  # noqa: E402

TOOL = tool_path("quorb_parallax")
pytestmark = requires(TOOL)

W, H = 800, 600
SCALE = 2.0 / 3600.0
CD = [[-SCALE, 0.0], [0.0, SCALE]]
CRVAL = [150.0, 30.0]
CRPIX = [400.0, 300.0]


def astropy_wcs():
    w = WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = CRVAL
    w.wcs.crpix = [CRPIX[0] + 1, CRPIX[1] + 1]
    w.wcs.cd = CD
    return w


def obj(name, kind, x, y, major_px):
    ra, dec = astropy_wcs().wcs_pix2world([[x, y]], 0)[0]
    return {"kind": kind, "ra": float(ra), "dec": float(dec), "name": name, "common_name": "",
            "id": "obj:" + name.lower().replace(" ", ""), "source": "test",
            "major": major_px * 2 * 2.0 / 60.0}


OBJECTS = [
    obj("NGC 10", 3, 220, 300, 70),  # emission nebula, catalogued at 470 pc
    obj("LDN 1", 7, 600, 180, 50),  # dark nebula at 200 pc
    obj("NGC 11", 0, 620, 460, 16),  # galaxy
]
ENTRIES = [
    {"id": "obj:ldn1", "distance": 200.0, "basis": 0},
    {"id": "obj:ngc10", "distance": 470.0, "basis": 0, "method": 1},
]


@pytest.fixture(scope="module")
def picture(tmp_path_factory):
    d = tmp_path_factory.mktemp("prepare")
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)
    glow = 0.35 * np.exp(-((xx - 220) ** 2 + (yy - 300) ** 2) / (2 * 35.0 ** 2))
    galaxy = 0.4 * np.exp(-((xx - 620) ** 2 + (yy - 460) ** 2) / (2 * 6.0 ** 2))
    dark = 1 - 0.7 * np.exp(-((xx - 600) ** 2 + (yy - 180) ** 2) / (2 * 25.0 ** 2))
    base = (0.12 + glow + galaxy) * dark
    rng = np.random.default_rng(5)
    noise = rng.normal(0, 0.0007, (H, W))
    starless = np.repeat((base + noise)[..., None], 3, axis=2).astype(np.float32)
    n = 700
    sx, sy = rng.uniform(10, W - 10, n), rng.uniform(10, H - 10, n)
    peak = rng.uniform(0.2, 0.9, n)
    stars_img = np.full((H, W), 0.02) + rng.normal(0, 0.0007, (H, W))
    for x, y, p in zip(sx, sy, peak):
        x0, y0 = int(round(x)), int(round(y))
        sl = np.s_[y0 - 4:y0 + 5, x0 - 4:x0 + 5]
        stars_img[sl] += p * np.exp(-((xx[sl] - x) ** 2 + (yy[sl] - y) ** 2) / 2.0)
    stars = np.repeat(np.clip(stars_img, 0, 1)[..., None], 3, axis=2).astype(np.float32)
    (d / "starless.f32").write_bytes(starless.tobytes())
    (d / "stars.f32").write_bytes(stars.tobytes())
    ra, dec = astropy_wcs().wcs_pix2world(np.c_[sx, sy], 0).T
    dist = rng.uniform(100, 1500, n)
    mag = 14 - 4 * peak
    write_star_distances(d / "star-distances.bin", ra, dec, mag, dist, np.zeros(n, np.uint8),
                         band_count=90, max_mag=16.0)
    section = v3.build(OBJECTS)
    (d / "objects.bin").write_bytes(section)
    (d / "object-distances.bin").write_bytes(
        distances.build(hashlib.sha256(section).digest(), "test", [("survey", "", "", "")],
                        ENTRIES))
    (d / "cache").mkdir()
    return d


def prepare(d, **extra):
    request = {"starless": str(d / "starless.f32"), "stars": str(d / "stars.f32"),
               "width": W, "height": H, "crval": CRVAL, "crpix": CRPIX, "cd": CD,
               "objects": str(d / "objects.bin"), "star_distances": str(d / "star-distances.bin"),
               "gaia_cache": str(d / "cache"), "online": False, "distance_pc": 400.0,
               "depth_planes": True, **extra}
    path = d / "request.json"
    path.write_text(json.dumps(request))
    return run_tool(TOOL, "prepare", path)


def texts(out, kind):
    return [e[1] for e in out["events"] if e[0] == kind]


def test_the_whole_preparation(picture):
    out = prepare(picture)
    assert out["ok"], out
    s = out["summary"]
    notes = texts(out, "note")
    assert s["detected_stars"] > 500
    assert f"{s['detected_stars']} stars found in the stars image" in notes
    assert f"{s['gaia_matches']} matched to Gaia, {s['with_distance']} with a distance" in notes
    assert s["gaia_matches"] > 0.8 * s["detected_stars"]
    assert "background at 400 pc, given" in notes
    assert s["background_basis"] == "given"
    assert s["background_focus"] == [399.5, 299.5]
    assert f"stars without a distance at {s['unmatched_distance_pc']:.0f} pc" in notes
    assert s["galaxies_lifted"] == ["NGC 11"]
    assert "1 galaxies lifted onto the far field: NGC 11" in notes
    # The emission nebula at 470 pc (apart from 400 pc by more than 15 %) is a plane of its own.
    by_name = {p["name"]: p for p in s["planes"]}
    assert "NGC 10" in by_name, out
    p = by_name["NGC 10"]
    assert (p["basis"], p["object"], p["distance"], p["dark"]) == (
        "measured, parallax", "NGC 10", 470.0, False)
    cover = f"{100 * p['coverage']:.1f}"
    assert f"depth plane NGC 10 at 470 pc (measured, parallax), over {cover}% of the image" in notes
    # The dark nebula in front of the background becomes a dark plane through the cloud step.
    q = by_name["LDN 1"]
    assert (q["basis"], q["distance"], q["dark"]) == ("measured", 200.0, True)
    cover = f"{100 * q['coverage']:.1f}"
    assert f"depth plane LDN 1 at 200 pc (measured), a dark cloud, over {cover}% of the image" \
        in notes
    assert any(n.startswith("dust mapped from ") for n in notes)
    # The planes are lifted smallest first.
    coverages = [q["coverage"] for q in s["planes"]]
    assert coverages == sorted(coverages)
    assert [q[0] for q in out["scene"]["planes"]] == [q["name"] for q in s["planes"]]
    # The scene: flying stars and the galaxy's sprite after them.
    assert out["scene"]["sprites"] == s["flying_stars"] + 1
    assert out["scene"]["lifted"] == 1
    assert (out["scene"]["width"], out["scene"]["height"]) == (W, H)
    assert out["polls"] == 4
    assert texts(out, "warning") == [], out["events"]


def test_depth_planes_off_and_given_background(picture):
    out = prepare(picture, depth_planes=False, max_stars=50)
    assert out["ok"], out
    assert out["summary"]["planes"] == []
    notes = texts(out, "note")
    assert not any(n.startswith("depth plane") or n.startswith("no catalogued nebula")
                   for n in notes)
    flying = out["summary"]["flying_stars"]
    assert 0 < flying <= 50
    assert f"the {flying} brightest stars fly; the rest are dropped" in notes


@pytest.mark.parametrize("poll", [1, 2, 3, 4])
def test_a_stop_is_honoured_at_each_poll(picture, poll):
    out = prepare(picture, stop_at=poll)
    assert not out["ok"]
    assert out["error"] == "stopped before finishing"
    assert out["polls"] == poll
    # Nothing is reported after the poll that stopped.
    assert out["events"][-1] == ["poll", str(poll), out["events"][-1][2]]
    kinds_before = [e[1] for e in out["events"] if e[0] == "note"]
    marker = {1: "stars found in the stars image", 2: "with a distance",
              3: "background at", 4: "galaxies lifted"}[poll]
    assert any(marker in n for n in kinds_before)


EIGHT_BITS = ("only 8 bits a channel: a bright star's core flattens, which can misplace it and "
              "lose its distance, and smooth nebula bands as the camera nears it; split and "
              "export at 16 bits (TIFF or PNG) for the best video")


def on_levels(a, offset=0.0):
    return ((np.round(a * 255) + offset) / 255).astype("<f4")


def sample_14_off(a):
    # 800 x 600 x 3 samples: every 14th is examined; sample 14 is one of them.
    out = on_levels(a)
    out[14] += np.float32(0.3 / 255)
    return out


@pytest.mark.parametrize("starless, stars, warning", [
    (on_levels, on_levels, "the starless and stars images have " + EIGHT_BITS),
    (None, on_levels, "the stars image has " + EIGHT_BITS),
    (on_levels, None, "the starless image has " + EIGHT_BITS),
    # A fifth of a thousandth of a level off is not on the levels.
    (lambda a: on_levels(a, 0.002), None, None),
    (sample_14_off, None, None),
])
def test_inputs_that_look_8_bit(picture, tmp_path, starless, stars, warning):
    paths = {}
    for key, edit in (("starless", starless), ("stars", stars)):
        original = picture / f"{key}.f32"
        if edit is None:
            paths[key] = str(original)
        else:
            edited = tmp_path / f"{key}.f32"
            edited.write_bytes(edit(np.fromfile(original, "<f4")).tobytes())
            paths[key] = str(edited)
    out = prepare(picture, depth_planes=False, **paths)
    assert out["ok"], out
    found = [w for w in texts(out, "warning") if EIGHT_BITS in w]
    assert found == ([warning] if warning else [])


def test_errors_of_the_inputs(picture):
    out = prepare(picture, cd=[[0.0, 0.0], [0.0, 0.0]])
    assert out["error"] == "the plate solution's scale (0 arcsec a pixel) is unusable"
    out = prepare(picture, focus=[900.0, 10.0])
    assert not out["ok"] and "outside the 800x600 image" in out["error"]
    out = prepare(picture, named_distances=[[" NGC 99 ", 300.0]])
    assert out["error"] == "no catalogued object is named  NGC 99 "


# 15 % of the 400-pc background is 60 pc: a nebula that far from it is a plane of its own.
@pytest.mark.parametrize("distance", [900.0, 460.0, 340.0])
def test_a_nebula_named_by_the_caller_takes_the_given_distance(picture, distance):
    out = prepare(picture, named_distances=[["NGC 10", distance]])
    assert out["ok"], out
    p = {q["name"]: q for q in out["summary"]["planes"]}["NGC 10"]
    assert (p["distance"], p["basis"]) == (distance, "given")


def test_catalogued_nebulae_at_their_exact_limits(picture, tmp_path):
    # At 1/1024 degree a pixel (3.515625 arcseconds) semi-major radii come out exact. Nebulae
    # take 12 px up to 0.6 of the image's shorter side (360 px); a nebula whose centre lies in an
    # accepted one is a plane of its own at 15 % of that one's distance from it, or more.
    cd = [[-1.0 / 1024, 0.0], [0.0, 1.0 / 1024]]
    w = WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = CRVAL
    w.wcs.crpix = [CRPIX[0] + 1, CRPIX[1] + 1]
    w.wcs.cd = cd

    def nebula(name, x, y, a):
        ra, dec = w.wcs_pix2world([[x, y]], 0)[0]
        return {"kind": 3, "ra": float(ra), "dec": float(dec), "name": name, "common_name": "",
                "id": "obj:" + name.lower().replace(" ", ""), "source": "test",
                "major": a * 2 * 3.515625 / 60.0}

    placed = [("NGC 31", 600, 150, 12), ("NGC 32", 400, 300, 360), ("NGC 33", 400, 300, 384),
              ("NGC 34", 420, 300, 16), ("NGC 35", 200, 400, 11.5), ("NGC 36", 380, 320, 20)]
    objects = [nebula(*p) for p in placed]
    # Each nebula glows on the far field, so that its light profile gives it a region.
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)
    glow = sum(0.1 * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * (a / 2) ** 2))
               for _, x, y, a in placed)
    starless = np.fromfile(picture / "starless.f32", "<f4").reshape(H, W, 3) + glow[..., None]
    (tmp_path / "starless.f32").write_bytes(starless.astype("<f4").tobytes())
    section = v3.build(objects)
    (tmp_path / "objects.bin").write_bytes(section)
    (tmp_path / "object-distances.bin").write_bytes(distances.build(
        hashlib.sha256(section).digest(), "test", [("survey", "", "", "")], []))
    given = [["NGC 31", 2000.0], ["NGC 32", 800.0], ["NGC 33", 2000.0], ["NGC 34", 920.0],
             ["NGC 35", 2000.0], ["NGC 36", 900.0]]
    out = prepare(picture, objects=str(tmp_path / "objects.bin"), cd=cd, focus=[10.0, 10.0],
                  starless=str(tmp_path / "starless.f32"), named_distances=given)
    assert out["ok"], out
    mentioned = {name for name, _ in given
                 if any(f"depth plane {name} " in e[1] for e in out["events"])}
    assert mentioned == {"NGC 31", "NGC 32", "NGC 34"}, [e[1] for e in out["events"]]


@pytest.mark.parametrize("count, listed", [
    (5, "NGC 41, NGC 42, NGC 43, NGC 44, NGC 45"),
    (6, "NGC 41, NGC 42, NGC 43, NGC 44, NGC 45, ..."),
])
def test_the_note_names_the_first_five_galaxies_lifted(picture, tmp_path, count, listed):
    spots = [(100, 100), (300, 100), (500, 100), (700, 100), (100, 500), (300, 500)][:count]
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)
    glow = sum(0.4 * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * 6.0 ** 2)) for x, y in spots)
    starless = np.fromfile(picture / "starless.f32", "<f4").reshape(H, W, 3) + glow[..., None]
    (tmp_path / "starless.f32").write_bytes(starless.astype("<f4").tobytes())
    # Largest first: NGC 41 is the largest.
    section = v3.build([obj(f"NGC {41 + i}", 0, x, y, 21 - i) for i, (x, y) in enumerate(spots)])
    (tmp_path / "objects.bin").write_bytes(section)
    (tmp_path / "object-distances.bin").write_bytes(distances.build(
        hashlib.sha256(section).digest(), "test", [("survey", "", "", "")], []))
    out = prepare(picture, objects=str(tmp_path / "objects.bin"), depth_planes=False,
                  starless=str(tmp_path / "starless.f32"))
    assert out["ok"], out
    assert out["summary"]["galaxies_lifted"] == [f"NGC {41 + i}" for i in range(count)]
    assert f"{count} galaxies lifted onto the far field: {listed}" in texts(out, "note")


def test_a_closed_outline_of_three_vertices_gives_a_nebula_its_region(picture, tmp_path):
    # NGC 10 outlined by a triangle of 9100 px: its plane covers the triangle, not the extent
    # its light profile would give.
    corners = astropy_wcs().wcs_pix2world([[150, 250], [290, 250], [220, 380]], 0)
    section = v3.build(OBJECTS)
    outline = {"id": "obj:ngc10", "sources": [], "relations": [], "selections": [],
               "geometries": [{"id": "g", "record_id": "obj:ngc10", "kind": 3, "subkind": 2,
                               "shape": ("contours", None, [(True, 0, 3)])}]}
    records = [v4.details(outline) if o["id"] == "obj:ngc10" else b"" for o in OBJECTS]
    index, data = v4.detail_sections(records)
    (tmp_path / "objects.bin").write_bytes(v4.build([
        v4.canonical_section(section, len(OBJECTS)), index, data,
        v4.vertex_section([tuple(map(float, c)) for c in corners])]))
    (tmp_path / "object-distances.bin").write_bytes(
        (picture / "object-distances.bin").read_bytes())
    out = prepare(picture, objects=str(tmp_path / "objects.bin"))
    assert out["ok"], out
    p = {q["name"]: q for q in out["summary"]["planes"]}["NGC 10"]
    assert p["coverage"] == pytest.approx(9100 / (W * H), rel=0.05)


def test_prepare_ends_by_filming_the_prepared_scene(picture):
    out = prepare(picture, film=True)
    assert out["ok"], out
    assert out["polls"] >= 4
    assert out["background_distance_pc"] == 400.0
    assert out["galaxies_lifted"] == ["NGC 11"]
    assert out["flying_stars"] == out["prepared_flying"] > 0
    out = prepare(picture, film=True, stop_at=2)
    assert (out["ok"], out["error"], out["polls"]) == (False, "stopped before finishing", 2)


def test_a_missing_object_catalog(picture):
    missing = picture / "missing" / "objects.bin"
    out = prepare(picture, objects=str(missing), named_distances=[["NGC 10", 900.0]])
    assert out["error"] == ("distances given by object name need the object catalog (run the "
                            f"quorb data setup step): object catalog {missing} does not exist")
    out = prepare(picture, objects=str(missing))
    assert out["ok"], out
    assert texts(out, "warning") == [
        f"no catalogued nebulae as depth planes: they need the object catalog: object catalog "
        f"{missing} does not exist"]
