"""Pipelined push of 20 synthetic FITS frames (6000 x 4000 mono by default) into a live stack:
frames per second with 1 to 6 workers against single pushes of the same files (both from the
stacking test tool, file reading included in both), with the speed-up and each run's peak RSS.
The peak should stay below about (workers x 2 + 1) prepared frames above the single-push run.

Environment: QUORB_BUILD_DIR (default "build"), BENCH_THREADS (8), BENCH_SCALE (1.0: the frame
sides are multiplied by it), BENCH_WORKERS ("1,2,3,4,6").
"""
import json
import os
import pathlib
import subprocess
import tempfile
import time

import _common
import numpy as np
from live_stack import frames_for, write_frames


def run(tool, d, paths, threads, workers):
    job = d / "job.json"
    spec = {"reference": paths[0], "frames": paths[1:], "out": str(d / "quorb")}
    if workers is not None:
        spec["pipelined"] = {"workers": workers}
    job.write_text(json.dumps(spec))
    env = dict(os.environ, QUORB_NUM_THREADS=str(threads))
    t0 = time.perf_counter()
    proc = subprocess.run([str(tool), "live", str(job)], stdout=subprocess.PIPE, text=True,
                          env=env)
    seconds = time.perf_counter() - t0
    res = json.loads(proc.stdout)
    if "error" in res or proc.returncode != 0:
        raise SystemExit(res.get("error", f"exit status {proc.returncode}"))
    # The tool's own peak: the rusage a parent reads would start from this process's size.
    return seconds, res, res["peak_resident_kib"] / 1024


def main():
    scale = float(os.environ.get("BENCH_SCALE", "1.0"))
    threads = int(os.environ.get("BENCH_THREADS", "8"))
    workers = [int(w) for w in os.environ.get("BENCH_WORKERS", "1,2,3,4,6").split(",")]
    tool = _common.tool_path("quorb_stacking", "quorb_stacking_tool")
    w, h = int(6000 * scale), int(4000 * scale)
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    rng = np.random.default_rng(11)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        paths = write_frames(d, frames_for(w, h, 1, rng))
        frame_mib = w * h * 4 / 2**20
        print(f"{len(paths)} frames of {w} x {h} mono float32 ({frame_mib:.0f} MiB each), "
              f"{threads} pool threads")
        base, _, base_rss = run(tool, d, paths, threads, None)
        print(f"single pushes: {base:.2f} s, {(len(paths) - 1) / base:.2f} frames/s, "
              f"peak RSS {base_rss:.0f} MiB")
        for k in workers:
            secs, res, rss = run(tool, d, paths, threads, k)
            extra = (rss - base_rss) / frame_mib
            print(f"pipelined, {res['pipeline']['workers']} workers: {secs:.2f} s, "
                  f"{(len(paths) - 1) / secs:.2f} frames/s, speed-up {base / secs:.2f}x, "
                  f"peak RSS {rss:.0f} MiB ({extra:.1f} frames above single pushes; "
                  f"bound {2 * k + 1})")


if __name__ == "__main__":
    main()
