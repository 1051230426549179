"""Sky-survey queries against a fake TAP/UWS server on 127.0.0.1, through the test-only tool: the
synchronous client, the Hipparcos cone, asynchronous jobs, Gaia photometry and distance cones;
and the offline pieces (form encoding, ADQL numbers and texts, sub-cones, merging) against
independent oracles."""
import functools
import re
import subprocess
import time
import urllib.parse

import numpy as np
import pytest

import _tools
from _http_server import Fault, serve

TOOL = _tools.tool_path("quorb_sources")
pytestmark = _tools.requires(TOOL)
run_tool = functools.partial(_tools.run_tool, TOOL, check=False)

GAIA_DIST_HEADER = ("ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,"
                    "parallax,parallax_error,r_med_geo,r_lo_geo,r_hi_geo")
GAIA_PHOT_HEADER = ("ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,ruwe")
HIP_HEADER = '"HIP","RArad","DErad","Plx","e_Plx","Hpmag","pmRA","pmDE"'
INVALID_CONE = ("Gaia cone search needs a finite centre, a radius in (0, 90] degrees, and a finite "
                "magnitude limit")
ESA_SYNC, ESA_ASYNC = "/tap-server/tap/sync", "/tap-server/tap/async"
GAVO_SYNC, GAVO_ASYNC = "/tap/sync", "/tap/async"
VIZIER_SYNC = "/TAPVizieR/tap/sync"


def dist_row(ra, dec, g=12.5):
    return f"{float(ra)!r},{float(dec)!r},1.5,-2.25,{g},{g + 0.4},{g - 0.5},3.1,0.02,322.5,310.0,335.25"


def dist_csv(rows):
    return ("\r\n".join([GAIA_DIST_HEADER] + rows) + "\r\n").encode()


@pytest.fixture
def tap(tmp_path):
    with serve(tmp_path) as server:
        yield server


def services(server):
    return ["--esa", server.url, "--gavo", server.url, "--vizier", server.url]


def form(body):
    return urllib.parse.parse_qsl(body, keep_blank_values=True)


def query_of(body):
    return dict(form(body))["QUERY"]


def circle(query):
    """The (ra, dec, radius) numbers of the CIRCLE of an ADQL text."""
    m = re.search(r"CIRCLE\('ICRS', ([^,]+), ([^,]+), ([^)]+)\)", query)
    return tuple(float(v) for v in m.groups())


def script_job(server, base, job="/jobs/7", phases=(b"COMPLETED",), result=b"", error=b""):
    """An asynchronous TAP service below `base`: submission redirects to `job`."""
    server.faults[base] = Fault(redirect=server.url + job, redirect_status=303)
    server.faults[job] = Fault(body=b"<uws:job/>")
    server.faults[job + "/phase"] = Fault(sequence=list(phases))
    server.faults[job + "/results/result"] = Fault(body=result)
    server.faults[job + "/error"] = Fault(body=error)


# --- offline: encoding, numbers, queries, geometry, merging --------------------------------------

def test_form_encoding_matches_whatwg_on_every_byte():
    for data in (bytes(range(256)), "SELECT ra FROM t WHERE x <= 1 AND s = 'é~'".encode()):
        expected = urllib.parse.quote_plus(data, safe="*").replace("~", "%7E")
        assert run_tool("form", data.hex())["text"] == expected


def test_adql_numbers_are_the_shortest_plain_decimals():
    rng = np.random.default_rng(7)
    f64 = [83.8221, 1.0, 5e-7, -0.0, 370.0, 1e-12, 123456789.125, -45.000001]
    f64 += list(rng.uniform(-400, 400, 40)) + list(10.0 ** rng.uniform(-9, 6, 40))
    got = run_tool("numbers", "f64", *[float(v).hex() for v in f64])
    assert got == [np.format_float_positional(np.float64(v), unique=True, trim="-") for v in f64]
    f32 = [np.float32(16.1), np.float32(15), np.float32(-0.3)] + list(
        rng.uniform(5, 21, 40).astype(np.float32))
    got = run_tool("numbers", "f32", *[float(v).hex() for v in f32])
    assert got == [np.format_float_positional(v, unique=True, trim="-") for v in f32]
    assert got[:2] == ["16.1", "15"]


def test_generated_queries_parse_as_adql():
    adql = pytest.importorskip("queryparser.adql")
    texts = run_tool("queries", 370, -5.3911, 5e-7, 16.1)
    assert "CIRCLE('ICRS', 370, -5.3911, 0.0000005)" in texts["hipparcos"]
    assert texts["photometry_esa"].endswith("phot_g_mean_mag <= 16.1 ORDER BY phot_g_mean_mag")
    # The parser reserves the word "external" (the ESA distance schema); the template is the
    # same as the mirror's, which is parsed here.
    for name in ("hipparcos", "photometry_esa", "photometry_gavo", "distance_gavo"):
        adql.ADQLQueryTranslator(texts[name]).to_mysql()


@pytest.mark.parametrize("ra,dec,radius", [(0.1, 0.0, 1.0), (10.0, 89.5, 1.0), (200.0, -45.0, 3.0),
                                           (359.9, 60.0, 10.0), (45.0, -89.9, 0.5)])
def test_sub_cones_lie_on_the_tangent_plane(ra, dec, radius):
    from astropy.wcs import WCS
    w = WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = [ra, dec]
    w.wcs.crpix = [1.0, 1.0]
    w.wcs.cdelt = [1.0, 1.0]
    d = np.degrees(radius * 0.5 * 0.017453292519943295)
    got = run_tool("subcones", ra, dec, radius)
    for (sx, sy), (sra, sdec, srad) in zip([(-1, -1), (1, -1), (-1, 1), (1, 1)], got):
        wra, wdec = w.wcs_pix2world([[sx * d, sy * d]], 0)[0]
        dra = (sra - wra + 180.0) % 360.0 - 180.0
        assert abs(dra) < 1e-9 and abs(sdec - wdec) < 1e-9
        assert 0.0 <= sra < 360.0
        assert srad == pytest.approx(radius * 0.7071067811865476 * 1.02, rel=1e-15)


def greedy_unique(ra, dec):
    """Indices kept when each row is dropped if an earlier kept row lies within 1e-5 degree."""
    from astropy import units as u
    from astropy.coordinates import SkyCoord, search_around_sky
    c = SkyCoord(ra * u.deg, dec * u.deg)
    i, j, _, _ = search_around_sky(c, c, 1e-5 * u.deg)
    earlier = {}
    for a, b in zip(i, j):
        if b < a:
            earlier.setdefault(a, []).append(b)
    kept = np.zeros(len(ra), bool)
    for k in range(len(ra)):
        kept[k] = not any(kept[b] for b in earlier.get(k, []))
    return np.flatnonzero(kept)


def random_pieces(rng, n, pieces, centre=(150.0, 30.0), spread=1.0):
    """`pieces` CSV texts over `n` random stars; about a third of the stars appear in two pieces,
    moved by at most 3e-6 degree."""
    ra = centre[0] + rng.uniform(-spread, spread, n)
    dec = centre[1] + rng.uniform(-spread, spread, n)
    rows = []
    for k in range(n):
        owners = rng.choice(pieces, size=2 if rng.random() < 0.33 else 1, replace=False)
        for o in owners:
            jr, jd = rng.uniform(-2e-6, 2e-6, 2)
            rows.append((int(o), ra[k] + jr, dec[k] + jd, k))
    texts = [[GAIA_DIST_HEADER] for _ in range(pieces)]
    order = []
    for p in range(pieces):
        for o, r, d, k in rows:
            if o == p:
                texts[p].append(dist_row(r, d))
                order.append((r, d))
    return ["\n".join(t) + "\n" for t in texts], np.array(order)


def test_merge_matches_search_around_sky(tmp_path):
    rng = np.random.default_rng(11)
    texts, rows = random_pieces(rng, 3000, 4)
    files = []
    for k, t in enumerate(texts):
        files.append(tmp_path / f"p{k}.csv")
        files[-1].write_text(t)
    run_tool("merge", tmp_path / "out.csv", *files)
    lines = (tmp_path / "out.csv").read_text().splitlines()
    assert lines[0] == GAIA_DIST_HEADER
    kept = greedy_unique(rows[:, 0], rows[:, 1])
    assert len(kept) == 3000
    want = [dist_row(rows[k, 0], rows[k, 1]) for k in kept]
    assert lines[1:] == want


# --- synchronous client ---------------------------------------------------------------------------

def test_sync_query_sends_the_form_and_returns_the_text(tap):
    tap.faults["/q"] = Fault(body=b"a,b\n1,\xff2\n")
    endpoint = tap.url + "/q"
    assert run_tool("sync", endpoint, "SELECT * FROM t WHERE x = 'a b'") == {"text": "a,b\n1,\ufffd2\n"}
    assert run_tool("sync", endpoint, "SELECT 1", 200000)["text"].startswith("a,b")
    first, second = tap.requests
    assert form(first.body) == [("REQUEST", "doQuery"), ("LANG", "ADQL"), ("FORMAT", "csv"),
                                ("QUERY", "SELECT * FROM t WHERE x = 'a b'")]
    assert "QUERY=SELECT+*+FROM+t+WHERE+x+%3D+%27a+b%27" in first.body
    assert [k for k, _ in form(second.body)] == ["REQUEST", "LANG", "FORMAT", "MAXREC", "QUERY"]
    assert dict(form(second.body))["MAXREC"] == "200000"
    assert first.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert first.headers["User-Agent"] == "quorb-sources/0.4.0"


def test_sync_query_failures(tap):
    tap.faults["/missing"] = Fault(status=404, body=b"x" * 100000)
    tap.faults["/moved"] = Fault(redirect=tap.url + "/final")
    tap.faults["/final"] = Fault(body=b"ra,dec\n")
    tap.faults["/slow"] = Fault(delay=1.5, body=b"late")
    tap.faults["/big"] = Fault(body=b"x" * 5000)
    assert run_tool("sync", tap.url + "/missing", "q")["error"] == tap.url + "/missing returned HTTP 404"
    assert run_tool("sync", tap.url + "/moved", "q") == {"text": "ra,dec\n"}
    slow = run_tool("--sync-timeout-ms", 300, "sync", tap.url + "/slow", "q")
    assert slow["error"].startswith(f"failed to fetch {tap.url}/slow: ") and slow["timed_out"]
    assert "timed out" in slow["error"]
    big = run_tool("--csv-cap", 4096, "sync", tap.url + "/big", "q")
    assert big["error"] == (f"failed to fetch {tap.url}/big: the answer is longer than the limit "
                            "of 4096 bytes")
    assert run_tool("--csv-cap", 5000, "sync", tap.url + "/big", "q") == {"text": "x" * 5000}
    bad = run_tool("sync", "ftp://127.0.0.1/x", "q")
    assert bad["error"].startswith("failed to fetch ftp://127.0.0.1/x: ")


# --- Hipparcos ------------------------------------------------------------------------------------

def test_hipparcos_cone(tap):
    answer = (HIP_HEADER + "\n32349,101.28715539,-16.71611582,379.21,1.58,-1.0876,-546.01,-1223.07\n")
    tap.faults[VIZIER_SYNC] = Fault(body=answer.encode())
    got = run_tool(*services(tap), "hipparcos", 370, -16.7, 90)
    assert got == {"text": answer}
    (request,) = tap.requests
    assert request.path == VIZIER_SYNC
    assert [k for k, _ in form(request.body)] == ["REQUEST", "LANG", "FORMAT", "QUERY"]
    assert query_of(request.body) == (
        'SELECT HIP, RArad, DErad, Plx, e_Plx, Hpmag, pmRA, pmDE FROM "I/311/hip2" WHERE 1 = '
        "CONTAINS(POINT('ICRS', RArad, DErad), CIRCLE('ICRS', 370, -16.7, 90)) ORDER BY Hpmag")


def test_hipparcos_answers_and_arguments(tap):
    for radius in (90.000001, 0, -1, "nan", "inf"):
        assert run_tool(*services(tap), "hipparcos", 10, 20, radius)["error"] == INVALID_CONE
    assert run_tool(*services(tap), "hipparcos", "nan", 20, 1)["error"] == INVALID_CONE
    assert tap.requests == []
    cases = [(HIP_HEADER + "\n", True), ("HIP,RArad,DErad,Plx,e_Plx,Hpmag\n1,2,3,,,\n", True),
             ("HIP,RArad,DErad,e_Plx,Hpmag,pmRA,pmDE\n1,2,3,4,5,6,7\n", False),
             ("<VOTABLE>error</VOTABLE>", False), ("", False)]
    for answer, ok in cases:
        tap.faults[VIZIER_SYNC] = Fault(body=answer.encode())
        got = run_tool(*services(tap), "hipparcos", 10, 20, 1)
        assert got == ({"text": answer} if ok else
                       {"error": "Hipparcos query response was malformed", "kind": 5,
                        "timed_out": False})
    tap.faults[VIZIER_SYNC] = Fault(status=500)
    assert run_tool(*services(tap), "hipparcos", 10, 20, 1)["error"] == (
        tap.url + VIZIER_SYNC + " returned HTTP 500")
