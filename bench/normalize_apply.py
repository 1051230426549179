"""Applying a local normalization map (128-pixel tiles) to a 6248 × 4176 × 3 float32 frame: quorb
(through the stacking test tool, the fastest of a few calls, in place) against the NumPy baseline
x * g + o with per-channel g and o at the same thread count (NumPy runs on one thread, so quorb
runs with QUORB_NUM_THREADS=1 for the ratio; the pool's own thread count is shown beside it).
Bandwidths count one read and one write of the frame, beside a plain NumPy copy for the machine's
memory bandwidth.

Environment: QUORB_BUILD_DIR (default "build"), BENCH_THREADS (4), BENCH_RUNS (5).
"""
import json
import os
import pathlib
import subprocess
import tempfile

import _common
import numpy as np

W, H, C, TILE = 6248, 4176, 3, 128


def run_ours(tool, job, threads):
    env = dict(os.environ, QUORB_NUM_THREADS=str(threads))
    out = subprocess.run([str(tool), "normalize", str(job)], check=True, capture_output=True,
                         text=True, env=env)
    result = json.loads(out.stdout)
    if "error" in result:
        raise SystemExit(result["error"])
    return result["seconds"]


def main():
    tool = _common.tool_path("quorb_stacking")
    if not tool.exists():
        print(f"skipped: {tool} not built")
        return
    threads = int(os.environ.get("BENCH_THREADS", 4))
    runs = int(os.environ.get("BENCH_RUNS", 5))
    rng = np.random.default_rng(0)
    frame = (rng.random((H, W, C), np.float32) * 1000 + 100).astype(np.float32)
    frame[rng.random((H, W, C)) < 0.01] = np.nan
    tx, ty = -(-W // TILE), -(-H // TILE)
    entries = tx * ty * C
    nmap = {"width": W, "height": H, "channels": C, "tile_size": TILE, "tiles_x": tx,
            "tiles_y": ty, "gains": rng.uniform(0.8, 1.2, entries).astype(np.float32).tolist(),
            "offsets": rng.uniform(-5, 5, entries).astype(np.float32).tolist()}
    nbytes = frame.nbytes
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        frame.tofile(d / "frame.f32")
        job = d / "job.json"
        job.write_text(json.dumps({"op": "apply", "map": nmap, "image": [str(d / "frame.f32"), W,
                                                                          H, C],
                                   "output": None, "repeat": runs}))
        ours_one = run_ours(tool, job, 1)
        ours_pool = run_ours(tool, job, threads)
    g = np.array([1.05, 0.97, 1.01], np.float32)
    o = np.array([2.0, -1.0, 0.5], np.float32)
    peer, _ = _common.best_of(lambda: frame * g + o, runs)
    dst = np.empty_like(frame)
    copy, _ = _common.best_of(lambda: np.copyto(dst, frame), runs)
    gbs = lambda seconds: 2 * nbytes / seconds / 1e9  # noqa: E731
    print(f"frame: {W} x {H} x {C} float32, local map {tx} x {ty} tiles")
    print(f"quorb apply, 1 thread:        {ours_one * 1e3:8.1f} ms  {gbs(ours_one):6.2f} GB/s")
    print(f"quorb apply, {threads} threads:       {ours_pool * 1e3:8.1f} ms  {gbs(ours_pool):6.2f} GB/s")
    print(f"numpy x * g + o, 1 thread:    {peer * 1e3:8.1f} ms  {gbs(peer):6.2f} GB/s")
    print(f"numpy copy (memory bandwidth): {copy * 1e3:7.1f} ms  {gbs(copy):6.2f} GB/s")
    print(_common.ratio_line(ours_one, peer, "apply / numpy x*g+o (1 thread)", target=0.5))
    print(_common.ratio_line(ours_pool, copy, f"apply ({threads} threads) / numpy copy"))


if __name__ == "__main__":
    main()
