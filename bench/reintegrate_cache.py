"""Leave-one-out reintegration of a live stack read back from its frame cache (frames kept while
stacking) against the same reintegration re-reading, calibrating and resampling every source
file in each pass. Prints both times, the speed-up and each run's peak resident memory.

The default frame size is smaller than a full 6000 x 4000 sensor so that writing and stacking
the fixture stays quick; pass --width/--height for larger frames.

    python3 bench/reintegrate_cache.py [--frames 30] [--width 2000] [--height 1500]
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from _common import tool_path, write_fits

TOOL = tool_path("quorb_stacking", "quorb_reintegrate_tool")


def star_field(rng, width, height, stars, dx, dy):
    """Gaussian stars shifted by (dx, dy) over a noisy sky, as float32."""
    image = rng.normal(1000.0, 10.0, (height, width)).astype(np.float32)
    yy, xx = np.mgrid[-6:7, -6:7]
    for x, y, flux in stars:
        cx, cy = x + dx, y + dy
        ix, iy = int(cx), int(cy)
        if ix < 6 or iy < 6 or ix >= width - 6 or iy >= height - 6:
            continue
        rx, ry = xx + ix - cx, yy + iy - cy
        image[iy - 6:iy + 7, ix - 6:ix + 7] += (flux * np.exp(-(rx * rx + ry * ry) / 3.0)).astype(
            np.float32)
    return image


def run(mode, scratch, paths):
    out = subprocess.run([str(TOOL), mode, str(scratch), *map(str, paths)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=30)
    ap.add_argument("--width", type=int, default=2000)
    ap.add_argument("--height", type=int, default=1500)
    args = ap.parse_args()
    if not TOOL.exists():
        sys.exit(f"{TOOL} is not built")
    rng = np.random.default_rng(7)
    count = max(60, args.width * args.height // 20000)
    stars = list(zip(rng.uniform(20, args.width - 20, count),
                     rng.uniform(20, args.height - 20, count),
                     rng.uniform(500, 5000, count)))
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for k in range(args.frames):
            dx, dy = (0.0, 0.0) if k == 0 else rng.uniform(-4, 4, 2)
            path = Path(tmp) / f"light-{k:03d}.fits"
            write_fits(path, star_field(rng, args.width, args.height, stars, dx, dy))
            paths.append(path)
        cached = run("cache", tmp, paths)
        sources = run("sources", tmp, paths)
    if cached["admitted_frames"] != args.frames or sources["admitted_frames"] != args.frames:
        sys.exit(f"not every frame was admitted: {cached} {sources}")
    print(f"frames: {args.frames} of {args.width} x {args.height}")
    print(f"from the cache: {cached['seconds']:.3f} s, peak RSS "
          f"{cached['peak_rss_bytes'] / 2**20:.0f} MiB")
    print(f"from the sources: {sources['seconds']:.3f} s, peak RSS "
          f"{sources['peak_rss_bytes'] / 2**20:.0f} MiB")
    print(f"speed-up: {sources['seconds'] / cached['seconds']:.2f}x (target >= 2)")


if __name__ == "__main__":
    main()
