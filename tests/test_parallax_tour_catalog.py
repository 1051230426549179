"""Automatic tour planning on an object catalog written by the tools/ writer, the objects placed
at chosen pixels with astropy: which objects are visited, in which order, and the stops."""
import json
import sys

import numpy as np
from astropy.wcs import WCS

from _tools import REPO, requires, run_tool, tool_path

sys.path.insert(0, str(REPO / "tools"))
import write_object_legacy as legacy  # noqa: E402

TOOL = tool_path("quorb_parallax", "quorb_parallax_render_tool")
pytestmark = requires(TOOL)

WIDTH, HEIGHT = 1000, 800
CRVAL = [150.0, 30.0]
CRPIX = [499.5, 399.5]  # 0-based
SCALE = 10.0 / 3600.0
CD = [[-SCALE, 0.0], [0.0, SCALE]]


def sky(x, y):
    w = WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = CRVAL
    w.wcs.crpix = [CRPIX[0] + 1, CRPIX[1] + 1]
    w.wcs.cd = np.array(CD)
    ra, dec = w.wcs_pix2world([[x, y]], 0)[0]
    return float(ra), float(dec)


# (kind, pixel x, y, magnitude, major axis arcmin, name, common name)
OBJECTS = [
    (3, 500, 292, 4.0, 10.0, "M 42", "Orion Nebula"),
    (0, 562, 544, 10.0, 4.0, "NGC 2000", ""),
    (3, 313, 544, float("nan"), 2.0, "IC 5", ""),
    (9, 480, 420, 3.0, 1.0, "HD 100", ""),       # a catalogued star: never a target
    (13, 700, 300, 5.0, 3.0, "", ""),            # kind 13: never a target
    (5, 800, 150, float("nan"), 3.0, "LDN 5", ""),  # scores 0.3: below the threshold
    (1, 500, 10, 5.0, 3.0, "M 1", ""),           # too near the top edge
]


def plan(tmp_path, **request):
    catalog = tmp_path / "objects.bin"
    records = []
    for kind, x, y, mag, major, name, common in OBJECTS:
        ra, dec = sky(x, y)
        records.append(legacy.record(kind, ra, dec, magnitude=mag, major=major, minor=major,
                                     name=name, common_name=common))
    catalog.write_bytes(legacy.build(records))
    job = {"catalog": str(catalog), "crval": CRVAL, "crpix": CRPIX, "cd": CD, "width": WIDTH,
           "height": HEIGHT, "frame": [640, 360], "hold": 2.0, "motion": 1.0, **request}
    path = tmp_path / "job.json"
    path.write_text(json.dumps(job))
    return run_tool(TOOL, "tour", path)


def test_targets_and_visiting_order(tmp_path):
    tour = plan(tmp_path)
    assert "error" not in tour, tour
    stops = tour["stops"]
    names = [s["name"] for s in stops]
    # Whole image first and last; nearest-neighbour order M 42, NGC 2000, IC 5 is improved by
    # reversing the last two, which shortens the round trip.
    assert names[0] is None and names[-1] is None
    assert [n for n in names if n is not None] == ["M 42 (Orion Nebula)", "IC 5", "NGC 2000"]
    assert tour["focus_name"] == "M 42 (Orion Nebula)"
    assert abs(tour["focus"][0] - 500) < 1e-6 and abs(tour["focus"][1] - 292) < 1e-6
    named = [s for s in stops if s["name"] is not None]
    assert all(s["title"] == s["name"] for s in named)
    # The three best targets hold one and a half times as long; the opening stop holds `hold`.
    assert stops[0]["hold"] == 2.0 and stops[0]["focus"] is None
    assert all(s["hold"] == 3.0 for s in named)


def test_a_count_lifts_the_threshold_and_caps(tmp_path):
    one = plan(tmp_path, targets=1)
    assert [s["name"] for s in one["stops"] if s["name"]] == ["M 42 (Orion Nebula)"]
    four = plan(tmp_path, targets=4)
    assert sorted(s["name"] for s in four["stops"] if s["name"]) == [
        "IC 5", "LDN 5", "M 42 (Orion Nebula)", "NGC 2000"]


def test_missing_catalog_and_bad_request(tmp_path):
    job = {"catalog": str(tmp_path / "none.bin"), "crval": CRVAL, "crpix": CRPIX, "cd": CD,
           "width": WIDTH, "height": HEIGHT, "frame": [640, 360]}
    path = tmp_path / "job.json"
    path.write_text(json.dumps(job))
    out = run_tool(TOOL, "tour", path)
    assert out["error"].startswith(
        "planning a tour needs the object catalog (fetch it with quorb.fetch_catalogs): ")
    assert "none.bin" in out["error"]
    assert plan(tmp_path, targets=0)["error"] == (
        "an automatic tour needs a target, and a hold and motion of at least 0")
    assert plan(tmp_path, frame=[640, 15])["error"] == (
        "the frame's sides must be even and at least 16")
