"""Band-wise leave-one-out reintegration of registered one-channel frames (read band by band
from their files within a memory budget) against astropy's sigma_clip (cenfunc="mean",
maxiters=1) combine of the same frames held in memory. Prints both times, the ratio and each
run's peak resident memory.

    python3 bench/reintegrate.py [--frames 30] [--width 6000] [--height 4000] [--budget 1073741824]
"""
import argparse
import json
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np

from _common import tool_path

TOOL = tool_path("quorb_stacking", "quorb_batch_tool")

PEER = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    from astropy.stats import sigma_clip
    prefix, n, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    t0 = time.perf_counter()
    cube = np.empty((n, h, w), np.float32)
    for k in range(n):
        cube[k] = np.fromfile(f"{prefix}{k}.f32", np.float32).reshape(h, w)
    clipped = sigma_clip(cube, sigma=3.0, maxiters=1, cenfunc="mean", axis=0)
    mean = clipped.mean(axis=0)
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak_rss_bytes": peak}))
""")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=30)
    ap.add_argument("--width", type=int, default=6000)
    ap.add_argument("--height", type=int, default=4000)
    ap.add_argument("--budget", type=int, default=1 << 30)
    args = ap.parse_args()
    if not TOOL.exists():
        sys.exit(f"{TOOL} is not built")
    with tempfile.TemporaryDirectory() as tmp:
        prefix = str(Path(tmp) / "frame-")
        rng = np.random.default_rng(1)
        for k in range(args.frames):
            frame = rng.normal(1000.0, 20.0, (args.height, args.width)).astype(np.float32)
            frame[rng.random(frame.shape) < 0.001] += 5000.0
            frame.tofile(f"{prefix}{k}.f32")
        dims = [args.frames, args.width, args.height]
        ours = json.loads(subprocess.run([str(TOOL), "bench", prefix, *map(str, dims),
                                          str(args.budget)], check=True, capture_output=True,
                                         text=True).stdout)
        peer = json.loads(subprocess.run([sys.executable, "-c", PEER, prefix, *map(str, dims)],
                                         check=True, capture_output=True, text=True).stdout)
    print(f"{args.frames} frames {args.width}x{args.height}, budget {args.budget} bytes")
    print(f"quorb bands (from files):   {ours['seconds']:8.2f} s  peak RSS "
          f"{ours['peak_rss_bytes'] / 2**20:8.0f} MiB")
    print(f"astropy sigma_clip (memory): {peer['seconds']:7.2f} s  peak RSS "
          f"{peer['peak_rss_bytes'] / 2**20:8.0f} MiB")
    print(f"ratio quorb / peer: {ours['seconds'] / peer['seconds']:.3f}")


if __name__ == "__main__":
    main()
