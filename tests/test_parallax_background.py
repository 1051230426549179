"""Background distance at the focus point and the galaxies to lift, through the parallax tool,
on object catalogs and distance files written by the tools/ writers and placed with astropy."""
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

TOOL = tool_path("quorb_parallax")
pytestmark = requires(TOOL)

WIDTH, HEIGHT = 2000, 1500  # diagonal 2500 px: a twentieth is 125 px, 1 % is 25 px
SCALE = 2.0 / 3600.0  # 2 arcseconds per pixel
CD = [[-SCALE, 0.0], [0.0, SCALE]]
CRVAL = [150.0, 30.0]
CRPIX = [1000.0, 750.0]


def sky(x, y):
    w = WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = CRVAL
    w.wcs.crpix = [CRPIX[0] + 1, CRPIX[1] + 1]
    w.wcs.cd = CD
    ra, dec = w.wcs_pix2world([[x, y]], 0)[0]
    return float(ra), float(dec)


def obj(name, kind, x, y, major_px=0.0, minor_px=None, common="", ident=None):
    ra, dec = sky(x, y)
    o = {"kind": kind, "ra": ra, "dec": dec, "name": name, "common_name": common,
         "id": ident or "obj:" + name.lower().replace(" ", ""), "source": "test"}
    if major_px:
        o["major"] = major_px * 2 * 2.0 / 60.0  # diameter in arcminutes at 2"/px
        if minor_px is not None:
            o["minor"] = minor_px * 2 * 2.0 / 60.0
    return o


OBJECTS = [
    # Around (500, 500): a large galaxy holding a smaller nebula (not tiny: 30 px >= 25 px).
    obj("NGC 1", 0, 500, 500, 300, common="Bright Galaxy"),
    obj("NGC 2", 3, 505, 500, 30),
    # Around (1500, 1000): a galaxy holding a tiny nebula (20 px < 25 px): the galaxy wins.
    obj("NGC 3", 0, 1500, 1000, 200),
    obj("NGC 4", 3, 1500, 1000, 20),
    # Point-like objects near (1500, 300): 75 px (3 %) and 150 px (6 %) from the focus.
    obj("PN 5", 4, 1575, 300),
    obj("PN 6", 4, 1350, 300),
    # Galaxies for the lifting choice: too small, and inside 1.5 x NGC 3's ellipse.
    obj("NGC 7", 0, 1000, 1300, 3.9),
    obj("NGC 8", 0, 1650, 1100, 10),
    obj("NGC 9", 0, 200, 1300, 8),
    # Not a galaxy (kind 1), large enough and free: never lifted.
    obj("NGC 12", 1, 1000, 100, 20),
]
SOURCES = [("survey", "", "", "")]
ENTRIES = [  # sorted by identifier, as the format requires
    {"id": "obj:ngc1", "distance": 7.5e5, "basis": 2},
    {"id": "obj:ngc2", "distance": 412.0, "basis": 0},
    {"id": "obj:pn5", "distance": 1500.0, "basis": 1},
]


@pytest.fixture
def catalog(tmp_path):
    section = v3.build(OBJECTS)
    (tmp_path / "objects.bin").write_bytes(section)
    (tmp_path / "object-distances.bin").write_bytes(
        distances.build(hashlib.sha256(section).digest(), "test", SOURCES, ENTRIES))
    return tmp_path


def ask(tmp_path, focus, **extra):
    request = {"objects": str(tmp_path / "objects.bin"), "crval": CRVAL, "crpix": CRPIX,
               "cd": CD, "width": WIDTH, "height": HEIGHT, "focus": focus, **extra}
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))
    out = run_tool(TOOL, "target", path)
    assert out["ok"], out
    return out["results"]


def test_the_most_specific_object_around_the_focus_gives_the_distance(catalog):
    r = ask(catalog, [[500, 500], [1500, 1000], [1500, 300], [1425, 300], [100, 100]])
    assert r[0]["target"] == ["NGC 2", 412.0, "measured"]
    # The tiny nebula loses to the galaxy, which has only its kind's typical distance.
    assert r[1]["target"][0] == "NGC 3" and r[1]["target"][2] == "kind-default"
    assert r[2]["target"] == ["PN 5", 1500.0, "contained"]
    # 75 px from both point-like objects: the first met stays on a tie.
    assert r[3]["target"][0] in ("PN 5", "PN 6")
    assert r[4]["target"] is None
    # 110 px (4.4 % of the diagonal) from the nearest object: still within a twentieth.
    assert ask(catalog, [[1460, 300]])[0]["target"][0] == "PN 6"
    # Away from NGC 2, inside NGC 1: the galaxy and its two names.
    r = ask(catalog, [[300, 500]])
    assert r[0]["target"] == ["NGC 1 (Bright Galaxy)", 7.5e5, "host-galaxy"]


def test_a_distance_given_by_name_wins_over_the_file(catalog):
    r = ask(catalog, [[500, 500]], given={"obj:ngc2": 99.0})
    assert r[0]["target"] == ["NGC 2", 99.0, "given"]


def test_galaxies_to_lift(catalog):
    r = ask(catalog, [[500, 500], [1500, 1000]])
    names = [g[0] for g in r[0]["galaxies"]]
    # Largest first; NGC 1 holds the focus (inside twice its ellipse); NGC 7 is under 4 px;
    # NGC 8 lies inside 1.5 times NGC 3's ellipse.
    assert names == ["NGC 3", "NGC 9"]
    g = r[0]["galaxies"][0]
    np.testing.assert_allclose(g[1:3], [1500, 1000], atol=1e-6)
    assert g[3] == pytest.approx(200.0, rel=1e-5)
    # With the focus on NGC 3, NGC 1 is lifted and NGC 8 is then free.
    assert [g[0] for g in r[1]["galaxies"]] == ["NGC 1", "NGC 8", "NGC 9"]


# At 1/1024 degree a pixel (3.515625 arcseconds) sizes in pixels come out exact, and an object
# at the reference point lands exactly on the reference pixel (1000, 750).
EXACT_CD = [[-1.0 / 1024, 0.0], [0.0, 1.0 / 1024]]


def exact_obj(name, kind, ra, major_px=0.0):
    o = {"kind": kind, "ra": ra, "dec": 30.0, "name": name, "common_name": "",
         "id": "obj:" + name.lower().replace(" ", ""), "source": "test"}
    if major_px:
        o["major"] = major_px * 2 * 3.515625 / 60.0
    return o


@pytest.mark.parametrize("ra, focus, galaxies, target", [
    # A galaxy of exactly 4 px in semi-major radius is lifted.
    (150.0, [100, 100], ["NGC 21"], None),
    # A focus exactly on twice a galaxy's ellipse keeps it on the far field; just outside, not.
    (160.0, [1016, 750], [], "NGC 22"),
    (160.0, [1017, 750], ["NGC 22"], "NGC 22"),
    # A point-like object exactly a twentieth of the diagonal (125 px) away gives the distance.
    (170.0, [1125, 750], [], "PN 23"),
])
def test_exact_limits_of_the_galaxies_and_the_focus_object(tmp_path, ra, focus, galaxies,
                                                           target):
    section = v3.build([exact_obj("NGC 21", 0, 150.0, 4.0), exact_obj("NGC 22", 0, 160.0, 8.0),
                        exact_obj("PN 23", 4, 170.0)])
    (tmp_path / "objects.bin").write_bytes(section)
    (tmp_path / "object-distances.bin").write_bytes(distances.build(
        hashlib.sha256(section).digest(), "test", SOURCES,
        [{"id": "obj:pn23", "distance": 900.0, "basis": 0}]))
    r = ask(tmp_path, [focus], crval=[ra, 30.0], cd=EXACT_CD)[0]
    assert [g[0] for g in r["galaxies"]] == galaxies
    if galaxies:
        assert r["galaxies"][0][1:4] == [1000.0, 750.0, 4.0 if ra == 150.0 else 8.0]
    assert (r["target"] and r["target"][0]) == target


def test_missing_and_mismatched_files(catalog, tmp_path_factory):
    # A distance file of another catalog build.
    (catalog / "object-distances.bin").write_bytes(
        distances.build(b"\x11" * 32, "other", SOURCES, ENTRIES))
    r = ask(catalog, [[500, 500]])
    text = r[0]["target"]["error"]
    assert text.startswith("object catalog query failed: the object distance file was built for "
                           "object catalog " + "11" * 32 + ", but this object catalog is ")
    # No distance file at all: no result, no error.
    (catalog / "object-distances.bin").unlink()
    assert ask(catalog, [[500, 500]])[0]["target"] is None
    # A broken catalog is an open error naming the path.
    (catalog / "objects.bin").write_bytes(b"QUORBOB9")
    request = {"objects": str(catalog / "objects.bin"), "crval": CRVAL, "crpix": CRPIX, "cd": CD,
               "width": WIDTH, "height": HEIGHT, "focus": [[1, 1]]}
    (catalog / "r.json").write_text(json.dumps(request))
    out = run_tool(TOOL, "target", catalog / "r.json")
    assert out == {"ok": False, "error": f"failed to open {catalog / 'objects.bin'}: "
                                         "not a quorb object catalog"}
