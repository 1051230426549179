"""Sky-survey queries against a fake TAP/UWS server on 127.0.0.1, through the test-only tool: the
synchronous client, the Hipparcos cone, asynchronous jobs, Gaia photometry and distance cones;
and the offline pieces (form encoding, ADQL numbers and texts, sub-cones, merging) against
independent oracles."""
import functools
import re
import threading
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


@pytest.mark.parametrize("centre", [(150.0, 30.0), (0.0, -40.0)])
def test_merge_matches_search_around_sky(tmp_path, centre):
    rng = np.random.default_rng(11)
    texts, rows = random_pieces(rng, 3000, 4, centre=centre)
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


# --- asynchronous jobs ----------------------------------------------------------------------------

FAST = ["--poll-ms", 50]


def job_posts(server, job="/jobs/7"):
    return [form(b) for b in server.posts(job)]


def test_job_polls_fetches_and_deletes(tap):
    result = (GAIA_PHOT_HEADER + "\n1,2,,,12,12.5,11.5,1.01\n").encode()
    script_job(tap, ESA_ASYNC, phases=[b"QUEUED", b" EXECUTING ", b"COMPLETED\n"], result=result)
    got = run_tool(*services(tap), *FAST, "job", "SELECT 1", "esa")
    assert got == {"text": result.decode()}
    (submission,) = tap.posts(ESA_ASYNC)
    assert form(submission) == [("REQUEST", "doQuery"), ("LANG", "ADQL"), ("FORMAT", "csv"),
                                ("MAXREC", "200000"), ("PHASE", "RUN"), ("QUERY", "SELECT 1")]
    assert tap.count("/jobs/7/phase") == 3
    assert job_posts(tap) == [[("ACTION", "DELETE")]]
    assert tap.requests[-1].method == "POST" and tap.requests[-1].path == "/jobs/7"


@pytest.mark.parametrize("phases,error_doc,detail", [
    ([b"ERROR"], b"  \n ", "failed"),
    ([b"ERROR"], b"<error>bad ADQL</error>\n", "failed: <error>bad ADQL</error>"),
    ([b"ERROR"], b"\xc3\xa9" * 2000, "failed: " + "\u00e9" * 500),
    ([b"QUEUED", b"ABORTED"], b"", "stopped in phase ABORTED"),
    ([b"completed"], b"", "stopped in phase completed"),
    ([b""], b"", "stopped in phase "),
    ([b"H" * 100], b"", "stopped in phase " + "H" * 40),
])
def test_job_end_phases(tap, phases, error_doc, detail):
    script_job(tap, GAVO_ASYNC, phases=phases, error=error_doc)
    got = run_tool(*services(tap), *FAST, "job", "SELECT 1", "gavo")
    assert got["error"] == "Gaia archive query " + detail
    assert job_posts(tap) == [[("ACTION", "DELETE")]]


def test_job_row_cap_and_time_limit(tap):
    rows = "\n".join(["1,2"] * 199999)
    script_job(tap, ESA_ASYNC, result=f"a,b\n{rows}\n  \n\n".encode())
    assert run_tool(*services(tap), *FAST, "job", "q", "esa")["text"].count("\n") == 200002
    script_job(tap, ESA_ASYNC, job="/jobs/8", result=f"a,b\n{rows}\n1,2".encode())
    got = run_tool(*services(tap), *FAST, "job", "q", "esa")
    assert got["error"] == ("Gaia archive query returned its 200000-star limit; use a brighter "
                            "magnitude limit")
    assert job_posts(tap, "/jobs/8") == [[("ACTION", "DELETE")]]
    script_job(tap, ESA_ASYNC, job="/jobs/9", phases=[b"QUEUED"])
    started = time.monotonic()
    got = run_tool(*services(tap), "--poll-ms", 100, "--job-limit-ms", 450, "job", "q", "esa")
    assert got["error"] == "Gaia archive query timed out"
    assert time.monotonic() - started >= 0.45
    assert 5 <= tap.count("/jobs/9/phase") <= 7
    assert job_posts(tap, "/jobs/9") == [[("ACTION", "DELETE")]]


def test_job_not_queued(tap):
    port = tap.url.rsplit(":", 1)[1]
    cases = [(None, tap.url + ESA_ASYNC), (tap.url + ESA_ASYNC + "/", tap.url + ESA_ASYNC + "/"),
             (f"http://localhost:{port}/jobs/1", f"http://localhost:{port}/jobs/1")]
    for location, answered in cases:
        tap.faults.clear()
        if location is None:
            tap.faults[ESA_ASYNC] = Fault(body=b"<uws:job/>")
        else:
            tap.faults[ESA_ASYNC] = Fault(redirect=location, redirect_status=303)
            tap.faults[ESA_ASYNC + "/"] = Fault(body=b"<uws:job/>")
            tap.faults["/jobs/1"] = Fault(body=b"<uws:job/>")
        got = run_tool(*services(tap), *FAST, "job", "q", "esa")
        assert got["error"] == "Gaia archive query was not queued: the archive answered from " + answered
    assert not any(r.path.endswith("/phase") for r in tap.requests)
    assert all(dict(form(b)).get("ACTION") is None for b in tap.posts("/jobs/1"))


def test_job_request_failures_name_their_urls(tap):
    script_job(tap, ESA_ASYNC)
    tap.faults["/jobs/7/phase"] = Fault(status=503)
    job = tap.url + "/jobs/7"
    assert run_tool(*services(tap), *FAST, "job", "q", "esa")["error"] == f"{job}/phase returned HTTP 503"
    tap.faults["/jobs/7/phase"] = Fault(body=b"EXEC", content_length=100)
    cut = run_tool(*services(tap), *FAST, "job", "q", "esa")["error"]
    assert cut.startswith(f"failed to fetch {job}: ") and "phase" not in cut
    tap.faults["/jobs/7/phase"] = Fault(body=b"COMPLETED")
    tap.faults["/jobs/7/results/result"] = Fault(status=410)
    tap.faults["/jobs/7"] = Fault(body=b"<uws:job/>")
    assert run_tool(*services(tap), *FAST, "job", "q", "esa")["error"] == (
        f"{job}/results/result returned HTTP 410")
    tap.faults["/jobs/7/results/result"] = Fault(body=b"a\n" * 3000)
    got = run_tool(*services(tap), *FAST, "--csv-cap", 4000, "job", "q", "esa")
    assert got["error"] == f"failed to fetch {job}: the answer is longer than the limit of 4000 bytes"
    tap.faults[ESA_ASYNC] = Fault(status=500)
    assert run_tool(*services(tap), "job", "q", "esa")["error"] == (
        tap.url + ESA_ASYNC + " returned HTTP 500")
    # A deletion answered 404 changes nothing.
    script_job(tap, ESA_ASYNC, result=b"a,b\n1,2\n")
    tap.faults["/jobs/7"] = Fault(handler=lambda method, body: Fault(
        status=404) if method == "POST" else Fault(body=b"<uws:job/>"))
    assert run_tool(*services(tap), *FAST, "job", "q", "esa") == {"text": "a,b\n1,2\n"}


def test_dropping_a_job_stops_its_requests(tap):
    script_job(tap, ESA_ASYNC, phases=[b"EXECUTING"])
    got = run_tool(*services(tap), "--poll-ms", 50, "--drop-after-ms", 400, "--linger-ms", 300,
                   "job", "q", "esa")
    assert got == {"dropped": True}
    polled = tap.count("/jobs/7/phase")
    assert polled >= 3
    time.sleep(0.3)
    assert tap.count("/jobs/7/phase") == polled
    assert job_posts(tap) == []


# --- Gaia photometry ------------------------------------------------------------------------------

def test_photometry_falls_back_to_the_mirror(tap):
    good = (GAIA_PHOT_HEADER + "\n10.5,20.25,1,2,12.25,12.5,11.75,1.02\n10.6,20.3,,,nan,1,1,1\n")
    script_job(tap, ESA_ASYNC, job="/jobs/esa", result=b"ra,dec,phot_g_mean_mag\n1,2,3\n")
    script_job(tap, GAVO_ASYNC, job="/jobs/gavo", result=good.encode())
    got = run_tool(*services(tap), *FAST, "photometry", 10.5, 20.25, 0.5, 16.1)
    assert got == {"rows": [{"ra": 10.5, "dec": 20.25, "pmra": 1.0, "pmdec": 2.0,
                             "phot_g_mean_mag": 12.25, "phot_bp_mean_mag": 12.5,
                             "phot_rp_mean_mag": 11.75, "ruwe": float(np.float32(1.02))}]}
    esa_query = query_of(tap.posts(ESA_ASYNC)[0])
    gavo_query = query_of(tap.posts(GAVO_ASYNC)[0])
    assert "FROM gaiadr3.gaia_source WHERE" in esa_query and "FROM gaia.dr3lite WHERE" in gavo_query
    assert gavo_query.endswith("CIRCLE('ICRS', 10.5, 20.25, 0.5)) AND phot_g_mean_mag <= 16.1 "
                               "ORDER BY phot_g_mean_mag")
    assert job_posts(tap, "/jobs/esa") == job_posts(tap, "/jobs/gavo") == [[("ACTION", "DELETE")]]


def test_photometry_errors_and_single_service(tap):
    script_job(tap, ESA_ASYNC, job="/jobs/esa", phases=[b"ERROR"], error=b"esa broke")
    tap.faults[GAVO_ASYNC] = Fault(status=502)
    got = run_tool(*services(tap), *FAST, "photometry-csv", 1, 2, 0.1, 15)
    assert got["error"] == "Gaia archive query failed: esa broke"
    tap.requests.clear()
    for args in ([1, 2, 0, 15], [1, 2, 90.000001, 15], [1, 2, "nan", 15], [1, "inf", 1, 15],
                 [1, 2, 1, "nan"], [1, 2, -1, 15]):
        assert run_tool(*services(tap), "photometry-csv", *args)["error"] == INVALID_CONE
    assert tap.requests == []
    script_job(tap, ESA_ASYNC, job="/jobs/esa", result=(GAIA_PHOT_HEADER + "\n").encode())
    assert run_tool(*services(tap), *FAST, "photometry-csv", 400, 100, 90, 15) == {
        "text": GAIA_PHOT_HEADER + "\n"}
    assert "CIRCLE('ICRS', 400, 100, 90)) AND phot_g_mean_mag <= 15 " in query_of(
        tap.posts(ESA_ASYNC)[0])
    assert tap.posts(GAVO_ASYNC) == []


# --- Gaia distance cones --------------------------------------------------------------------------

class Sky:
    """Gaia services (both, synchronous and asynchronous) answering each query by its cone:
    `answer(service, mode, cone)` returns the Fault of a synchronous answer or of a submission
    (a Fault with a body becomes a completed job with that result)."""

    def __init__(self, server, answer):
        self.server, self.answer = server, answer
        self.log = []
        self._lock = threading.Lock()
        for service, sync, submit in (("esa", ESA_SYNC, ESA_ASYNC), ("gavo", GAVO_SYNC, GAVO_ASYNC)):
            server.faults[sync] = Fault(handler=functools.partial(self._sync, service))
            server.faults[submit] = Fault(handler=functools.partial(self._submit, service))

    def _sync(self, service, method, body):
        cone = circle(query_of(body))
        with self._lock:
            self.log.append((service, "sync", cone))
        return self.answer(service, "sync", cone)

    def _submit(self, service, method, body):
        cone = circle(query_of(body))
        with self._lock:
            self.log.append((service, "async", cone))
            job = f"/jobs/{service}{len(self.log)}"
        outcome = self.answer(service, "async", cone)
        if outcome.status is not None:
            return outcome
        script_job(self.server, "/unused", job=job, result=outcome.body)
        return Fault(redirect=self.server.url + job, redirect_status=303)

    def requests(self, mode=None):
        return [entry for entry in self.log if mode is None or entry[1] == mode]


TIMEOUT_DOC = Fault(body=b"\n<VOTABLE><INFO name='QUERY_STATUS' value='ERROR'>Query TIMEOUT "
                         b"after 60 s</INFO></VOTABLE>")
PLAIN_DOC = Fault(body=b"  <VOTABLE><INFO value='ERROR'>syntax error</INFO></VOTABLE>")
CENTRE = (120.0, 30.0, 1.0)


def subcones(cone):
    return [tuple(c) for c in run_tool("subcones", *cone)]


def cone_rows(cone, shared=(120.0, 30.0)):
    """An answer for `cone`: a star at its centre and one shared by every cone."""
    return dist_csv([dist_row(cone[0], cone[1], 11.0), dist_row(*shared, 9.0)])


def distance(server, *args, cone=CENTRE, mag=17, extra=()):
    return run_tool(*services(server), *FAST, *extra, "distance", *cone, mag, *args)


@pytest.mark.parametrize("body, detail", [
    (b"\n<VOTABLE>Query TIMEOUT after 60 s</VOTABLE>", "timed out on the server"),
    (b"<error>the job timed out</error>", "timed out on the server"),
    (b"<error>Exceeded the TIME LIMIT</error>", "timed out on the server"),
    (b"<error>maximum execution time reached</error>", "timed out on the server"),
    (b" \t<VOTABLE>syntax error near time</VOTABLE>", "answered with an error document"),
])
def test_synchronous_cone_error_documents(tap, body, detail):
    tap.faults[GAVO_SYNC] = Fault(body=body)
    got = run_tool(*services(tap), "cone-sync", "gavo", "SELECT 1")
    assert got["error"] == "Gaia archive query " + detail


def test_distance_cone_answered_at_once(tap):
    sky = Sky(tap, lambda service, mode, cone: Fault(body=cone_rows(cone)))
    assert distance(tap) == {"text": cone_rows(CENTRE).decode()}
    assert sky.requests() == [("esa", "sync", CENTRE)]
    (request,) = tap.requests
    assert [k for k, _ in form(request.body)] == ["REQUEST", "LANG", "FORMAT", "MAXREC", "QUERY"]
    assert query_of(request.body) == (
        "SELECT g.ra, g.dec, g.pmra, g.pmdec, g.phot_g_mean_mag, g.phot_bp_mean_mag, "
        "g.phot_rp_mean_mag, g.parallax, g.parallax_error, d.r_med_geo, d.r_lo_geo, d.r_hi_geo "
        "FROM gaiadr3.gaia_source AS g LEFT OUTER JOIN external.gaiaedr3_distance AS d ON "
        "g.source_id = d.source_id WHERE 1 = CONTAINS(POINT('ICRS', g.ra, g.dec), "
        "CIRCLE('ICRS', 120, 30, 1)) AND g.phot_g_mean_mag <= 17 ORDER BY g.phot_g_mean_mag")


@pytest.mark.parametrize("esa_fault", ["doc", "client", "row cap"])
def test_distance_cone_splits_on_time_outs_and_the_row_cap(tap, esa_fault):
    subs = subcones(CENTRE)
    faults = {"doc": TIMEOUT_DOC, "client": Fault(delay=1.0, body=b"late"),
              "row cap": Fault(body=(GAIA_DIST_HEADER + "\n" + "1,2\n" * 200000).encode())}

    def answer(service, mode, cone):
        if cone == CENTRE:
            return PLAIN_DOC if service == "gavo" else faults[esa_fault]
        return Fault(body=cone_rows(cone))

    sky = Sky(tap, answer)
    got = distance(tap, extra=["--sync-timeout-ms", 400])
    rows = [dist_row(c[0], c[1], 11.0) for c in subs]
    shared = dist_row(120.0, 30.0, 9.0)
    assert got == {"text": "\n".join([GAIA_DIST_HEADER, rows[0], shared] + rows[1:]) + "\n"}
    assert sky.requests()[:2] == [("esa", "sync", CENTRE), ("gavo", "sync", CENTRE)]
    assert sorted(sky.requests()[2:]) == sorted(("esa", "sync", c) for c in subs)
    gavo_query = query_of(tap.posts(GAVO_SYNC)[0])
    assert "FROM gaia.dr3lite AS g LEFT OUTER JOIN gedr3dist.main AS d" in gavo_query


def test_distance_cone_two_levels_then_jobs(tap):
    subs = subcones(CENTRE)
    subsubs = [s for c in subs for s in subcones(c)]
    sky = Sky(tap, lambda service, mode, cone: TIMEOUT_DOC if mode == "sync" else
              Fault(body=cone_rows(cone)))
    got = distance(tap)
    assert "error" not in got
    lines = got["text"].splitlines()
    assert lines[0] == GAIA_DIST_HEADER and len(lines) == 1 + 16 + 1
    assert len(sky.requests("sync")) == 2 + 8 + 32
    assert sorted(sky.requests("async")) == sorted(("esa", "async", c) for c in subsubs)


def test_distance_cone_at_depth_zero_uses_jobs_and_reports_the_esa_error(tap):
    capped = Fault(body=(GAIA_DIST_HEADER + "\n" + "1,2\n" * 200000).encode())

    def answer(service, mode, cone):
        if mode == "async" and service == "gavo":
            return Fault(status=500)
        return capped

    sky = Sky(tap, answer)
    got = run_tool(*services(tap), *FAST, "piece", *CENTRE, 17, 0)
    assert got["error"] == ("Gaia archive query returned its 200000-star limit; use a brighter "
                            "magnitude limit")
    assert [e[:2] for e in sky.requests()] == [("esa", "sync"), ("gavo", "sync"), ("esa", "async"),
                                              ("gavo", "async")]


def test_distance_cone_mirror_job_answers(tap):
    sky = Sky(tap, lambda service, mode, cone: Fault(body=cone_rows(cone)) if (
        service, mode) == ("gavo", "async") else Fault(status=503))
    assert distance(tap) == {"text": cone_rows(CENTRE).decode()}
    assert [e[:2] for e in sky.requests()] == [("esa", "sync"), ("gavo", "sync"), ("esa", "async"),
                                              ("gavo", "async")]


def test_distance_sub_cone_errors_come_in_order_after_all_finish(tap):
    subs = subcones(CENTRE)

    def answer(service, mode, cone):
        if cone == CENTRE:
            return TIMEOUT_DOC
        k = subs.index(cone)
        if k == 0:
            return Fault(delay=0.8, body=cone_rows(cone))
        if k in (1, 3):
            return Fault(status={1: 501, 3: 503}[k] if (service, mode) == ("esa", "async") else 500)
        return Fault(body=cone_rows(cone))

    sky = Sky(tap, answer)
    started = time.monotonic()
    got = distance(tap)
    assert got["error"] == tap.url + ESA_ASYNC + " returned HTTP 501"
    assert time.monotonic() - started >= 0.8
    assert ("gavo", "async", subs[3]) in sky.requests()


def test_distance_cone_arguments(tap):
    for cone, mag in [((1, 2, 0), 17), ((1, 2, 91), 17), (("nan", 2, 1), 17), ((1, 2, 1), "inf")]:
        assert distance(tap, cone=cone, mag=mag)["error"] == INVALID_CONE
    assert tap.requests == []
