"""Catalog download: fetch + verify + decode of a zstd artifact from a local HTTP server, against
`curl -s URL | zstd -dc | sha256sum` on the same file, and the peak memory of the transfer for a
small and a 2 GiB artifact (it must not grow with the size).

    python3 bench/download.py [--gib 1] [--rss-gib 2] [--runs 2]

Ours also writes the decoded file and syncs it to storage, which the peer pipeline does not."""
import argparse
import functools
import hashlib
import http.server
import json
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _common  # noqa: E402

TOOL = _common.tool_path("quorb_download")
CHUNK = 64 << 20


def write_artifact(directory, name, size):
    """A compressible artifact of `size` bytes and its zstd copy, written in chunks; returns
    (digest, zstd path, zstd digest, zstd size)."""
    rng = np.random.default_rng(7)
    digest = hashlib.sha256()
    encoded_path = directory / f"{name}.zst"
    with open(encoded_path, "wb") as out:
        zstd = subprocess.Popen(["zstd", "-q", "-c", "-3", "-T0"], stdin=subprocess.PIPE,
                                stdout=out)
        left = size
        while left:
            n = min(CHUNK, left)
            block = (rng.integers(0, 24, n, dtype=np.uint8) + 40).tobytes()
            digest.update(block)
            zstd.stdin.write(block)
            left -= n
        zstd.stdin.close()
        zstd.wait()
    encoded = hashlib.sha256()
    with open(encoded_path, "rb") as f:
        while block := f.read(CHUNK):
            encoded.update(block)
    return digest.hexdigest(), encoded_path, encoded.hexdigest(), encoded_path.stat().st_size


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(directory):
    handler = functools.partial(QuietHandler, directory=str(directory))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, f"http://127.0.0.1:{httpd.server_address[1]}"


def ours(url, name, digest, size, edigest, esize, temp):
    out = subprocess.run([str(TOOL), "stream", url, name, digest, str(size), str(temp), edigest,
                          str(esize)], capture_output=True, text=True, check=False)
    result = json.loads(out.stdout)
    if "error" in result:
        raise SystemExit(result["error"])


def peer(url, digest):
    out = subprocess.run(f"curl -s {url} | zstd -dc | sha256sum", shell=True, check=True,
                         capture_output=True, text=True).stdout
    assert out.split()[0] == digest


# Runs the command it is given and prints the peak resident memory of that one child, in KiB.
RSS_WRAPPER = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
               "stdout=subprocess.DEVNULL); "
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")


def peak_rss_mib(url, name, digest, size, edigest, esize, temp):
    """Peak resident memory of one transfer by the tool, measured in a fresh wrapper process."""
    out = subprocess.run([sys.executable, "-c", RSS_WRAPPER, str(TOOL), "stream", url, name,
                          digest, str(size), str(temp), edigest, str(esize)],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip()) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--rss-gib", type=float, default=2.0)
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    if not TOOL.exists():
        raise SystemExit(f"{TOOL} is not built")
    for needed in ["curl", "zstd", "sha256sum"]:
        if not shutil.which(needed):
            raise SystemExit(f"{needed} is needed for the peer pipeline")
    with tempfile.TemporaryDirectory(dir=_common.BUILD) as tmp:
        tmp = Path(tmp)
        site = tmp / "site"
        site.mkdir()
        httpd, base = serve(site)
        try:
            # Peak memory of a small and of a large artifact: constant streaming memory keeps
            # the two close.
            rss = []
            for label, size in [("64 MiB", 64 << 20), (f"{args.rss_gib:g} GiB",
                                                       int(args.rss_gib * (1 << 30)))]:
                digest, path, edigest, esize = write_artifact(site, "rss.bin", size)
                url = f"{base}/{path.name}"
                mib = peak_rss_mib(url, "rss.bin", digest, size, edigest, esize, tmp / "rss.part")
                (tmp / "rss.part").unlink()
                rss.append(mib)
                print(f"peak RSS for a {label} artifact: {mib:.1f} MiB")
                path.unlink()
            print(f"RSS growth small -> large: {rss[1] - rss[0]:+.1f} MiB")

            size = int(args.gib * (1 << 30))
            digest, path, edigest, esize = write_artifact(site, "big.bin", size)
            url = f"{base}/{path.name}"
            print(f"artifact: {size / (1 << 30):g} GiB decoded, {esize / (1 << 20):.0f} MiB zstd")
            t_ours, _ = _common.best_of(
                lambda: ours(url, "big.bin", digest, size, edigest, esize, tmp / "big.part"),
                args.runs)
            t_peer, _ = _common.best_of(lambda: peer(url, digest), args.runs)
            print(f"ours (fetch + verify + decode + write + sync): {t_ours:.3f} s")
            print(f"peer (curl | zstd -dc | sha256sum): {t_peer:.3f} s")
            print(_common.ratio_line(t_ours, t_peer, "download fetch+verify+decode", 3, 1.1))
        finally:
            httpd.shutdown()


if __name__ == "__main__":
    main()
