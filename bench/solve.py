"""Hinted plate solve of 500 stars at 1"/px, 2° search radius, quorb against astrometry.net.

The reference stars are written once as a quorb star tile file (tools/write_star_tiles.py) and,
for the peer, as a FITS table from which `build-astrometry-index` makes index files of the same
stars (their build time is printed but not counted). Both solvers get the same 500 image stars,
brightest first, the same centre hint, a 2° radius and the scale window 1"/px ± 20 %; both are
asked for a linear TAN solution (quorb `sip_order=0`, `solve-field --no-tweak`). The peer is timed
as a `solve-field` run, process start and index loading included. The unsolvable case gives both
the same number of stars at random positions; astrometry.net is stopped by `--cpulimit`. The
far case puts the hint 2° from the field centre, at the edge of the 2° radius, so that the quick
pass at the hint fails and the full search over the sub-fields runs.

Prints the load average, both times and the ratios quorb / astrometry.net (targets: solvable 0.3
or lower, unsolvable 0.2 or lower; the far case 60 ms or less, printed on one line with the
peer's time).
The peer is optional: install it by hand with `apt-get install astrometry.net`. Without it the
ratios are taken against the peer's times recorded in an earlier side-by-side run on the same
cases (RECORDED_PEER_MS), and printed as such.
"""
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

# NumPy's BLAS threads, busy for a while after the set-up's array work, would otherwise share
# the cores with the solver being timed; neither side uses them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from _common import best_of, ratio_line

import quorb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
from write_star_tiles import decode, encode, write_star_tiles  # noqa: E402

RA0, DEC0 = 150.0, 30.0
WIDTH, HEIGHT, SCALE = 4000, 3000, 1.0
N_IMAGE_STARS = 500
CATALOG_RADIUS_DEG = 4.0
HINT = dict(ra=RA0 + 0.6, dec=DEC0 - 0.8, radius_deg=2.0, scale_arcsec_px=SCALE)
HINT_FAR = dict(ra=RA0, dec=DEC0 - 2.0, radius_deg=2.0, scale_arcsec_px=SCALE)
PEER_CPU_LIMIT_S = 60
# solve-field times (whole process) from the last side-by-side run with the peer installed:
# solvable 34.6 ms; 2° off 37.2 ms (median of six runs, 27.8 to 41.3 ms); unsolvable 8.2 to
# 8.7 s (the lower end is used). Not measured on this run.
RECORDED_PEER_MS = {"solvable": 34.6, "far": 37.2, "unsolvable": 8200.0}
TARGET_RATIO = {"solvable": 0.3, "unsolvable": 0.2}
TARGET_FAR_MS = 60.0


def synthetic_sky(seed=0):
    """Catalog stars around the field (as stored in the tile file), the truth and the star list."""
    rng = np.random.default_rng(seed)
    field_deg2 = WIDTH * HEIGHT * (SCALE / 3600) ** 2
    n = int(1.6 * N_IMAGE_STARS * math.pi * CATALOG_RADIUS_DEG**2 / field_deg2)
    d = CATALOG_RADIUS_DEG * np.sqrt(rng.uniform(0, 1, n))
    b = rng.uniform(0, 2 * math.pi, n)
    dec = DEC0 + d * np.cos(b)
    ra = RA0 + d * np.sin(b) / np.cos(np.radians(dec))
    mag = (6 + 10 * rng.uniform(0, 1, n) ** 0.3).astype(np.float32)
    ra, dec, mag = decode(*encode(ra, dec, mag))
    truth = quorb.Wcs.from_center_scale_rotation((RA0, DEC0), (WIDTH / 2, HEIGHT / 2), SCALE, 37.0)
    image = []
    for r, q, m in zip(ra, dec, mag):
        p = truth.world_to_pixel(float(r), float(q))
        if p and 0 <= p[0] <= WIDTH - 1 and 0 <= p[1] <= HEIGHT - 1:
            image.append((p[0] + rng.normal(0, 0.15), p[1] + rng.normal(0, 0.15),
                          10 ** (-0.4 * float(m))))
    image.sort(key=lambda s: -s[2])
    return ra, dec, mag, truth, image[:N_IMAGE_STARS]


def random_stars(seed=1):
    rng = np.random.default_rng(seed)
    flux = np.sort(rng.uniform(1, 1000, N_IMAGE_STARS))[::-1]
    return [(float(rng.uniform(0, WIDTH)), float(rng.uniform(0, HEIGHT)), float(f)) for f in flux]


def quorb_solve(catalog, stars, hint=HINT):
    try:
        return quorb.solve(stars, catalog, WIDTH, HEIGHT, **hint)
    except quorb.SolveError as e:
        return e


class AstrometryNet:
    """solve-field over index files built from the catalog stars."""

    def __init__(self, workdir, ra, dec, mag):
        from astropy.io import fits

        self.dir = pathlib.Path(workdir) / "astrometry"
        self.dir.mkdir()
        table = pathlib.Path(workdir) / "catalog.fits"
        fits.BinTableHDU.from_columns([
            fits.Column(name="RA", format="D", array=ra),
            fits.Column(name="DEC", format="D", array=dec),
            fits.Column(name="MAG", format="E", array=mag),
        ]).writeto(table, overwrite=True)
        t0 = time.perf_counter()
        # Quads of 8 to 30 arcmin for a 67 x 50 arcmin field.
        for preset in (4, 5, 6, 7):
            subprocess.run(["build-astrometry-index", "-i", str(table), "-e", "1",
                            "-o", str(self.dir / f"index-{preset:02d}.fits"), "-P", str(preset),
                            "-S", "MAG", "-E", "-I", str(9000 + preset), "-t", str(self.dir)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.build_seconds = time.perf_counter() - t0
        self.config = self.dir / "astrometry.cfg"
        self.config.write_text(f"add_path {self.dir}\nautoindex\n")

    def solve(self, stars, hint=HINT):
        from astropy.io import fits

        out = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
        xy = out / "stars.xy.fits"
        a = np.array(stars)
        # FITS x/y lists are 1-based.
        fits.BinTableHDU.from_columns([
            fits.Column(name="X", format="D", array=a[:, 0] + 1),
            fits.Column(name="Y", format="D", array=a[:, 1] + 1),
            fits.Column(name="FLUX", format="D", array=a[:, 2]),
        ]).writeto(xy)
        cmd = ["solve-field", str(xy), "--config", str(self.config), "--dir", str(out),
               "--width", str(WIDTH), "--height", str(HEIGHT),
               "--ra", str(hint["ra"]), "--dec", str(hint["dec"]),
               "--radius", str(hint["radius_deg"]), "--scale-units", "arcsecperpix",
               "--scale-low", str(0.8 * SCALE), "--scale-high", str(1.2 * SCALE),
               "--no-tweak", "--no-plots", "--overwrite", "--no-remove-lines",
               "--uniformize", "0", "--cpulimit", str(PEER_CPU_LIMIT_S),
               "--new-fits", "none", "--corr", "none", "--rdls", "none", "--match", "none",
               "--index-xyls", "none"]
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        wcs_files = list(out.glob("*.wcs"))
        header = fits.getheader(wcs_files[0]) if wcs_files else None
        shutil.rmtree(out)
        return header


def centre_offset_arcsec(ra, dec, truth):
    r, d = truth.pixel_to_world((WIDTH - 1) / 2, (HEIGHT - 1) / 2)
    c = (math.sin(math.radians(d)) * math.sin(math.radians(dec)) + math.cos(math.radians(d)) *
         math.cos(math.radians(dec)) * math.cos(math.radians(ra - r)))
    return math.degrees(math.acos(min(1.0, c))) * 3600


def far_line(t_quorb, peer_ms, how):
    """The 2° off case in one line: quorb's time, the peer's and the target."""
    return (f"2° off case: quorb {t_quorb * 1000:.1f} ms, astrometry.net ({how}) {peer_ms:.1f} ms "
            f"(ratio {t_quorb * 1000 / peer_ms:.2f}); target quorb <= {TARGET_FAR_MS:.0f} ms")


def main():
    ra, dec, mag, truth, stars = synthetic_sky()
    unsolvable = random_stars()
    with tempfile.TemporaryDirectory() as work:
        path = pathlib.Path(work) / "stars-bench.bin"
        write_star_tiles(path, ra, dec, mag, version=2)
        catalog = quorb.StarCatalog.open(str(path))
        print(f"{len(ra)} catalog stars, {len(stars)} image stars, "
              f"{WIDTH} x {HEIGHT} at {SCALE}\"/px, hint {HINT['radius_deg']}° radius")
        # Other work on the machine skews the times.
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")

        t_q, sol = best_of(lambda: quorb_solve(catalog, stars))
        t_qf, sol_far = best_of(lambda: quorb_solve(catalog, stars, HINT_FAR))
        t_qu, fail = best_of(lambda: quorb_solve(catalog, unsolvable), runs=1)
        for label, t, s in (("quorb solve:", t_q, sol), ("quorb solve, 2° off:", t_qf, sol_far)):
            if isinstance(s, quorb.SolveError):
                print(f"{label:22s}{t * 1000:9.1f} ms  FAILED: {s}")
            else:
                off = centre_offset_arcsec(s.ra, s.dec, truth)
                print(f"{label:22s}{t * 1000:9.1f} ms  ({s.matched_stars} matched, "
                      f"rms {s.rms_arcsec:.2f}\", centre off by {off:.3f}\")")
        outcome = "failed as expected" if isinstance(fail, quorb.SolveError) else "SOLVED?"
        print(f"{'quorb unsolvable:':22s}{t_qu * 1000:9.1f} ms  ({outcome})")

        if shutil.which("solve-field") is None or shutil.which("build-astrometry-index") is None:
            print("astrometry.net not installed; ratios against its RECORDED times "
                  "(earlier side-by-side run, not measured now):")
            print(far_line(t_qf, RECORDED_PEER_MS["far"], "recorded"))
            for case, t in (("solvable", t_q), ("unsolvable", t_qu)):
                peer_ms = RECORDED_PEER_MS[case]
                print(f"ratio quorb / astrometry.net (recorded {peer_ms:.1f} ms), {case}: "
                      f"{t * 1000 / peer_ms:.4f}  (target <= {TARGET_RATIO[case]})")
            return
        peer = AstrometryNet(work, ra, dec, mag)
        print(f"astrometry.net index build: {peer.build_seconds:.1f} s (not counted)")
        t_a, header = best_of(lambda: peer.solve(stars))
        t_af, header_far = best_of(lambda: peer.solve(stars, HINT_FAR))
        for label, t, h in (("astrometry.net solve:", t_a, header),
                            ("astrometry.net solve, 2° off:", t_af, header_far)):
            if h is None:
                print(f"{label} {t * 1000:9.1f} ms  FAILED")
            else:
                from astropy.wcs import WCS, FITSFixedWarning

                warnings.simplefilter("ignore", FITSFixedWarning)
                c_ra, c_dec = WCS(h).all_pix2world((WIDTH - 1) / 2, (HEIGHT - 1) / 2, 0)
                off = centre_offset_arcsec(float(c_ra), float(c_dec), truth)
                print(f"{label} {t * 1000:9.1f} ms  (centre off by {off:.3f}\")")
        t_au, header_u = best_of(lambda: peer.solve(unsolvable), runs=1)
        outcome = "failed as expected" if header_u is None else "SOLVED?"
        print(f"astrometry.net unsolvable: {t_au * 1000:9.1f} ms  ({outcome}, cpulimit "
              f"{PEER_CPU_LIMIT_S} s)")
        print(ratio_line(t_q, t_a, "quorb / astrometry.net, solvable", 4,
                         target=TARGET_RATIO["solvable"]))
        print(ratio_line(t_qf, t_af, "quorb / astrometry.net, 2° off", 4))
        print(far_line(t_qf, t_af * 1000, "measured"))
        print(ratio_line(t_qu, t_au, "quorb / astrometry.net, unsolvable", 4,
                         target=TARGET_RATIO["unsolvable"]))


if __name__ == "__main__":
    main()
