"""The field step of the parallax scene through the test-only parallax tool: Gaia distances and
Hipparcos stars online from a fake TAP server (real-shaped Gaia archive and VizieR answers), the
second run from the answer cache without a request, and offline from a star-distance file."""
import json
import re
import sys
import threading
import urllib.parse

import numpy as np
import pytest

from _http_server import Fault, serve
from _tools import REPO, requires, run_tool, tool_path

sys.path.insert(0, str(REPO / "tools"))
from write_star_distances import write_star_distances  # noqa: E402

TOOL = tool_path("quorb_parallax")
pytestmark = requires(TOOL)

GAIA_HEADER = ("ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,"
               "parallax,parallax_error,r_med_geo,r_lo_geo,r_hi_geo")
HIP_HEADER = '"HIP","RArad","DErad","Plx","e_Plx","Hpmag","pmRA","pmDE"'
ESA_SYNC = "/tap-server/tap/sync"
VIZIER_SYNC = "/TAPVizieR/tap/sync"

# 1000 x 800 pixels at 20 arcseconds per pixel: 4 x 3 sub-cones of about 1.6 degrees.
SCALE = 20.0 / 3600.0
FIELD = {"crval": [83.6, 22.0], "crpix": [500.0, 400.0], "cd": [[-SCALE, 0.0], [0.0, SCALE]],
         "width": 1000, "height": 800}


def circle(body):
    query = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))["QUERY"]
    m = re.search(r"CIRCLE\('ICRS', ([^,]+), ([^,]+), ([^)]+)\)", query)
    return tuple(float(v) for v in m.groups())


class Sky:
    """The Gaia archive answering each cone with a star at its centre and one star shared by all
    cones, and VizieR answering the Hipparcos cone."""

    def __init__(self, server):
        self.cones = []
        self.lock = threading.Lock()
        server.faults[ESA_SYNC] = Fault(handler=self.gaia)
        server.faults[VIZIER_SYNC] = Fault(handler=self.hipparcos)

    def gaia(self, method, body):
        ra, dec, radius = circle(body)
        with self.lock:
            self.cones.append((ra, dec, radius))
        rows = [f"{ra!r},{dec!r},1.5,-2.25,11.0,11.4,10.5,3.1,0.02,322.5,310.0,335.25",
                "83.6,22.0,,,9.0,,,,,,,"]
        return Fault(body=("\r\n".join([GAIA_HEADER] + rows) + "\r\n").encode())

    def hipparcos(self, method, body):
        rows = ["26727,83.60000000,22.01000000,2.50,0.80,8.1234,-3.50,12.25",
                "26728,83.70000000,21.90000000,,,9.5000,,"]
        return Fault(body=("\n".join([HIP_HEADER] + rows) + "\n").encode())


def field(tmp_path, **request):
    path = tmp_path / "request.json"
    path.write_text(json.dumps({**FIELD, "gaia_cache": str(tmp_path / "cache"), **request}))
    return run_tool(TOOL, "field", path)


def test_online_then_from_the_cache(tmp_path):
    with serve(tmp_path) as server:
        sky = Sky(server)
        services = {"esa": server.url, "gavo": server.url, "vizier": server.url}
        first = field(tmp_path, **services)
        assert first["ok"], first
        assert len(sky.cones) == 12
        notes = [text for kind, text in first["events"]]
        assert re.fullmatch(r"fetching Gaia DR3 distances within \d+\.\d\d deg of "
                            r"\(83\.6000, \+22\.0000\) in 12 cone\(s\)", notes[0])
        assert notes[1:13] == [f"  {n} cone(s) fetched" for n in range(1, 13)]
        # The star every cone answers is kept once.
        assert notes[13] == "13 Gaia stars" and len(first["gaia"]) == 13
        shared = [g for g in first["gaia"] if g[2] == 9.0]
        assert shared == [[83.6, 22.0, 9.0, None, None]]
        centres = sorted((g[0], g[1]) for g in first["gaia"] if g[2] == 11.0)
        assert centres == sorted((c[0], c[1]) for c in sky.cones)
        assert all(g[3] == 322.5 and g[4] == 3.1 for g in first["gaia"] if g[2] == 11.0)
        # Hipparcos: moved from 1991.25 to 2016.0 when both proper motions are there.
        (moved, still) = first["hipparcos"]
        assert moved[0] == 26727 and moved[3] == 2.5 and moved[4] == pytest.approx(8.1234)
        years = 24.75 / 3600000.0
        assert moved[1] == pytest.approx(83.6 - 3.5 * years / np.cos(np.radians(22.01)), abs=1e-12)
        assert moved[2] == pytest.approx(22.01 + 12.25 * years, abs=1e-12)
        assert still[1:3] == [83.7, 21.9] and still[3] is None

        requests = len(server.requests)
        second = field(tmp_path, **services)
        assert len(server.requests) == requests  # no request at all
        assert second["gaia"] == first["gaia"] and second["hipparcos"] == first["hipparcos"]
        (kind, text), = second["events"]
        assert kind == "note" and re.fullmatch(r"13 Gaia stars from .*/cache/gaia-dr3-distances-"
                                               r"83\.6000\+22\.0000-r\d\.\d{4}-g16\.csv", text)
        names = sorted(p.name for p in (tmp_path / "cache").iterdir())
        assert len(names) == 14 and names[-1].startswith("hipparcos-pm-83.6000+22.0000-r")
        assert not [n for n in names if not n.endswith(".csv")]


def test_online_failures(tmp_path):
    with serve(tmp_path) as server:
        Sky(server)
        server.faults[VIZIER_SYNC] = Fault(status=500)
        services = {"esa": server.url, "gavo": server.url, "vizier": server.url}
        out = field(tmp_path, **services)
        assert out["ok"] and len(out["gaia"]) == 13 and out["hipparcos"] == []
        kind, text = out["events"][-1]
        assert kind == "warning"
        assert text.startswith("no Hipparcos distances for the brightest stars: ")
        assert "HTTP 500" in text
    # Nothing listens: the Gaia step fails with the archive's error.
    out = field(tmp_path, esa="http://127.0.0.1:9", gavo="http://127.0.0.1:9", vizier="http://127.0.0.1:9",
                gaia_cache=str(tmp_path / "empty-cache"))
    assert not out["ok"] and out["error"].startswith("Gaia archive query failed: ")


def test_offline_from_a_star_distance_file(tmp_path):
    rng = np.random.default_rng(5)
    n = 3000
    ra = 83.6 + rng.uniform(-4, 4, n)
    dec = 22.0 + rng.uniform(-3, 3, n)
    mag = rng.uniform(4, 17, n)
    dist = np.where(rng.random(n) < 0.2, np.nan, 10 ** rng.uniform(1, 4, n))
    hip = rng.random(n) < 0.05
    path = tmp_path / "star-distances.bin"
    write_star_distances(path, ra, dec, mag, dist, hip, band_count=90, max_mag=17.0)
    out = field(tmp_path, star_distances=str(path), online=True,
                esa="http://127.0.0.1:9", vizier="http://127.0.0.1:9")
    assert out["ok"], out
    (kind, text), = out["events"]
    assert kind == "note" and text == (f"{len(out['gaia'])} Gaia and {len(out['hipparcos'])} "
                                       f"Hipparcos stars from {path}")
    assert all(g[2] <= 16.0 for g in out["gaia"])
    assert len(out["gaia"]) > 100 and len(out["hipparcos"]) > 5
    # A file one magnitude too shallow, offline: only the warning.
    write_star_distances(path, ra, dec, mag, dist, hip, band_count=90, max_mag=15.0)
    out = field(tmp_path, star_distances=str(path), online=False)
    assert out["ok"] and out["gaia"] == [] and out["hipparcos"] == []
    assert out["events"] == [["warning", "no star distance file deep enough for the field, and "
                                         "fetching online is off: every star sits at one distance"]]
