"""Reading 6000 x 4000 FITS frames to physical float32 as the stacker opens them: the pool's
direct reader (read_physical_path, a fresh process each run, so a fresh buffer; and the best of
5 in one process, where the freed buffer's mapping is reused) beside the front-to-back reader
with into_physical_f32 (the way every frame was read before) and astropy. Runs alternate;
median and range of RUNS runs. Timed inside the test-only tool (no process start-up).

Environment: QUORB_BUILD_DIR (default "build"), RUNS (7).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import _common
import numpy as np
from astropy.io import fits

TOOL = _common.tool_path("quorb_fits")
WIDTH, HEIGHT = 6000, 4000
RUNS = int(os.environ.get("RUNS", 7))


def tool_seconds(command, path, repeats):
    out = subprocess.run([str(TOOL), command, str(path), str(repeats)], check=True,
                         capture_output=True, text=True)
    result = json.loads(out.stdout)
    assert result["ok"], result
    return result["seconds"]


def make_files(folder):
    rng = np.random.default_rng(1)
    files = {}
    f32 = rng.normal(1000, 50, (HEIGHT, WIDTH)).astype(np.float32)
    files["float32"] = _common.write_fits(folder / "f32.fits", f32)
    stored = rng.integers(-32768, 32767, (HEIGHT, WIDTH), dtype=np.int16, endpoint=True)
    files["16-bit BZERO 32768"] = _common.write_fits(folder / "u16.fits", stored, BZERO=32768,
                                                     BSCALE=1)
    files["float64"] = _common.write_fits(folder / "f64.fits", f32.astype(np.float64))
    files["float32 RGB 3000x2000"] = _common.write_fits(
        folder / "rgb.fits", rng.normal(1000, 50, (3, 2000, 3000)).astype(np.float32))
    return files


def summary(values):
    ms = [v * 1e3 for v in values]
    return f"{statistics.median(ms):7.1f} ms [{min(ms):6.1f}-{max(ms):6.1f}]"


def main():
    if not TOOL.exists():
        sys.exit(f"build the test tool first: {TOOL} is missing")
    print("load average %.2f %.2f %.2f" % os.getloadavg(), f"on {os.cpu_count()} processors")
    with tempfile.TemporaryDirectory() as tmp:
        for name, path in make_files(Path(tmp)).items():
            plain, fresh, reused, astropy_s = [], [], [], []
            for _ in range(RUNS):
                plain.append(tool_seconds("time", path, 1))
                fresh.append(tool_seconds("time-physical", path, 1))
                reused.append(tool_seconds("time-physical", path, 5))
            for _ in range(3):
                astropy_s.append(_common.timed(
                    lambda: fits.getdata(path, memmap=False).astype(np.float32))[0])
            print(f"{name:22s} front-to-back {summary(plain)}  direct fresh {summary(fresh)}  "
                  f"direct reused {summary(reused)}  astropy {summary(astropy_s)}")
            print("  " + _common.ratio_line(statistics.median(fresh), statistics.median(plain),
                                            "direct fresh / front-to-back", 2) + "  "
                  + _common.ratio_line(statistics.median(fresh), statistics.median(astropy_s),
                                       "direct fresh / astropy", 2))
    print("load average %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
