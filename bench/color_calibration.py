"""calibrate_color of a 6000 x 4000 RGB image against 2000 catalogue stars read from a
photometry tile file (written by tools/write_photometry_tiles.py): the time of each stage
(cone read, the whole calibration, aperture photometry, colour fit), and the photometry against
photutils on the same apertures: aperture_photometry of each channel (method="center") with the
annulus median from ApertureStats. The photometry times are the measuring alone; the image copy
into the engine is excluded. Best of three runs; prints both times and quorb / photutils (lower
is better). The load average comes first: other work on the machine skews the times.
"""
import math
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

from _common import BUILD, ROOT, best_of, optional_import, ratio_line

sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(ROOT / "tools"))
import _quorb_selftest as selftest  # noqa: E402
import quorb  # noqa: E402
from write_photometry_tiles import photometry_file_bytes  # noqa: E402

W, H, N = 6000, 4000, 2000
TARGET = 0.1
CENTRE = (150.2, 21.7)
SCALE = 1.2 / 3600


def field(rng):
    """The image, its Wcs, the catalogue (ra, dec, g, bp_rp) and the star pixels."""
    header = {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRVAL1": CENTRE[0],
              "CRVAL2": CENTRE[1], "CRPIX1": W / 2 + 0.5, "CRPIX2": H / 2 + 0.5,
              "CD1_1": -SCALE, "CD1_2": 0.0, "CD2_1": 0.0, "CD2_2": SCALE}
    from astropy.io import fits
    from astropy.wcs import WCS
    aw = WCS(fits.Header(header))
    x = rng.uniform(40, W - 40, N)
    y = rng.uniform(40, H - 40, N)
    g = rng.uniform(8.0, 14.0, N)
    bp_rp = rng.uniform(-0.2, 2.2, N)
    ra, dec = aw.wcs_pix2world(x, y, 0)
    img = np.empty((H, W, 3), np.float32)
    for c, (gain, sky) in enumerate(((0.8, 0.05), (1.0, 0.1), (1.3, 0.08))):
        img[..., c] = np.float32(gain * sky) + rng.normal(0.0, 0.001, (H, W)).astype(np.float32)
    sigma = 3.0 / (2 * math.sqrt(2 * math.log(2)))
    yy, xx = np.mgrid[-12:13, -12:13]
    slopes = (-0.5, 0.0, 0.6)
    for i in range(N):
        ix, iy = int(x[i]), int(y[i])
        prof = np.exp(-((xx + ix - x[i]) ** 2 + (yy + iy - y[i]) ** 2) / (2 * sigma ** 2))
        prof /= 2 * np.pi * sigma ** 2
        flux_g = 5.0 * 10 ** (-0.4 * (g[i] - 14.0))
        for c, gain in enumerate((0.8, 1.0, 1.3)):
            flux = gain * flux_g * 10 ** (-0.4 * slopes[c] * (bp_rp[i] - 0.82))
            img[iy - 12:iy + 13, ix - 12:ix + 13, c] += np.float32(flux) * prof.astype(np.float32)
    return img, quorb.Wcs.from_header(header), (ra, dec, g, bp_rp), np.column_stack([x, y])


def photutils_peer(img, positions, aperture, inner, outer):
    from photutils.aperture import (ApertureStats, CircularAnnulus, CircularAperture,
                                    aperture_photometry)
    ap = CircularAperture(positions, r=aperture)
    an = CircularAnnulus(positions, r_in=inner, r_out=outer)
    area = np.array([m.data.sum() for m in ap.to_mask(method="center")])
    out = []
    for c in range(3):
        ch = img[..., c]
        total = aperture_photometry(ch, ap, method="center")["aperture_sum"]
        median = ApertureStats(ch, an, sum_method="center").median
        out.append(np.asarray(total) - area * median)
    return np.column_stack(out)


def main():
    print(f"load average: {os.getloadavg()}")
    rng = np.random.default_rng(0)
    img, wcs, (ra, dec, g, bp_rp), positions = field(rng)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "stars-gaia-photometry.bin"
        path.write_bytes(photometry_file_bytes(ra, dec, g, bp_rp, band_count=180))
        radius = math.hypot(W, H) / 2 * SCALE
        cone_s, rows = best_of(lambda: quorb.gaia_photometry_catalog_cone(
            str(path), *CENTRE, radius, max_mag=20.0))
    print(f"cone: {cone_s:.4f} s ({len(rows)} stars)")
    total_s, cal = best_of(lambda: quorb.calibrate_color(img, wcs, rows))
    print(f"calibrate_color (copy, placement, FWHM, photometry, fits, sky): {total_s:.3f} s; "
          f"gains {cal.gains}, {cal.stars_measured} stars measured")

    aperture = cal.aperture_radius
    inner = aperture + 3.0
    outer = inner + max(aperture, 5.0)
    sigma = aperture / 2 / 2.3548
    pos = [(float(a), float(b)) for a, b in positions]
    ours = float("inf")
    for _ in range(3):
        fluxes, seconds = selftest.color_measure_many(img, aperture, inner, outer, sigma, pos)
        ours = min(ours, seconds)
    print(f"quorb photometry of {N} stars: {ours:.4f} s")

    measured = [(float(c), *f) for c, f in zip(bp_rp, fluxes) if f is not None]
    fit_s, fit = best_of(lambda: selftest.color_fit(measured, 0))
    print(f"red colour fit over {len(measured)} stars: {fit_s:.5f} s")

    if optional_import("photutils") is None:
        print("photutils not installed: peer skipped")
        return
    theirs, peer_flux = best_of(lambda: photutils_peer(img, positions, aperture, inner, outer))
    print(f"photutils aperture_photometry + annulus median, 3 channels: {theirs:.4f} s")
    ok = np.array([f is not None for f in fluxes])
    ours_flux = np.array([f for f in fluxes if f is not None])
    print(f"largest relative difference from photutils: "
          f"{float(np.max(np.abs(ours_flux / peer_flux[ok] - 1))):.2e}")
    print(ratio_line(ours, theirs, "photometry / photutils", target=TARGET))


if __name__ == "__main__":
    main()
