"""FITS read benchmark: 6000 x 4000 images read to physical float32 by quorb, fitsio and astropy.

quorb is timed inside the test-only tool (build/src/quorb_fits/quorb_fits_tool, or the build
directory in QUORB_BUILD_DIR), so process start-up is not counted. fitsio is optional.
Target: quorb / fitsio <= 1.0.
"""
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import _common
import numpy as np
from astropy.io import fits

fitsio = _common.optional_import("fitsio")

TOOL = _common.tool_path("quorb_fits")
WIDTH, HEIGHT = 6000, 4000
REPEATS = 5


def best_of(fn, repeats=REPEATS):
    def checked():
        out = fn()
        assert out.dtype == np.float32 and out.size == WIDTH * HEIGHT
        return out

    return _common.best_of(checked, repeats)[0]


def quorb_time(path):
    out = subprocess.run([str(TOOL), "time", str(path), str(REPEATS)], check=True,
                         capture_output=True, text=True)
    result = json.loads(out.stdout)
    assert result["ok"] and result["samples"] == WIDTH * HEIGHT, result
    return result["seconds"]


def make_files(folder):
    rng = np.random.default_rng(1)
    u16 = folder / "u16.fits"
    stored = rng.integers(-32768, 32767, (HEIGHT, WIDTH), dtype=np.int16, endpoint=True)
    hdu = fits.PrimaryHDU(stored)
    hdu.header["BZERO"] = 32768
    hdu.header["BSCALE"] = 1
    hdu.writeto(u16)
    f32 = folder / "f32.fits"
    fits.PrimaryHDU(rng.normal(1000, 50, (HEIGHT, WIDTH)).astype(np.float32)).writeto(f32)
    return {"16-bit BZERO 32768": u16, "float32": f32}


def main():
    if not TOOL.exists():
        sys.exit(f"build the test tool first: {TOOL} is missing")
    with tempfile.TemporaryDirectory() as tmp:
        files = make_files(Path(tmp))
        for name, path in files.items():
            quorb = quorb_time(path)
            line = f"{name:20s} quorb {quorb * 1e3:8.1f} ms"
            astropy_s = best_of(lambda: fits.getdata(path, memmap=False).astype(np.float32))
            if fitsio is not None:
                fitsio_s = best_of(lambda: fitsio.read(str(path)).astype(np.float32))
                line += f"  fitsio {fitsio_s * 1e3:8.1f} ms (ratio {quorb / fitsio_s:.2f})"
            else:
                line += "  fitsio not installed"
            line += f"  astropy {astropy_s * 1e3:8.1f} ms (ratio {quorb / astropy_s:.2f})"
            print(line)


if __name__ == "__main__":
    main()
