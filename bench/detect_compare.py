"""Star detection on 6000 x 4000 frames, one build against another, bit for bit.

Runs `quorb.detect` (tile background and noise, threshold, extraction: the path registration
takes for a float plane) on five synthetic frames: a float32 star field, the same with NaN
patches and scattered NaNs and infinities, integer-valued, centred on zero (both signs of zero, a
flat band), and an 8-bit one. Each build runs in a child process, the builds alternating for
several runs. Prints a hash of every star list (centroids, fluxes, peaks and areas as raw bits)
per build, whether they agree, and the median and range of the detection times with the ratio
new / old (the target is for the float frames).

    python bench/detect_compare.py OLD_BUILD_DIR [NEW_BUILD_DIR] [--runs N]

NEW_BUILD_DIR defaults to QUORB_BUILD_DIR or build/.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

from _common import BUILD

CHILD = r"""
import hashlib, json, struct, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from detect import star_field
import quorb

def frames():
    base = star_field(seed=3)
    nans = base.copy()
    nans.reshape(-1)[::97] = np.nan
    nans[1000:1300, 2000:2600] = np.nan
    nans[1000:1300, 2000:2600:2] = -np.nan
    nans.reshape(-1)[5::1013] = np.inf
    nans.reshape(-1)[6::1013] = -np.inf
    integer = np.round(base)
    zero = base - np.float32(1000.0)
    zero[:200, ::3] = -0.0
    zero[:200, 1::3] = 0.0
    zero[:200, 2::3] = 0.0
    eight = np.clip((base - 950.0) * 0.5, 0, 255).astype(np.uint8)
    return {"plain": base, "nan": nans, "integer": integer, "zero": zero, "8-bit": eight}

out = {}
for name, img in frames().items():
    t0 = time.perf_counter()
    stars = quorb.detect(img, max_stars=10000)
    seconds = time.perf_counter() - t0
    h = hashlib.sha256()
    for s in stars:
        h.update(struct.pack("<dddfI", s.x, s.y, s.flux, s.peak, s.area))
    out[name] = {"seconds": seconds, "hash": h.hexdigest()[:16], "stars": len(stars)}
print(json.dumps(out))
"""


# Float detection (tile statistics, extraction) several times faster.
TARGET = 0.33


def run(build, bench_dir):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), QUORB_BUILD_DIR=build)
    done = subprocess.run([sys.executable, "-c", CHILD, bench_dir], env=env,
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"the run with {build} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new", nargs="?", default=str(BUILD))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    bench_dir = os.path.dirname(os.path.abspath(__file__))
    print(f"load average before: {os.getloadavg()}")
    results = {"old": [], "new": []}
    for _ in range(args.runs):
        for which in ("old", "new"):
            results[which].append(run(getattr(args, which), bench_dir))
    print(f"load average after: {os.getloadavg()}")
    same = True
    for name in results["old"][0]:
        hashes = {w: {r[name]["hash"] for r in results[w]} for w in results}
        agree = len(hashes["old"] | hashes["new"]) == 1
        same &= agree
        times = {w: [r[name]["seconds"] * 1000 for r in results[w]] for w in results}
        med = {w: statistics.median(t) for w, t in times.items()}
        print(f"{name:8s} stars {results['new'][0][name]['stars']:5d}  "
              f"old {sorted(hashes['old'])} new {sorted(hashes['new'])} "
              f"{'identical' if agree else 'DIFFERENT'}  "
              f"old {med['old']:7.1f} ms ({min(times['old']):.1f}-{max(times['old']):.1f})  "
              f"new {med['new']:7.1f} ms ({min(times['new']):.1f}-{max(times['new']):.1f})  "
              f"ratio new / old {med['new'] / med['old']:.3f}"
              + ("" if name == "8-bit" else f" (target <= {TARGET})"))
    print("every star list identical" if same else "STAR LISTS DIFFER")
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
