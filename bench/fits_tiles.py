"""Tile-compressed FITS benchmark: a 6000 x 4000 16-bit image Rice-compressed by fpack, read to
physical float32 by quorb (tiles decoded in parallel) and by fitsio, in one run.

quorb is timed inside the test-only tool (build/src/quorb_fits/quorb_fits_tool, or the build
directory in QUORB_BUILD_DIR), so process start-up is not counted. Needs fpack (Debian package
libcfitsio-bin) and fitsio. Target: quorb / fitsio <= 0.5.
"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from astropy.io import fits

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fits_read import HEIGHT, REPEATS, TOOL, WIDTH, best_of, fitsio, quorb_time  # noqa: E402


def make_file(folder):
    # A sky-like image: background with noise, so Rice has realistic work to do.
    rng = np.random.default_rng(1)
    stored = (rng.normal(1200, 40, (HEIGHT, WIDTH))).astype(np.int16)
    plain = folder / "u16.fits"
    hdu = fits.PrimaryHDU(stored)
    hdu.header["BZERO"] = 32768
    hdu.header["BSCALE"] = 1
    hdu.writeto(plain)
    packed = folder / "u16.fits.fz"
    subprocess.run(["fpack", "-r", "-O", str(packed), str(plain)], check=True)
    return packed


def main():
    if not TOOL.exists():
        sys.exit(f"build the test tool first: {TOOL} is missing")
    if shutil.which("fpack") is None:
        sys.exit("fpack is missing (Debian package libcfitsio-bin)")
    with tempfile.TemporaryDirectory() as tmp:
        path = make_file(Path(tmp))
        quorb = quorb_time(path)
        line = f"{'Rice 16-bit 6000x4000':24s} quorb {quorb * 1e3:8.1f} ms"
        if fitsio is not None:
            fitsio_s = best_of(lambda: fitsio.read(str(path), ext=1).astype(np.float32))
            line += f"  fitsio {fitsio_s * 1e3:8.1f} ms (ratio {quorb / fitsio_s:.2f}, target <= 0.5)"
        else:
            line += "  fitsio not installed"
        print(line)


if __name__ == "__main__":
    main()
