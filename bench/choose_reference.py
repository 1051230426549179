"""Automatic reference choice over 20 star frames of 6000 × 4000 float32 FITS files: quorb's
choose_reference (through the stacking test tool: every file read, its half-resolution luminance
scored, all ranked; concurrency 8) against sep.Background and sep.extract at five sigma on the
same half-resolution images already in memory. Prints both times and the ratio.

Environment: QUORB_BUILD_DIR (default "build"), BENCH_THREADS (4), BENCH_FRAMES (20),
BENCH_RUNS (3).
"""
import json
import os
import pathlib
import subprocess
import tempfile
import time

import _common
import numpy as np

W, H = 6000, 4000


def star_frame(rng, sigma):
    img = rng.normal(300.0, 5.0, (H, W)).astype(np.float32)
    r = 8
    yy, xx = np.mgrid[-r:r + 1, -r:r + 1]
    for _ in range(3000):
        x, y = rng.integers(r, W - r), rng.integers(r, H - r)
        dx, dy = rng.random(2)
        amp = rng.uniform(200, 20000)
        img[y - r:y + r + 1, x - r:x + r + 1] += (
            amp * np.exp(-((xx - dx) ** 2 + (yy - dy) ** 2) / (2 * sigma ** 2))).astype(np.float32)
    return img


def half_resolution(img):
    return ((img[0::2, 0::2] + img[0::2, 1::2]) + img[1::2, 0::2]) + img[1::2, 1::2]


def main():
    tool = _common.tool_path("quorb_stacking")
    sep = _common.optional_import("sep")
    if not tool.exists() or sep is None:
        print(f"skipped: {tool} not built or sep missing")
        return
    threads = int(os.environ.get("BENCH_THREADS", 4))
    count = int(os.environ.get("BENCH_FRAMES", 20))
    runs = int(os.environ.get("BENCH_RUNS", 3))
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        paths, halves = [], []
        for i in range(count):
            frame = star_frame(rng, 1.2 + 0.1 * (i % 7))
            paths.append(str(_common.write_fits(d / f"frame{i:02d}.fits", frame)))
            halves.append(np.ascontiguousarray(half_resolution(frame)))
        job = d / "job.json"
        job.write_text(json.dumps({"op": "choose", "paths": paths, "concurrency": 8,
                                   "repeat": runs}))
        env = dict(os.environ, QUORB_NUM_THREADS=str(threads))
        out = json.loads(subprocess.run([str(tool), "normalize", str(job)], check=True,
                                        capture_output=True, text=True, env=env).stdout)
        ours = out["seconds"]

        def peer_pass():
            for half in halves:
                bkg = sep.Background(half)
                sep.extract(half - bkg, 5.0, err=bkg.globalrms)

        sep.set_extract_pixstack(10_000_000)
        peer, _ = _common.best_of(peer_pass, runs)
    print(f"{count} frames of {W} x {H}; chosen index {out['index']}")
    print(f"quorb choose_reference ({threads} threads, files read): {ours:7.3f} s")
    print(f"sep background + extract (half resolution, in memory):  {peer:7.3f} s")
    print(_common.ratio_line(ours, peer, "choose_reference / sep.extract", target=1.0))


if __name__ == "__main__":
    main()
