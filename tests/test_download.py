"""Catalog download against a real HTTP server on 127.0.0.1: the transfer primitives and the
artifact cache through the test-only tool, and the Python function fetch_catalogs."""
import functools
import gzip
import hashlib
import json
import os
import signal
import ssl
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import _tools
from _http_server import Fault, serve

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import write_catalog_bundle as bundle  # noqa: E402

import quorb  # noqa: E402

TOOL = _tools.tool_path("quorb_download")
needs_tool = _tools.requires(TOOL)
run_tool = functools.partial(_tools.run_tool, TOOL, check=False)

DEFAULT_NAMES = ["minor-bodies.bin", "objects.bin", "stars-lite-tycho2.bin", "transients.bin"]
ALL_TABLE = ["blind-gaia16.idx", "stars-gaia-photometry.bin", "minor-bodies.bin",
             "object-distances.bin", "objects.bin", "star-distances.bin",
             "stars-deep-gaia17.bin", "stars-deep-gaia20.bin", "stars-gaia.bin",
             "stars-lite-tycho2.bin", "stars-lite-tycho2.ids.bin", "transients.bin"]


@pytest.fixture
def site(tmp_path):
    """A bundle of the standard files plus star-distances.bin, objects.bin with a zstd transport,
    served over http."""
    files = bundle.standard_files(bundle.STANDARD + ["star-distances.bin"])
    manifest = bundle.write_bundle(tmp_path / "site", files, zstd={"objects.bin"})
    with serve(tmp_path / "site") as server:
        server.manifest = manifest
        server.files = files
        yield server


@pytest.fixture
def cache(tmp_path):
    return tmp_path / "cache"


def entry(server, name):
    return next(f for f in server.manifest["files"] if f["name"] == name)


def transport(server, name):
    return next(t for t in server.manifest["transports"]
                if t["name"] == name and t["encoding"] == "zstd")


def add_other_encoding(server, name, encoding):
    """Publishes a gzip-compressed copy of `name` as its `encoding` transport, listed before
    every other transport, and returns its manifest entry."""
    data = gzip.compress(server.files[name])
    digest = hashlib.sha256(data).hexdigest()
    t = {"name": name, "encoding": encoding, "key": f"artifacts/{digest}/{name}.{encoding}",
         "bytes": len(data), "sha256": digest}
    (Path(server.root) / t["key"]).parent.mkdir(parents=True, exist_ok=True)
    (Path(server.root) / t["key"]).write_bytes(data)
    server.manifest["transports"].insert(0, t)
    bundle.write_manifest(server.root, server.manifest)
    return t


def ensure(server, cache, *names, options=()):
    return run_tool(*options, "ensure", server.url, cache, *(names or ["all"]))


def listing(path):
    return sorted(p.name for p in Path(path).iterdir()) if Path(path).exists() else []


# --- transfer primitives -------------------------------------------------------------------

@needs_tool
def test_transfer_faults_give_the_templated_messages(site, tmp_path):
    plain = entry(site, "transients.bin")
    plain_url = site.url + "/" + plain["key"]
    size, digest = plain["bytes"], plain["sha256"]
    zst = transport(site, "objects.bin")
    obj = entry(site, "objects.bin")
    zst_url = site.url + "/" + zst["key"]
    temp = tmp_path / "t.part"
    wrong = hashlib.sha256(b"other").hexdigest()
    label = "objects.bin (zstd transport)"

    def plain_case(fault, expected_sha=digest):
        return [plain_url, "transients.bin", expected_sha, size, temp], plain["key"], fault

    def zst_case(fault, encoded_sha=None, encoded_bytes=None, decoded_bytes=None):
        args = [zst_url, "objects.bin", obj["sha256"], decoded_bytes or obj["bytes"], temp,
                encoded_sha or zst["sha256"], encoded_bytes or zst["bytes"]]
        return args, zst["key"], fault

    got = hashlib.sha256(b"\0" * size).hexdigest()
    cases = [
        # (arguments, key, fault) -> message; None means success
        (plain_case(Fault()), None),
        (plain_case(Fault(chunked=True)), None),
        (zst_case(Fault()), None),
        (zst_case(Fault(chunked=True)), None),
        (plain_case(Fault(content_length=size + 1)),
         f"transients.bin has {size + 1} bytes; expected {size}"),
        (plain_case(Fault(chunked=True, extra=b"x")),
         f"transients.bin has {size + 1} bytes; expected {size}"),
        (plain_case(Fault(chunked=True, cut=1)),
         f"transients.bin has {size - 1} bytes; expected {size}"),
        (plain_case(Fault(), expected_sha=wrong),
         f"transients.bin failed SHA-256 verification: expected {wrong}, got {digest}"),
        (plain_case(Fault(body=b"\0" * size)),
         f"transients.bin failed SHA-256 verification: expected {digest}, got {got}"),
        (plain_case(Fault(status=404)), f"{plain_url} returned HTTP 404"),
        (plain_case(Fault(status=503)), f"{plain_url} returned HTTP 503"),
        (zst_case(Fault(content_length=zst["bytes"] - 1)),
         f"{label} has {zst['bytes'] - 1} bytes; expected {zst['bytes']}"),
        (zst_case(Fault(), encoded_sha=wrong),
         f"{label} failed SHA-256 verification: expected {wrong}, got {zst['sha256']}"),
        (zst_case(Fault(), encoded_bytes=zst["bytes"] + 5),
         f"{label} has {zst['bytes']} bytes; expected {zst['bytes'] + 5}"),
        # The encoded object is judged before the decoded file: its size, then its digest.
        (zst_case(Fault(), encoded_bytes=zst["bytes"] + 5, decoded_bytes=obj["bytes"] + 1),
         f"{label} has {zst['bytes']} bytes; expected {zst['bytes'] + 5}"),
        (zst_case(Fault(), encoded_sha=wrong, decoded_bytes=obj["bytes"] + 1),
         f"{label} failed SHA-256 verification: expected {wrong}, got {zst['sha256']}"),
    ]
    for (args, key, fault), message in cases:
        site.faults = {"/" + key: fault}
        temp.unlink(missing_ok=True)
        out = run_tool("stream", *args)
        assert out.get("error") == message, (fault, out)
        if message is None:
            name = args[1]
            assert temp.read_bytes() == site.files[name]
    # Nothing is created when the answer is refused before the body.
    for fault in [Fault(status=404), Fault(content_length=size + 1), Fault(content_length=size - 1)]:
        site.faults = {"/" + plain["key"]: fault}
        temp.unlink(missing_ok=True)
        run_tool("stream", *plain_case(fault)[0])
        assert not temp.exists()


@needs_tool
def test_corrupt_zstd_and_truncated_zstd_fail_while_decoding(site, tmp_path):
    zst = transport(site, "objects.bin")
    obj = entry(site, "objects.bin")
    temp = tmp_path / "t.part"
    encoded = (Path(site.root) / zst["key"]).read_bytes()
    garbage = bytes(b ^ 0x5A for b in encoded)
    for body in [garbage, encoded[:-3]]:
        site.faults = {"/" + zst["key"]: Fault(body=body, chunked=True)}
        out = run_tool("stream", site.url + "/" + zst["key"], "objects.bin", obj["sha256"],
                       obj["bytes"], temp, zst["sha256"], zst["bytes"])
        assert out["error"].startswith(f"decompress into {temp}: "), out


@needs_tool
def test_unreachable_and_slow_servers_fail_to_fetch(site, tmp_path):
    plain = entry(site, "transients.bin")
    url = site.url + "/" + plain["key"]
    site.faults = {"/" + plain["key"]: Fault(delay=3)}
    start = time.monotonic()
    out = run_tool("--timeout-ms", "300", "stream", url, "transients.bin", plain["sha256"],
                   plain["bytes"], tmp_path / "t")
    assert time.monotonic() - start < 2.5
    assert out["error"].startswith(f"failed to fetch {url}: "), out
    assert "timed out" in out["error"].lower()
    closed = "http://127.0.0.1:9/x.bin"
    out = run_tool("stream", closed, "x.bin", plain["sha256"], 1, tmp_path / "t")
    assert out["error"].startswith(f"failed to fetch {closed}: "), out


# --- the artifact cache --------------------------------------------------------------------

@needs_tool
def test_ensure_installs_verified_objects_and_reuses_them(site, cache):
    # Transports of other encodings are never taken, whether or not a zstd one is listed.
    others = [add_other_encoding(site, "objects.bin", "gzip"),
              add_other_encoding(site, "transients.bin", "gzip")]
    out = ensure(site, cache)
    assert "error" not in out, out
    assert list(out["artifacts"]) == sorted(bundle.STANDARD)
    for name, path in out["artifacts"].items():
        e = entry(site, name)
        assert Path(path) == cache / "objects" / e["sha256"] / name
        assert Path(path).read_bytes() == site.files[name]
    # objects.bin came through its zstd transport only.
    assert site.count("/" + transport(site, "objects.bin")["key"]) == 1
    assert site.count("/" + entry(site, "objects.bin")["key"]) == 0
    assert site.count("/" + entry(site, "transients.bin")["key"]) == 1
    assert [site.count("/" + t["key"]) for t in others] == [0, 0]
    assert listing(cache / "partial") == []
    assert stat.S_IMODE((cache / "objects").stat().st_mode) == 0o700
    assert stat.S_IMODE(os.stat(out["artifacts"]["objects.bin"]).st_mode) & 0o022 == 0

    # A second call: the cached manifest and objects, no request, no lock taken.
    counts = dict(site.counts)
    for d in ["locks", "partial"]:
        for p in (cache / d).iterdir():
            p.unlink()
        (cache / d).rmdir()
    again = ensure(site, cache, "objects.bin", "transients.bin")
    assert list(again["artifacts"]) == ["objects.bin", "transients.bin"]
    assert site.counts == counts
    assert not (cache / "locks").exists() and not (cache / "partial").exists()


@needs_tool
def test_a_wrong_size_object_is_replaced_and_a_same_size_one_trusted(site, cache):
    assert "error" not in ensure(site, cache, "objects.bin", "transients.bin")
    objects = cache / "objects" / entry(site, "objects.bin")["sha256"] / "objects.bin"
    transients = cache / "objects" / entry(site, "transients.bin")["sha256"] / "transients.bin"
    objects.write_bytes(b"short")
    same_size = b"\0" * entry(site, "transients.bin")["bytes"]
    transients.write_bytes(same_size)
    assert "error" not in ensure(site, cache, "objects.bin", "transients.bin")
    assert objects.read_bytes() == site.files["objects.bin"]
    assert transients.read_bytes() == same_size


@needs_tool
def test_a_failing_file_stops_the_run_and_leaves_no_temporary(tmp_path, cache):
    files = bundle.standard_files()
    manifest = bundle.write_bundle(tmp_path / "site", files)
    third = manifest["files"][2]
    third_sha = third["sha256"]
    with serve(tmp_path / "site") as server:
        server.faults["/" + third["key"]] = Fault(body=b"\1" * third["bytes"])
        out = ensure(server, cache)
        got = hashlib.sha256(b"\1" * third["bytes"]).hexdigest()
        assert out["error"] == (f"{third['name']} failed SHA-256 verification: "
                                f"expected {third_sha}, got {got}")
        assert listing(cache / "partial") == []
        installed = listing(cache / "objects")
        assert installed == sorted(f["sha256"] for f in manifest["files"][:2])
        for later in manifest["files"][3:]:
            assert server.count("/" + later["key"]) == 0


@needs_tool
def test_file_system_failures_show_the_os_error(site, cache):
    cache.mkdir()
    (cache / "partial").write_text("in the way")
    out = ensure(site, cache, "objects.bin")
    assert out["error"] == f"create directory {cache / 'partial'}: File exists (os error 17)"
    # An object path taken by a directory: the rename fails and the temporary goes.
    (cache / "partial").unlink()
    e = entry(site, "objects.bin")
    (cache / "objects" / e["sha256"] / "objects.bin" / "inner").mkdir(parents=True)
    out = ensure(site, cache, "objects.bin")
    assert out["error"].startswith(f"rename {cache / 'partial'}/{e['sha256']}-")
    assert out["error"].endswith("-objects.bin.part: Is a directory (os error 21)")
    assert listing(cache / "partial") == []


@needs_tool
def test_names_are_percent_encoded_in_addresses(tmp_path, cache):
    files = bundle.standard_files()
    files["odd name #1.bin"] = b"odd content"
    manifest = bundle.write_bundle(tmp_path / "site", files)
    odd = manifest["files"][-1]
    with serve(tmp_path / "site") as server:
        out = ensure(server, cache, "odd name #1.bin")
        assert Path(out["artifacts"]["odd name #1.bin"]).read_bytes() == b"odd content"
        assert server.count(f"/artifacts/{odd['sha256']}/odd%20name%20%231.bin") == 1


# --- the manifest cache --------------------------------------------------------------------

def manifest_file(cache, server):
    digest = hashlib.sha256(server.url.encode()).hexdigest()[:16]
    return cache / "manifests" / f"catalog-bundle-{digest}.json"


@needs_tool
def test_manifest_freshness_and_stale_fallback(site, cache):
    assert "error" not in ensure(site, cache, "objects.bin")
    cached = manifest_file(cache, site)
    assert json.loads(cached.read_text()) == site.manifest
    assert stat.S_IMODE((cache / "manifests").stat().st_mode) == 0o700
    assert site.count("/manifest.json") == 1

    now = time.time()
    cases = [  # (modification time, fetched again)
        (now - 3600, False),
        (now + 3600, False),           # in the future: fresh
        (now - 2 * 86400, True),       # stale
        (now + 2 * 86400, False),      # far in the future: fresh as well
    ]
    for mtime, fetched in cases:
        os.utime(cached, (mtime, mtime))
        before = site.count("/manifest.json")
        assert "error" not in ensure(site, cache, "objects.bin")
        assert site.count("/manifest.json") == before + int(fetched), mtime

    # Stale copy and a failing server: the stale manifest is used and left untouched.
    for status in [503, 404]:
        old = now - 3 * 86400
        os.utime(cached, (old, old))
        site.faults["/manifest.json"] = Fault(status=status)
        out = ensure(site, cache, "objects.bin")
        assert "error" not in out, out
        assert cached.stat().st_mtime == pytest.approx(old)
    # No cached copy: the fetch error.
    cached.unlink()
    out = ensure(site, cache, "objects.bin")
    assert out["error"] == f"{site.url}/manifest.json returned HTTP 404"
    assert listing(cache / "manifests") == []


@needs_tool
def test_manifest_bodies_are_capped(site, cache):
    site.faults["/manifest.json"] = Fault(content_length=(4 << 20) + 1)
    out = ensure(site, cache, "objects.bin")
    assert out["error"] == (f"failed to fetch {site.url}/manifest.json: response body exceeds "
                            f"the 4194304-byte limit")
    site.faults["/manifest.json"] = Fault(body=b" " * ((4 << 20) + 1), chunked=True)
    out = ensure(site, cache, "objects.bin")
    assert out["error"] == (f"failed to fetch {site.url}/manifest.json: response body exceeds "
                            f"the 4194304-byte limit")


@needs_tool
def test_an_invalid_manifest_is_reported_and_not_cached(site, cache):
    broken = dict(site.manifest, files=site.manifest["files"][1:])
    site.faults["/manifest.json"] = Fault(body=json.dumps(broken).encode())
    out = ensure(site, cache, "objects.bin")
    assert out["error"] == ("catalog bundle manifest is invalid: catalog bundle v4 is incomplete; "
                            "missing: blind-gaia16.idx")
    site.faults["/manifest.json"] = Fault(body=b"{\"version\": 1")
    out = ensure(site, cache, "objects.bin")
    assert out["error"].startswith("catalog bundle manifest is not valid JSON: ")
    assert " at line 1 column " in out["error"]
    # Bytes that are not UTF-8 reach the message as U+FFFD, and the tool still prints it.
    site.faults["/manifest.json"] = Fault(body=b"{\"version\": \xff}")
    out = ensure(site, cache, "objects.bin")
    assert out["error"].startswith("catalog bundle manifest is not valid JSON: ")
    assert "\ufffd" in out["error"] and out["error"].endswith(" at line 1 column 13")
    assert listing(cache / "manifests") == []


@needs_tool
def test_a_cache_root_of_another_user_is_refused(tmp_path, site):
    root = tmp_path / "theirs"
    root.mkdir()
    if os.geteuid() == 0:
        os.chown(root, 4242, 4242)
        owner = 4242
    else:
        root, owner = Path("/"), 0
    out = ensure(site, root, "objects.bin")
    assert out["error"] == (f"read metadata for {root}: the cache directory belongs to user id "
                            f"{owner}, not to this user ({os.geteuid()}); configure a cache "
                            f"directory of your own")
    assert site.count("/manifest.json") == 0


# --- TLS and redirects ---------------------------------------------------------------------

def make_ca(directory):
    """A certificate authority and a server certificate for localhost, made by openssl."""
    d = Path(directory)
    run = functools.partial(subprocess.run, check=True, capture_output=True, cwd=d)
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
         "-out", "ca.pem", "-days", "2", "-subj", "/CN=quorb test authority",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
         "-out", "server.csr", "-subj", "/CN=localhost"])
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(d / "server.pem", d / "server.key")
    return d / "ca.pem", context


@needs_tool
def test_tls_is_verified_and_redirects_stay_on_https(tmp_path, cache):
    ca, context = make_ca(tmp_path)
    bundle.write_bundle(tmp_path / "site", bundle.standard_files())
    with serve(tmp_path / "site", context) as server:
        out = run_tool("ensure", server.url, cache, "objects.bin")
        assert out["error"].startswith(f"failed to fetch {server.url}/manifest.json: ")
        assert "certificate" in out["error"].lower()
        out = run_tool("--ca", ca, "ensure", server.url, cache, "objects.bin")
        assert "error" not in out, out
        # A redirect from https to plain http is not followed.
        with serve(tmp_path / "site") as plain:
            server.faults["/manifest.json"] = Fault(redirect=plain.url + "/manifest.json")
            out = run_tool("--ca", ca, "ensure", server.url, tmp_path / "c2", "objects.bin")
            assert out["error"].startswith(f"failed to fetch {server.url}/manifest.json: ")
            assert plain.count("/manifest.json") == 0
            # Within an explicitly configured http base address, http redirects are followed.
            plain.faults["/manifest.json"] = Fault(redirect=plain.url + "/moved.json")
            (tmp_path / "site" / "moved.json").write_bytes(
                (tmp_path / "site" / "manifest.json").read_bytes())
            out = run_tool("ensure", plain.url, tmp_path / "c3", "objects.bin")
            assert "error" not in out, out
            assert plain.count("/moved.json") == 1


# --- fetch_catalogs ------------------------------------------------------------------------

@pytest.fixture
def catalog_site(site, monkeypatch):
    monkeypatch.setenv("QUORB_CATALOG_BASE_URL", site.url)
    return site


def test_fetch_catalogs_default_all_and_named_sets(catalog_site, cache):
    got = quorb.fetch_catalogs(cache_dir=cache)
    assert list(got) == DEFAULT_NAMES
    assert {r.headers["User-Agent"] for r in catalog_site.requests} == {"quorb-download/0.8.0"}
    for name, path in got.items():
        assert isinstance(path, Path)
        assert path.read_bytes() == catalog_site.files[name]
    assert list(quorb.fetch_catalogs("all", cache_dir=str(cache))) == sorted(bundle.STANDARD)
    assert list(quorb.fetch_catalogs(("objects.bin", "objects.bin"), cache_dir=cache)) == [
        "objects.bin"]
    assert list(quorb.fetch_catalogs(["star-distances.bin"], cache_dir=cache)) == [
        "star-distances.bin"]
    assert list(quorb.fetch_catalogs("transients.bin", cache_dir=cache)) == ["transients.bin"]


def test_fetch_catalogs_cache_root_from_the_environment(catalog_site, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORB_CACHE_DIR", str(tmp_path / "envcache"))
    got = quorb.fetch_catalogs("objects.bin")
    assert got["objects.bin"].is_relative_to(tmp_path / "envcache" / "objects")
    monkeypatch.delenv("QUORB_CACHE_DIR")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    got = quorb.fetch_catalogs("objects.bin")
    assert got["objects.bin"].is_relative_to(tmp_path / "xdg" / "quorb" / "catalogs" / "objects")


def test_fetch_catalogs_argument_errors(catalog_site, cache):
    must = 'datasets must be "all", a dataset file name, or a list of file names'
    known = ", ".join(ALL_TABLE)
    cases = [
        (("ALL",), ValueError, f'unknown dataset "ALL"; known datasets: {known}'),
        ((["all"],), ValueError, f'unknown dataset "all"; known datasets: {known}'),
        ((["objects.bin", "x\n"],), ValueError, f'unknown dataset "x\\n"; known datasets: {known}'),
        (([],), ValueError, "datasets list is empty"),
        ((["objects.bin", 5],), ValueError, must),
        ((["nope.bin", 5],), ValueError, must),
        (({"objects.bin"},), ValueError, must),
        (({"objects.bin": 1},), ValueError, must),
        (((n for n in ["objects.bin"]),), ValueError, must),
        ((b"objects.bin",), ValueError, must),
        ((5,), ValueError, must),
        (("\udcff",), ValueError, must),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as info:
            quorb.fetch_catalogs(*args, cache_dir=cache)
        assert str(info.value) == message, args
    with pytest.raises(TypeError, match="cache_dir"):
        quorb.fetch_catalogs(cache_dir=b"/tmp/x")
    with pytest.raises(TypeError, match="cache_dir"):
        quorb.fetch_catalogs(cache_dir=5)
    with pytest.raises(TypeError):
        quorb.fetch_catalogs("objects.bin", cache)  # cache_dir is keyword-only
    assert catalog_site.count("/manifest.json") == 0
    assert not cache.exists()


def test_fetch_catalogs_without_network_raises_the_fetch_error(monkeypatch, cache):
    monkeypatch.setenv("QUORB_CATALOG_BASE_URL", "http://127.0.0.1:9/data/v4")
    with pytest.raises(RuntimeError) as info:
        quorb.fetch_catalogs(cache_dir=cache)
    assert str(info.value).startswith("failed to fetch http://127.0.0.1:9/data/v4/manifest.json: ")
    assert "QUORB_CATALOG_BASE_URL" not in str(info.value)


def test_fetch_catalogs_without_a_bundle_location_says_to_set_one(monkeypatch, cache):
    # The built-in address serves no bundle; a proxy that refuses keeps the test off the network.
    for name in ("QUORB_CATALOG_BASE_URL", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("https_proxy", "http://127.0.0.1:9")
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:9")
    for unset in (None, ""):
        if unset is not None:
            monkeypatch.setenv("QUORB_CATALOG_BASE_URL", unset)
        with pytest.raises(RuntimeError) as info:
            quorb.fetch_catalogs(cache_dir=cache)
        message = str(info.value)
        assert message.startswith("failed to fetch https://"), message
        assert message.endswith("; QUORB_CATALOG_BASE_URL must point at a catalog bundle "
                                "location (the built-in address is a placeholder)"), message


def test_fetch_catalogs_reports_a_manifest_that_is_not_utf8(catalog_site, cache):
    catalog_site.faults["/manifest.json"] = Fault(body=b"{\"version\": \xff}")
    with pytest.raises(RuntimeError) as info:
        quorb.fetch_catalogs(cache_dir=cache)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("catalog bundle manifest is not valid JSON: ")
    assert "\ufffd" in str(info.value)


def test_fetch_catalogs_signature_and_doc():
    doc = quorb.fetch_catalogs.__doc__
    assert quorb.fetch_catalogs.__text_signature__ == "(datasets=None, *, cache_dir=None)"
    assert doc.splitlines()[0] == ("Download and cache published quorb catalogs, returning a dict "
                                   "of dataset")
    assert doc.splitlines()[6] == "Files are SHA-256 verified and cached; repeated calls are cheap."
    assert doc.splitlines()[7:] == [
        "`QUORB_CATALOG_BASE_URL` must point at a catalog bundle location: the",
        "built-in address is a placeholder that serves none."]


CHILD = """
import sys, quorb
print("start", flush=True)
try:
    got = quorb.fetch_catalogs(["objects.bin"], cache_dir=sys.argv[1])
    print(got["objects.bin"])
except KeyboardInterrupt:
    print("interrupted")
    sys.exit(3)
"""


def start_child(cache, base_url):
    import quorb as q
    env = dict(os.environ, QUORB_CATALOG_BASE_URL=base_url)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(q.__file__)] +
                                        [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.Popen([sys.executable, "-c", CHILD, str(cache)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_two_processes_download_one_artifact_once(site, cache):
    key = "/" + transport(site, "objects.bin")["key"]
    hold = threading.Event()
    site.faults[key] = Fault(hold=hold)
    children = [start_child(cache, site.url) for _ in range(2)]
    deadline = time.monotonic() + 20
    while site.count(key) < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1.0)  # the second child reaches the lock meanwhile
    hold.set()
    outs = [c.communicate(timeout=30) for c in children]
    paths = {out.split()[-1] for out, _ in outs}
    assert [c.returncode for c in children] == [0, 0], outs
    assert len(paths) == 1
    assert Path(paths.pop()).read_bytes() == site.files["objects.bin"]
    assert site.count(key) == 1


@pytest.mark.usefixtures("ctrl_c")
def test_a_held_lock_makes_the_fetch_wait_and_ctrl_c_ends_it(site, cache):
    sha = entry(site, "objects.bin")["sha256"]
    (cache / "locks").mkdir(parents=True)
    lock = cache / "locks" / f"{sha}.lock"
    holder = subprocess.Popen(["flock", str(lock), "sleep", "60"])
    try:
        deadline = time.monotonic() + 10
        while not lock.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        child = start_child(cache, site.url)
        assert child.stdout.readline() == "start\n"
        time.sleep(1.5)
        assert child.poll() is None  # waiting on the lock
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        assert child.returncode == 3, (out, err)
        assert out.strip() == "interrupted"
        key = "/" + transport(site, "objects.bin")["key"]
        assert site.count(key) == 0
    finally:
        holder.kill()
        holder.wait()
