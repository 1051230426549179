"""Satellite element sources: a historical `SatelliteCatalog.resolve` through the snapshot
mirror for 10,000 element sets, against the same work written with the standard library, the
zstd CLI and the sgp4 package.

- download: a cold cache, so the manifest and the zstd artifact come from a local HTTP server,
  are verified (sizes, both SHA-256), decoded, parsed and published. Peer: urllib fetches of the
  manifest and artifact, `zstd -dc`, hashlib checks, Satrec.twoline2rv on every set, a write.
- warm: the snapshot is already cached ("cache-only": lock, size limit, inventory, read,
  digest, parse). Peer: read the file, hashlib, Satrec.twoline2rv on every set.

    python3 bench/satellite_sources.py [--runs 3]

Prints both times and the ratio quorb / peer (lower is better)."""
import argparse
import functools
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import urllib.request
from pathlib import Path

from _common import BUILD, best_of, optional_import, ratio_line
from satellites import element_sets

import quorb

sgp4_api = optional_import("sgp4.api")
T0 = 1709294400.0  # 2024-03-01T12:00:00Z


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def publish_site(root, text):
    data = text.encode()
    digest = hashlib.sha256(data).hexdigest()
    directory = root / "satellites/v1/artifacts" / digest
    directory.mkdir(parents=True)
    packed = subprocess.run(["zstd", "-q", "-c", "-3"], input=data, check=True,
                            capture_output=True).stdout
    (directory / "satellites.tle.zst").write_bytes(packed)
    entry = {"query_time_utc": "2024-03-01T12:00:00Z", "source_url": "https://example.invalid",
             "key": f"artifacts/{digest}/satellites.tle.zst", "sha256": digest,
             "size_bytes": len(data), "encoding": "zstd",
             "encoded_sha256": hashlib.sha256(packed).hexdigest(),
             "encoded_size_bytes": len(packed)}
    (root / "satellites/v1/manifest.json").write_text(json.dumps(
        {"schema_version": 1, "generated_at_utc": "2024-03-02T00:00:00Z", "snapshots": [entry]}))


def parse_all(text):
    lines = [l for l in text.splitlines() if l.strip()]
    return [sgp4_api.Satrec.twoline2rv(l[:69], lines[i + 1][:69])
            for i, l in enumerate(lines) if l.startswith("1 ")]


def peer_download(base, target):
    manifest = json.loads(urllib.request.urlopen(base + "/manifest.json").read())
    entry = manifest["snapshots"][0]
    packed = urllib.request.urlopen(base + "/" + entry["key"]).read()
    assert hashlib.sha256(packed).hexdigest() == entry["encoded_sha256"]
    data = subprocess.run(["zstd", "-dc"], input=packed, check=True, capture_output=True).stdout
    assert hashlib.sha256(data).hexdigest() == entry["sha256"]
    records = parse_all(data.decode())
    target.write_bytes(data)
    return len(records)


def peer_warm(path, digest):
    data = path.read_bytes()
    assert hashlib.sha256(data).hexdigest() == digest
    return len(parse_all(data.decode()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if sgp4_api is None or not shutil.which("zstd"):
        print("skipped: the sgp4 package and the zstd CLI are needed for the peer")
        return
    text = "".join(f"{a}\n{b}\n" for a, b in element_sets())
    with tempfile.TemporaryDirectory(dir=BUILD) as tmp:
        tmp = Path(tmp)
        (tmp / "site").mkdir()
        publish_site(tmp / "site", text)
        handler = functools.partial(QuietHandler, directory=str(tmp / "site"))
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{httpd.server_address[1]}/satellites/v1"
        os.environ["QUORB_SATELLITE_MIRROR_URL"] = base
        counter = iter(range(1_000_000))
        try:
            def ours_download():
                got = quorb.SatelliteCatalog.resolve(T0, tmp / f"cold-{next(counter)}")
                assert got.cache_state == "downloaded", got.warning
                return len(got)

            t_ours, n = best_of(ours_download, args.runs)
            t_peer, m = best_of(lambda: peer_download(base, tmp / "peer.tle"), args.runs)
            assert n == m == len(text.splitlines()) // 2
            print(f"download, {n} sets: quorb {t_ours:.3f} s, peer {t_peer:.3f} s")
            print(ratio_line(t_ours, t_peer, "mirror download+verify+parse"))

            warm = tmp / "warm"
            first = quorb.SatelliteCatalog.resolve(T0, warm)
            digest = first.cache_path.name.rsplit("-", 1)[1][:-4]

            def ours_warm():
                got = quorb.SatelliteCatalog.resolve(T0, warm)
                assert got.cache_state == "cache-only"
                return len(got)

            t_ours, _ = best_of(ours_warm, args.runs)
            t_peer, _ = best_of(lambda: peer_warm(first.cache_path, digest), args.runs)
            print(f"warm cache: quorb {t_ours:.3f} s, peer {t_peer:.3f} s")
            print(ratio_line(t_ours, t_peer, "cached snapshot lookup+verify+parse"))
        finally:
            httpd.shutdown()


if __name__ == "__main__":
    main()
