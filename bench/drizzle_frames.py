"""Drizzling 20 frames of 4000 × 3000 float32 at scale 2 with pixfrac 0.9: quorb's accumulator
(through the test module, add_frames only) against the STScI drizzle package's square kernel on
the same frames and the same similarity transforms. Prints both times and the ratio.

Environment: QUORB_BUILD_DIR (default "build"; its python/ holds the test module), BENCH_FRAMES
(20), BENCH_THREADS (all processors when unset).
"""
import math
import os
import sys
import time

import _common
import numpy as np

W, H = 4000, 3000
SCALE, PIXFRAC = 2, 0.9


def main():
    if "BENCH_THREADS" in os.environ:
        os.environ["QUORB_NUM_THREADS"] = os.environ["BENCH_THREADS"]
    sys.path.insert(0, str(_common.BUILD / "python"))
    selftest = _common.optional_import("_quorb_selftest")
    peer = _common.optional_import("drizzle.resample")
    if selftest is None or peer is None:
        print("skipped: the test module is not built or drizzle is missing")
        return
    n = int(os.environ.get("BENCH_FRAMES", 20))
    rng = np.random.default_rng(0)
    frames = [(rng.random((H, W), np.float32) * 1000 + 100).astype(np.float32) for _ in range(n)]
    transforms = [[1.0, float(rng.uniform(-0.02, 0.02)), float(rng.uniform(-8, 8)),
                   float(rng.uniform(-8, 8))] for _ in range(n)]

    _, _, ours = selftest.drizzle_frames(frames, transforms, W, H, 1, SCALE, drop_shrink=PIXFRAC)

    yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)
    t0 = time.perf_counter()
    d = peer.Drizzle(kernel="square", out_shape=(H * SCALE, W * SCALE))
    for image, (s, th, tx, ty) in zip(frames, transforms):
        a, b = s * math.cos(th), s * math.sin(th)
        pixmap = np.dstack([(a * xx - b * yy + tx + 0.5) * SCALE - 0.5,
                            (b * xx + a * yy + ty + 0.5) * SCALE - 0.5])
        d.add_image(image, exptime=1.0, pixmap=pixmap, pixfrac=PIXFRAC, in_units="cps",
                    iscale=1.0)
    theirs = time.perf_counter() - t0
    print(f"quorb drizzle {n} frames: {ours:.2f} s")
    print(f"STScI drizzle {n} frames: {theirs:.2f} s (pixmap building included)")
    print(_common.ratio_line(ours, theirs, "drizzle quorb/stsci", target=0.5))


if __name__ == "__main__":
    main()
