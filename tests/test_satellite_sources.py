"""Satellite element sources end to end against a local HTTP server: CelesTrak's active set, the
snapshot mirror (identity and zstd artifacts made by the zstd CLI), SatChecker, the provider
cascade of SatelliteCatalog.resolve, the shared cache directory (locks, leftovers) and the
SatelliteCatalog class members; digests are checked against sha256sum."""
import datetime as dt
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import quorb
from _http_server import Fault, serve

ISS = ("ISS (ZARYA)",
       "1 25544U 98067A   24061.50000000  .00016717  00000-0  30571-3 0  9993",
       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815308441234")
TLE = "\n".join(ISS) + "\n"
DAY = 86400.0
# A historical instant (2024-03-01T12:00:00Z) and the mirror's snapshots around it.
T0 = 1709294400.0
CELESTRAK_PATH = "/NORAD/elements/gp.php"
SATCHECKER_PATH = "/tools/tles-at-epoch/"
MANIFEST_PATH = "/satellites/v1/manifest.json"


def omm(norad, name):
    return {"OBJECT_NAME": name, "OBJECT_ID": "1998-067A", "NORAD_CAT_ID": norad,
            "EPOCH": "2024-03-01T12:00:00", "MEAN_MOTION": 15.49815308,
            "ECCENTRICITY": 0.0006703, "INCLINATION": 51.6416, "RA_OF_ASC_NODE": 247.4627,
            "ARG_OF_PERICENTER": 130.536, "MEAN_ANOMALY": 325.0288, "BSTAR": 0.00030571,
            "MEAN_MOTION_DOT": 0.00016717}


ACTIVE = json.dumps([omm(25544, "ISS (ZARYA)"), omm(25545, "OTHER")]).encode()


def sha256sum(path):
    out = subprocess.run(["sha256sum", str(path)], check=True, capture_output=True, text=True)
    return out.stdout.split()[0]


def rfc3339(t):
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Site:
    """The served tree: the mirror's manifest and artifacts, faults for the other services."""

    def __init__(self, root, server):
        self.root = root
        self.server = server
        self.entries = []
        server.faults[CELESTRAK_PATH] = Fault(body=ACTIVE)
        server.faults[SATCHECKER_PATH] = Fault(body=TLE.encode())

    def add_snapshot(self, query_time, text=TLE, encoding="identity", frames=1, corrupt=False):
        data = text.encode()
        digest = __import__("hashlib").sha256(data).hexdigest()
        directory = self.root / "satellites/v1/artifacts" / digest
        directory.mkdir(parents=True, exist_ok=True)
        plain = directory / "satellites.tle"
        plain.write_bytes(data)
        entry = {"query_time_utc": rfc3339(query_time), "source_url": "https://example.invalid/x",
                 "key": f"artifacts/{digest}/satellites.tle", "sha256": digest,
                 "size_bytes": len(data)}
        assert sha256sum(plain) == digest
        if encoding == "zstd":
            packed = directory / "satellites.tle.zst"
            half = len(data) // 2
            parts = [data[:half], data[half:]] if frames == 2 else [data]
            blob = b"".join(subprocess.run(["zstd", "-q", "-c", "-"], input=p, check=True,
                                           capture_output=True).stdout for p in parts)
            if corrupt:
                blob = blob[:-6] + bytes([blob[-6] ^ 0xFF]) + blob[-5:]
            packed.write_bytes(blob)
            entry.update(key=entry["key"] + ".zst", encoding="zstd",
                         encoded_sha256=sha256sum(packed), encoded_size_bytes=len(blob))
            if corrupt:  # the manifest describes the intact transport
                entry["encoded_sha256"] = __import__("hashlib").sha256(
                    b"".join(subprocess.run(["zstd", "-q", "-c", "-"], input=p, check=True,
                                            capture_output=True).stdout for p in parts)).hexdigest()
        self.entries.append(entry)
        self.entries.sort(key=lambda e: e["query_time_utc"])
        self.write_manifest()
        return digest

    def write_manifest(self):
        path = self.root / MANIFEST_PATH.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"schema_version": 1, "generated_at_utc": "2024-03-02T00:00:00Z",
                                    "snapshots": self.entries}))


@pytest.fixture
def site(tmp_path, monkeypatch):
    root = tmp_path / "site"
    root.mkdir()
    with serve(root) as server:
        monkeypatch.setenv("QUORB_CELESTRAK_URL", server.url)
        monkeypatch.setenv("QUORB_SATELLITE_MIRROR_URL", server.url + "/satellites/v1")
        monkeypatch.setenv("QUORB_SATCHECKER_URL", server.url + SATCHECKER_PATH)
        yield Site(root, server)


def cache_names(cache):
    return sorted(p.name for p in Path(cache).iterdir() if p.name != ".celestrak-active.lock")


# --- CelesTrak ------------------------------------------------------------------------------

def test_celestrak_download_then_fresh_reuse(site, tmp_path):
    cache = tmp_path / "cache" / "nested"
    before = time.time()
    first = quorb.SatelliteCatalog.fetch_celestrak(cache)
    url = site.server.url + CELESTRAK_PATH + "?GROUP=ACTIVE&FORMAT=JSON"
    assert (first.provider, first.cache_state, first.warning) == ("celestrak-active",
                                                                  "downloaded", None)
    assert first.source == url and len(first) == 2
    assert before - 1 <= first.retrieved_at_unix <= time.time() + 1
    assert isinstance(first.cache_path, Path) and first.cache_path.parent == cache
    assert first.cache_path.name == f"celestrak-active-{int(first.retrieved_at_unix)}.json"
    assert first.cache_path.read_bytes() == ACTIVE
    assert site.server.queries[CELESTRAK_PATH] == ["GROUP=ACTIVE&FORMAT=JSON"]

    again = quorb.SatelliteCatalog.fetch_celestrak(cache_dir=str(cache))
    assert (again.cache_state, again.cache_path) == ("fresh", first.cache_path)
    assert again.retrieved_at_unix == int(first.retrieved_at_unix)
    assert site.server.count(CELESTRAK_PATH) == 1
    assert cache_names(cache) == [first.cache_path.name]


def age_cache(cache, seconds):
    """Renames every cached active set as if it had been retrieved `seconds` earlier."""
    for p in Path(cache).glob("celestrak-active-*.json"):
        n = int(p.stem.rsplit("-", 1)[1])
        p.rename(p.with_name(f"celestrak-active-{n - seconds}.json"))


@pytest.mark.parametrize("fault, text, exc", [
    (Fault(status=429, headers=[("Retry-After", "120")]),
     "returned HTTP 429; CelesTrak rate-limits repeated element downloads, so keep reusing one "
     "cache directory (the server asks to retry after 120s)", RuntimeError),
    (Fault(status=403, headers=[("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")]),
     "returned HTTP 403; CelesTrak rate-limits repeated element downloads, so keep reusing one "
     "cache directory", RuntimeError),
    (Fault(status=500), "returned HTTP 500", RuntimeError),
    (Fault(body=b"[]"), "satellite element source contains no records: {url}", ValueError),
])
def test_celestrak_refresh_failures_fall_back_to_the_stale_set(site, tmp_path, fault, text, exc):
    cache = tmp_path / "cache"
    quorb.SatelliteCatalog.fetch_celestrak(cache)
    age_cache(cache, 7201)
    site.server.faults[CELESTRAK_PATH] = fault
    stale = quorb.SatelliteCatalog.fetch_celestrak(cache)
    url = site.server.url + CELESTRAK_PATH + "?GROUP=ACTIVE&FORMAT=JSON"
    text = text.format(url=url)
    assert stale.cache_state == "stale-fallback" and len(stale) == 2
    assert stale.warning.startswith("CelesTrak refresh failed: ")
    assert stale.warning.endswith(text) and url in stale.warning
    assert len(cache_names(cache)) == 1  # nothing new was published

    for p in Path(cache).glob("celestrak-active-*.json"):
        p.unlink()
    with pytest.raises(exc) as err:
        quorb.SatelliteCatalog.fetch_celestrak(cache)
    assert str(err.value).endswith(text)


@pytest.mark.parametrize("excess, pruned", [(0, False), (1, True)])
def test_celestrak_prunes_a_cache_above_five_gib(site, tmp_path, excess, pruned):
    cache = tmp_path / "cache"
    newest = quorb.SatelliteCatalog.fetch_celestrak(cache).cache_path
    old = cache / "celestrak-active-1000.json"
    with open(old, "wb") as f:  # sparse: its size counts, not its blocks
        f.truncate(5 * 1024 ** 3 - newest.stat().st_size + excess)
    # A cache exactly at the limit is not pruned at all, so even a leftover stays.
    leftover = cache / ".celestrak-active-1000-4242-ab12.partial"
    leftover.write_text("x")
    again = quorb.SatelliteCatalog.fetch_celestrak(cache)
    assert (again.cache_state, again.cache_path) == ("fresh", newest)
    assert old.exists() is not pruned
    assert leftover.exists() is not pruned


def test_celestrak_with_the_network_down_uses_the_stale_set(tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "celestrak-active-1000.json").write_bytes(ACTIVE)
    (cache / "celestrak-active-2000.json").write_text("{broken")
    with serve(tmp_path) as server:
        url = server.url
    monkeypatch.setenv("QUORB_CELESTRAK_URL", url)  # nothing listens there any more
    stale = quorb.SatelliteCatalog.fetch_celestrak(cache)
    assert stale.cache_state == "stale-fallback" and stale.retrieved_at_unix == 1000.0
    assert stale.cache_path == cache / "celestrak-active-1000.json"
    assert stale.warning.startswith(f"CelesTrak refresh failed: failed to fetch {url}")


def test_celestrak_redirect_and_oversized_answer(site, tmp_path):
    site.server.faults[CELESTRAK_PATH] = Fault(redirect="/moved.json")
    (site.root / "moved.json").write_bytes(ACTIVE)
    moved = quorb.SatelliteCatalog.fetch_celestrak(tmp_path / "a")
    assert moved.cache_state == "downloaded" and len(moved) == 2
    site.server.faults["/loop"] = Fault(redirect="/loop")
    site.server.faults[CELESTRAK_PATH] = Fault(redirect="/loop")
    with pytest.raises(RuntimeError, match=r"^failed to fetch .*Maximum \(10\) redirects"):
        quorb.SatelliteCatalog.fetch_celestrak(tmp_path / "c")
    site.server.faults[CELESTRAK_PATH] = Fault(content_length=268435457, body=b"[" * 100)
    with pytest.raises(RuntimeError, match="response exceeds the 268435456-byte limit$"):
        quorb.SatelliteCatalog.fetch_celestrak(tmp_path / "b")


# --- the cascade ----------------------------------------------------------------------------

def test_recent_times_use_celestrak(site, tmp_path):
    now = time.time()
    for t in (now - 604700, now + 3600, dt.datetime.now(dt.timezone.utc)):
        got = quorb.SatelliteCatalog.resolve(t, tmp_path / "cache")
        assert got.provider == "celestrak-active"
    assert site.server.count(CELESTRAK_PATH) == 1 and site.server.count(MANIFEST_PATH) == 0


def test_mirror_download_then_cache_only(site, tmp_path):
    cache = tmp_path / "cache"
    digest = site.add_snapshot(T0 - 3600)
    site.add_snapshot(T0 + 5 * DAY, text="\n".join(ISS[1:]) + "\n")
    got = quorb.SatelliteCatalog.resolve(rfc3339(T0), cache)
    assert (got.provider, got.cache_state, got.warning) == ("quorb-mirror", "downloaded", None)
    assert got.source == f"{site.server.url}/satellites/v1/artifacts/{digest}/satellites.tle"
    name = got.cache_path.name
    assert name.startswith(f"quorb-mirror-epoch-{int((T0 - 3600) * 1000)}-cached-")
    assert name.endswith(f"-{digest}.tle") and sha256sum(got.cache_path) == digest
    assert got.retrieved_at_unix == pytest.approx(time.time(), abs=5)

    again = quorb.SatelliteCatalog.resolve(T0 + 600, cache)
    assert (again.provider, again.cache_state, again.cache_path) == ("quorb-mirror", "cache-only",
                                                                     got.cache_path)
    assert again.retrieved_at_unix == int(got.retrieved_at_unix)
    assert site.server.count(MANIFEST_PATH) == 1
    assert [n for n in cache_names(cache) if n.endswith(".partial")] == []


@pytest.mark.parametrize("frames", [1, 2])
def test_mirror_zstd_artifacts(site, tmp_path, frames):
    digest = site.add_snapshot(T0, encoding="zstd", frames=frames)
    got = quorb.SatelliteCatalog.resolve(T0, tmp_path / "cache")
    assert (got.provider, got.cache_state) == ("quorb-mirror", "downloaded")
    assert got.cache_path.read_text() == TLE and sha256sum(got.cache_path) == digest


def test_corrupt_zstd_artifact_falls_back_to_satchecker(site, tmp_path):
    site.add_snapshot(T0, encoding="zstd", corrupt=True)
    cache = tmp_path / "cache"
    got = quorb.SatelliteCatalog.resolve(T0, cache)
    assert (got.provider, got.cache_state) == ("iau-satchecker", "downloaded")
    assert got.warning.startswith("Quorb satellite mirror unavailable; used IAU SatChecker: ")
    assert "(zstd transport)" in got.warning or "failed to read" in got.warning
    assert [n for n in cache_names(cache) if n.startswith("quorb-mirror")] == []
    assert [n for n in cache_names(cache) if n.endswith(".partial")] == []


def test_satchecker_serves_a_date_the_mirror_lacks(site, tmp_path):
    site.add_snapshot(T0 + 3 * DAY)
    cache = tmp_path / "cache"
    got = quorb.SatelliteCatalog.resolve(T0 + 0.1236, cache)
    assert (got.provider, got.cache_state, got.warning) == ("iau-satchecker", "downloaded", None)
    assert site.server.queries[SATCHECKER_PATH] == ["epoch=2460371.00000143&format=txt"]
    url = site.server.url + SATCHECKER_PATH + "?epoch=2460371.00000143&format=txt"
    assert got.source == url
    # The query milliseconds are rounded: 123.6 ms is written 124.
    assert got.cache_path.name.startswith(f"satchecker-epoch-{int(T0 * 1000) + 124}-cached-")
    assert got.cache_path.read_text() == TLE

    # Up to exactly 12 hours from that answer nothing is asked again; further away the mirror and
    # then SatChecker are asked.
    manifests = site.server.count(MANIFEST_PATH)
    near = quorb.SatelliteCatalog.resolve(T0 + 43200.124, cache)
    assert (near.provider, near.cache_state, near.warning) == ("iau-satchecker", "cache-only", None)
    assert site.server.count(SATCHECKER_PATH) == 1
    assert site.server.count(MANIFEST_PATH) == manifests
    quorb.SatelliteCatalog.resolve(T0 + 43200.125, cache)
    assert site.server.count(SATCHECKER_PATH) == 2


CAP = 16777216  # the manifest's byte limit


@pytest.mark.parametrize("fault, warned", [
    (Fault(status=404), None),
    (Fault(status=503), "returned HTTP 503"),
    (Fault(body=b'{"schema_version": 2, "generated_at_utc": "2024-03-02T00:00:00Z", '
                b'"snapshots": []}'), "unsupported schema_version 2; expected 1"),
    # A body of exactly the limit is read (and then fails to parse), one byte more is refused,
    # whether its length is declared or not.
    (Fault(body=b" " * CAP), "manifest.json: parse error at line 1"),
    (Fault(body=b" " * CAP, chunked=True), "manifest.json: parse error at line 1"),
    (Fault(body=b" " * (CAP + 1)), f"response exceeds the {CAP}-byte limit"),
    (Fault(body=b" " * (CAP + 1), chunked=True), f"response exceeds the {CAP}-byte limit"),
])
def test_mirror_failures_and_the_warning(site, tmp_path, fault, warned):
    site.server.faults[MANIFEST_PATH] = fault
    got = quorb.SatelliteCatalog.resolve(T0, tmp_path / "cache")
    assert got.provider == "iau-satchecker"
    if warned:
        assert got.warning.startswith("Quorb satellite mirror unavailable; used IAU SatChecker: ")
        assert warned in got.warning
    else:
        assert got.warning is None


def test_every_source_failing(site, tmp_path):
    site.server.faults[MANIFEST_PATH] = Fault(status=503)
    site.server.faults[SATCHECKER_PATH] = Fault(status=500)
    with pytest.raises(RuntimeError) as err:
        quorb.SatelliteCatalog.resolve(T0, tmp_path / "cache")
    assert str(err.value) == (f"{site.server.url}{SATCHECKER_PATH}?epoch=2460371.00000000"
                              "&format=txt returned HTTP 500")
    site.server.faults[SATCHECKER_PATH] = Fault(body=b"")
    with pytest.raises(ValueError, match="^satellite element source contains no records: "):
        quorb.SatelliteCatalog.resolve(T0, tmp_path / "cache")
    assert [n for n in cache_names(tmp_path / "cache") if not n.startswith(".")] == []


def test_a_damaged_cached_snapshot_is_skipped_with_a_warning(site, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    digest = site.add_snapshot(T0)
    bad = cache / f"quorb-mirror-epoch-{int(T0 * 1000)}-cached-100-{'0' * 64}.tle"
    bad.write_text(TLE)
    upper = cache / f"quorb-mirror-epoch-{int(T0 * 1000)}-cached-100-{digest.upper()}.tle"
    upper.write_text(TLE)
    got = quorb.SatelliteCatalog.resolve(T0, cache)
    assert (got.provider, got.cache_state) == ("quorb-mirror", "downloaded")
    assert got.warning == (f"skipped a damaged cached snapshot: satellite mirror artifact {bad} "
                           f"failed SHA-256 verification: expected {'0' * 64}, got {digest}")
    assert bad.exists() and upper.exists()  # left in place


@pytest.mark.parametrize("offset, provider, retrieved", [
    (5, "iau-satchecker", 100.0),
    (10, "quorb-mirror", None),  # equally near: the mirror's snapshot
])
def test_a_cached_satchecker_answer_nearer_than_the_mirrors(site, tmp_path, offset, provider,
                                                            retrieved):
    cache = tmp_path / "cache"
    cache.mkdir()
    site.add_snapshot(T0 - 10)
    mirrored = quorb.SatelliteCatalog.resolve(T0, cache)  # caches the mirror snapshot 10 s away
    (cache / f"satchecker-epoch-{int((T0 + offset) * 1000)}-cached-100.tle").write_text(TLE)
    got = quorb.SatelliteCatalog.resolve(T0, cache)
    assert (got.provider, got.cache_state) == (provider, "cache-only")
    assert got.retrieved_at_unix == (retrieved or int(mirrored.retrieved_at_unix))


# --- the shared cache directory ---------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, quorb
    c = quorb.SatelliteCatalog.{call}
    print(c.cache_state, flush=True)
""")


def child(call, env):
    return subprocess.Popen([sys.executable, "-c", CHILD.format(call=call)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("call, path, second", [
    ("fetch_celestrak({cache!r})", CELESTRAK_PATH, "fresh"),
    ("resolve(1709294400.0, {cache!r})", "/satellites/v1/artifacts", "cache-only"),
])
def test_two_processes_download_once(site, tmp_path, call, path, second):
    digest = site.add_snapshot(T0)
    site.server.faults[CELESTRAK_PATH] = Fault(body=ACTIVE, delay=1.0)
    artifact = f"/satellites/v1/artifacts/{digest}/satellites.tle"
    site.server.faults[artifact] = Fault(body=TLE.encode(), delay=1.0)
    env = dict(os.environ)
    calls = [child(call.format(cache=str(tmp_path / "cache")), env) for _ in range(2)]
    outs = [p.communicate(timeout=60) for p in calls]
    assert sorted(o.strip() for o, _ in outs) == sorted(["downloaded", second]), outs
    assert site.server.count(CELESTRAK_PATH if path == CELESTRAK_PATH else artifact) == 1


@pytest.mark.usefixtures("ctrl_c")
def test_an_outside_lock_makes_the_load_wait_and_ctrl_c_ends_it(site, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    holder = subprocess.Popen(["flock", "-x", str(cache / ".celestrak-active.lock"),
                               "sleep", "60"])
    try:
        time.sleep(0.3)
        waiting = child(f"fetch_celestrak({str(cache)!r})", dict(os.environ))
        time.sleep(1.5)
        assert waiting.poll() is None  # still waiting for the lock
        waiting.send_signal(signal.SIGINT)
        _, err = waiting.communicate(timeout=10)
        assert "KeyboardInterrupt" in err
        assert site.server.count(CELESTRAK_PATH) == 0
    finally:
        holder.kill()
        holder.wait()


def test_leftovers_of_killed_writers_are_removed(site, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    leftovers = [".celestrak-active-1700000000-4242-ab12.partial",
                 ".quorb-mirror-epoch-5-4242-cd34.partial", ".satchecker-epoch-5-6-4242-ef.partial"]
    foreign = [".other.partial", "notes.txt", "celestrak-active-x.partial"]
    for name in leftovers + foreign:
        (cache / name).write_text("x")
    (cache / "satchecker-epoch-link-cached-1.tle").symlink_to(cache / "notes.txt")
    quorb.SatelliteCatalog.resolve(T0, cache)
    names = set(os.listdir(cache))
    assert not names & set(leftovers)
    assert set(foreign) <= names and "satchecker-epoch-link-cached-1.tle" in names


# --- the class ------------------------------------------------------------------------------

def test_open_picks_the_reader_by_the_first_character(tmp_path):
    tle = tmp_path / "a.tle"
    tle.write_text("\n\n" + TLE)
    omm_file = tmp_path / "b.json"
    omm_file.write_bytes(b"  \n" + ACTIVE)
    a = quorb.SatelliteCatalog.open(tle)
    b = quorb.SatelliteCatalog.open(path=str(omm_file))
    assert (len(a), len(b)) == (1, 2)
    assert a.source == str(tle) and repr(a) == f'SatelliteCatalog(1 records, source="{tle}")'
    assert str(a) == repr(a)
    assert (a.provider, a.cache_state, a.cache_path, a.warning, a.retrieved_at_unix) == (
        None, None, None, None, None)
    empty = tmp_path / "empty.tle"
    empty.write_text("  \n")
    with pytest.raises(ValueError, match=f"^satellite element source contains no records: {empty}$"):
        quorb.SatelliteCatalog.open(empty)
    for bad in (tmp_path / "missing.tle", tmp_path):
        with pytest.raises(OSError) as err:
            quorb.SatelliteCatalog.open(bad)
        assert type(err.value) is OSError and str(err.value).startswith(f"failed to read {bad}: ")
    latin = tmp_path / "latin.tle"
    latin.write_bytes(b"\xe9t\xe9\n" + TLE.encode())
    with pytest.raises(OSError, match="^failed to read "):
        quorb.SatelliteCatalog.open(latin)
    with pytest.raises(TypeError):
        quorb.SatelliteCatalog.open(bytes(tle))


def test_class_surface():
    c = quorb.SatelliteCatalog.from_tle_text(TLE, 'a "quoted"\tlabel')
    assert repr(c) == 'SatelliteCatalog(1 records, source="a \\"quoted\\"\\tlabel")'
    with pytest.raises(TypeError):
        quorb.SatelliteCatalog()
    with pytest.raises(AttributeError):
        c.provider = "x"
    with pytest.raises(TypeError):
        quorb.SatelliteCatalog.resolve(object(), cache_dir=5)
    with pytest.raises(TypeError):
        quorb.SatelliteCatalog.fetch_celestrak(cache_dir=b"/tmp")
    with pytest.raises(ValueError, match="^naive datetime is ambiguous"):
        quorb.SatelliteCatalog.resolve(dt.datetime(2024, 3, 1))
    assert quorb.SatelliteCatalog.resolve.__text_signature__ == "(time, cache_dir=None)"


def test_no_default_cache_directory(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_CACHE_HOME")}
    code = ("import quorb\ntry:\n    quorb.SatelliteCatalog.fetch_celestrak()\n"
            "except RuntimeError as e:\n    print(e)\n")
    # Without HOME the password database still names a home directory here, so only the
    # relative XDG_CACHE_HOME case is checked: it is ignored in favour of ~/.cache.
    env.update(HOME=str(tmp_path / "home"), XDG_CACHE_HOME="relative",
               QUORB_CELESTRAK_URL="http://127.0.0.1:9")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert "failed to fetch http://127.0.0.1:9" in out.stdout
    assert (tmp_path / "home/.cache/quorb/satellites/.celestrak-active.lock").exists()


def test_tracks_in_footprint_on_a_resolved_catalog(site, tmp_path):
    # The ISS culminates over Tokyo 15 s after `start`, 10.6 hours after the mirror snapshot.
    start, center = 1709332629.0, (279.41517202109605, 34.13060840070047)
    site.add_snapshot(T0)
    catalog = quorb.SatelliteCatalog.resolve(start + 15, tmp_path / "cache")
    assert (catalog.provider, len(catalog)) == ("quorb-mirror", 1)
    wcs = quorb.Wcs.from_center_scale_rotation(center, (1000, 1000), 3.6, 0.0, False)
    search = dict(start=start, duration_s=30.0, latitude=35.0, longitude=139.0)
    result = catalog.tracks_in_footprint(wcs, 2000, 2000, **search)
    same = quorb.SatelliteCatalog.from_tle_text(TLE).tracks_in_footprint(wcs, 2000, 2000, **search)
    assert [t.label for t in result.tracks] == ["ISS (ZARYA) [25544]"]
    assert [s.ra_deg for s in result.tracks[0].samples] == [
        s.ra_deg for s in same.tracks[0].samples]
