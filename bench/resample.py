"""Resampling a 6248 × 4176 × 3 float32 frame onto the reference grid under a similarity: quorb
(through the stacking test tool, the fastest of a few calls, output allocation included) against
cv2.warpAffine with a NaN border at the same thread count (QUORB_NUM_THREADS and
cv2.setNumThreads), bilinear against INTER_LINEAR and Lanczos-3 against INTER_LANCZOS4, at each
thread count of BENCH_THREADS. Prints the load average, both times and the ratios with their
targets.

Environment: QUORB_BUILD_DIR (default "build"), BENCH_THREADS (comma-separated, "4,8"),
BENCH_RUNS (5).
"""
import json
import math
import os
import pathlib
import subprocess
import tempfile

import _common
import numpy as np

W, H = 6248, 4176
SIMILARITY = (1.0007, 0.0123, 14.25, -9.5)  # frame to reference
# The largest ratio quorb / cv2 aimed at, per sampling and thread count.
TARGETS = {("bilinear", 4): 1.3, ("bilinear", 8): 1.3, ("lanczos3", 4): 1.5, ("lanczos3", 8): 1.0}


def main():
    tool = _common.tool_path("quorb_stacking")
    cv2 = _common.optional_import("cv2")
    if not tool.exists() or cv2 is None:
        print(f"skipped: {tool} not built or cv2 missing")
        return
    thread_counts = [int(t) for t in os.environ.get("BENCH_THREADS", "4,8").split(",")]
    runs = int(os.environ.get("BENCH_RUNS", 5))
    rng = np.random.default_rng(0)
    frame = (rng.random((H, W, 3), np.float32) * 1000 + 100).astype(np.float32)
    s, th, tx, ty = SIMILARITY
    a, b = math.cos(th) / s, math.sin(th) / s
    # Reference (destination) to frame (source), the map the engine forms.
    inverse = np.array([[a, b, -a * tx - b * ty], [-b, a, b * tx - a * ty]])
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        frame.tofile(d / "frame.f32")
        for threads in thread_counts:
            print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
            cv2.setNumThreads(threads)
            env = dict(os.environ, QUORB_NUM_THREADS=str(threads))
            for name, flag in [("bilinear", cv2.INTER_LINEAR), ("lanczos3", cv2.INTER_LANCZOS4)]:
                job = d / "job.json"
                job.write_text(json.dumps({
                    "frame": [str(d / "frame.f32"), W, H, 3], "grid": [W, H],
                    "region": [0, 0, W, H], "similarity": list(SIMILARITY), "sampling": name,
                    "output": str(d / "out.f32"), "repeat": runs}))
                out = subprocess.run([str(tool), "resample", str(job)], check=True,
                                     capture_output=True, text=True, env=env)
                ours = json.loads(out.stdout)["seconds"]
                peer, _ = _common.best_of(lambda: cv2.warpAffine(
                    frame, inverse, (W, H), flags=flag | cv2.WARP_INVERSE_MAP,
                    borderMode=cv2.BORDER_CONSTANT, borderValue=(np.nan,) * 4), runs)
                print(f"{name}: quorb {ours * 1e3:.1f} ms  cv2 {peer * 1e3:.1f} ms  "
                      f"({threads} threads)")
                print(_common.ratio_line(ours, peer, f"{name} {threads} threads",
                                         target=TARGETS.get((name, threads))))

if __name__ == "__main__":
    main()
