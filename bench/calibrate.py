"""Calibrate (bias, scaled dark, flat) and debayer a set of Bayer lights from FITS files: quorb's
test-only stacking tool against ccdproc (with colour-demosaicing for the debayer) on the same
files. Prints both times and the ratio; the peer is skipped when not installed.

Environment: QUORB_BUILD_DIR (default "build"), BENCH_FRAMES (20), BENCH_WIDTH (6000),
BENCH_HEIGHT (4000), BENCH_DEMOSAIC ("bilinear"; "vng" and "mhc" time quorb's other rules).
"""
import json
import os
import pathlib
import subprocess
import tempfile
import time

import _common
import numpy as np
from astropy.io import fits


write = _common.write_fits


def main():
    tool = _common.tool_path("quorb_stacking")
    if not tool.exists():
        print(f"skipped: {tool} not built")
        return
    n = int(os.environ.get("BENCH_FRAMES", 20))
    w = int(os.environ.get("BENCH_WIDTH", 6000))
    h = int(os.environ.get("BENCH_HEIGHT", 4000))
    method = os.environ.get("BENCH_DEMOSAIC", "bilinear")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        write(d / "bias.fits", (rng.random((h, w), np.float32) * 10 + 300))
        write(d / "dark.fits", (rng.random((h, w), np.float32) * 5))
        write(d / "flat.fits", (rng.random((h, w), np.float32) * 0.2 + 0.9))
        lights = []
        for i in range(n):
            p = d / f"light{i}.fits"
            write(p, (rng.random((h, w), np.float32) * 1000 + 400), EXPTIME=120.0, BAYERPAT="RGGB")
            lights.append(str(p))
        job = {"lights": lights, "outputs": [str(d / f"q{i}.fits") for i in range(n)],
                "bias": str(d / "bias.fits"), "dark": str(d / "dark.fits"), "flat": str(d / "flat.fits"),
                "dark_scalable": True, "dark_exposure": 60.0, "demosaic": method}
        (d / "job.json").write_text(json.dumps(job))
        quorb_wall, out = _common.timed(lambda: json.loads(subprocess.run(
            [str(tool), "calibrate", str(d / "job.json")], capture_output=True, text=True).stdout))
        if "error" in out:
            print("quorb failed:", out["error"])
            return
        print(f"quorb  {n} frames {w}x{h} ({method}): {quorb_wall:.2f} s wall "
              f"(read + calibrate + debayer {out['seconds']:.2f} s)")
        try:
            import ccdproc
            import colour_demosaicing
            from astropy import units as u
        except ImportError:
            print("peer skipped: ccdproc or colour-demosaicing not installed")
            return
        t0 = time.perf_counter()
        bias = ccdproc.CCDData.read(d / "bias.fits", unit="adu")
        dark = ccdproc.CCDData.read(d / "dark.fits", unit="adu")
        flat = ccdproc.CCDData.read(d / "flat.fits", unit="adu")
        for i, p in enumerate(lights):
            light = ccdproc.CCDData.read(p, unit="adu")
            light = ccdproc.subtract_bias(light, bias)
            light = ccdproc.subtract_dark(light, dark, dark_exposure=60 * u.s, data_exposure=120 * u.s,
                                          scale=True)
            light = ccdproc.flat_correct(light, flat, norm_value=1.0)
            rgb = colour_demosaicing.demosaicing_CFA_Bayer_bilinear(light.data, "RGGB").astype(np.float32)
            fits.PrimaryHDU(np.moveaxis(rgb, -1, 0)).writeto(d / f"p{i}.fits", overwrite=True)
        peer_wall = time.perf_counter() - t0
        print(f"ccdproc + colour-demosaicing: {peer_wall:.2f} s wall")
        print(_common.ratio_line(peer_wall, quorb_wall, "(peer / quorb)", 2))


if __name__ == "__main__":
    main()
